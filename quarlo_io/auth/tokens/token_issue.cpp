// Issuing a signed token.
#include <openssl/crypto.h>

#include <cstdlib>
#include <string>

#include "quarlo_io/auth/tokens/jwt.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/crypto/hmac_functions.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// Length of the key derived for HS256. A different length gives a different key, and so signatures
// that no longer match.
constexpr size_t kJwtKeyBytes = 32;

// Wipes a derived key when it goes out of scope.
struct WipedKey {
  unsigned char bytes[kJwtKeyBytes] = {};
  // OPENSSL_cleanse is not optimised away as a plain memset of a dying buffer may be. As a
  // destructor it covers each return path.
  ~WipedKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

// Looks up the signing key, derives the JWT key from it, fills in the claims and signs. token is
// cleared first and is set only by a successful sign().
bool issueSignedToken(const std::string& identity, const std::string& key_id,
                      const std::vector<std::string>& authz, int lifetime, std::string& token,
                      uint64_t audit_ident, ErrorStack* err) {
  token.clear();
  std::string signing_key;
  if (!getTokenSigningKey(key_id, signing_key, err)) return false;

  WipedKey jwt_key;
  // Part of the key derivation, like kTokenHkdfConstant: changing a byte changes the derived key.
  // The length passed is sizeof minus 1, which leaves out the terminating null.
  static const char kInfo[] = "master jwt";
  const int derived =
      hkdf_sha256(reinterpret_cast<const unsigned char*>(signing_key.data()), signing_key.size(),
                  reinterpret_cast<const unsigned char*>(kTokenHkdfConstant),
                  sizeof kTokenHkdfConstant, reinterpret_cast<const unsigned char*>(kInfo),
                  sizeof kInfo - 1, jwt_key.bytes, sizeof jwt_key.bytes);
  // Done before the result is looked at, so the signing key is wiped when the derivation failed as
  // well.
  OPENSSL_cleanse(signing_key.data(), signing_key.size());
  if (derived != 0) {
    if (err) err->pushEntry("PASSWD", 1, "Failed to derive key for JWT signature");
    return false;
  }

  // The first name of the trust domain; a list that begins with a separator
  // names none, and a token without an issuer could never be accepted.
  std::string issuer;
  config_string_into("TRUST_DOMAIN", issuer);
  // "a.example, b.example" gives "a.example"; ", b.example" gives "", which is refused below.
  issuer = issuer.substr(0, issuer.find_first_of(", \t"));
  if (issuer.empty()) {
    if (err) err->pushEntry("PASSWD", 1, "Issuer namespace is not set");
    return false;
  }

  const int64_t now = quarlo_platform::wall_clock_seconds();
  JwtBuilder builder;
  // An empty key_id is recorded as "POOL", so the token still names a key; check_token skips
  // tokens without "kid".
  builder.claim("iss", issuer)
      .claim("sub", identity)
      .claim("iat", now)
      .header("kid", key_id.empty() ? std::string("POOL") : key_id);
  // {"READ", "WRITE"} becomes "quarlo:/READ quarlo:/WRITE". An empty list leaves the claim out
  // altogether.
  if (!authz.empty()) {
    std::string scope;
    for (const std::string& name : authz) {
      if (!scope.empty()) scope += ' ';
      scope += "quarlo:/" + name;
    }
    builder.claim("scope", scope);
  }
  // A negative lifetime means no expiry claim; zero makes "exp" equal to "iat".
  if (lifetime >= 0) builder.claim("exp", now + lifetime);
  // The id is optional: when none can be made, the token is issued without it.
  if (char* jti = crypt_random_hex_key(16)) {
    builder.claim("jti", jti);
    free(jti);
  }
  const std::string_view key(reinterpret_cast<const char*>(jwt_key.bytes), sizeof jwt_key.bytes);
  if (!builder.sign("HS256", key, token)) {
    if (err) err->pushEntry("PASSWD", 1, "Failed to sign the token");
    return false;
  }

  // Only the payload is logged, without the signature, so the audit line cannot be used as a
  // token.
  if (audit_ident != 0 && dprintf_category_enabled(D_AUDIT)) {
    JwtToken decoded;
    if (JwtToken::decode(token, decoded)) {
      dprintf_ident(D_AUDIT, audit_ident, "Token Issued: %s\n", decoded.payload_json().c_str());
    }
  }
  return true;
}

}  // namespace quarlo
