// How many descriptors this process holds open, as /proc shows them: tests
// compare it before and after an operation to show that nothing leaked.
#pragma once

#include <dirent.h>

namespace quarlo_test {

inline int open_descriptor_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

}  // namespace quarlo_test
