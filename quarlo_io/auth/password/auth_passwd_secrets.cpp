// Names and shared secrets of the password and token exchange: the login
// name each end presents (the client's token subject in token mode, else the
// pool user) and the three secrets K and K' are derived from.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/password/auth_passwd_seeds.h"
#include "quarlo_io/auth/tokens/jwt.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/secrets/password_credentials.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// Supplies the name each end presents and the secrets its keys are derived from. A client in token
// mode looks for a token, or signs itself one, and fetch_token_login derives its keys on the spot
// into pre_ka_ and pre_kb_, keeping the signed text in client_token_. In the other cases the name
// is the pool user at the local domain. The pool password, the pool key and a key named by a token
// are each returned as a malloc'd secret with its length, or null on failure. Working copies of
// these secrets are wiped once used.
constexpr const char* kPoolUser = "quarlo_pool";
constexpr const char* kPoolTokenIdentity = "quarlo_pool@";
constexpr int kPoolTokenLifetime = 60;

// A malloc'd copy of the bytes with a terminator after them.
char* copy_secret(const std::string& bytes, int* length) {
  // Copies by size, so a zero byte inside the secret does not cut it short. The terminator is not
  // counted in *length, which stays unset when malloc fails.
  char* copy = static_cast<char*>(malloc(bytes.size() + 1));
  if (!copy) return nullptr;
  memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  *length = static_cast<int>(bytes.size());
  return copy;
}

// Takes the text before the first comma, space or tab: "a.example, b.example" gives "a.example".
// Without a separator the whole value is returned, and a value that starts with one gives an empty
// string.
std::string first_trust_domain() {
  std::string domain;
  config_string_into("TRUST_DOMAIN", domain);
  return domain.substr(0, domain.find_first_of(", \t"));
}

}  // namespace

// The caller frees the result. Without a local domain the name ends in a bare "@".
char* Quarlo_Auth_Passwd::fetchLogin() {
  if (mode_ == kTokenMode && socket()->is_client()) return fetch_token_login();
  const std::string name = std::string(kPoolUser) + "@" + (localDomain() ? localDomain() : "");
  return strdup(name.c_str());
}

// Returns the token's user name and, as a side effect, prepares the keys and the text that go with
// it. These members change only after the derivation has succeeded, so a failure returns null and
// leaves the earlier ones in place.
char* Quarlo_Auth_Passwd::fetch_token_login() {
  std::string username;
  std::string token_text;
  std::string signature;
  const std::string& owner = SecMan::tokenOwner();
  if (!findTokens(server_issuer_, server_key_names_, owner, username, token_text, signature)) {
    // With an owner set, a failed search ends here and no pool token is issued.
    if (!owner.empty()) return nullptr;
    // No token of our own: a daemon of the same trust domain that holds one
    // of the server's keys can sign itself a short pool token.
    if (first_trust_domain() != server_issuer_ || server_key_names_.empty()) {
      dprintf(D_ALWAYS, "TOKEN: No token found.\n");
      return nullptr;
    }
    std::string key_name;
    // Takes the first of the server's keys that is present here, in the server's order. A key that
    // cannot be read is logged and the next one is tried.
    for (const std::string& name : server_key_names_) {
      ErrorStack errors;
      if (has_token_signing_key(name, &errors)) {
        key_name = name;
        break;
      }
      if (!errors.isEmpty()) {
        dprintf(D_SECURITY, "Failed to read token signing key %s: %s\n", name.c_str(),
                errors.fullText().c_str());
      }
    }
    if (key_name.empty()) {
      dprintf(D_SECURITY, "No compatible security key found.\n");
      dprintf(D_ALWAYS, "TOKEN: No token found.\n");
      return nullptr;
    }
    std::string token;
    ErrorStack errors;
    if (!issueSignedToken(kPoolTokenIdentity, key_name, {}, kPoolTokenLifetime, token, 0,
                          &errors)) {
      dprintf(D_ALWAYS, "Failed to generate a token: %s\n", errors.fullText().c_str());
      dprintf(D_ALWAYS, "TOKEN: No token found.\n");
      return nullptr;
    }
    JwtToken decoded;
    if (!JwtToken::decode(token, decoded)) {
      dprintf(D_ALWAYS, "Generated pool_password token is malformed\n");
      dprintf(D_ALWAYS, "TOKEN: No token found.\n");
      return nullptr;
    }
    // From here on an issued token looks like a found one: the signature and the text it covers,
    // held apart.
    signature = decoded.signature();
    token_text = decoded.signed_text();
    username = kPoolTokenIdentity;
  }

  auto* ka = static_cast<unsigned char*>(calloc(kTokenKeyLength, 1));
  auto* kb = static_cast<unsigned char*>(calloc(kTokenKeyLength, 1));
  const bool derived = ka && kb && derive_token_keys(signature, token_text, ka, kb);
  OPENSSL_cleanse(signature.data(), signature.size());
  if (!derived) {
    dprintf(D_ALWAYS, (!ka || !kb) ? "TOKEN: Failed to allocate memory buffers.\n"
                                   : "TOKEN: Failed to generate master key K\n");
    if (ka) OPENSSL_cleanse(ka, kTokenKeyLength);
    if (kb) OPENSSL_cleanse(kb, kTokenKeyLength);
    free(ka);
    free(kb);
    return nullptr;
  }
  if (pre_ka_) OPENSSL_cleanse(pre_ka_, pre_ka_len_);
  if (pre_kb_) OPENSSL_cleanse(pre_kb_, pre_kb_len_);
  free(pre_ka_);
  free(pre_kb_);
  pre_ka_ = ka;
  pre_kb_ = kb;
  pre_ka_len_ = pre_kb_len_ = kTokenKeyLength;
  client_token_ = token_text;
  return strdup(username.c_str());
}

