/*
 * Rewrites the backslashes of a path as '/' in a malloc'd copy that the caller frees; a null or
 * empty path, or one without backslashes, gives NULL.
 */
#include "quarlo_utils/files/filename_tools.h"

#include <cstdlib>
#include <cstring>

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
  if (std::strcmp(buf, path) == 0) {
    std::free(buf);
    return nullptr;
  }
  return buf;
}

}  // namespace quarlo
