// The server's side of token mode: the checks a presented token text must
// pass before its signature is recomputed, and the token's claims in the
// connection's policy record once the exchange succeeded.
#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/tokens/jwt.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_io/crypto/hmac_functions.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

constexpr size_t kJwtKeyLength = 32;

const unsigned char* token_bytes_of(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

// An integer claim; true when absent. False for a claim of another type,
// which a token must not carry.
bool optional_time_claim(const JwtToken& token, const char* name, bool& present, int64_t& value) {
  // Presence is reported apart from the value, because an absent claim leaves value untouched and
  // a present one may hold 0.
  present = token.has_payload_claim(name);
  return !present || token.payload_integer(name, value);
}

// Spaces and commas both separate, and empty pieces are dropped. In "a, b" the comma at 1 yields
// "a", the space at 2 yields an empty piece that is skipped, and the rest from 3 yields "b".
std::vector<std::string> split_scope(const std::string& scope) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < scope.size()) {
    const size_t end = scope.find_first_of(" ,", start);
    const size_t stop = end == std::string::npos ? scope.size() : end;
    if (stop > start) entries.push_back(scope.substr(start, stop - start));
    start = stop + 1;
  }
  return entries;
}

}  // namespace

bool Quarlo_Auth_Passwd::is_revoked(const JwtToken& token) const {
  return is_token_revoked(revocation_expr_, token);
}

// Derives the signing key, refuses a token that is undecodable, too old, expired or revoked, and
// last computes the signature this key gives the text. True means that a signature was computed;
// it is not compared with anything here.
bool Quarlo_Auth_Passwd::sign_presented_token(const PasswdKeys* keys, const std::string& token_text,
                                              std::string& signature) {
  std::string jwt_key(kJwtKeyLength, '\0');
  // The 10 is the length of "master jwt" without its terminating NUL. Another label or length
  // would derive another key, and signatures would no longer match.
  if (hkdf_sha256(keys->shared_key, static_cast<size_t>(keys->shared_key_len),
                  token_bytes_of(kTokenHkdfConstant), sizeof(kTokenHkdfConstant),
                  token_bytes_of("master jwt"), 10,
                  reinterpret_cast<unsigned char*>(jwt_key.data()), kJwtKeyLength) != 0) {
    return false;
  }
  // Clears the key on each return below. Declared after jwt_key, it is destroyed first, while the
  // string's bytes still exist.
  struct Wipe {
    std::string& key;
    ~Wipe() { OPENSSL_cleanse(key.data(), key.size()); }
  } wipe{jwt_key};

  JwtToken token;
  bool has_iat = false;
  bool has_exp = false;
  int64_t iat = 0;
  int64_t exp = 0;
  // The text is the signed part alone, header and payload; the added dot gives the decoder an
  // empty third part.
  if (!JwtToken::decode(token_text + ".", token) ||
      !optional_time_claim(token, "iat", has_iat, iat) ||
      !optional_time_claim(token, "exp", has_exp, exp)) {
    dprintf(D_SECURITY, "Failed to deserialize JWT.\n");
    return false;
  }
  const int64_t now = quarlo_platform::wall_clock_seconds();
  if (has_iat) {
    const int max_age = config_int("SEC_TOKEN_MAX_AGE", -1);
    // Both 0 and -1 switch the limit off. With a limit of 3600, an age of 3600 seconds passes and
    // 3601 is refused.
    if (max_age != 0 && max_age != -1 && now - iat > max_age) {
      dprintf(D_SECURITY, "User token age (%ld) is greater than max age (%d); rejecting\n",
              static_cast<long>(now - iat), max_age);
      return false;
    }
  }
  // A token is still good in the very second it expires: the difference must be above 0.
  if (has_exp && now - exp > 0) {
    dprintf(D_SECURITY, "User token has been expired for %ld seconds.\n",
            static_cast<long>(now - exp));
    return false;
  }
  dprintf(D_AUDIT, "Remote entity presented valid token with payload %s.\n",
          token.payload_json().c_str());
  if (is_revoked(token)) {
    dprintf(D_SECURITY, "User token with payload %s has been revoked.\n",
            token.payload_json().c_str());
    return false;
  }
  std::string algorithm;
  // The result needs no check, since an algorithm left empty fails the list below, as "none" does.
  token.header_string("alg", algorithm);
  if ((algorithm != "HS256" && algorithm != "HS384" && algorithm != "HS512") ||
      !jwt_hmac(algorithm, jwt_key, token_text, signature)) {
    dprintf(D_SECURITY, "Can't authenticate: HKDF error.\n");
    return false;
  }
  return true;
}

