#include "quarlo_utils/accounts/perm.h"

#include "quarlo_platform/directories.h"
#include "quarlo_platform/identity.h"

namespace quarlo {

bool perm::init(const char* account, const char* domain) {
  (void)domain;
  bound_ = false;
  if (account == nullptr || account[0] == '\0') return false;
  quarlo_platform::UserAccount entry;
  if (!quarlo_platform::user_by_name(account, &entry)) return false;
  uid_ = entry.uid;
  gid_ = entry.gid;
  bound_ = true;
  return true;
}

bool perm::set_acls(const char* path) {
  if (!bound_ || path == nullptr) return false;
  quarlo_platform::FileStat status{};
  if (quarlo_platform::link_status(path, &status) != 0) return false;
  if (quarlo_platform::mode_is_symlink(status.mode)) return status.owner_uid == uid_;
  const bool directory = quarlo_platform::mode_is_directory(status.mode);
  uint32_t wanted;
  if (status.owner_uid == uid_) {
    wanted = 0600 | (directory ? 0100 : 0);
  } else if (status.owner_gid == gid_) {
    wanted = 0060 | (directory ? 0010 : 0);
  } else {
    return false;
  }
  const uint32_t mode = status.mode & 07777;
  if ((mode & wanted) == wanted) return true;
  return quarlo_platform::change_mode(path, static_cast<int>(mode | wanted)) == 0;
}

bool perm::assign_owner(const char* path) {
  if (!bound_ || path == nullptr) return false;
  return quarlo_platform::change_owner_nofollow(path, uid_, gid_) == 0;
}

}  // namespace quarlo
