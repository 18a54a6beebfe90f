// Captures what dprintf writes while it lives: every category at every
// verbosity goes to a scratch file, read back as lines with the time header
// cut off. Logging is left with no outputs afterwards.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "quarlo_utils/logging/dprintf.h"
#include "tests/support/log_test_helpers.h"

namespace quarlo_test {

class LogCapture {
 public:
  LogCapture() {
    quarlo::DebugOutputConfig row;
    row.path = dir_ / "log";
    row.categories = ~0u;
    row.verbose_categories = ~0u;
    quarlo::dprintf_install_outputs(&row, 1);
    path_ = row.path;
  }
  ~LogCapture() { quarlo::dprintf_install_outputs(nullptr, 0); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines logged so far, without their "MM/DD/YY HH:MM:SS " headers.
  std::vector<std::string> lines() const {
    static const std::regex header("^[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    std::vector<std::string> out;
    for (const std::string& line : lines_of(read_file(path_))) {
      out.push_back(std::regex_replace(line, header, ""));
    }
    return out;
  }
  // How many of the lines logged so far contain text.
  int count_containing(const std::string& text) const {
    int count = 0;
    for (const std::string& line : lines()) count += line.find(text) != std::string::npos;
    return count;
  }
  bool has_line_containing(const std::string& text) const { return count_containing(text) > 0; }
  // Whether a line logged so far is exactly line.
  bool has_line(const std::string& line) const {
    const std::vector<std::string> all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  void clear() const { truncate(path_.c_str(), 0); }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace quarlo_test
