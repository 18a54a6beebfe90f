// The SSL method's two ends: set-up, the handshake loops, the key loops and
// completion. The token loops of SciTokens mode are in auth_ssl_tokens.cpp,
// the messages in auth_ssl_messages.cpp, the keys in auth_ssl_keys.cpp.
#include "quarlo_io/auth/ssl/auth_ssl.h"

#include <openssl/x509.h>

#include <cstdio>

#include "quarlo_io/auth/ssl/auth_ssl_exchange.h"
#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/crypto/crypto_state.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Statuses a loop stops on: a failed end, or one whose set-up failed.
bool failed(int status) { return status == kSslFailed || status == kSslSetupFailed; }

}  // namespace

Quarlo_Auth_SSL::Quarlo_Auth_SSL(ReliSock* sock, int, bool scitokens_mode)
    : Quarlo_Auth_Base(sock, AUTH_METHOD_SSL), scitokens_mode_(scitokens_mode) {
  if (!Initialize()) {
    fatal_error_line = __LINE__;
    fatal_error_file = source_path_for_messages(__FILE__);
    fatal_error("Assertion ERROR on (%s)", "Initialize() == true");
  }
}

Quarlo_Auth_SSL::~Quarlo_Auth_SSL() = default;

int Quarlo_Auth_SSL::authenticate(const char*, ErrorStack*, bool non_blocking) {
  // The client end does not get non_blocking: it runs to its end in one call and waits for the
  // server where it must.
  return socket()->is_client() ? authenticate_client() : authenticate_server(non_blocking);
}

// Resumes the server end after a return of 2. The phase names the step that was waiting, and that
// step repeats its current round. Both failure and completion release exchange_, so a call after
// either returns 0.
int Quarlo_Auth_SSL::authenticate_continue(ErrorStack*, bool non_blocking) {
  if (!exchange_) {
    log_auth("Trying to ontinue authentication after failure!\n");
    return 0;
  }
  switch (exchange_->phase) {
    case 0:
      dprintf(D_SECURITY, "authenticate_continue called when authentication is in wrong state.\n");
      return 0;
    case 1: return server_wait_for_client(non_blocking);
    case 2: return server_accept_loop(non_blocking);
    case 3: return server_key_loop(non_blocking);
    case 4: return server_token_loop(non_blocking);
    default: return 0;
  }
}

// ---- set-up ---------------------------------------------------------------------

void Quarlo_Auth_SSL::set_up_tls(Role role) {
  // TLS gets two memory buffers in place of the socket, and the relay steps carry the bytes
  // between them and the peer. A failure is recorded in this end's status and not returned, so
  // that it can still be told to the peer.
  Exchange& x = *exchange_;
  int& status = role == Role::server ? x.server_status : x.client_status;
  x.input = BIO_new(BIO_s_mem());
  x.output = BIO_new(BIO_s_mem());
  if (!x.input || !x.output) {
    dprintf(D_SECURITY, "Error creating buffer for SSL authentication\n");
    status = kSslSetupFailed;
  }
  x.ssl = x.context ? SSL_new(x.context) : nullptr;
  if (!x.ssl || !x.input || !x.output) {
    dprintf(D_SECURITY, "Error creating SSL context\n");
    status = kSslSetupFailed;
    SSL_free(x.ssl);
    x.ssl = nullptr;
    return;
  }
  // From here the SSL object owns both buffers and frees them with itself; they must not be freed
  // separately.
  SSL_set_bio(x.ssl, x.input, x.output);
}

namespace {

// The library strings and the role's context; failures set the status.
void start_library_and_context(Quarlo_Auth_SSL& method, Quarlo_Auth_SSL::Exchange& x,
                               Quarlo_Auth_SSL::Role role) {
  const bool server = role == Quarlo_Auth_SSL::Role::server;
  int& status = server ? x.server_status : x.client_status;
  if (!OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                        nullptr)) {
    dprintf(D_SECURITY, "Error initializing OpenSSL for authentication\n");
    status = kSslSetupFailed;
  }
  x.context = method.make_tls_context(role);
  if (!x.context) {
    dprintf(D_SECURITY, server ? "Error initializing server security context\n"
                               : "Error initializing client security context\n");
    status = kSslSetupFailed;
  }
}

}  // namespace

// ---- steps shared by the loops ------------------------------------------------------

