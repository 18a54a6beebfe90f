// Quarlo_Auth_Passwd: the password method (bit 512, mode 1) and the token
// method (bit 2048, mode 2).
//
// Both modes run one three-message mutual exchange over the driver's
// socket (typed codec, ints in their 8-byte form):
//   1 client: status, len(a), a, [token mode: token text], len(ra), ra
//   2 server: status, len(a), a, len(b), b, len(ra), ra, len(rb), rb,
//             len(hkt), hkt              hkt = HMAC-SHA1(K, "a b\0" ra rb)
//   3 client: status, len(a), a, len(rb), rb, len(hk), hk
//                                         hk  = HMAC-SHA1(K, "a\0" rb)
// a is the client's login name, b the server's, ra and rb 256 random bytes
// each. A status of -1 in place of a message's data tells the peer that
// this end failed; the peer then fails too.
//
// K and K' come from a shared secret. Password mode: the pool password
// written twice, K = HMAC-SHA1(seed A, secret), K' = HMAC-SHA1(seed B,
// secret); the session key is HMAC-SHA1(K', rb). Token mode: the client
// sends its token without the signature; the server re-signs it with the
// key the token's "kid" names, checks age, expiry and revocation, and both
// ends take K and K' as HKDF-SHA256 of that signature (salt: the seed and
// the token text); the session key is HKDF-SHA256 of rb. The session key
// drives a triple-DES cipher for wrap and unwrap.
//
// The client runs the whole exchange in one authenticate() call. The server's
// authenticate() only arms the first step and answers 2; authenticate_continue
// runs step 100 (message 1 in, message 2 out) and step 101 (message 3 in),
// answering 2 while a message has not fully arrived on a non-blocking call.
// Messages and keys are wiped at the end of every outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "quarlo_io/auth/auth_method_base.h"

namespace jovalin {
class ExprTree;
class Jovalin;
}  // namespace jovalin

namespace quarlo {

class CryptoState;
class JwtToken;
class Quarlo_Crypt_3des;

// One side's view of the exchange. Buffers are malloc'd and owned, null
// when absent.
struct PasswdMessage {
  char* a = nullptr;             // the client's login name
  std::string token;             // the client's token text (token mode)
  char* b = nullptr;             // the server's login name
  unsigned char* ra = nullptr;   // 256 bytes: the client's challenge
  unsigned char* rb = nullptr;   // 256 bytes: the server's challenge
  unsigned char* hkt = nullptr;  // 64 bytes: HMAC of message 2
  int32_t hkt_len = 0;
  unsigned char* hk = nullptr;  // 64 bytes: HMAC of message 3
  int32_t hk_len = 0;

  PasswdMessage() = default;
  PasswdMessage(const PasswdMessage&) = delete;
  PasswdMessage& operator=(const PasswdMessage&) = delete;
  ~PasswdMessage() { release(); }
  // Frees every buffer (the challenges and hashes wiped first).
  void release();
};

// The shared secret and the keys derived from it; wiped before they go.
struct PasswdKeys {
  unsigned char* shared_key = nullptr;
  int32_t shared_key_len = 0;
  unsigned char* ka = nullptr;  // K
  int32_t ka_len = 0;
  unsigned char* kb = nullptr;  // K'
  int32_t kb_len = 0;

  PasswdKeys() = default;
  PasswdKeys(const PasswdKeys&) = delete;
  PasswdKeys& operator=(const PasswdKeys&) = delete;
  ~PasswdKeys() { release(); }
  void release();
};

// Reads the token revocation expression (SEC_TOKEN_REVOCATION_EXPR, else
// SEC_TOKEN_BLACKLIST_EXPR) as the token method does, and ends the process
// (EXCEPT) when it is set but does not parse: a start or a reconfiguration
// calls it to refuse such a text.
void check_token_revocation_setting();

class Quarlo_Auth_Passwd : public Quarlo_Auth_Base {
 public:
  enum Mode { kPasswordMode = 1, kTokenMode = 2 };
  static constexpr int kChallengeLength = 256;

  Quarlo_Auth_Passwd(ReliSock* sock, int mode);
  ~Quarlo_Auth_Passwd() override;

  int authenticate(const char* remote_address, ErrorStack* errors, bool non_blocking) override;
  int authenticate_continue(ErrorStack* errors, bool non_blocking) override;
  int isUsable() override { return cipher_ != nullptr && cipher_state_ != nullptr; }
  int wrap(const char* input, int input_length, char*& output, int& output_length) override;
  int unwrap(const char* input, int input_length, char*& output, int& output_length) override;

