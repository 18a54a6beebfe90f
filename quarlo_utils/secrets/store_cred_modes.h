// The words every credential store request is made of: the mode word that
// names the operation and the kind of credential, the reply codes, and the
// pool user, whose password only the pool's own command may set.
//
// A reply above 100 is not a code but a time stamp (seconds since 1970):
// the success of an add or query, telling when the credential was stored
// or last processed.
#pragma once

namespace quarlo {

// mode & STORE_CRED_OP_MASK: the operation.
constexpr int STORE_CRED_OP_MASK = 3;
constexpr int STORE_CRED_OP_ADD = 0;
constexpr int STORE_CRED_OP_DELETE = 1;
constexpr int STORE_CRED_OP_QUERY = 2;
constexpr int STORE_CRED_OP_CONFIG = 3;

// mode & STORE_CRED_TYPE_MASK: the kind of credential.
constexpr int STORE_CRED_TYPE_MASK = 0x2c;
constexpr int STORE_CRED_USER_KRB = 0x20;
constexpr int STORE_CRED_USER_PWD = 0x24;
constexpr int STORE_CRED_USER_OAUTH = 0x28;

// The credential travels in the password text, without size, bytes or record.
constexpr int STORE_CRED_LEGACY = 0x40;
// The reply waits until the credential monitor has processed the credential.
constexpr int STORE_CRED_WAIT_FOR_CREDMON = 0x80;
// Legacy password modes: this plus the operation (100 to 103).
constexpr int STORE_CRED_LEGACY_PWD = STORE_CRED_LEGACY | STORE_CRED_USER_PWD;

// Reply codes.
enum StoreCredResult : int {
  STORE_CRED_FAILURE = 0,
  STORE_CRED_SUCCESS = 1,
  STORE_CRED_INVALID = 2,     // a credential is stored, but it is invalid
  STORE_CRED_NOT_SYSTEM = 3,  // the daemon cannot switch identities
  STORE_CRED_NOT_SECURE = 4,
  STORE_CRED_NONE_STORED = 5,
  STORE_CRED_NOT_PROCESSED = 6,  // stored, not yet processed by the monitor
  STORE_CRED_NOT_ALLOWED = 7,
  STORE_CRED_BAD_ARGUMENTS = 8,
  STORE_CRED_PROTOCOL_MISMATCH = 9,
  STORE_CRED_MONITOR_TIMEOUT = 10,
  STORE_CRED_CONFIG_ERROR = 11,
  STORE_CRED_JSON_ERROR = 12,
  STORE_CRED_SCOPE_MISMATCH = 13,
};

// The text that explains a reply code 0 to 13; null for any other value.
const char* store_cred_result_text(long long result);

// Whether the reply of an operation of mode means failure: success is 1, 6
// and a time stamp, except that a time stamp does not answer a delete.
// text, when given, gets the code's text for 0 to 13 (left alone otherwise).
bool store_cred_failed(long long result, int mode, const char** text = nullptr);

// The account whose stored password is the pool's shared secret.
constexpr const char* POOL_PASSWORD_USERNAME = "quarlo_pool";

// Whether the user text's part before its first "@" (or the whole text
// without one) is exactly the pool user. at_position, when given, gets the
// position of that "@", or -1.
bool is_pool_user(const char* user, int* at_position = nullptr);

}  // namespace quarlo
