/*
 * Carries passwords between callers' narrow text and the wide text of lsa_mgr, with a test log-on
 * deciding whether an add, delete or query succeeds. store_pwd_cred turns raw bytes into a C
 * string and hands it to store_password_credential, which checks that the texts can be kept,
 * switches to root and passes control to one helper per operation. getStoredPassword goes its own
 * way to the store, with the same conversion and limit. Wide copies live in WideSecret, which
 * wipes them at scope end, while narrow copies need an explicit wipe before each function that
 * holds one returns.
 */
#include "quarlo_utils/secrets/password_credentials.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "quarlo_platform/accounts/accounts.h"
#include "quarlo_platform/accounts/private_store.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/accounts/lsa_mgr.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/accounts/wide_text.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/secrets/store_cred_modes.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// The store's records hold at most this many characters per field.
constexpr size_t kMaxCharacters = 254;

// A wide text that is wiped and freed with its holder.
class WideSecret {
 public:
  WideSecret() = default;
  explicit WideSecret(char16_t* text) : text_(text) {}
  ~WideSecret() { reset(); }
  // Copying is barred because two holders of one array would wipe and free it twice.
  WideSecret(const WideSecret&) = delete;
  WideSecret& operator=(const WideSecret&) = delete;
  // Takes over an array that must come from new[], since delete[] releases it. The old text is
  // wiped first, as delete[] leaves its contents in memory.
  void reset(char16_t* text = nullptr) {
    if (text_) wipe_wide(text_, wide_length(text_));
    delete[] text_;
    text_ = text;
  }
  const char16_t* get() const { return text_; }

 private:
  char16_t* text_ = nullptr;
};

// Characters (code points) of a wide text.
size_t character_count(const char16_t* text) {
  size_t count = 0;
  // Low surrogates (0xDC00 to 0xDFFF) are skipped, so a surrogate pair counts once: for D83D DE00
  // only D83D adds to the count.
  for (; *text; ++text) count += (*text & 0xFC00) != 0xDC00;
  return count;
}

// A wide copy the store can keep: UTF-8 of at most 254 characters, none
// of them forbidden. False, with nothing held, otherwise.
bool storable_wide(const char* text, const char16_t* forbidden, WideSecret* wide) {
  wide->reset(to_wide_text(text));
  if (!wide->get()) return false;
  bool storable = character_count(wide->get()) <= kMaxCharacters;
  for (const char16_t* c = forbidden; storable && *c; ++c) {
    for (const char16_t* p = wide->get(); *p; ++p) storable = storable && *p != *c;
  }
  if (!storable) wide->reset();
  return storable;
}

// A narrow copy of a stored password (freed by the caller with
// quarlo_platform::wipe_text), cut after 254 characters, never inside a character.
std::string narrow_password(const char16_t* stored) {
  std::string narrow = utf16_to_utf8(stored);
  size_t count = 0;
  for (size_t i = 0; i < narrow.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and start no character: C3 A9 is counted at
    // C3 and passed over at A9.
    if ((narrow[i] & 0xC0) == 0x80) continue;
    // The count is compared before it is raised, so this is met at the first byte of character
    // 255, when 254 whole characters lie before i.
    if (count++ == kMaxCharacters) {
      // The tail is wiped while it still belongs to the string; resize only shortens the text and
      // would leave those bytes in the buffer.
      OPENSSL_cleanse(&narrow[i], narrow.size() - i);
      narrow.resize(i);
      break;
    }
  }
  return narrow;
}

int add_password(const char* user, const char* password, const WideSecret& wide_user,
                 const WideSecret& wide_password) {
  // The log-on comes before the store is opened, so a wrong password leaves an entry already
  // stored for the user as it was.
  if (!verify_password_logon(user, password)) {
    dprintf(D_FULLDEBUG, "store_cred: tried to add invalid credential\n");
    return STORE_CRED_INVALID;
  }
  lsa_mgr store;
  return store.storePassword(wide_user.get(), wide_password.get()) ? STORE_CRED_SUCCESS
                                                                   : STORE_CRED_FAILURE;
}