  // What the server announced in its policy record ("TrustDomain" and
  // "IssuerKeys"); the driver passes them in before authenticate().
  void set_server_issuer(const std::string& issuer) { server_issuer_ = issuer; }
  void set_server_issuer_keys(const std::vector<std::string>& names);

  // Installs a triple-DES cipher over the bytes, as a successful exchange
  // does; false for no bytes.
  bool set_session_key_bytes(const unsigned char* key, int key_length);

  // Server side: sets "IssuerKeys" of a policy record to this process's
  // signing-key names (when it has any); false when they cannot be listed.
  static bool insert_preauth_metadata(jovalin::Jovalin& record);
  // Whether offering TOKEN is worthwhile here: a named signing key exists,
  // or a token search finds a token. The search runs once per rescan
  // request; later calls answer from its remembered result.
  static bool should_try_token_auth();
  // Asks the next should_try_token_auth() to search the token files again
  // (after a reconfiguration or a new token).
  static void request_token_rescan();
  // For tests: a rescan pending and no token remembered, as at start.
  static void reset_token_search_for_tests();

 private:
  // ---- the exchange (auth_passwd_messages.cpp) --------------------------------
  int client_send_one(int client_status, PasswdMessage* message);
  int client_receive(int* client_status, PasswdMessage* server_message);
  int client_send_two(int client_status, PasswdMessage* message, PasswdKeys* keys);
  int server_receive_one(int* server_status, PasswdMessage* client_message);
  int server_send(int server_status, PasswdMessage* message, PasswdKeys* keys);
  int server_receive_two(int* server_status, PasswdMessage* client_message);
  int client_check_t(PasswdMessage* client_message, PasswdMessage* server_message,
                     PasswdKeys* keys);
  int server_check_hk(PasswdMessage* client_message, PasswdMessage* server_message,
                      PasswdKeys* keys);

  // ---- keys (auth_passwd_keys.cpp) -------------------------------------------
  size_t key_size() const { return mode_ == kPasswordMode ? 64 : 32; }
  bool calculate_hkt(PasswdMessage* message, PasswdKeys* keys);
  bool calculate_hk(PasswdMessage* message, PasswdKeys* keys);
  bool setup_keys(PasswdKeys* keys, const std::string& token_text);
  // K and K' of token mode from the token's signature (HKDF, salts: the
  // seeds followed by the token text). False on failure; logs nothing.
  bool derive_token_keys(const std::string& signature, const std::string& token_text,
                         unsigned char* ka, unsigned char* kb);
  bool set_session_key(PasswdMessage* message, PasswdKeys* keys);
  bool crypt(bool encrypting, const char* input, int input_length, char*& output,
             int& output_length);
  void delete_cipher();

  // ---- secrets and names (auth_passwd_secrets.cpp) ------------------------------
  char* fetchLogin();
  char* fetch_token_login();
  char* fetch_pool_password(int* length);
  char* fetch_pool_key(int* length);
  char* fetch_named_key(const std::string& token_text, int* length);

  // ---- token checks (auth_passwd_token.cpp) -------------------------------------
  // The server's checks of a presented token text (age, expiry,
  // revocation, algorithm) and its signature under the key in keys; false
  // (logged) when refused.
  bool sign_presented_token(const PasswdKeys* keys, const std::string& token_text,
                            std::string& signature);
  bool is_revoked(const JwtToken& token) const;
  // Token mode: the claims of the presented token as the server's policy
  // record keeps them; false for a token without subject or issuer.
  bool record_token_identity(std::string& expected_identity);

  // ---- the two ends (auth_passwd.cpp) ---------------------------------------------
  int authenticate_client();
  int doServerRec1(bool non_blocking);
  int doServerRec2(bool non_blocking);
  bool server_identity_matches();
  void start_attempt();
  void finish_attempt();

  Quarlo_Crypt_3des* cipher_ = nullptr;
  CryptoState* cipher_state_ = nullptr;
  int32_t client_status_ = 0;
  int32_t server_status_ = 0;
  int32_t result_ = -1;
  PasswdMessage client_msg_;
  PasswdMessage server_msg_;
  PasswdKeys keys_;
  int32_t mode_;
  unsigned char* pre_ka_ = nullptr;
  unsigned char* pre_kb_ = nullptr;
  size_t pre_ka_len_ = 0;
  size_t pre_kb_len_ = 0;
  std::string client_token_;
  std::string server_issuer_;
  std::set<std::string> server_key_names_;
  jovalin::ExprTree* revocation_expr_ = nullptr;
  int32_t server_step_ = 100;
};

}  // namespace quarlo
