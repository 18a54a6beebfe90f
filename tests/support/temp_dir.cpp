#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quarlo_test {

namespace {

// The directories alive in this process and the process that made each. A
// process that ends through exit() without unwinding (a death test's child,
// a forked child calling exit) removes the ones it made, which would else be
// left in /tmp on every run; a forked child never removes its parent's.
struct LiveDirs {
  std::mutex lock;
  std::vector<std::pair<pid_t, std::string>> dirs;
};

// Never destroyed: exit handlers and static TempDirs may still reach it.
LiveDirs& live_dirs() {
  static LiveDirs* live = [] {
    auto* made = new LiveDirs;
    std::atexit([] {
      LiveDirs& all = live_dirs();
      // A child forked while another thread held the lock would wait for
      // ever; it leaves its directories instead.
      std::unique_lock<std::mutex> held(all.lock, std::try_to_lock);
      if (!held) return;
      for (const auto& [maker, path] : all.dirs) {
        if (maker == getpid()) remove_tree(path);
      }
      all.dirs.clear();
    });
    return made;
  }();
  return *live;
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarlo-test-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("cannot make a temporary directory " + pattern + ": " +
                             std::strerror(errno));
  }
  path_ = pattern;
  LiveDirs& live = live_dirs();
  std::lock_guard<std::mutex> held(live.lock);
  live.dirs.emplace_back(getpid(), path_);
}

TempDir::~TempDir() {
  remove_tree(path_);
  LiveDirs& live = live_dirs();
  std::lock_guard<std::mutex> held(live.lock);
  std::erase_if(live.dirs, [&](const auto& dir) { return dir.second == path_; });
}

void remove_tree(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(path, ignored))) {
    chmod(path.c_str(), 0700);
    for (auto it = fs::recursive_directory_iterator(path, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        chmod(it->path().c_str(), 0700);
      }
    }
  }
  fs::remove_all(path, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool exists_nofollow(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string patterned_bytes(size_t size, unsigned seed) {
  // A 32-bit linear congruential stream: no two nearby windows are alike, so a
  // byte written twice or at the wrong offset cannot go unnoticed.
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

}  // namespace quarlo_test
