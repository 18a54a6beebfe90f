/*
 * Opens and creates files from two basic steps: opening one that exists and creating one that must
 * not. The create-or-open and replace forms loop over such steps, taking ENOENT or EEXIST as a
 * sign to go on and ending on other errors. The stream forms parse their mode into flags, call a
 * descriptor form through a pointer and wrap the descriptor it returns. The retry hook is shared
 * by the whole process and is asked before an attempt is repeated.
 */
#include "quarlo_utils/files/opening/safe_open.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarlo_platform/files/files.h"

namespace quarlo {

namespace {

constexpr int kMaxAttempts = 50;

SafeOpenRetryHook g_retry_hook = nullptr;

// From the second attempt on: EAGAIN, and false when the caller must stop.
bool may_try_again(const char* path, int attempt) {
  if (attempt == 1) return true;
  errno = EAGAIN;
  // The hook is asked before the count is tested, so it also runs once after the 50th attempt has
  // failed, when its answer no longer matters.
  if (safe_open_retry_hook(path) != 0 || attempt > kMaxAttempts) {
    // Set again because the hook may have changed errno.
    errno = EAGAIN;
    return false;
  }
  return true;
}

// `check` adds a status call and the restoring of errno. A truncating open makes the status call
// in either case, since it needs the size.
int open_existing(const char* path, int flags, bool check) {
  // Creation flags are refused, so this step cannot create a file.
  if (path == nullptr || (flags & (_O_CREAT | _O_EXCL))) {
    errno = EINVAL;
    return -1;
  }
  const int saved = errno;
  const bool truncate = (flags & _O_TRUNC) != 0;
  const int fd = quarlo_platform::open_with_flags(path, flags & ~_O_TRUNC, 0);
  if (fd < 0) return -1;
  if (check || truncate) {
    quarlo_platform::FileStat status{};
    if (quarlo_platform::stat_descriptor(fd, &status) != 0) {
      // Saved first, because closing the descriptor may overwrite errno.
      const int error = errno;
      quarlo_platform::close_descriptor(fd);
      errno = error;
      return -1;
    }
    // Only a file known to be the one opened, and not already empty, is cut.
    if (truncate && status.size != 0 && quarlo_platform::resize_descriptor(fd, 0) != 0) {
      const int error = errno;
      quarlo_platform::close_descriptor(fd);
      errno = error;
      return -1;
    }
  }
  if (check) errno = saved;
  return fd;
}

// Opens first and creates only after ENOENT. If another process creates the file between the two
// calls, the creation fails with EEXIST and the next attempt opens that file.
int create_or_open(const char* path, int flags, int permission, bool check) {
  const int saved = errno;
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // open_existing refuses both flags, and safe_create_exclusive adds them itself.
  flags &= ~(_O_CREAT | _O_EXCL);
  for (int attempt = 1;; ++attempt) {
    if (!may_try_again(path, attempt)) return -1;
    int fd = open_existing(path, flags, check);
    if (fd >= 0) {
      errno = saved;
      return fd;
    }
    if (errno != ENOENT) return -1;
    fd = safe_create_exclusive(path, flags, permission);
    if (fd >= 0) {
      // The failed open left ENOENT in errno, so the value from entry is put back.
      errno = saved;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
}

FILE* open_stream(const char* path, const char* mode, int permission, bool create_required,
                  bool drop_create, int (*open_fd)(const char*, int, int)) {
  int flags = 0;
  // A bad mode is refused before the path is touched.
  if (safe_parse_fopen_mode(mode, &flags, create_required) != 0) return nullptr;
  // "w" and "a" parse to _O_CREAT, which open_existing would refuse with EINVAL.
  if (drop_create) flags &= ~_O_CREAT;
  // A failed open passes through safe_fdopen as -1 and comes out as null.
  return safe_fdopen(open_fd(path, flags, permission), mode);
}

// These wrappers give the descriptor forms the one signature open_stream accepts; for existing
// files the permission is ignored.
int existing_checked(const char* path, int flags, int) { return safe_open_existing(path, flags); }
int existing_nocheck(const char* path, int flags, int) {
  return safe_open_existing_nocheck(path, flags);
}
int create_or_open_checked(const char* path, int flags, int permission) {
  return safe_create_or_open(path, flags, permission);
}
int create_or_open_nocheck(const char* path, int flags, int permission) {
  return safe_create_or_open_nocheck(path, flags, permission);
}

}  // namespace

int safe_create_exclusive(const char* path, int flags, int permission) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return quarlo_platform::open_with_flags(path, flags | _O_CREAT | _O_EXCL, permission);
}

int safe_open_existing(const char* path, int flags) { return open_existing(path, flags, true); }

int safe_open_existing_nocheck(const char* path, int flags) {
  return open_existing(path, flags, false);
}

int safe_create_or_open(const char* path, int flags, int permission) {
  return create_or_open(path, flags, permission, true);
}

int safe_create_or_open_nocheck(const char* path, int flags, int permission) {
  return create_or_open(path, flags, permission, false);
}

int safe_create_replace_if_exists(const char* path, int flags, int permission) {
  const int saved = errno;
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 1;; ++attempt) {
    if (!may_try_again(path, attempt)) return -1;
    // A path that is already missing is fine. EEXIST from the creation below means someone put a
    // file there after the removal, so both steps are repeated.
    if (quarlo_platform::remove_file(path) != 0 && errno != ENOENT) return -1;
    const int fd = safe_create_exclusive(path, flags, permission);
    if (fd >= 0) {
      errno = saved;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
}

int safe_open_wrapper(const char* path, int flags, int permission) {
  // _O_EXCL without _O_CREAT also goes this way and fails with EINVAL.
  if (!(flags & _O_CREAT)) return safe_open_existing_nocheck(path, flags);
  if (flags & _O_EXCL) return safe_create_exclusive(path, flags, permission);
  return safe_create_or_open_nocheck(path, flags, permission);
}

int safe_open_wrapper_checked(const char* path, int flags, int permission) {
  if (!(flags & _O_CREAT)) return safe_open_existing(path, flags);
  if (flags & _O_EXCL) return safe_create_exclusive(path, flags, permission);
  return safe_create_or_open(path, flags, permission);
}

// Returns the previous hook so that the caller can put it back; null means retries go on unasked.
SafeOpenRetryHook safe_open_set_retry_hook(SafeOpenRetryHook hook) {
  const SafeOpenRetryHook previous = g_retry_hook;
  g_retry_hook = hook;
  return previous;
}

int safe_open_retry_hook(const char* path) { return g_retry_hook ? g_retry_hook(path) : 0; }

FILE* safe_fcreate_exclusive(const char* path, const char* mode, int permission) {
  return open_stream(path, mode, permission, true, false, safe_create_exclusive);
}
FILE* safe_fcreate_or_open(const char* path, const char* mode, int permission) {
  return open_stream(path, mode, permission, true, false, create_or_open_checked);
}
FILE* safe_fcreate_or_open_nocheck(const char* path, const char* mode, int permission) {
  return open_stream(path, mode, permission, true, false, create_or_open_nocheck);
}
FILE* safe_fcreate_replace_if_exists(const char* path, const char* mode, int permission) {
  return open_stream(path, mode, permission, true, false, safe_create_replace_if_exists);
}
FILE* safe_fopen_existing(const char* path, const char* mode) {
  return open_stream(path, mode, 0, false, true, existing_checked);
}
FILE* safe_fopen_existing_nocheck(const char* path, const char* mode) {
  return open_stream(path, mode, 0, false, true, existing_nocheck);
}
FILE* safe_fopen(const char* path, const char* mode, int permission) {
  // A null mode counts as creating here and is then refused by the parser. An 'r' mode opens only
  // what exists.
  const bool create = mode == nullptr || mode[0] != 'r';
  return open_stream(path, mode, permission, create, false, safe_open_wrapper);
}
FILE* safe_fopen_checked(const char* path, const char* mode, int permission) {
  const bool create = mode == nullptr || mode[0] != 'r';
  return open_stream(path, mode, permission, create, false, safe_open_wrapper_checked);
}

FILE* safe_fopen_regular(const char* path, const char* mode) {
  // Only reading modes pass, since the descriptor below is opened just to read.
  if (mode == nullptr || mode[0] != 'r' || strchr(mode, '+')) {
    errno = EINVAL;
    return nullptr;
  }
  return safe_fdopen(quarlo_platform::open_regular_file_to_read(path), mode);
}

// Builds the flags in a local and stores them only on success. For example, "a+b" gives _O_CREAT,
// _O_RDWR, _O_APPEND and _O_BINARY.
int safe_parse_fopen_mode(const char* mode, int* flags, bool create_required) {
  if (mode == nullptr || flags == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int f = 0;
  const char kind = mode[0];
  if (kind != 'r' && kind != 'w' && kind != 'a') {
    errno = EINVAL;
    return -1;
  }
  if (create_required) {
    if (kind == 'r') {
      errno = EINVAL;
      return -1;
    }
    f |= _O_CREAT;
  } else if (kind != 'r') {
    f |= _O_CREAT;
  }
  const bool update = mode[1] == '+' || (mode[1] == 'b' && mode[2] == '+');
  if (update) {
    f |= _O_RDWR;
  } else if (kind != 'r') {
    f |= _O_WRONLY;
  }
  if (kind == 'a') f |= _O_APPEND;
  if (kind == 'w') f |= _O_TRUNC;

  for (const char* p = mode + 1; *p; ++p) {
    switch (*p) {
      case 'b': f |= _O_BINARY; break;
      case 't': f |= _O_TEXT; break;
      case 'S': f |= _O_SEQUENTIAL; break;
      case 'R': f |= _O_RANDOM; break;
      case 'T': f |= _O_SHORT_LIVED; break;
      case 'D': f |= _O_TEMPORARY; break;
      case 'N': f |= _O_NOINHERIT; break;
      case '+':
      case ',':
      case 'n': break;
      case 'c':
        if (std::strncmp(p, "ccs=", 4) == 0) {
          if (std::strncmp(p + 4, "UNICODE", 7) != 0) {
            errno = EINVAL;
            return -1;
          }
          f |= _O_WTEXT;
          // Moves to the last letter of "UNICODE"; the loop's own step then passes it.
          p += 4 + 7 - 1;
        }
        break;
      default: errno = EINVAL; return -1;
    }
  }
  *flags = f;
  return 0;
}

// Copies the mode without 'N', so "rbN" becomes "rb". The result is never longer than the input,
// and the caller frees it.
char* safe_fdopen_mode(const char* mode) {
  if (mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char* converted = static_cast<char*>(std::malloc(std::strlen(mode) + 1));
  if (converted == nullptr) return nullptr;
  char* out = converted;
  for (const char* p = mode; *p; ++p) {
    if (std::strncmp(p, "ccs=", 4) == 0) {
      std::free(converted);
      errno = EINVAL;
      return nullptr;
    }
    if (*p != 'N') *out++ = *p;
  }
  *out = '\0';
  return converted;
}

// Takes over the descriptor: it is closed on failure, so callers have nothing to clean up.
FILE* safe_fdopen(int fd, const char* mode) {
  if (fd == -1) return nullptr;
  char* converted = safe_fdopen_mode(mode);
  if (converted == nullptr) {
    quarlo_platform::close_descriptor(fd);
    errno = EINVAL;
    return nullptr;
  }
  FILE* stream = quarlo_platform::open_descriptor_stream(fd, converted);
  if (stream == nullptr) {
    const int error = errno;
    quarlo_platform::close_descriptor(fd);
    errno = error;
  }
  std::free(converted);
  return stream;
}

}  // namespace quarlo
