// Helpers for the file and directory tests: a scratch directory removed
// afterwards, small file writers and a capture of the log lines.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quarlo_utils/logging/dprintf.h"

namespace filetest {

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/quarlo-files-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchDir() {
    std::error_code ignored;
    // Make read-only leftovers removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        chmod(it->path().c_str(), 0700);
      }
    }
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists_nofollow(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Sends D_ALWAYS and D_FULLDEBUG lines, without headers, to a file in the
// scratch directory; text() reads them back.
class LogCapture {
 public:
  explicit LogCapture(const ScratchDir& dir) : path_(dir / "captured.log") {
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

}  // namespace filetest
