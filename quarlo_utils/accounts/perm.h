// File access control for one account.
//
// Access is the host's owner and mode bits: an "allow-all entry" for the
// account is full owner access (read and write, and search on directories)
// when the account owns the path, or full group access when the account's
// group does; any other account cannot be given access without becoming the
// owner (assign_owner). Symbolic links are never followed.
#pragma once

#include <cstdint>

namespace quarlo {

class perm {
 public:
  perm() = default;
  ~perm() = default;
  perm(const perm&) = delete;
  perm& operator=(const perm&) = delete;

  // Binds the helper to an account; the domain names the machine the
  // account lives on, and local accounts are the only ones this host has.
  // False when the account is unknown.
  bool init(const char* account, const char* domain);
  // Gives the account full access to the path unless it has it already.
  bool set_acls(const char* path);
  // Makes the account the owner of the path.
  bool assign_owner(const char* path);

 private:
  bool bound_ = false;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
};

}  // namespace quarlo
