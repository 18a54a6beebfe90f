// File permissions of one account against files' access-control lists.
//
// A perm object is bound to an account (perm::init); the access tests then
// answer from the file's security descriptor (file_security.h: the stored
// one, or the default made from the host's own access list), counting the
// account's memberships in local groups; the changes grant the account full
// control of a path or make it the owner, both in the descriptor and on the
// host, so that a process running as the account really has the access.
//
// An account nobody knows binds the object to "Everyone": the tests then
// answer for everyone, and the changes refuse to act, so that a job's
// sandbox is never handed to the world. A volume whose file system keeps no
// descriptors grants everything; one that cannot be asked is an error.
#pragma once

#include <cstdint>
#include <string>

#include "quarlo_platform/identity/identity.h"
#include "quarlo_platform/security/access_lists.h"

namespace quarlo {

class perm {
 public:
  perm() = default;
  ~perm() = default;
  perm(const perm&) = delete;
  perm& operator=(const perm&) = delete;

  // Binds the object to the account, looked up under the domain first
  // (none or "." for a local account) and then alone; to "Everyone" when
  // neither is known. False only for a name too long to look up.
  bool init(const char* account, const char* domain);

  // 1 when the account has every right of the test (the file rights of
  // reading, writing or executing), 0 when not, -1 on error.
  int read_access(const char* path);
  int write_access(const char* path);
  int execute_access(const char* path);
  // The account's effective rights on the path (a missing path is judged
  // by its parent directory): 1 with *mask, or -1.
  int get_permissions(const char* path, uint32_t* mask);

  // Gives the account full control of the path and, on a directory, of what
  // is made below it; the path stops inheriting entries. True when the
  // descriptor and the host both grant it afterwards.
  bool set_acls(const char* path);
  // Makes the account the owner of the path.
  bool assign_owner(const char* path);

  // 1 when the entry's trustee is the account or a group holding it, 0 when
  // not, -1 when that cannot be told.
  int userInAce(const quarlo_platform::AccessEntry& entry, const char* account, const char* domain);
  int userInLocalGroup(const char* account, const char* domain, const char* group);
  int processGlobalGroupTrustee(const char* account, const char* domain, const char* group,
                                const char* group_domain);

  // Whether the path's volume keeps access-control lists (false also when
  // it cannot be asked).
  bool volume_has_acls(const char* path);

 private:
  // 1 keeps lists, 0 does not, -1 could not be asked.
  int volume_state(const char* path);
  int test_access(const char* path, uint32_t wanted);
  bool bound_to_world() const { return !sid_.valid() || sid_ == quarlo_platform::Sid::everyone(); }

  std::string account_;
  std::string domain_;
  bool has_domain_ = false;
  quarlo_platform::Sid sid_;
};

// The root of a path's volume: "C:\" for a drive path, "\\server\share\"
// for a network path; none (the path's own volume) for any other path.
// False for a network path without a backslash after the server name.
bool volume_root_of(const char* path, std::string* root, bool* current_volume);

// Switches a privilege on or off in a token; true when done.
bool set_token_privilege(quarlo_platform::Token* token, const char* name, bool enable);

}  // namespace quarlo
