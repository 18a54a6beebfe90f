/*
 * Checks access to a path and, when a file wanted for reading is missing, checks again with
 * forward slashes.
 */
#include "quarlo_utils/files/paths/filename_tools.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarlo_platform/files/files.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

char* exe_suffixed_path(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  const size_t length = std::strlen(path);
  char* buf = static_cast<char*>(std::malloc(length + 20));
  ASSERT(buf);
  std::memcpy(buf, path, length + 1);
  for (char* p = buf; *p; ++p) {
    if (*p == '\\') *p = '/';
  }
  // Nothing was replaced, so there is no second name to try.
  if (std::strcmp(buf, path) == 0) {
    std::free(buf);
    return nullptr;
  }
  return buf;
}

int access_with_exe_suffix(const char* path, int mode) {
  const int result = quarlo_platform::check_access(path, mode);
  // errno is tested right after the check, before another call can change it.
  if (result == 0 || errno != ENOENT || (mode & 4) == 0 || path == nullptr || path[0] == '\0') {
    return result;
  }
  char* other = exe_suffixed_path(path);
  if (other == nullptr) return result;
  // "bin\tool" is tried here as "bin/tool", and this result replaces the first.
  const int second = quarlo_platform::check_access(other, mode);
  std::free(other);
  return second;
}

}  // namespace quarlo
