// Helpers for the file and directory tests: a capture of the log lines.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quarlo_utils/logging/dprintf.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {

// Sends D_ALWAYS and D_FULLDEBUG lines, without headers, to a file in the
// scratch directory; text() reads them back.
class PlainLogCapture {
 public:
  explicit PlainLogCapture(const TempDir& dir) : path_(dir / "captured.log") {
    quarlo::DebugOutputConfig row;
    row.path = path_;
    row.categories = 1u << quarlo::D_ALWAYS;
    row.verbose_categories = 1u << quarlo::D_ALWAYS;
    row.header_flags = quarlo::D_NOHEADER;
    quarlo::dprintf_install_outputs(&row, 1);
  }
  std::string text() const { return read_file(path_); }

 private:
  std::string path_;
};

}  // namespace quarlo_test
