/*
 * Decides under which identity token files are handled and which directory holds them.
 * TokenOwnerScope switches the privilege state for as long as it lives, and token_directory_for
 * then names the directory; both split an owner in the same way, so they agree on the account. A
 * caller creates the scope first, checks ok(), and keeps it alive while it touches files. The
 * exclude pattern is compiled separately, for code that lists a token directory.
 */
#include "quarlo_io/auth/tokens/token_directory.h"

#include "quarlo_platform/identity/identity.h"
#include "quarlo_utils/accounts/job_user_logon.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/product_word.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

// An owner is a local account name, optionally qualified "name@domain".
void split_owner(const std::string& owner, std::string& name, std::string& domain) {
  // Without an '@' find() returns npos and substr takes the whole text: "ann" gives "ann" and the
  // local domain, "ann@site" gives "ann" and "site".
  const size_t at = owner.find('@');
  name = owner.substr(0, at);
  domain = at == std::string::npos ? quarlo_platform::local_domain_name() : owner.substr(at + 1);
}

}  // namespace

TokenOwnerScope::TokenOwnerScope(const std::string& owner, const char* caller)
    : saved_(current_priv_state()), forget_owner_(!owner.empty()) {
  if (owner.empty()) {
    // Outside a daemon the current privilege state is kept, so a tool goes on as the user who runs
    // it.
    if (get_mySubSystem()->getClass() == SUBSYSTEM_CLASS_DAEMON) set_priv_here(PRIV_ROOT);
    return;
  }
  std::string name, domain;
  split_owner(owner, name, domain);
  if (!init_user_ids(name.c_str(), domain.c_str())) {
    dprintf(D_ALWAYS | D_FAILURE, "%s(%s): Failed to switch to user priv\n", caller, owner.c_str());
    // The privilege state has not been changed at this point, but the destructor still forgets the
    // user ids, since forget_owner_ depends only on the owner being given.
    ok_ = false;
    return;
  }
  set_priv_here(PRIV_USER);
}

TokenOwnerScope::~TokenOwnerScope() {
  // The state goes back before the ids are forgotten, so the thread has left PRIV_USER by the time
  // its ids are dropped.
  if (current_priv_state() != saved_) {
    set_priv_here(saved_ == PRIV_UNKNOWN ? PRIV_QUARLO : saved_);
  }
  if (forget_owner_) forget_user_ids();
}

bool compile_token_exclude_pattern(Regex& exclude, bool* active, std::string& why) {
  OwnedCString pattern(config_string("LOCAL_CONFIG_DIR_EXCLUDE_REGEXP"));
  *active = static_cast<bool>(pattern);
  // An unset pattern is a success with *active false; callers must test *active before they match
  // against exclude.
  if (!pattern) return true;
  const char* error = nullptr;
  int offset = 0;
  if (!exclude.compilePattern(MyString(pattern.get()), &error, &offset, 0)) {
    sprintf_into(why,
                 "LOCAL_CONFIG_DIR_EXCLUDE_REGEXP config parameter is not a valid regular "
                 "expression.  Value: %s,  Error: %s",
                 pattern.get(), error ? error : "");
    return false;
  }
  if (!exclude.isReady()) {
    why = "Failed to initialize exclude files regex.";
    return false;
  }
  return true;
}

bool token_directory_for(const std::string& owner, std::string& directory) {
  directory.clear();
  if (!owner.empty()) {
    // The owner's own home, never the running daemon's profile.
    std::string name, domain;
    split_owner(owner, name, domain);
    quarlo_platform::UserAccount account;
    // An unknown account and an account without a home directory both give false, with directory
    // left empty.
    if (!quarlo_platform::user_by_name(name.c_str(), &account) || account.home.empty()) {
      return false;
    }
    directory = account.home + "/." + product_word->lower + "/tokens.d";
    return true;
  }
  if (config_string_into("SEC_TOKEN_DIRECTORY", directory)) return true;
  MyString user_directory;
  if (locate_user_config_file(user_directory, "tokens.d", false, false)) {
    directory = user_directory.c_str();
    return true;
  }
  config_string_into("SEC_TOKEN_SYSTEM_DIRECTORY", directory);
  return true;
}

}  // namespace quarlo