int delete_password(const char* user, const char* password, const WideSecret& wide_user) {
  lsa_mgr store;
  // Only the presence of an entry matters here. The temporary holder wipes the password it found
  // at the end of this condition, and a missing entry is reported before the given password is
  // judged.
  if (!WideSecret(store.lookupPassword(wide_user.get())).get()) return STORE_CRED_NONE_STORED;
  if (!verify_password_logon(user, password)) {
    dprintf(D_ALWAYS, "store_cred: invalid credential given for delete\n");
    return STORE_CRED_INVALID;
  }
  return store.removePassword(wide_user.get()) ? STORE_CRED_SUCCESS : STORE_CRED_FAILURE;
}

int query_password(const char* user, const WideSecret& wide_user) {
  lsa_mgr store;
  std::string stored;
  {
    // The inner block ends the life of the wide copy before the log-on, leaving only the narrow
    // one to wipe by hand.
    WideSecret found(store.lookupPassword(wide_user.get()));
    if (!found.get()) return STORE_CRED_NONE_STORED;
    stored = narrow_password(found.get());
  }
  // The verdict is kept in a variable so that the wipe runs on both outcomes.
  const bool good = verify_password_logon(user, stored.c_str());
  quarlo_platform::wipe_text(&stored);
  return good ? STORE_CRED_SUCCESS : STORE_CRED_INVALID;
}

}  // namespace

long long store_pwd_cred(const char* user, const unsigned char* bytes, int length, int mode,
                         std::string& completion_file) {
  dprintf(D_ALWAYS, "PWD store cred user %s len %i mode %i\n", user ? user : "", length, mode);
  completion_file.clear();
  const int operation = mode & STORE_CRED_OP_MASK;
  int result;
  if (operation == STORE_CRED_OP_ADD) {
    // Null bytes or a length of zero or less give size 0, so an add then goes on with an empty
    // password.
    const size_t size = bytes && length > 0 ? static_cast<size_t>(length) : 0;
    // The password travels on as a C string, which ends at its first NUL: the five bytes "ab\0cd"
    // would be checked and stored as "ab".
    if (size && memchr(bytes, '\0', size)) {
      dprintf(D_ALWAYS, "Failed to add password for user %s, password contained NULL characters\n",
              user ? user : "");
      return STORE_CRED_INVALID;
    }
    std::string password;
    password.reserve(size + 1);
    password.assign(reinterpret_cast<const char*>(bytes), size);
    result = store_password_credential(user, password.c_str(), mode);
    quarlo_platform::wipe_text(&password);
  } else {
    result = store_password_credential(user, nullptr, mode);
  }
  if (result != STORE_CRED_SUCCESS) return result;
  if (operation == STORE_CRED_OP_DELETE) return STORE_CRED_SUCCESS;
  return quarlo_platform::wall_clock_seconds();
}