void Quarlo_Auth_SSL::classify_handshake_step(int& status) {
  Exchange& x = *exchange_;
  // Once this end is done, the loops stop calling TLS and last_result keeps its positive value, so
  // later rounds come out as done again.
  if (x.last_result > 0) {
    status = kSslDone;
    return;
  }
  // Failure is assumed first and taken back when TLS merely waits for bytes. A first SSL_connect
  // that returns -1 with WANT_READ ends as kSslWantsRead with done back at 0.
  status = kSslFailed;
  x.done = 1;
  x.last_error = SSL_get_error(x.ssl, x.last_result);
  log_tls_error(x.last_error);
  if (x.last_error == SSL_ERROR_WANT_READ || x.last_error == SSL_ERROR_WANT_WRITE) {
    status = x.last_error == SSL_ERROR_WANT_READ ? kSslWantsRead : kSslWantsWrite;
    x.done = 0;
  }
}

// Returns true when this end's transfer is complete. Unlike the handshake step, it reports a wait
// for reading and a wait for writing alike as kSslWantsRead.
bool Quarlo_Auth_SSL::classify_transfer_step(int& status, const char* success_text) {
  Exchange& x = *exchange_;
  if (x.last_result > 0) {
    dprintf(D_SECURITY, "%s", success_text);
    status = kSslDone;
    return true;
  }
  x.last_error = SSL_get_error(x.ssl, x.last_result);
  if (x.last_error == SSL_ERROR_WANT_READ || x.last_error == SSL_ERROR_WANT_WRITE) {
    dprintf(D_SECURITY, "SSL: continue read/write.\n");
    status = kSslWantsRead;
  } else {
    dprintf(D_SECURITY, "SSL: error on write.  Can't proceed.\n");
    status = kSslFailed;
    x.done = 1;
  }
  return false;
}

void Quarlo_Auth_SSL::begin_loop() {
  // The loop before leaves done at 1 and may leave both statuses at kSslDone; without this reset
  // the next loop would end before moving a byte.
  Exchange& x = *exchange_;
  x.server_status = x.client_status = kSslWantsRead;
  x.done = 0;
  x.round = 0;
}

bool Quarlo_Auth_SSL::client_next_round(const char* round_format, const char* quit_text) {
  Exchange& x = *exchange_;
  // Counts before it tests, so the client's rounds start at 1 while the server's start at 0.
  // Client round 1 therefore meets server round 0, and odd rounds here pair with even ones there.
  ++x.round;
  dprintf(D_SECURITY, round_format, x.round);
  if (x.round <= kSslMaxRounds) return true;
  dprintf(D_SECURITY, "%s", quit_text);
  x.done = 1;
  x.client_status = kSslFailed;
  return false;
}

void Quarlo_Auth_SSL::client_relay_in() {
  Exchange& x = *exchange_;
  const int relayed = relay_in(x.server_status, false);
  // A server that went quiet has failed; bytes this end could not take
  // fail this end.
  if (relayed == 0) x.server_status = kSslFailed;
  if (relayed < 0) x.client_status = kSslFailed;
}

void Quarlo_Auth_SSL::client_relay_out() {
  // A message that cannot be sent counts as the server's failure, which the loops test along with
  // this end's own.
  if (relay_out(exchange_->client_status) < 0) exchange_->server_status = kSslFailed;
}

// ---- client end -----------------------------------------------------------------

bool Quarlo_Auth_SSL::client_handshake() {
  Exchange& x = *exchange_;
  // The handshake: odd rounds send what TLS wrote, even rounds take the
  // server's answer.
  x.done = 0;
  x.round = 0;
  while (!x.done) {
    // An end that has finished TLS still goes on exchanging rounds until the other reports
    // kSslDone as well.
    if (x.client_status != kSslDone) {
      dprintf(D_SECURITY, "Trying to connect.\n");
      x.last_result = SSL_connect(x.ssl);
      dprintf(D_SECURITY, "Tried to connect: %d\n", x.last_result);
    }
    classify_handshake_step(x.client_status);
    ++x.round;
    dprintf(D_SECURITY, "Round %d.\n", x.round);
    if (x.round % 2 == 1) {
      client_relay_out();
    } else {
      client_relay_in();
    }
    dprintf(D_SECURITY, "Status (c: %d, s: %d)\n", x.client_status, x.server_status);
    if (x.server_status == kSslSetupFailed) x.server_status = kSslFailed;
    if (x.client_status == kSslDone && x.server_status == kSslDone) x.done = 1;
    // A peer that keeps the handshake going for ever is given up on, as in
    // every other loop.
    if (!failed(x.client_status) && !failed(x.server_status) && !x.done &&
        x.round >= kSslMaxRounds) {
      dprintf(D_SECURITY, "Too many rounds in the TLS handshake: quitting.\n");
      x.client_status = kSslFailed;
    }
    if (failed(x.client_status) || failed(x.server_status)) {
      dprintf(D_SECURITY, "SSL Authentication failed\n");
      return false;
    }
  }

  return true;
}

