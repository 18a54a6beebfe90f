// Quarlo_Auth_SSPI (bit 16, "NTSSPI"): the two ends authenticate through
// the security provider's NTLM package (sspi_provider.h), passing its tokens
// back and forth until the provider calls the context complete. The server
// end then learns the client's user and domain from the context; the
// context seals the driver's session key (wrap, unwrap).
//
// Wire: each token is two messages of the typed codec, its size as an
// unsigned int, then its bytes. NTLM takes three (client, server, client);
// the server sends nothing after the last. A size above the package's
// largest token is refused before anything is allocated for it.
//
// The client end answers 1 once its last token is sent, even when its own
// last step failed: the server's verdict decides, and a refused client
// learns it through the driver. The server answers 1 only for a complete
// context whose peer it could name. A missing provider, one without the
// NTLM package or without credentials fails the method (0) so that the
// driver moves on; the end says so with a token size of 0, so that its peer
// moves on with it instead of waiting for a token. On a non-blocking
// socket the server end answers 2 (would block) whenever the client's next
// message has not all come, and goes on in authenticate_continue: no
// client holds the loop; the client end never waits.
#pragma once

#include "quarlo_io/auth/auth_method_base.h"

namespace quarlo {

struct SecurityPackageInfo;
class SecurityFunctionTable;

class Quarlo_Auth_SSPI : public Quarlo_Auth_Base {
 public:
  explicit Quarlo_Auth_SSPI(ReliSock* sock);
  ~Quarlo_Auth_SSPI() override;

  int authenticate(const char* remote_address, ErrorStack* errors, bool non_blocking) override;
  int authenticate_continue(ErrorStack* errors, bool non_blocking) override;
  int isUsable() override { return context_ != nullptr; }
  // data || 16-byte trailer, and back.
  int wrap(const char* input, int input_length, char*& output, int& output_length) override;
  int unwrap(const char* input, int input_length, char*& output, int& output_length) override;

 private:
  int sspi_client_auth(const SecurityFunctionTable& table, void* credentials,
                       const SecurityPackageInfo& package);
  // The server end from its next message on: each token the client sends
  // is a size message then a bytes message, read once whole. 1, 0, or 2
  // while a message has not all come.
  int serve(bool non_blocking);
  // The identity of the client of a complete context; 1 or 0.
  int name_client(const SecurityFunctionTable& table);
  // Ends the server's exchange with result: its credentials go, and the
  // context with a failure.
  int end_server(int result);
  void release_server_credentials();
  void delete_context();
  // Fails an end that cannot run the exchange, keeping the ends in step:
  // the client sends a token size of 0 (cannot_run); the server reads the
  // client's first token and answers with a size of 0 (refuse). An end that
  // receives a size of 0 fails too, so both go on to the next method
  // together.
  int cannot_run();
  int refuse(bool non_blocking);

  // The server's next message: a token's size, then its bytes.
  enum class ServerWait { kNone, kTokenSize, kTokenBytes };
  ServerWait server_wait_ = ServerWait::kNone;
  void* server_credentials_ = nullptr;
  uint32_t server_max_token_ = 0;
  unsigned int token_size_ = 0;
  // The server cannot run the exchange and only answers the first token.
  bool refusing_ = false;
  // The security context, null when there is none.
  void* context_ = nullptr;
};

}  // namespace quarlo
