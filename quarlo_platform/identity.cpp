/*
 * Reads user accounts and the host name from the host and copies them into storage the caller
 * owns. Both user lookups hand a lambda to one shared retry loop, and nothing is kept between
 * calls. When a user lookup returns false, errno 0 means there is no such user and any other value
 * means the lookup failed.
 */
#include "quarlo_platform/identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace quarlo_platform {

namespace {

// Runs one reentrant passwd lookup, growing the buffer while the host asks
// for more room.
template <typename Lookup>
bool lookup_user(Lookup lookup, UserAccount* account) {
  std::vector<char> buffer(4096);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    // The buffer doubles from 4096 bytes to at most 1 MiB, eight steps; ERANGE at that size falls
    // through as an error, so the loop ends.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) {
      errno = rc;
      return false;
    }
    if (found == nullptr) {
      errno = 0;
      return false;
    }
    // The strings in entry point into buffer, so they must be copied before it goes out of scope.
    account->uid = entry.pw_uid;
    account->gid = entry.pw_gid;
    account->name = entry.pw_name ? entry.pw_name : "";
    account->home = entry.pw_dir ? entry.pw_dir : "";
    return true;
  }
}

}  // namespace

bool user_by_id(uint32_t uid, UserAccount* account) {
  return lookup_user(
      [uid](struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
        return getpwuid_r(uid, entry, buffer, size, found);
      },
      account);
}

bool user_by_name(const char* name, UserAccount* account) {
  if (name == nullptr || name[0] == '\0') {
    errno = 0;
    return false;
  }
  return lookup_user(
      [name](struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
        return getpwnam_r(name, entry, buffer, size, found);
      },
      account);
}

uint32_t thread_effective_uid() { return static_cast<uint32_t>(geteuid()); }

bool host_name(std::string* name) {
  char buffer[HOST_NAME_MAX + 1] = "";
  if (gethostname(buffer, sizeof buffer - 1) != 0) return false;
  buffer[sizeof buffer - 1] = '\0';
  *name = buffer;
  return true;
}

}  // namespace quarlo_platform