bool Quarlo_Auth_SSL::client_read_session_key() {
  Exchange& x = *exchange_;
  // The key: the server writes 256 bytes through the channel.
  begin_loop();
  while (!x.done) {
    // The refused round has set client_status to kSslFailed, so the test after the loop turns the
    // break into a failure.
    if (!client_next_round("Reading round %d.\n", "Too many rounds exchanging key: quitting.\n")) {
      break;
    }
    if (x.client_status != kSslDone) {
      x.last_result = SSL_read(x.ssl, x.session_key, sizeof x.session_key);
    }
    classify_transfer_step(x.client_status, "SSL read has succeeded.\n");
    // The server writes the key first, so this loop opens by receiving, the reverse of the
    // handshake.
    if (x.round % 2 == 1) {
      client_relay_in();
    } else {
      client_relay_out();
    }
    dprintf(D_SECURITY, "Status: c: %d, s: %d\n", x.client_status, x.server_status);
    if (x.client_status == kSslDone && x.server_status == kSslDone) x.done = 1;
    if (failed(x.server_status)) x.done = 1;
  }
  // A key only partly read is no key.
  if (x.client_status == kSslDone && x.last_result != static_cast<int>(sizeof x.session_key)) {
    x.client_status = kSslFailed;
  }
  if (failed(x.client_status) || failed(x.server_status)) {
    dprintf(D_SECURITY, "SSL Authentication failed at session key exchange.\n");
    return false;
  }
  return true;
}

// Runs the client's end in a fixed order: status exchange, handshake, certificate check, session
// key and, in SciTokens mode, the token. The server goes through the same order, and a step moved
// on one side alone would leave both ends waiting or misreading.
int Quarlo_Auth_SSL::authenticate_client() {
  exchange_ = std::make_unique<Exchange>();
  Exchange& x = *exchange_;
  start_library_and_context(*this, x, Role::client);
  std::string token;
  // The token is read before any message, so a missing one is reported as a set-up failure and no
  // handshake is started.
  if (scitokens_mode_ && !read_client_token(token)) x.client_status = kSslSetupFailed;
  set_up_tls(Role::client);

  // The server sends its status first and then waits. This end receives first and answers even
  // when its own set-up failed, so the server learns of it.
  if (receive_status(x.server_status, false) != 1) return 0;
  // Marking the server as failed makes the next test end the attempt.
  if (send_status(x.client_status) != 1) x.server_status = kSslSetupFailed;
  if (x.server_status != kSslReady || x.client_status != kSslReady) {
    log_auth("SSL Authentication fails, terminating\n");
    return 0;
  }

  if (!client_handshake()) return 0;

  dprintf(D_SECURITY, "Client trying post connection check.\n");
  // Zero is the verifier's success value; another result is turned into text by
  // X509_verify_cert_error_string.
  x.last_error = post_connection_check(x.ssl, kClientRole);
  if (x.last_error != 0) {
    dprintf(D_SECURITY, "Error on check of peer certificate\n");
    snprintf(x.error_text, sizeof x.error_text, "%s\n",
             X509_verify_cert_error_string(x.last_error));
    dprintf(D_SECURITY, "%s", x.error_text);
    x.client_status = kSslFailed;
  } else {
    x.client_status = kSslReady;
  }
  dprintf(D_SECURITY, "Client performs one last exchange of messages.\n");

  if (x.client_status == kSslFailed || x.server_status == kSslFailed) {
    dprintf(D_SECURITY, "SSL Authentication failed\n");
    int length = 0;
    // The server's next message is due in either case: the first key round or its own failure. It
    // is taken first, and the failure then reaches the server in its round 1, where it receives. A
    // server that has itself failed no longer listens and gets no answer.
    if (receive_data(x.server_status, length, false) != 1) x.server_status = kSslFailed;
    if (x.server_status != kSslFailed) send_data(kSslFailed, nullptr, 0);
    return 0;
  }

  if (!client_read_session_key()) return 0;
  // The key is installed before the token loop, in the same place as on the server, so both ends
  // switch at the same point.
  install_session_key();
  if (!scitokens_mode_) return complete();
  return client_token_loop(token);
}

