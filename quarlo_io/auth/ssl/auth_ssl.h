// Quarlo_Auth_SSL (bit 256, "SSL"): a TLS handshake run over an already
// open connection, without giving TLS the socket.
//
// TLS reads from and writes to two in-memory buffers; the method carries
// what TLS produces inside ordinary typed messages of the connection. After
// the handshake each end checks the other's certificate, the server sends
// 256 random bytes through the TLS channel, and both ends fold them into a
// triple-DES key that protects the session key the driver sends (wrap,
// unwrap). In SciTokens mode the client also sends a bearer token through
// the channel and the server validates it; the driver never makes the
// method in that mode.
//
// Wire (typed codec):
//   status message: [int status]
//   data message:   [int status][int length][length raw bytes], length at
//                   most 1,048,576
//   server -> client status, client -> server status, then data messages
//   in rounds: the handshake, the key, and in SciTokens mode the token
//   ([4-byte big-endian length][token] as one TLS write).
//
// Statuses: -1 set-up failed, 0 ready or check passed, 1 TLS wants to
// write, 2 TLS wants to read, 3 failed, 4 this end's TLS step is done.
//
// Only the server end waits (result 2); it resumes at its phase: 1 the
// client's status, 2 the accept loop, 3 the key loop, 4 the token loop.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "quarlo_io/auth/auth_method_base.h"

namespace quarlo {

class CryptoState;
class Quarlo_Crypt_3des;

class Quarlo_Auth_SSL : public Quarlo_Auth_Base {
 public:
  // The roles of post_connection_check.
  static constexpr int kClientRole = 5;
  static constexpr int kServerRole = 6;
  // The check's own refusals: the application-verification failure.
  static constexpr int kCheckRefused = 50;
  // A data message carries at most this many bytes.
  static constexpr int kMessageBufferSize = 1048576;

  // The second argument is not used. Ends the process when the TLS library
  // cannot start.
  Quarlo_Auth_SSL(ReliSock* sock, int unused, bool scitokens_mode = false);
  ~Quarlo_Auth_SSL() override;

  int authenticate(const char* remote_address, ErrorStack* errors, bool non_blocking) override;
  int authenticate_continue(ErrorStack* errors, bool non_blocking) override;
  int isUsable() override;
  int wrap(const char* input, int input_length, char*& output, int& output_length) override;
  int unwrap(const char* input, int input_length, char*& output, int& output_length) override;

  // The driver's maker (SciTokens mode off).
  static Quarlo_Auth_Base* create(ReliSock* sock);
  // Whether the TLS library started (asked once per process).
  static bool Initialize();
  // Whether this process can serve SSL: both server files configured and
  // readable. Worked out on the first call and kept for the process.
  static bool server_ready_for_ssl();
  // Asks the next server_ready_for_ssl() to look at the files again (after
  // a reconfiguration).
  static void request_server_recheck();
  static void reset_server_ready_for_tests();

  // ---- TLS contexts and certificate checks (tls_context.cpp) -------------------
  enum class Role { server, client };
  // The settings of one context.
  struct TlsSettings {
    std::string ca_file, ca_dir, cert_file, key_file, cipher_list;
    bool allow_proxy = false;
    bool need_credential = false;
  };
  // A context for the role from the AUTH_SSL_* settings, or null (logged).
  // Contexts are kept across authentications while their settings and
  // files stay the same (tls_context_cache.h); the caller frees its
  // reference.
  SSL_CTX* make_tls_context(Role role);
  // A new context from the settings, or null (logged).
  static SSL_CTX* build_tls_context(const TlsSettings& settings, bool server);
  // The peer's identity: the subject of its certificate, or of the
  // end-entity certificate under a proxy chain; empty when none qualifies.
  static std::string peer_identity(SSL* ssl);
  // 0 when the peer is accepted, else an X.509 verification code
  // (kCheckRefused for this check's own refusals).
  int post_connection_check(SSL* ssl, int role);
  // Host-name matching with a trailing-"*" wildcard per label.
  static bool host_name_matches(const char* certificate_name, const char* host_name);

  bool scitokens_mode() const { return scitokens_mode_; }
  const std::string& scitokens_file() const { return scitokens_file_; }
  // The server's record of a validated token's identity: "issuer,subject".
  const std::string& scitokens_identity() const { return scitokens_identity_; }

  struct Exchange;

 private:
  int authenticate_client();
  int authenticate_server(bool non_blocking);
  int server_wait_for_client(bool non_blocking);
  int server_accept_loop(bool non_blocking);
  int server_key_loop(bool non_blocking);
  int server_token_loop(bool non_blocking);
  int server_finish_key(bool non_blocking);
  int client_token_loop(const std::string& token);
  int complete();
  // Frees the exchange state and answers 0.
  int fail_server();
  // One relay turn of the server's loops: the client's message on its
  // turns, this end's on the others. 1: go on; 2: the receive would block;
  // 0: the exchange failed and is freed.
  int server_relay(bool receiving, bool non_blocking);
  // Logs the server's round; past the round limit logs quit_text, fails
  // this end and answers false.
  bool server_round_allowed(const char* round_format, const char* quit_text);

  // Set-up shared by both ends; failures set this end's status to -1.
  void set_up_tls(Role role);
  bool read_client_token(std::string& token);
  bool validate_client_token();
  void install_session_key();
  int crypt(bool encrypting, const char* input, int input_length, char*& output,
            int& output_length);

  // The last TLS result of a handshake step into the end's status; the
  // library's error is logged.
  void classify_handshake_step(int& status);
  // The same for a read or write of the key or the token; true on success
  // (success_text logged).
  bool classify_transfer_step(int& status, const char* success_text);
  // The start of the key and token loops: both statuses "wants to read".
  void begin_loop();
  // Counts and logs the client's next round; false (status 3) past the
  // last one.
  bool client_next_round(const char* round_format, const char* quit_text);
  // The client's relays: a failure decides the statuses.
  void client_relay_in();
  void client_relay_out();
  // The client's TLS handshake, then its read of the 256-byte session key
  // through the channel; false when either failed (logged).
  bool client_handshake();
  bool client_read_session_key();

  // ---- messages (auth_ssl_messages.cpp) -----------------------------------------
  int send_status(int status);
  // 1 received, 0 failed, 2 would block.
  int receive_status(int& status, bool non_blocking);
  int send_data(int status, const unsigned char* data, int length);
  // The body lands in the message buffer; its length in length.
  int receive_data(int& status, int& length, bool non_blocking);
  // 1 sent, -1 failed.
  int relay_out(int status);
  // 1 done, 0 the receive failed, -1 the bytes did not go into the input
  // buffer, 2 would block.
  int relay_in(int& peer_status, bool non_blocking);
  // Logs an SSL_get_error code.
  void log_tls_error(int code);

  std::unique_ptr<Exchange> exchange_;
  std::unique_ptr<Quarlo_Crypt_3des> cipher_;
  std::unique_ptr<CryptoState> cipher_state_;
  bool scitokens_mode_;
  std::string scitokens_file_;
  std::string scitokens_identity_;
  std::string client_scitoken_;
};

}  // namespace quarlo
