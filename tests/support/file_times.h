// Setting a file's times, for tests whose code under test judges files by
// their age or reports their modification time.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace quarlo_test {

// Sets access and modification time (links followed); fails the test when
// the file cannot be changed.
inline void set_mtime(const std::string& path, long long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace quarlo_test