// ---- server end -----------------------------------------------------------------

bool Quarlo_Auth_SSL::server_round_allowed(const char* round_format, const char* quit_text) {
  // Tests without counting. The caller raises the round after the relay, because a round that has
  // to wait must be entered again under the same number.
  Exchange& x = *exchange_;
  dprintf(D_SECURITY, round_format, x.round);
  if (x.round <= kSslMaxRounds) return true;
  dprintf(D_SECURITY, "%s", quit_text);
  x.done = 1;
  x.server_status = kSslFailed;
  return false;
}

// Returns 1 to go on, 2 to wait for the client and 0 on failure. On 0 exchange_ has been released,
// so a caller's reference to it is dangling and the caller must return at once.
int Quarlo_Auth_SSL::server_relay(bool receiving, bool non_blocking) {
  Exchange& x = *exchange_;
  if (!receiving) {
    // A failed send still returns 1; the caller's loop finds the client's status and ends there.
    if (relay_out(x.server_status) < 0) x.client_status = kSslFailed;
    return 1;
  }
  const int relayed = relay_in(x.client_status, non_blocking);
  return relayed == 1 || relayed == 2 ? relayed : fail_server();
}

// Releases the whole exchange and returns 0, so that callers can return its result directly.
// References into exchange_ must not be used afterwards.
int Quarlo_Auth_SSL::fail_server() {
  exchange_.reset();
  return 0;
}

int Quarlo_Auth_SSL::authenticate_server(bool non_blocking) {
  exchange_ = std::make_unique<Exchange>();
  start_library_and_context(*this, *exchange_, Role::server);
  set_up_tls(Role::server);
  // The status goes out even when set-up failed, because the client waits for it before sending
  // its own.
  if (send_status(exchange_->server_status) != 1) return fail_server();
  // Set before the wait, so that a return of 2 resumes in server_wait_for_client and the status is
  // not sent twice.
  exchange_->phase = 1;
  return server_wait_for_client(non_blocking);
}

int Quarlo_Auth_SSL::server_wait_for_client(bool non_blocking) {
  Exchange& x = *exchange_;
  const int received = receive_status(x.client_status, non_blocking);
  if (received == 2) return 2;
  if (received != 1) return fail_server();
  if (x.client_status != kSslReady || x.server_status != kSslReady) {
    dprintf(D_SECURITY,
            "SSL Auth: SSL Authentication fails; client status is %d; server status is %d; "
            "terminating\n",
            x.client_status, x.server_status);
    return fail_server();
  }
  x.done = 0;
  x.round = 0;
  x.phase = 2;
  return server_accept_loop(non_blocking);
}

int Quarlo_Auth_SSL::server_accept_loop(bool non_blocking) {
  Exchange& x = *exchange_;
  while (!x.done) {
    if (x.server_status != kSslDone) {
      dprintf(D_SECURITY, "Trying to accept.\n");
      // In round 0 no bytes have arrived yet, so a wait for reading is the expected answer. The
      // same holds when the loop is resumed, since the relay below brings the input.
      x.last_result = SSL_accept(x.ssl);
      dprintf(D_SECURITY, "Accept returned %d.\n", x.last_result);
    }
    classify_handshake_step(x.server_status);
    dprintf(D_SECURITY, "Round %d.\n", x.round);
    // Even rounds receive, starting with the client's opening message. A wait returns before the
    // round is raised, so the resumed loop receives again and does not send out of turn.
    if (const int turn = server_relay(x.round % 2 == 0, non_blocking); turn != 1) return turn;
    ++x.round;
    dprintf(D_SECURITY, "Status (c: %d, s: %d)\n", x.client_status, x.server_status);
    // The test below looks for kSslFailed alone, so a client's set-up failure is turned into it
    // first.
    if (x.client_status == kSslSetupFailed) x.client_status = kSslFailed;
    if (x.client_status == kSslDone && x.server_status == kSslDone) x.done = 1;
    if (!x.done && x.client_status != kSslFailed && x.server_status != kSslFailed &&
        x.round >= kSslMaxRounds) {
      dprintf(D_SECURITY, "Too many rounds in the TLS handshake: quitting.\n");
      x.server_status = kSslFailed;
    }
    if (x.client_status == kSslFailed || x.server_status == kSslFailed) {
      dprintf(D_SECURITY, "SSL Authentication failed\n");
      return fail_server();
    }
  }

  dprintf(D_SECURITY, "Server trying post connection check.\n");
  x.last_error = post_connection_check(x.ssl, kServerRole);
  if (x.last_error != 0) {
    dprintf(D_SECURITY, "Error on check of peer certificate\n");
    snprintf(x.error_text, sizeof x.error_text, "%s\n",
             X509_verify_cert_error_string(x.last_error));
    dprintf(D_SECURITY, "%s", x.error_text);
    dprintf(D_SECURITY, "Error checking SSL object after connection\n");
    x.server_status = kSslFailed;
  } else {
    // Replaces kSslDone, and server_finish_key tests this status before it creates a key.
    x.server_status = kSslReady;
  }
  return server_finish_key(non_blocking);
}

