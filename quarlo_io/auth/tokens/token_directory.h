// Where a token search reads and a token write appends: the identity the
// work runs as, and the token directory it uses. Internal to the token
// utilities.
#pragma once

#include <string>

#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/strings/Regex.h"

namespace quarlo {

// Acts as the owner for its lifetime (logged on through the job-user
// logon, then PRIV_USER), or as root in a daemon when there is no owner;
// puts the privilege state back (and forgets the owner) when it ends. A
// thread that started in PRIV_UNKNOWN goes back to the process's own
// identity (PRIV_QUARLO): it must never stay the owner.
class TokenOwnerScope {
 public:
  // caller names the operation in the failure line ("findTokens").
  TokenOwnerScope(const std::string& owner, const char* caller);
  ~TokenOwnerScope();
  TokenOwnerScope(const TokenOwnerScope&) = delete;
  TokenOwnerScope& operator=(const TokenOwnerScope&) = delete;
  bool ok() const { return ok_; }

 private:
  priv_state saved_;
  bool forget_owner_;
  bool ok_ = true;
};

// The token directory: with an owner, "tokens.d" of the per-user
// configuration directory under the owner's home (false when the owner has
// none); without one, SEC_TOKEN_DIRECTORY when set, else the process's own
// per-user "tokens.d", else SEC_TOKEN_SYSTEM_DIRECTORY.
bool token_directory_for(const std::string& owner, std::string& directory);

// The pattern of file names that key listings and token searches leave out
// (LOCAL_CONFIG_DIR_EXCLUDE_REGEXP), compiled into exclude; *active false
// when it is unset (nothing is left out). False with the reason in why when
// it does not compile.
bool compile_token_exclude_pattern(Regex& exclude, bool* active, std::string& why);

}  // namespace quarlo
