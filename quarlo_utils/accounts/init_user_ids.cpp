// init_user_ids: finds a logon token for the job user and fills the
// privilege layer's job-user record with it.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_platform/accounts/accounts.h"
#include "quarlo_platform/accounts/private_store.h"
#include "quarlo_platform/identity/identity.h"
#include "quarlo_platform/identity/last_error.h"
#include "quarlo_utils/accounts/credd_password_hooks.h"
#include "quarlo_utils/accounts/dynuser.h"
#include "quarlo_utils/accounts/job_user_logon.h"
#include "quarlo_utils/accounts/lsa_mgr.h"
#include "quarlo_utils/accounts/token_cache.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/accounts/wide_text.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

using quarlo_platform::Token;

namespace {

// The longest user name and domain, and the longest stored-password key
// ("<user>@<domain>"), in characters.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxKeyLength = 254;

// A password buffer that is overwritten with zeros however its scope ends.
class PasswordBuffer {
 public:
  PasswordBuffer() { memset(text_, 0, sizeof text_); }
  ~PasswordBuffer() { wipe(); }
  PasswordBuffer(const PasswordBuffer&) = delete;
  PasswordBuffer& operator=(const PasswordBuffer&) = delete;

  char* data() { return text_; }
  static constexpr size_t size() { return kJobUserPasswordBufferSize; }
  void wipe() { OPENSSL_cleanse(text_, sizeof text_); }

  // Takes a copy of at most 254 bytes, never cutting a character in two.
  void assign(const std::string& password) {
    size_t length = password.size();
    if (length > size() - 1) {
      length = size() - 1;
      while (length > 0 && (static_cast<unsigned char>(password[length]) & 0xC0) == 0x80) {
        --length;
      }
    }
    wipe();
    memcpy(text_, password.data(), length);
  }

