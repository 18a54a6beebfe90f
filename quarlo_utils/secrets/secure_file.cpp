#include "quarlo_utils/secrets/secure_file.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_platform/files/file_protection.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_platform/identity/identity.h"
#include "quarlo_platform/identity/last_error.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/files/opening/fsync_if_enabled.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/secrets/root_scope.h"

namespace quarlo {

namespace {

// Fixed for every build: files scrambled by one build are read by the next.
constexpr unsigned char kScrambleKey[4] = {0x3C, 0x91, 0x6E, 0xA7};

ReadSecureFileHook read_hook = nullptr;

void free_secret(void* buffer, size_t size) {
  OPENSSL_cleanse(buffer, size);
  free(buffer);
}

// Opens (creating or emptying) the file the secret goes to; exclusive
// creation when the caller has just removed any file of that name.
int open_for_secret(const char* path, int mode, bool as_root, bool exclusive) {
  RootScope root(as_root);
  const int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOFOLLOW | (exclusive ? _O_EXCL : 0);
  const int fd =
      exclusive ? safe_create_exclusive(path, flags, mode) : safe_open_wrapper(path, flags, mode);
  if (fd < 0) return -1;
  // Only a plain file of the writer's own may hold a secret: the owner of
  // a file that existed could read what is written into it (EPERM). It is
  // emptied only once it is known to be one, and keeps the mode it had
  // unless that is set here.
  quarlo_platform::FileChangeStamp stamp{};
  quarlo_platform::FileStat status{};
  bool usable = quarlo_platform::file_change_stamp(fd, &stamp) == 0 &&
                quarlo_platform::stat_descriptor(fd, &status) == 0;
  if (usable && !stamp.is_regular_file) {
    usable = false;
    errno = EINVAL;
  }
  if (usable && status.owner_uid != quarlo_platform::thread_effective_uid()) {
    usable = false;
    errno = EPERM;
  }
  if (usable && !exclusive) usable = quarlo_platform::resize_descriptor(fd, 0) == 0;
  if (usable) usable = quarlo_platform::set_descriptor_mode(fd, mode) == 0;
  if (!usable) {
    const int saved = errno;
    quarlo_platform::close_descriptor(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool write_secret(const char* path, const void* data, size_t length, bool as_root,
                  bool group_readable, bool exclusive) {
  const int mode = group_readable ? 0640 : 0600;
  const int fd = open_for_secret(path, mode, as_root, exclusive);
  if (fd < 0) {
    dprintf(D_ALWAYS, "ERROR: write_secure_file(%s): open() failed: %s (%d)\n", path,
            strerror(errno), errno);
    return false;
  }
  FILE* fp = safe_fdopen(fd, "wb");
  if (!fp) {
    dprintf(D_ALWAYS, "ERROR: write_secure_file(%s): fdopen() failed: %s (%d)\n", path,
            strerror(errno), errno);
    return false;
  }
  // Every byte must reach the file: a short write, a failed flush (a full
  // disk often shows only here), sync or close all fail the call.
  // An empty credential (a peer may send one) has no buffer to write from.
  bool ok = length == 0 || fwrite(data, 1, length, fp) == length;
  int error = ok ? 0 : errno;
  if (ok && fflush(fp) != 0) ok = false, error = errno;
  if (ok && fsync_if_enabled(fileno(fp)) != 0) ok = false, error = errno;
  if (fclose(fp) != 0 && ok) ok = false, error = errno;
  if (!ok) {
    if (error == 0) error = EIO;
    dprintf(D_ALWAYS, "ERROR: write_secure_file(%s): error writing to file: %s (%d)\n", path,
            strerror(error), error);
  }
  return ok;
}

void remove_as(const char* path, bool as_root) {
  RootScope root(as_root);
  quarlo_platform::remove_file(path);
}

}  // namespace

void set_read_secure_file_hook(ReadSecureFileHook hook) { read_hook = hook; }

bool read_secure_file(const char* path, void** buffer, size_t* size, bool as_root) {
  FILE* fp = nullptr;
  {
    RootScope root(as_root);
    fp = safe_fopen(path, "rb", 0644);
  }
  if (!fp) {
    dprintf(D_FULLDEBUG, "ERROR: read_secure_file(%s): open() failed: %s (errno: %d)\n", path,
            strerror(errno), errno);
    return false;
  }
  const int fd = fileno(fp);
  quarlo_platform::FileChangeStamp before{};
  if (quarlo_platform::file_change_stamp(fd, &before) != 0) {
    dprintf(D_ALWAYS, "ERROR: read_secure_file(%s): fstat() failed, %s (errno: %d)\n", path,
            strerror(errno), errno);
    fclose(fp);
    return false;
  }
  const size_t expected = static_cast<size_t>(before.size);
  // One byte more than asked, so that an empty file still gets a buffer.
  void* data = malloc(expected + 1);
  if (!data) {
    dprintf(D_ALWAYS, "ERROR: read_secure_file(%s): malloc(%lu) failed!\n", path,
            static_cast<unsigned long>(expected));
    fclose(fp);
    return false;
  }
  const size_t got = fread(data, 1, expected, fp);
  if (got != expected) {
    dprintf(D_ALWAYS, "ERROR: read_secure_file(%s): failed due to short read: %lu != %lu!\n", path,
            static_cast<unsigned long>(got), static_cast<unsigned long>(expected));
    free_secret(data, expected + 1);
    fclose(fp);
    return false;
  }
  if (read_hook) read_hook(path);
  quarlo_platform::FileChangeStamp after{};
  if (quarlo_platform::file_change_stamp(fd, &after) != 0) {
    dprintf(D_ALWAYS, "ERROR: read_secure_file(%s): second fstat() failed, %s (errno: %d)\n", path,
            strerror(errno), errno);
    free_secret(data, expected + 1);
    fclose(fp);
    return false;
  }
  if (!before.same_as(after)) {
    dprintf(D_ALWAYS, "ERROR: read_secure_file(%s): %lu!=%lu  OR  %lu!=%lu\n", path,
            static_cast<unsigned long>(before.modification_seconds),
            static_cast<unsigned long>(after.modification_seconds),
            static_cast<unsigned long>(before.change_seconds),
            static_cast<unsigned long>(after.change_seconds));
    free_secret(data, expected + 1);
    fclose(fp);
    return false;
  }
  if (fclose(fp) != 0) {
    dprintf(D_ALWAYS, "ERROR: read_secure_file(%s): fclose() failed: %s (errno: %d)\n", path,
            strerror(errno), errno);
    free_secret(data, expected + 1);
    return false;
  }
  *buffer = data;
  *size = expected;
  return true;
}

bool write_secure_file(const char* path, const void* data, size_t length, bool as_root,
                       bool group_readable) {
  return write_secret(path, data, length, as_root, group_readable, false);
}

bool replace_secure_file(const char* path, const char* temporary_suffix, const void* data,
                         size_t length, bool as_root, bool group_readable) {
  const std::string temporary = std::string(path) + (temporary_suffix ? temporary_suffix : "");
  // A temporary file left by an earlier attempt is never reused: whoever
  // could have placed it must not get to keep a descriptor to the secret.
  remove_as(temporary.c_str(), as_root);
  if (!write_secret(temporary.c_str(), data, length, as_root, group_readable, true)) {
    dprintf(D_ALWAYS, "Failed to write secure temp file %s\n", temporary.c_str());
    // A partly written temporary file holds part of the secret.
    remove_as(temporary.c_str(), as_root);
    return false;
  }
  dprintf(D_SECURITY, "Renaming secure temp file %s to %s\n", temporary.c_str(), path);
  int renamed = 0;
  int rename_errno = 0;
  {
    RootScope root(as_root);
    renamed = quarlo_platform::rename_file(temporary.c_str(), path);
    rename_errno = errno;
  }
  if (renamed != 0) {
    // The thread's last error keeps the host errno, so its text is the host's.
    const uint32_t code = quarlo_platform::set_last_error_from_errno(rename_errno);
    const std::string text = windows_error_text(0);
    dprintf(D_ALWAYS, "Failed to rename secure temp file %s to %s, error=%d : %s\n",
            temporary.c_str(), path, static_cast<int>(code), text.c_str());
    remove_as(temporary.c_str(), as_root);
    return false;
  }
  return true;
}

void scramble_bytes(char* out, const char* in, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<char>(static_cast<unsigned char>(in[i]) ^ kScrambleKey[i % 4]);
  }
}

bool write_scrambled_secure_file(const char* path, const void* data, size_t length) {
  std::string scrambled(length, '\0');
  scramble_bytes(scrambled.data(), static_cast<const char*>(data), length);
  const bool ok = write_secure_file(path, scrambled.data(), length, true, false);
  OPENSSL_cleanse(scrambled.data(), length);
  return ok;
}

bool write_scrambled_secure_text(const char* path, const char* text) {
  return write_scrambled_secure_file(path, text, strlen(text));
}

}  // namespace quarlo