// The secret is the password written twice: "abc" becomes "abcabc" with *length 6. Both ends must
// double it, or their keys differ.
char* Quarlo_Auth_Passwd::fetch_pool_password(int* length) {
  char* password = getStoredPassword(kPoolUser, localDomain());
  if (!password) {
    dprintf(D_SECURITY, "Failed to fetch pool password\n");
    return nullptr;
  }
  const size_t password_length = strlen(password);
  char* secret = static_cast<char*>(malloc(2 * password_length + 1));
  if (secret) {
    memcpy(secret, password, password_length);
    memcpy(secret + password_length, password, password_length);
    secret[2 * password_length] = '\0';
    *length = static_cast<int>(2 * password_length);
  }
  OPENSSL_cleanse(password, password_length);
  free(password);
  return secret;
}

char* Quarlo_Auth_Passwd::fetch_pool_key(int* length) {
  std::string key;
  ErrorStack errors;
  if (!getTokenSigningKey("", key, &errors)) {
    dprintf(D_SECURITY, "Failed to fetch POOL key: %s\n", errors.fullText().c_str());
    return nullptr;
  }
  char* secret = copy_secret(key, length);
  OPENSSL_cleanse(key.data(), key.size());
  return secret;
}

char* Quarlo_Auth_Passwd::fetch_named_key(const std::string& token_text, int* length) {
  JwtToken decoded;
  // The text holds just the header and payload, while a JWT has three parts separated by dots. The
  // added dot supplies an empty signature, so "hhh.ppp" is decoded as "hhh.ppp." and its header
  // can be read for the key ID.
  if (!JwtToken::decode(token_text + ".", decoded)) {
    dprintf(D_SECURITY, "Failed to decode JWT for determining the signing key.\n");
    return nullptr;
  }
  std::string key_id;
  if (!decoded.header_string("kid", key_id)) {
    dprintf(D_SECURITY, "Client JWT is missing a key ID.\n");
    return nullptr;
  }
  if (key_id.empty()) {
    dprintf(D_SECURITY, "Client JWT has empty key ID\n");
    return nullptr;
  }
  std::string key;
  ErrorStack errors;
  if (!getTokenSigningKey(key_id, key, &errors)) {
    dprintf(D_SECURITY, "Failed to fetch key named %s: %s\n", key_id.c_str(),
            errors.fullText().c_str());
    return nullptr;
  }
  char* secret = copy_secret(key, length);
  OPENSSL_cleanse(key.data(), key.size());
  return secret;
}

}  // namespace quarlo