 private:
  char text_[kJobUserPasswordBufferSize];
};

const char* or_null(const char* text) { return text ? text : "(null)"; }

// The password stored locally for user@domain, into *password; false when
// there is none (or the pair is too long to have a key).
bool stored_password(const char* user, const char* domain, PasswordBuffer* password) {
  if (strlen(user) > kMaxNameLength || strlen(domain) > kMaxNameLength) return false;
  std::u16string key;
  if (!utf8_to_utf16((std::string(user) + "@" + domain).c_str(), &key) ||
      key.size() > kMaxKeyLength) {
    return false;
  }
  lsa_mgr store;
  char16_t* wide = store.lookupPassword(key.c_str());
  if (wide == nullptr) return false;
  std::string narrow = utf16_to_utf8(wide);
  password->assign(narrow);
  quarlo_platform::wipe_text(&narrow);
  wipe_wide(wide, wide_length(wide));
  delete[] wide;
  return true;
}

// A password logon of user in domain. The only domains this host knows are
// its own and ".", the local machine; any other fails as a wrong password.
uint32_t logon_in_domain(const char* user, const char* domain, const char* password, int type,
                         Token** token) {
  *token = nullptr;
  if (strcmp(domain, ".") != 0 &&
      stricmp_ascii(domain, quarlo_platform::local_domain_name().c_str()) != 0) {
    quarlo_platform::set_last_error(quarlo_platform::kAccountsLogonFailure);
    return quarlo_platform::kAccountsLogonFailure;
  }
  return quarlo_platform::logon_account(user, password, type, token);
}

// Makes token the job user's and keeps it in the cache under user@domain.
// When the cache already holds a token for the pair, that one is used and
// the new one closed.
void use_and_cache_token(const char* user, const char* domain, Token* token) {
  Token* cached = token_cache().getToken(user, domain);
  if (cached != nullptr && cached != token) {
    quarlo_platform::close_token(token);
    token = cached;
  } else if (token != nullptr) {
    token_cache().storeToken(user, domain, token);
  }
  set_job_user_token(token);
}

// The calling thread already acts as the account wanted.
bool use_own_token() {
  dprintf(D_FULLDEBUG, "init_user_ids: Calling thread has token we want, so returning.\n");
  Token* own = open_current_token();
  if (own == nullptr) dprintf(D_FULLDEBUG, "init_user_ids: handle is null!\n");
  char* name = current_user_name();
  char* domain = current_user_domain();
  remember_job_user(name, domain, true);
  free(name);
  free(domain);
  if (own != nullptr) use_and_cache_token(job_user_name(), job_user_domain(), own);
  set_user_ids_inited(own != nullptr);
  return true;
}

// "nobody": a dynamic run account of this process's own.
bool use_run_account() {
  dprintf(D_FULLDEBUG, "Using dynamic user account.\n");
  dynuser& account = process_dynuser();
  account.reset();
  if (!account.init_user()) EXCEPT("Failed to create a user nobody");
  remember_job_user(account.account_name(), ".", true);
  // The run account keeps its own token (it closes it when reset); the
  // cache gets a copy of its own.
  use_and_cache_token(job_user_name(), job_user_domain(),
                      quarlo_platform::duplicate_token(account.logon_token()));
  set_user_ids_inited(true);
  return true;
}

// Logs on with the password; AUTO is an interactive logon, retried once as a
// network logon for an account that may not log on interactively. With
// local set the failures are those of a stored password. On failure the
// thread's last error tells why and *type_used is the type to report.
uint32_t logon_with_password(const char* user, const char* domain, const char* password, bool local,
                             Token** token, int* type_used) {
  int type = windows_logon_type();
  const bool automatic = type < LOGON_TYPE_INTERACTIVE;
  if (automatic) type = LOGON_TYPE_INTERACTIVE;
  *type_used = type;
  const uint32_t result = logon_in_domain(user, domain, password, type, token);
  if (result == quarlo_platform::kAccountsOk) return result;
  if (local) {
    dprintf(D_FULLDEBUG,
            "Locally stored credential for %s@%s is invalid for %s. NTStatus=%d : %s\n", user,
            domain, logon_type_name(type), static_cast<int>(result), windows_error_text(result));
  }
  if (result != quarlo_platform::kAccountsLogonTypeNotGranted || !automatic) return result;

  const uint32_t retried = logon_in_domain(user, domain, password, LOGON_TYPE_NETWORK, token);
  if (retried == quarlo_platform::kAccountsOk) {
    *type_used = LOGON_TYPE_NETWORK;
    return retried;
  }
  if (local) {
    dprintf(D_FULLDEBUG,
            "Locally stored credential for %s@%s is also invalid for %s. NTStatus=%d : %s\n", user,
            domain, logon_type_name(LOGON_TYPE_NETWORK), static_cast<int>(retried),
            windows_error_text(retried));
  } else {
    dprintf(D_FULLDEBUG, "init_user_ids: LogonUser(%s) failed with NT Status %d : %s\n\n",
            logon_type_name(LOGON_TYPE_NETWORK), static_cast<int>(retried),
            windows_error_text(retried));
    quarlo_platform::set_last_error(result);
  }
  return retried;
}

// A named account: a logon with a stored or fetched password.
bool logon_named_user(const char* user, const char* domain) {
  PasswordBuffer password;
  Token* token = nullptr;
  int type_used = LOGON_TYPE_INTERACTIVE;
  bool found = false;
  if (stored_password(user, domain, &password)) {
    found = logon_with_password(user, domain, password.data(), true, &token, &type_used) ==
            quarlo_platform::kAccountsOk;
  }

  bool from_credd = false;
  if (char* credd_host = config_string("CREDD_HOST")) {
    if (!found) {
      password.wipe();
      from_credd =
          fetch_password_through_hook(credd_host, user, domain, password.data(), password.size());
    }
    free(credd_host);
  }
  if (!found && !from_credd) {
    dprintf(D_ALWAYS, "ERROR: Could not locate valid credential for user '%s@%s'\n", user, domain);
    return false;
  }
  dprintf(D_FULLDEBUG, "Found credential for user '%s'\n", user);

  uint32_t result = quarlo_platform::kAccountsOk;
  if (token == nullptr) {
    result = logon_with_password(user, domain, password.data(), false, &token, &type_used);
  }
  remember_job_user(user, domain, true);
  if (result != quarlo_platform::kAccountsOk) {
    const uint32_t error = quarlo_platform::last_error();
    dprintf(D_ALWAYS, "init_user_ids: %s@%s LogonUser(%s) failed with NT Status %d : %s\n", user,
            domain, logon_type_name(type_used), static_cast<int>(error), windows_error_text(error));
    return false;
  }
  dprintf(D_FULLDEBUG, "LogonUser completed.\n");
  use_and_cache_token(job_user_name(), job_user_domain(), token);
  set_user_ids_inited(true);
  if (from_credd && config_bool("CREDD_CACHE_LOCALLY", false)) {
    stash_credential_through_hook(user, domain, password.data());
  }
  return true;
}

}  // namespace

bool init_user_ids(const char* username, const char* domain) {
  if (username == nullptr || domain == nullptr) {
    dprintf(D_ALWAYS, "WARNING: init_user_ids() called with NULL arguments!\n");
    return false;
  }
  dprintf(D_FULLDEBUG, "init_user_ids: want user '%s@%s', current is '%s@%s'\n", username, domain,
          or_null(job_user_name()), or_null(job_user_domain()));

  Token* cached = token_cache().getToken(username, domain);
  set_job_user_token(cached);
  if (cached != nullptr) {
    set_user_ids_inited(true);
    // The cached pair is the job user now, name and domain both: the token
    // must never be named after the previous user.
    remember_job_user(username, domain, true);
    dprintf(D_FULLDEBUG, "init_user_ids: Already have handle for %s@%s, so returning.\n", username,
            domain);
    return true;
  }

  char* thread_name = current_user_name();
  char* thread_domain = current_user_domain();
  set_user_ids_inited(false);
  const bool is_thread_account = thread_name != nullptr && strcmp(thread_name, username) == 0 &&
                                 stricmp_ascii(thread_domain, domain) == 0;
  free(thread_name);
  free(thread_domain);
  if (is_thread_account) return use_own_token();

  if (!can_switch_ids()) {
    dprintf(D_ALWAYS, "init_user_ids: failed because user switching is disabled\n");
    return false;
  }
  if (strcmp(username, "nobody") == 0) return use_run_account();
  return logon_named_user(username, domain);
}

}  // namespace quarlo
