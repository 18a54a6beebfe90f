/*
 * Creates, logs on and retires the local account that a job runs under. init_user picks the name
 * and a new password, and logon_user then finds or makes the account and trades the password for a
 * token. The destructor disables a reused account or deletes a per-process one, and reset
 * afterwards wipes and frees the name, password and token. Deletion works only on names with the
 * per-process prefix, which also serves cleanup_quarlo_users for leftovers of other processes. The
 * end of the file looks up the local names of well-known identifiers.
 */
#include "quarlo_utils/accounts/dynuser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarlo_platform/accounts/accounts.h"
#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_platform/registry/registry.h"
#include "quarlo_utils/accounts/wide_text.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

using namespace quarlo_platform;

constexpr const char* kRunPrefix = "quarlo-run-";
constexpr const char* kComment = "Dynamically created Quarlo account.";
constexpr const char* kHideKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\SpecialAccounts\\UserList";

// Expects a buffer of the full kBufferSize bytes, or null. The volatile pointer keeps the writes
// from being dropped as dead stores just before delete[].
void wipe_buffer(char* buffer) {
  if (!buffer) return;
  volatile char* p = buffer;
  for (size_t i = 0; i < dynuser::kBufferSize; ++i) p[i] = 0;
}

// Copies text into a name buffer, cut to fit.
void copy_bounded(char* buffer, const char* text) {
  snprintf(buffer, dynuser::kBufferSize, "%s", text);
}