// A claim that cannot be read clears parsed, which skips the claims after it. The result itself
// rests on a non-empty subject and issuer.
bool Quarlo_Auth_Passwd::record_token_identity(std::string& expected_identity) {
  JwtToken token;
  std::vector<std::string> scopes;
  std::vector<std::string> authorizations;
  std::string subject;
  std::string issuer;
  std::string token_id;
  int64_t expiration = 0;
  bool parsed = JwtToken::decode(client_msg_.token + ".", token);
  if (parsed) {
    dprintf(D_SECURITY_VERBOSE, "PW: decoded JWT.\n");
    if (!token.has_payload_claim("sub")) {
      static RepeatedLine no_subject{1000, kPeerLineBurst};
      dprintf_repeated(no_subject, D_ALWAYS, "JWT is missing a subject claim.\n");
      parsed = false;
    }
  }
  if (parsed) parsed = token.payload_string("sub", expected_identity);
  if (parsed && token.has_payload_claim("scope")) {
    std::string scope;
    parsed = token.payload_string("scope", scope);
    for (const std::string& entry : split_scope(scope)) {
      scopes.push_back(entry);
      // A prefix test; the 8 is the length of "quarlo:/", so "quarlo:/READ" limits to "READ". The
      // whole entry stays among the scopes too.
      if (entry.rfind("quarlo:/", 0) == 0) authorizations.push_back(entry.substr(8));
    }
  }
  if (parsed && token.has_payload_claim("exp")) parsed = token.payload_integer("exp", expiration);
  if (parsed) {
    // Set only here, so a failure in sub, scope or exp leaves the subject empty and makes the
    // result false.
    subject = expected_identity;
    if (token.has_payload_claim("iss")) parsed = token.payload_string("iss", issuer);
  }
  if (parsed && token.has_payload_claim("jti")) parsed = token.payload_string("jti", token_id);
  if (!parsed) dprintf(D_SECURITY, "PW: Unable to parse final token.\n");

  jovalin::Jovalin record;
  bool usable = true;
  if (!authorizations.empty()) {
    std::string limit;
    // Each name is followed by a comma, the last included ("READ,WRITE,"), whereas the scopes
    // below are joined without a trailing one.
    for (const std::string& name : authorizations) limit += name + ",";
    record.InsertString("LimitAuthorization", limit);
  }
  if (!scopes.empty()) {
    std::string joined;
    for (const std::string& scope : scopes) joined += (joined.empty() ? "" : ",") + scope;
    record.InsertString("AuthTokenScopes", joined);
  }
  if (subject.empty()) {
    dprintf(D_SECURITY, "Impossible token: token was validated with empty username.\n");
    usable = false;
  } else {
    record.InsertString("AuthTokenSubject", subject);
  }
  if (issuer.empty()) {
    dprintf(D_SECURITY, "Impossible token: token was validated with empty issuer.\n");
    usable = false;
  } else {
    record.InsertString("AuthTokenIssuer", issuer);
  }
  if (!token_id.empty()) record.InsertString("AuthTokenId", token_id);
  // Without an exp claim the value is still 0, and the attribute is left out.
  if (expiration > 0) record.InsertInt64("TokenExpirationTime", expiration);
  socket()->merge_policy_ad(record);
  return usable;
}

}  // namespace quarlo