int store_password_credential(const char* user, const char* password, int mode) {
  // The store's records are "\n" login "|" password "\n": a user holding
  // "|" or a line feed, or a password holding a line feed, would be split
  // into records nobody stored, and a cut text would be another login or
  // another password than the one checked.
  WideSecret wide_user;
  if (!storable_wide(user, u"|\n", &wide_user)) {
    dprintf(D_ALWAYS, "store_cred: user name cannot be stored\n");
    return STORE_CRED_BAD_ARGUMENTS;
  }
  WideSecret wide_password;
  if (password && !storable_wide(password, u"\n", &wide_password)) {
    dprintf(D_ALWAYS, "store_cred: password for user %s cannot be stored\n", user);
    return STORE_CRED_BAD_ARGUMENTS;
  }
  // Unusable texts are reported before this test, so they give the same code whether or not
  // identities can be switched.
  if (!can_switch_ids()) return STORE_CRED_NOT_SYSTEM;

  // From here to the second set_priv nothing may return early, or the caller would go on running
  // as root; each case therefore sets result and breaks.
  const priv_state previous = set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);
  int result = STORE_CRED_FAILURE;
  switch (mode & STORE_CRED_OP_MASK) {
    case STORE_CRED_OP_ADD:
      dprintf(D_FULLDEBUG, "Adding %s to credential storage.\n", user);
      result = add_password(user, password, wide_user, wide_password);
      break;
    case STORE_CRED_OP_DELETE:
      dprintf(D_FULLDEBUG, "Deleting %s from credential storage.\n", user);
      result = delete_password(user, password, wide_user);
      break;
    case STORE_CRED_OP_QUERY:
      dprintf(D_FULLDEBUG, "Checking for %s in credential storage.\n", user);
      result = query_password(user, wide_user);
      break;
    default: dprintf(D_ALWAYS, "store_cred: Unknown access mode (%d).\n", mode); break;
  }
  dprintf(D_FULLDEBUG, "Switching back to old priv state.\n");
  set_priv(previous, __FILE__, __LINE__, 1);
  return result;
}

bool verify_password_logon(const char* user, const char* password) {
  if (!user) return false;
  const char* at = strchr(user, '@');
  // Only the part before the first "@" is used for the log-on: "alice@HOST" is tried as "alice".
  const std::string name = at ? std::string(user, static_cast<size_t>(at - user)) : user;
  if (name == POOL_PASSWORD_USERNAME) return true;

  using namespace quarlo_platform;
  Token* token = nullptr;
  uint32_t error;
  if (config_bool("SKIP_WINDOWS_LOGON_NETWORK", false)) {
    dprintf(D_FULLDEBUG, "NETWORK logon disabled. Trying INTERACTIVE only!\n");
    error = logon_account(name.c_str(), password, kLogonInteractive, &token);
  } else {
    error = logon_account(name.c_str(), password, kLogonNetwork, &token);
    // The second attempt overwrites error, so the code logged below is that of the interactive
    // log-on.
    if (error != kAccountsOk) {
      dprintf(D_FULLDEBUG, "NETWORK logon failed. Attempting INTERACTIVE\n");
      error = logon_account(name.c_str(), password, kLogonInteractive, &token);
    }
  }
  if (error != kAccountsOk) {
    dprintf(D_ALWAYS, "Failed to log in %s with err=%d\n", user, static_cast<int>(error));
    return false;
  }
  dprintf(D_FULLDEBUG, "Succeeded to log in %s\n", user);
  // The token serves only as proof that the log-on worked and is released at once.
  close_token(token);
  return true;
}

char* getStoredPassword(const char* user, const char* domain) {
  if (!user || !domain) return nullptr;
  const std::string login = std::string(user) + "@" + domain;
  WideSecret wide_login;
  if (!storable_wide(login.c_str(), u"", &wide_login)) return nullptr;
  std::string narrow;
  {
    // Root covers just the lookup; the old state is back before the result is tested, so both
    // paths out of the block leave it restored.
    const priv_state previous = set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);
    lsa_mgr store;
    WideSecret found(store.lookupPassword(wide_login.get()));
    set_priv(previous, __FILE__, __LINE__, 1);
    if (!found.get()) {
      dprintf(D_ALWAYS, "getStoredPassword(): Could not locate credential for user '%s@%s'\n", user,
              domain);
      return nullptr;
    }
    narrow = narrow_password(found.get());
  }
  // The copy comes from malloc so that the caller can use free, and the extra byte holds the
  // terminator. If the allocation fails, narrow is still wiped and null is returned.
  char* copy = static_cast<char*>(malloc(narrow.size() + 1));
  if (copy) memcpy(copy, narrow.c_str(), narrow.size() + 1);
  quarlo_platform::wipe_text(&narrow);
  dprintf(D_FULLDEBUG, "Found credential for user '%s@%s'\n", user, domain);
  return copy;
}

}  // namespace quarlo
