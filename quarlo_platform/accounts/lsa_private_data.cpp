// LSA private data: one owner-only file per key (see secrets.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quarlo_platform/accounts/private_store.h"
#include "quarlo_platform/accounts/secrets.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_platform/files/locks.h"
#include "quarlo_platform/identity/last_error.h"

namespace quarlo_platform {

namespace {

constexpr const char* kLsaStoreName = "lsa";

// Returns the code it records, so the result and the last error agree.
uint32_t done(uint32_t code) {
  set_last_error(code);
  return code;
}

// The key becomes part of a file name, so a slash would lead into another directory. The limit of
// 200 leaves room for the prefix and for suffixes such as .lock within the usual 255-byte name
// limit.
bool usable_key(const char* key) {
  if (!key || !*key || key[0] == '.' || strlen(key) > 200) return false;
  for (const char* p = key; *p; ++p) {
    if (*p == '/' || static_cast<unsigned char>(*p) < 0x20) return false;
  }
  return true;
}

// The key's file; false when the store cannot be used.
bool key_path(const char* key, std::string* path) {
  std::string directory;
  if (!private_store_directory(kLsaStoreName, &directory)) return false;
  *path = directory + "/key." + key;
  return true;
}

}  // namespace

uint32_t lsa_retrieve_private_data(const char* key, std::string* value) {
  if (!usable_key(key)) return done(kSecretsInvalidParameter);
  std::string path;
  if (!key_path(key, &path)) return done(kSecretsFailed);
  const int error = read_private_file(path, value);
  if (error == ENOENT) return done(kSecretsNotFound);
  // ELOOP is how open answers a symbolic link under O_NOFOLLOW. Other errors, such as EIO, end as
  // kSecretsFailed.
  if (error == EACCES || error == EISDIR || error == EINVAL || error == ELOOP) {
    return done(kSecretsAccessDenied);
  }
  return done(error ? kSecretsFailed : kSecretsOk);
}

uint32_t lsa_store_private_data(const char* key, const std::string* value) {
  if (!usable_key(key)) return done(kSecretsInvalidParameter);
  std::string path;
  if (!key_path(key, &path)) return done(kSecretsFailed);
  if (!value) {
    // ENOENT counts as success, so deleting a key twice gives kSecretsOk both times.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return done(errno == EACCES || errno == EPERM ? kSecretsAccessDenied : kSecretsFailed);
    }
    return done(kSecretsOk);
  }
  const int error = replace_private_file(path, *value);
  return done(error ? kSecretsFailed : kSecretsOk);
}

LsaKeyLock::LsaKeyLock(const char* key) {
  std::string path;
  if (!usable_key(key) || !key_path(key, &path)) return;
  // The lock needs a file of its own: storing a value renames a new file over the old one, and a
  // lock on the value's file would stay with the replaced one.
  fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ >= 0 && lock_whole_file(fd_, FileLockRequest::Wait, FileLockAccess::Write) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

// The lock file stays on disk. Removing it could let a waiter hold the old file while a newcomer
// locks a new one.
LsaKeyLock::~LsaKeyLock() {
  if (fd_ < 0) return;
  lock_whole_file(fd_, FileLockRequest::Unlock, FileLockAccess::Write);
  close(fd_);
}

}  // namespace quarlo_platform
