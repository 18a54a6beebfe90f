// How the password and token method joins the program: its two entries in
// the driver's method table, and its answers to the security policy
// (whether TOKEN is worth offering, the "IssuerKeys" a server announces).
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/password/auth_passwd_entries.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// The token search of should_try_token_auth, process-wide: whether the
// next call searches, and what the last search found.
struct TokenSearchState {
  bool rescan = true;
  bool found = false;
};
TokenSearchState& token_search() {
  static TokenSearchState state;
  return state;
}

Quarlo_Auth_Base* make_password(ReliSock* sock) {
  return new Quarlo_Auth_Passwd(sock, Quarlo_Auth_Passwd::kPasswordMode);
}
Quarlo_Auth_Base* make_token(ReliSock* sock) {
  return new Quarlo_Auth_Passwd(sock, Quarlo_Auth_Passwd::kTokenMode);
}
void use_server_issuer(Quarlo_Auth_Base& method, const char* issuer) {
  static_cast<Quarlo_Auth_Passwd&>(method).set_server_issuer(issuer ? issuer : "");
}
void use_server_issuer_keys(Quarlo_Auth_Base& method, const std::vector<std::string>& keys) {
  static_cast<Quarlo_Auth_Passwd&>(method).set_server_issuer_keys(keys);
}

// The signing-key names this process can announce; null (logged) when they
// cannot be listed.
const TokenKeyNameCache* listed_key_names() {
  ErrorStack errors;
  const TokenKeyNameCache& keys = list_token_signing_keys(&errors);
  if (errors.isEmpty()) return &keys;
  dprintf(D_SECURITY, "Failed to determine available TOKEN keys: %s\n", errors.fullText().c_str());
  return nullptr;
}

}  // namespace

AuthMethodEntry password_auth_method_entry() {
  AuthMethodEntry entry;
  entry.name = "PASSWORD";
  entry.create = make_password;
  return entry;
}

AuthMethodEntry token_auth_method_entry() {
  AuthMethodEntry entry;
  entry.name = "IDTOKENS";
  entry.create = make_token;
  entry.use_server_issuer = use_server_issuer;
  entry.use_server_issuer_keys = use_server_issuer_keys;
  return entry;
}

bool Quarlo_Auth_Passwd::insert_preauth_metadata(jovalin::Jovalin& record) {
  dprintf(D_SECURITY, "Inserting pre-auth metadata for TOKEN.\n");
  const TokenKeyNameCache* keys = listed_key_names();
  if (!keys) return false;
  if (!keys->names.empty()) record.InsertString("IssuerKeys", keys->names);
  return true;
}

bool Quarlo_Auth_Passwd::should_try_token_auth() {
  const TokenKeyNameCache* keys = listed_key_names();
  if (!keys) return true;
  if (!keys->names.empty()) {
    dprintf(D_SECURITY_VERBOSE,
            "Can try token auth because we have at least one named credential.\n");
    return true;
  }
  TokenSearchState& search = token_search();
  if (search.rescan) {
    search.rescan = false;
    std::string username;
    std::string token_text;
    std::string signature;
    search.found = findTokens("", {}, SecMan::tokenOwner(), username, token_text, signature);
    if (search.found) {
      dprintf(D_SECURITY, "Can try token auth because we have at least one token.\n");
    }
  }
  return search.found;
}

void Quarlo_Auth_Passwd::request_token_rescan() { token_search().rescan = true; }

void Quarlo_Auth_Passwd::reset_token_search_for_tests() { token_search() = TokenSearchState{}; }

}  // namespace quarlo