int Quarlo_Auth_SSL::server_finish_key(bool non_blocking) {
  Exchange& x = *exchange_;
  if (x.server_status == kSslFailed || x.client_status == kSslFailed) {
    dprintf(D_SECURITY, "SSL Authentication failed\n");
  } else if (!crypt_random_bytes(x.session_key, sizeof x.session_key)) {
    dprintf(D_SECURITY, "Couldn't generate session key.\n");
    x.server_status = kSslFailed;
  } else {
    // Comes after the status test above, because begin_loop overwrites both statuses.
    begin_loop();
    x.phase = 3;
    return server_key_loop(non_blocking);
  }
  // The client is waiting for the first key message, so the failure is sent in its place.
  send_data(kSslFailed, nullptr, 0);
  return fail_server();
}

int Quarlo_Auth_SSL::server_key_loop(bool non_blocking) {
  Exchange& x = *exchange_;
  while (!x.done) {
    if (!server_round_allowed("Writing round %d.\n",
                              "Too many rounds exchanging key: quitting.\n")) {
      break;
    }
    if (x.server_status != kSslDone) {
      // A write that had to wait must be repeated with the same buffer and length, which is why
      // session_key stays unchanged throughout the loop.
      x.last_result = SSL_write(x.ssl, x.session_key, sizeof x.session_key);
    }
    if (classify_transfer_step(x.server_status, "SSL write has succeeded.\n") &&
        x.client_status == kSslDone) {
      // The relay below still runs in this round, so the client receives the final status before
      // the loop ends.
      x.done = 1;
    }
    if (const int turn = server_relay(x.round % 2 == 1, non_blocking); turn != 1) return turn;
    ++x.round;
    dprintf(D_SECURITY, "Status: c: %d, s: %d\n", x.client_status, x.server_status);
    if (x.client_status == kSslDone && x.server_status == kSslDone) x.done = 1;
    if (failed(x.client_status)) x.done = 1;
  }
  if (failed(x.server_status) || failed(x.client_status)) {
    dprintf(D_SECURITY, "SSL Authentication failed at key exchange.\n");
    return fail_server();
  }
  install_session_key();
  if (!scitokens_mode_) return complete();
  // Round, done and both statuses start afresh for the token, and the new phase sends a resumed
  // call to the token loop.
  begin_loop();
  x.phase = 4;
  return server_token_loop(non_blocking);
}

// ---- completion -----------------------------------------------------------------

int Quarlo_Auth_SSL::complete() {
  setRemoteDomain("unmapped");
  if (scitokens_mode_) {
    setRemoteUser("scitokens");
    setAuthenticatedName(scitokens_identity_.c_str());
  } else {
    // The identity is read from the TLS object, so this must come before exchange_ is released
    // below.
    const std::string identity = peer_identity(exchange_->ssl);
    // The name points into identity and is valid only within this block. A peer without an
    // identity still completes with 1, under the name "unauthenticated".
    const char* name = identity.empty() ? "unauthenticated" : identity.c_str();
    setRemoteUser(identity.empty() ? "unauthenticated" : "ssl");
    setAuthenticatedName(name);
  }
  dprintf(D_SECURITY, "SSL authentication succeeded to %s\n", authenticatedName());
  exchange_.reset();
  return 1;
}

}  // namespace quarlo
