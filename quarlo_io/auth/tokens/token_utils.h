// Token signing keys and the tokens signed with them: where keys live and
// how they are read, the cached list of key names a server announces, the
// collector's pool key, issuing a token, the client's search of its token
// files, the server's revocation check, the issuer key choice, client ids
// in token requests, and writing an obtained token to a token file.
//
// Key ids: "POOL", "" and any id beginning with "quarlo_pool@" name the
// pool key (the file SEC_TOKEN_POOL_SIGNING_KEY_FILE); any other id names a
// file of that name in SEC_PASSWORD_DIRECTORY and must be one plain file
// name (no "/", "\" or NUL, not "." or ".."), so that a token's "kid" can never
// name a file outside that directory. Key files hold scrambled bytes, read
// as root; an empty key is never used. A token is signed not with the
// stored key but with HKDF-SHA256 of it (salt "tolvexar", info
// "master jwt", 32 bytes).
//
// Errors go to the caller's error stack when one is given, as ("TOKEN", 1)
// for key settings and files, ("CRED", 1) for an unreadable key directory,
// ("PASSWD", 1) for issuing and ("TOKEN_UTILS", 4) for a missing issuer key.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace jovalin {
class ExprTree;
}

namespace quarlo {

class ErrorStack;
class JwtToken;

// The 8-byte HKDF constant shared with the password and token method.
extern const char kTokenHkdfConstant[8];

// ---- signing keys ---------------------------------------------------------------

// The key file of the id; *is_pool tells whether it is the pool key.
bool token_signing_key_path(const std::string& key_id, std::string& path, ErrorStack* err,
                            bool* is_pool = nullptr);

// The key's bytes: the pool key's stored bytes twice in a row (cut at the
// first zero byte first when SEC_TOKEN_POOL_SIGNING_KEY_IS_PASSWORD), a
// named key's as stored. False for a missing, unreadable or empty key.
bool getTokenSigningKey(const std::string& key_id, std::string& contents, ErrorStack* err);

// The process-wide cache of key names a server announces ("IssuerKeys").
struct TokenKeyNameCache {
  std::string names;         // sorted, unique, joined by ", "
  int64_t last_refresh = 0;  // seconds since the epoch; 0 never
};

// The cache, rescanned unless SEC_TOKEN_POOL_SIGNING_DIR_REFRESH_TIME
// seconds have not passed since the last scan.
const TokenKeyNameCache& list_token_signing_keys(ErrorStack* err);
// Empties the cache so the next listing scans.
void reset_signing_key_cache();
// Whether the key exists: named in the cached list, or, with an empty
// list, its file is readable as root.
bool has_token_signing_key(const std::string& key_id, ErrorStack* err);

// In a collector only: makes the pool key file with 64 random bytes when
// it is missing or empty. The key file appears only when it is complete.
void ensurePoolSigningKey();

// ---- issuing and checking tokens ----------------------------------------------------

// Signs a token for identity with the key (HS256): "iss" the first name of
// TRUST_DOMAIN, "sub", "iat" now, "jti" 32 hex digits, "scope" the
// authorizations as "quarlo:/NAME" joined by blanks (when any), "exp" now
// plus lifetime (when lifetime >= 0); header "kid" the key id ("POOL" when
// empty). With audit_ident non-zero the new token's payload is logged at
// D_AUDIT under that identity.
bool issueSignedToken(const std::string& identity, const std::string& key_id,
                      const std::vector<std::string>& authz, int lifetime, std::string& token,
                      uint64_t audit_ident, ErrorStack* err);

// Whether a token (a whole token, one line of a token file) is usable with
// a server of that trust domain (empty: any) that announced those key names
// (empty: any). When it is: the subject, header.payload as they stand in
// the token, and the decoded signature. file_name only names the source in
// log lines (empty: none).
bool check_token(const std::string& token, const std::string& server_issuer,
                 const std::set<std::string>& server_key_names, const std::string& file_name,
                 std::string& username, std::string& token_text, std::string& signature);

// The first usable token of a token file (trimmed lines; empty lines and
// lines beginning with "#" skipped).
bool read_token_file(const std::string& path, const std::string& server_issuer,
                     const std::set<std::string>& server_key_names, std::string& username,
                     std::string& token_text, std::string& signature);

// The first usable token of the token directory of owner (empty: this
// process): the auto-generated token file first, then every file in byte
// order of their paths.
bool findTokens(const std::string& server_issuer, const std::set<std::string>& server_key_names,
                const std::string& owner, std::string& username, std::string& token_text,
                std::string& signature);

// The revocation check of a presented token: its payload claims become a
// record (null undefined, booleans, integers, reals, strings; arrays and
// objects left out) in which the expression is evaluated. Revoked unless
// the expression evaluates to false; never revoked without an expression.
bool is_token_revoked(const jovalin::ExprTree* revocation_expr, const JwtToken& token);

// ---- token requests ------------------------------------------------------------------

// The key to issue tokens with (SEC_TOKEN_ISSUER_KEY, else "POOL"), or ""
// with ("TOKEN_UTILS", 4) pushed when that key does not exist.
std::string select_token_issuer_key(ErrorStack* err);
// "<subsystem>-<host name>-<random number below 100000>".
std::string compose_client_id();
// Appends the token and a newline to the file of that base name in the
// owner's (or this process's) token directory, made 0700, the file 0600;
// an empty file name prints the token and a newline on standard output.
// 0 on success, 1 on failure.
int write_out_token(const std::string& token_file, const std::string& token,
                    const std::string& owner);

// For tests: the cache empty, as at start.
void reset_token_utils_for_tests();

}  // namespace quarlo