// A text shorter than the prefix fails at its NUL, which differs from the prefix character there.
// An empty prefix would match every name, so cleanup_quarlo_users refuses it beforehand.
bool starts_without_case(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    char a = *text, b = *prefix;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

dynuser::dynuser() = default;

// The account must be dealt with before reset, which frees the name that both branches need. After
// an earlier reset there is no name left, and neither branch touches an account.
dynuser::~dynuser() {
  if (reuse_account_) {
    disable_account();
  } else if (accountname_) {
    // deleteuser takes the name into this object's buffer.
    std::string name = accountname_;
    deleteuser(name.c_str());
  }
  reset();
}

// Looks for "." plus the prefix in the log path and keeps at most nine characters from after the
// dot. With the default prefix, a path ending in "StarterLog.slot2" gives "slot2".
std::string dynuser::slot_text() {
  char* log = config_string("STARTER_LOG");
  char* prefix = config_string("STARTD_RESOURCE_PREFIX");
  const std::string pattern = std::string(".") + (prefix ? prefix : "slot");
  std::string slot;
  const char* found = log ? strstr(log, pattern.c_str()) : nullptr;
  if (found) slot.assign(found + 1, strnlen(found + 1, 9));
  free(log);
  free(prefix);
  if (slot.empty()) {
    dprintf(D_FULLDEBUG, "Dynuser: Couldn't param slot# - using 1 by default\n");
    slot = "slot1";
  }
  return slot;
}

// Slot "slot2" gives "quarlo-slot2", and process 4321 gives "quarlo-run-4321". Only the second
// form passes the prefix check in deleteuser. Too long a name ends the process, because a cut one
// could denote a different account.
std::string dynuser::account_name_for(bool reuse, const char* slot, int pid) {
  const std::string name =
      reuse ? std::string("quarlo-") + slot : std::string(kRunPrefix) + std::to_string(pid);
  if (name.size() > kBufferSize - 1) EXCEPT("account name to create too long");
  return name;
}

// The name is chosen once and kept until reset. With a name and a token there is nothing to do;
// with a name but no token, after a failed logon, the same account is tried again under another
// new password.
bool dynuser::init_user() {
  if (!accountname_) {
    accountname_ = new char[kBufferSize]();
    reuse_account_ = config_bool("REUSE_QUARLO_RUN_ACCOUNT", true);
    const std::string slot = reuse_account_ ? slot_text() : "";
    copy_bounded(accountname_, account_name_for(reuse_account_, slot.c_str(),
                                                static_cast<int>(current_process_id()))
                                   .c_str());
  } else if (token_) {
    return true;
  }
  if (!password_) password_ = new char[kBufferSize]();
  generate_password(password_);
  return logon_user();
}

// Needs accountname_ and password_ filled in, as init_user does. The wide copies come first
// because enable_account does nothing while accountname_t_ is null.
bool dynuser::logon_user() {
  if (!accountname_t_) accountname_t_ = new std::u16string;
  if (!password_t_) password_t_ = new std::u16string;
  if (!utf8_to_utf16(accountname_, accountname_t_) || !utf8_to_utf16(password_, password_t_)) {
    dprintf(D_ALWAYS, "DynUser: MultiByteToWideChar() failed error=%li\n", 1113L);
    EXCEPT("Unexpected failure in dynuser:update_t");
  }
  // An existing account has an unknown or outdated password, so it is enabled and given the new
  // one. Failures here are only logged; the logon below decides the outcome.
  if (update_psid()) {
    dprintf(D_FULLDEBUG, "dynuser: Re-enabling account (%s)\n", accountname_);
    enable_account();
    if (account_set_password(accountname_, password_) != kAccountsOk) {
      dprintf(D_ALWAYS, "Error setting password on account %s\n", accountname_);
    }
  } else {
    dprintf(D_FULLDEBUG, "update_psid() failed, so creating a new account\n");
    const uint32_t result = account_create(accountname_, password_, kComment, kAccountEnabledFlags);
    if (result == kAccountsOk) {
      dprintf(D_FULLDEBUG, "Account %s created successfully\n", accountname_);
    } else if (result == kAccountsUserExists) {
      dprintf(D_ALWAYS, "Account %s already exists!\n", accountname_);
    } else if (result == kAccountsPasswordRefused) {
      // The password itself stays out of the log.
      dprintf(D_ALWAYS,
              "Account %s creation failed! (err=%d) generated password does not meet "
              "complexity requirement.\n",
              accountname_, static_cast<int>(result));
    } else {
      dprintf(D_ALWAYS, "Account %s creation failed! (err=%d)\n", accountname_,
              static_cast<int>(result));
    }
    // Whatever account_create answered, this lookup decides whether there is an account to go on
    // with, and it also fills sid_. Group membership and hiding are set up only on this path, not
    // for an account found at the start.
    if (!update_psid()) {
      dprintf(D_ALWAYS, "update_psid() failed after account creation!\n");
      return false;
    }
    add_users_group();
    if (!hide_user()) {
      dprintf(D_ALWAYS,
              "dynuser::logon_user() - Failed to hide the user from the welcome screen!\n");
    }
  }
  Token* token = nullptr;
  const uint32_t result = logon_account(accountname_, password_, kLogonInteractive, &token);
  if (result == kAccountsOk) {
    // The old token is closed only once a new one is in hand; a failed logon leaves token_ as it
    // was.
    close_token(token_);
    token_ = token;
    dprintf(D_FULLDEBUG, "dynuser::createuser(%s) successful\n", accountname_);
    return true;
  }
  dprintf(D_ALWAYS, "LogonUser(%s, ... ) failed with status %d\n", accountname_,
          static_cast<int>(result));
  return false;
}

const char* dynuser::account_name() const { return token_ ? accountname_ : nullptr; }

// Releases only what this object holds; the account itself stays as it is on the host. Buffers and
// wide copies are wiped before they are freed, since they hold the password.
void dynuser::reset() {
  reuse_account_ = true;
  wipe_buffer(accountname_);
  delete[] accountname_;
  accountname_ = nullptr;
  wipe_buffer(password_);
  delete[] password_;
  password_ = nullptr;
  if (accountname_t_) wipe_wide(accountname_t_);
  delete accountname_t_;
  accountname_t_ = nullptr;
  if (password_t_) wipe_wide(password_t_);
  delete password_t_;
  password_t_ = nullptr;
  close_token(token_);
  token_ = nullptr;
}

bool dynuser::update_psid() {
  UserAccount account;
  if (!accountname_ || !user_by_name(accountname_, &account)) {
    dprintf(D_FULLDEBUG, "dynuser::update_psid() LookupAccountName(%s) failed!\n",
            accountname_ ? accountname_ : "(null)");
    // Clearing the identifier keeps deleteuser from removing the rights of an account looked up
    // earlier.
    sid_ = Sid();
    return false;
  }
  sid_ = Sid::for_uid(account.uid);
  return true;
}

// The knob wins; otherwise the group's name is looked up, as it can differ between system
// languages. The result is empty when that lookup fails.
std::string dynuser::local_group() const {
  char* knob = config_string("DYNAMIC_RUN_ACCOUNT_LOCAL_GROUP");
  std::string group;
  if (knob) {
    group = knob;
    free(knob);
    return group;
  }
  char* users = users_group_name();
  if (users) group = users;
  free(users);
  return group;
}

// An account that is already a member counts as success. Any other failure ends the process, so
// this returns true or not at all.
bool dynuser::add_users_group() {
  const std::string group = local_group();
  const uint32_t result = local_group_add_member(group.c_str(), accountname_);
  if (result == kAccountsOk || result == kAccountsMemberInGroup) return true;
  const char* shown =
      config_is_defined("DYNAMIC_RUN_ACCOUNT_LOCAL_GROUP") ? group.c_str() : "Users";
  if (result == kAccountsAccessDenied) {
    EXCEPT("User %s not added to \"%s\" group, access denied.", accountname_, shown);
  }
  EXCEPT("Cannot add %s to \"%s\" group, unknown error (err=%d).", accountname_, shown,
         static_cast<int>(result));
}

bool dynuser::del_users_group() {
  const std::string group = local_group();
  if (!accountname_ || local_group_remove_member(group.c_str(), accountname_) != kAccountsOk) {
    dprintf(D_ALWAYS, "dynuser::del_users_group() NetLocalGroupDelMembers failed\n");
    return false;
  }
  return true;
}

// A value named after the account and set to 0 under this key keeps it off the welcome screen.
// Failing to open the key and failing to write the value both end in the shared message below.
bool dynuser::hide_user() {
  RegistryKey key;
  uint32_t result = registry_open_key(RegistryRoot::local_machine, kHideKey, true, &key);
  if (result != REGISTRY_OK) {
    dprintf(D_FULLDEBUG,
            "dynuser::hide_user() RegCreateKey(HKEY_LOCAL_MACHINE, %s) failed (error=%d)\n",
            kHideKey, static_cast<int>(result));
  } else {
    result = registry_write_dword(key, accountname_, 0);
    if (result != REGISTRY_OK) {
      dprintf(D_FULLDEBUG,
              "dynuser::hide_user() RegSetValueEx(%s, hide_user=0)) failed (error=%d)\n",
              accountname_, static_cast<int>(result));
    }
  }
  if (result != REGISTRY_OK) {
    dprintf(D_FULLDEBUG,
            "dynuser::hide_user() failed to hide user \"%s\" from the Windows Welcom Screen "
            "(error=%d)\n",
            accountname_, static_cast<int>(result));
    return false;
  }
  return true;
}

void dynuser::enable_account() {
  if (!accountname_t_ || !accountname_) return;
  if (account_set_flags(accountname_, kAccountEnabledFlags) != kAccountsOk) {
    dprintf(D_ALWAYS, "Error enabling account %s\n", accountname_);
  }
}

void dynuser::disable_account() {
  // The check on accountname_t_ also makes this a no-op in the destructor of an object that has
  // only run deleteuser.
  if (!accountname_t_ || !accountname_) return;
  const uint32_t result = account_set_flags(accountname_, kAccountDisabledFlags);
  if (result == kAccountsOk) return;
  const char* why = result == kAccountsAccessDenied       ? "ACCESS DENIED"
                    : result == kAccountsInvalidParameter ? "INVALID PARAMETER"
                    : result == kAccountsUserNotFound     ? "User Not Found"
                                                          : "Unknown error";
  dprintf(D_ALWAYS, "Error disabling account %s (%s)\n", accountname_, why);
}

bool dynuser::deleteuser(const char* name) {
  if (!name) return false;
  // This guard keeps ordinary accounts, and the reused slot accounts, from being deleted through
  // here.
  if (strncmp(name, kRunPrefix, strlen(kRunPrefix)) != 0) {
    dprintf(D_ALWAYS, "Yikes! Asked to delete account %s - ig!\n", name);
    return false;
  }
  if (!accountname_) accountname_ = new char[kBufferSize]();
  // The caller may pass this object's own buffer, and snprintf must not copy a buffer onto itself.
  if (accountname_ != name) copy_bounded(accountname_, name);
  if (!accountname_t_) accountname_t_ = new std::u16string;
  if (!utf8_to_utf16(accountname_, accountname_t_)) accountname_t_->clear();
  update_psid();
  if (local_domain_name().empty()) {
    EXCEPT("dynuser::deleteuser(): Cannot determine workstation name");
  }
  bool ok = true;
  // The rights are removed first, while the account still resolves to an identifier. If the lookup
  // found no account, this step is skipped, and account_delete answering that the user is unknown
  // counts as success.
  const uint32_t rights = sid_.valid() ? account_rights_remove_all(sid_) : kAccountsOk;
  if (rights != kAccountsOk) {
    dprintf(D_ALWAYS, "dynuser: LsaRemoveAccountRights Failed winerr=%ul\n",
            static_cast<unsigned>(rights));
    ok = false;  // the account stays, and the caller must hear of it
  } else {
    const uint32_t result = account_delete(accountname_);
    if (result != kAccountsOk && result != kAccountsUserNotFound) {
      dprintf(D_ALWAYS, "dynuser::deleteuser() failed! nerr=%d\n", static_cast<int>(result));
      ok = false;
    } else {
      dprintf(D_FULLDEBUG, "dynuser::deleteuser() Successfully deleted user %s\n", accountname_);
    }
  }
  // With the wide name gone, the destructor of a temporary object, whose reuse_account_ is still
  // true, does not go on to disable the account.
  delete accountname_t_;
  accountname_t_ = nullptr;
  return ok;
}

bool dynuser::cleanup_quarlo_users(const char* prefix) {
  if (!prefix || !*prefix) {
    dprintf(D_ALWAYS, "dynuser::cleanup_quarlo_users() called with no user_prefix\n");
    return false;
  }
  bool result = true;
  // Collect first: deleting while paging would move names across pages.
  std::vector<std::string> orphans;
  uint32_t resume = 0;
  for (;;) {
    std::vector<std::string> page;
    const uint32_t status = account_enumerate(&resume, 0, &page);
    // Both accepted answers carry a page of names; kAccountsMoreData means another call with the
    // updated resume is needed. On any other status result turns false, so the names gathered so
    // far are logged but not deleted.
    if (status != kAccountsOk && status != kAccountsMoreData) {
      dprintf(D_ALWAYS, "dynuser::cleanup_quarlo_users() Got bad status (%d) from NetUserEnum\n",
              static_cast<int>(status));
      result = false;
      break;
    }
    for (const std::string& name : page) {
      if (starts_without_case(name.c_str(), prefix)) orphans.push_back(name);
    }
    if (status == kAccountsOk) break;
  }
  for (const std::string& name : orphans) {
    dprintf(D_FULLDEBUG, "dynuser::cleanup_quarlo_users() Found orphaned account: %s\n",
            name.c_str());
    if (!result) continue;
    // deleteuser overwrites the name held by its object, so each orphan gets its own and this
    // object's run account is left alone.
    dynuser temporary;
    result = temporary.deleteuser(name.c_str());
  }
  return result;
}

dynuser& process_dynuser() {
  static dynuser instance;
  return instance;
}

// A second of 0 is left out of the identifier: (18, 0) makes S-1-5-18, and (32, 545) makes
// S-1-5-32-545. The text is cut to 255 bytes, and the caller frees it.
char* well_known_sid_name(uint32_t first, uint32_t second, bool want_domain) {
  std::vector<uint32_t> parts{first};
  if (second != 0) parts.push_back(second);
  const Sid sid(5, parts);
  if (!sid.valid()) {
    printf("AllocateAndInitializeSid Error %u\n", static_cast<unsigned>(kErrorInvalidParameter));
    return nullptr;
  }
  SidAccount account;
  if (!lookup_sid(sid, &account)) {
    printf("LookupAccountSid Error %u\n", static_cast<unsigned>(last_error()));
    return nullptr;
  }
  const std::string& text = want_domain ? account.domain : account.name;
  return strndup(text.c_str(), 255);
}

// S-1-5-32-545 is the built-in Users group and S-1-5-18 the local system account; looking them up
// gives the names this host uses for them.
char* builtin_domain_name() { return well_known_sid_name(32, 545, true); }
char* users_group_name() { return well_known_sid_name(32, 545, false); }
char* nt_authority_domain_name() { return well_known_sid_name(18, 0, true); }
char* local_system_account_name() { return well_known_sid_name(18, 0, false); }

}  // namespace quarlo
