/*
 * Runs an NTLM exchange over a ReliSock and afterwards seals and opens data with the resulting
 * context. Tokens travel as a size message followed by a bytes message, and a size of 0 tells the
 * peer that this end cannot go on. The client runs its whole exchange inside authenticate; the
 * server runs as a small state machine in serve, which can return 2 when input is not ready and be
 * resumed through authenticate_continue. The context outlives a successful exchange because wrap
 * and unwrap need it, while credentials are released when the exchange ends.
 */
#include "quarlo_io/auth/sspi/auth_sspi.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "quarlo_io/auth/sspi/sspi_provider.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"

namespace quarlo {

namespace {

// What the client asks of the context in initialize_context. Confidentiality is the one that
// concerns sealing messages, which wrap and unwrap do later.
constexpr uint32_t kRequestFlags =
    ISC_REQ_DELEGATE | ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY;
// The longest user name the server takes from a context.
constexpr size_t kMaxUserName = 256;

// This provider finishes its tokens itself; a completion status counts as
// the status it stands for.
int32_t after_completion(int32_t status) {
  // So SEC_I_COMPLETE_AND_CONTINUE is handled as SEC_I_CONTINUE_NEEDED, and the loops need to know
  // just two good outcomes. Errors pass through unchanged.
  if (status == SEC_I_COMPLETE_NEEDED) return SEC_E_OK;
  if (status == SEC_I_COMPLETE_AND_CONTINUE) return SEC_I_CONTINUE_NEEDED;
  return status;
}

// Size and bytes are separate messages, each closed by end_of_message; the receiving functions
// below read them in the same two steps, so both sides must change together.
bool send_token(ReliSock* sock, SecurityToken& token) {
  sock->encode();
  unsigned int size = static_cast<unsigned int>(token.size());
  return sock->code(size) && sock->end_of_message() &&
         sock->code_block_ok(token.data(), static_cast<int>(size)) && sock->end_of_message();
}

// The size message of a token from the peer. The size is checked before
// anything is allocated: the peer is not yet authenticated. A size of 0
// says the peer cannot run the exchange; no bytes follow it.
bool receive_token_size(ReliSock* sock, uint32_t max_size, unsigned int& size) {
  sock->decode();
  size = 0;
  if (!sock->code(size) || !sock->end_of_message()) return false;
  if (size == 0) {
    dprintf(D_SECURITY, "SSPI: the peer cannot authenticate this way\n");
    return false;
  }
  if (size > max_size) {
    dprintf(D_SECURITY, "SSPI: refusing a token of %u bytes (at most %u)\n", size, max_size);
    return false;
  }
  return true;
}

// The bytes message of a token whose size came.
bool receive_token_bytes(ReliSock* sock, unsigned int size, SecurityToken& token) {
  sock->decode();
  // Allocates what the peer announced, so the size must have passed receive_token_size first.
  token.resize(size);
  return sock->code_block_ok(token.data(), static_cast<int>(size)) && sock->end_of_message();
}

// A token from the peer: its size, then its bytes.
bool receive_token(ReliSock* sock, uint32_t max_size, SecurityToken& token) {
  unsigned int size = 0;
  return receive_token_size(sock, max_size, size) && receive_token_bytes(sock, size, token);
}

// The bytes into a new malloc'd buffer the caller frees.
bool copy_out(const std::vector<char>& bytes, char*& output, int& output_length) {
  // Allocated with malloc, not new, because the caller releases it with free. output_length is set
  // just on success.
  output = static_cast<char*>(malloc(bytes.size()));
  if (!output) return false;
  memcpy(output, bytes.data(), bytes.size());
  output_length = static_cast<int>(bytes.size());
  return true;
}

// Whether the provider here offers the package the exchange needs.
bool package_ready(const SecurityFunctionTable& table, const char* exchange,
                   SecurityPackageInfo& package) {
  if (table.query_package("NTLM", package)) return true;
  dprintf(D_ALWAYS, "%s: the NTLM security package is not available\n", exchange);
  return false;
}

}  // namespace

Quarlo_Auth_SSPI::Quarlo_Auth_SSPI(ReliSock* sock) : Quarlo_Auth_Base(sock, AUTH_METHOD_NTSSPI) {}

Quarlo_Auth_SSPI::~Quarlo_Auth_SSPI() {
  release_server_credentials();
  delete_context();
}

// May be called repeatedly: the handle is cleared, so a second call does nothing. authenticate,
// end_server and the destructor all rely on that.
void Quarlo_Auth_SSPI::release_server_credentials() {
  if (!server_credentials_) return;
  if (const SecurityFunctionTable* table = SecurityFunctionTable::get()) {
    table->free_credentials(server_credentials_);
  }
  server_credentials_ = nullptr;
}

void Quarlo_Auth_SSPI::delete_context() {
  if (!context_) return;
  if (const SecurityFunctionTable* table = SecurityFunctionTable::get()) {
    table->delete_context(context_);
  }
  context_ = nullptr;
}

// Returns 1 for success, 0 for failure and, on the server, 2 when it must wait for input. The
// client ignores non_blocking and waits for the server's tokens here.
int Quarlo_Auth_SSPI::authenticate(const char*, ErrorStack*, bool non_blocking) {
  const bool client = socket()->is_client();
  // An earlier attempt on the same object may have stopped halfway, so its credentials, wait state
  // and context are dropped before a new one starts.
  release_server_credentials();
  server_wait_ = ServerWait::kNone;
  const SecurityFunctionTable* table = SecurityFunctionTable::get();
  if (!table) {
    dprintf(D_ALWAYS | D_FAILURE, "SECURITY.DLL load messed up!\n");
    // Even a failure this early has to be spoken on the wire. The peer is about to read or send a
    // token, and leaving in silence would put the two ends out of step for whatever follows.
    return client ? cannot_run() : refuse(non_blocking);
  }
  delete_context();

  const char* exchange = client ? "sspi_client_auth()" : "sspi_server_auth()";
  dprintf(D_FULLDEBUG, "%s entered\n", exchange);
  SecurityPackageInfo package;
  if (!package_ready(*table, exchange, package))
    return client ? cannot_run() : refuse(non_blocking);

  void* credentials = nullptr;
  const int32_t acquired = table->acquire_credentials(
      client ? CredentialUse::kOutbound : CredentialUse::kInbound, credentials);
  if (acquired != SEC_E_OK) {
    dprintf(D_ALWAYS, "%s: no credentials (returns %d)!\n", exchange, acquired);
    table->free_credentials(credentials);
    return client ? cannot_run() : refuse(non_blocking);
  }
  if (!client) {
    // The server's credentials live until its exchange ends, which may
    // take several returns to the loop.
    server_credentials_ = credentials;
    // Kept in a member, since package is gone by the time a later call resumes the exchange.
    server_max_token_ = package.max_token_size;
    refusing_ = false;
    server_wait_ = ServerWait::kTokenSize;
    return serve(non_blocking);
  }
  const int result = sspi_client_auth(*table, credentials, package);
  table->free_credentials(credentials);
  // After success the context stays for wrap and unwrap; after failure nothing may use it.
  if (!result) delete_context();
  return result;
}

int Quarlo_Auth_SSPI::authenticate_continue(ErrorStack*, bool non_blocking) {
  // No server exchange is waiting, either because none was started or because it has already
  // ended.
  if (server_wait_ == ServerWait::kNone) return -1;
  return serve(non_blocking);
}

// Sends a lone size of 0, which receive_token_size on the server takes as the end of the exchange.
// The result is 0 whether or not the message got out.
int Quarlo_Auth_SSPI::cannot_run() {
  ReliSock* sock = socket();
  unsigned int none = 0;
  sock->encode();
  if (!sock->code(none) || !sock->end_of_message()) {
    dprintf(D_ALWAYS, "ERROR sspi_client_auth() failed to send blob to server!\n");
  }
  return 0;
}

int Quarlo_Auth_SSPI::refuse(bool non_blocking) {
  // The client's first token is read (a client that cannot run either
  // sends none), then answered with none.
  refusing_ = true;
  // No package information may be at hand on this path, so the general limit bounds the token that
  // is read and thrown away.
  server_max_token_ = SecurityFunctionTable::kMaxTokenSize;
  server_wait_ = ServerWait::kTokenSize;
  return serve(non_blocking);
}

// The server's exchange ends through here, so credentials and wait state are cleared together and
// the context survives just a result of 1.
int Quarlo_Auth_SSPI::end_server(int result) {
  release_server_credentials();
  server_wait_ = ServerWait::kNone;
  if (!result) delete_context();
  return result;
}

// Each turn of the loop handles one message: a size, or the bytes it announced. What must last
// between turns (server_wait_, token_size_, refusing_, the credentials and the context) lives in
// members, so returning 2 at the top loses nothing and a later call goes on from the same point.
int Quarlo_Auth_SSPI::serve(bool non_blocking) {
  ReliSock* sock = socket();
  for (;;) {
    // The loop is never held for a token that has not all come.
    if (non_blocking && !sock->input_ready()) {
      dprintf(D_NETWORK, "Returning to DC as read would block in %s\n", "sspi_server_auth()");
      return 2;
    }
    if (server_wait_ == ServerWait::kTokenSize) {
      if (!receive_token_size(sock, server_max_token_, token_size_)) {
        static RepeatedLine size_unread{1000, kPeerLineBurst};
        // While refusing, a client that sends no token is an expected outcome and is not logged as
        // an error.
        if (!refusing_) {
          dprintf_repeated(size_unread, D_ALWAYS,
                           "ERROR sspi_server_auth() failed to received client POD\n");
        }
        return end_server(0);
      }
      // Back to the top rather than straight on to the bytes: they are a message of their own and
      // may not have come yet.
      server_wait_ = ServerWait::kTokenBytes;
      continue;
    }
    SecurityToken input;
    if (!receive_token_bytes(sock, token_size_, input)) {
      static RepeatedLine token_unread{1000, kPeerLineBurst};
      if (!refusing_) {
        dprintf_repeated(token_unread, D_ALWAYS,
                         "ERROR sspi_server_auth() failed to received client POD\n");
      }
      return end_server(0);
    }
    // The client's token has been read to keep the stream in step, but it is not given to the
    // provider. The size of 0 sent here makes the client's receive_token fail and end its side.
    if (refusing_) {
      unsigned int none = 0;
      sock->encode();
      if (!sock->code(none) || !sock->end_of_message()) {
        static RepeatedLine blob_unsent{1000, kPeerLineBurst};
        dprintf_repeated(blob_unsent, D_ALWAYS,
                         "ERROR sspi_server_auth() failed to send output blob\n");
      }
      return end_server(0);
    }
    const SecurityFunctionTable* table = SecurityFunctionTable::get();
    SecurityToken output;
    const int32_t status =
        after_completion(table->accept_context(server_credentials_, context_, input, output));
    // Sent before the status is judged, so the client gets a token that comes with the final
    // status too, not just one that asks for a reply.
    if (!output.empty() && !send_token(sock, output)) {
      static RepeatedLine blob_unsent{1000, kPeerLineBurst};
      dprintf_repeated(blob_unsent, D_ALWAYS,
                       "ERROR sspi_server_auth() failed to send output blob\n");
      return end_server(0);
    }
    if (status == SEC_I_CONTINUE_NEEDED) {
      dprintf(D_FULLDEBUG, "sspi_server_auth() looping\n");
      // The context needs another token from the client, which again starts with its size.
      server_wait_ = ServerWait::kTokenSize;
      continue;
    }
    if (status != SEC_E_OK) {
      // No identity is read from a context that did not complete.
      static RepeatedLine context_refused{1000, kPeerLineBurst};
      dprintf_repeated(context_refused, D_ALWAYS, "sspi_server_auth(): Oops! ASC() returned %d!\n",
                       status);
      return end_server(0);
    }
    // A completed context is not yet success: if the client cannot be named, the result is 0 and
    // the context is dropped.
    return end_server(name_client(*table));
  }
}

// Alternates between the provider and the wire. In NTLM the first call, with empty input, yields
// the opening token and asks to continue; the server's challenge is read; the second call yields
// the answer and SEC_E_OK, so the loop ends after sending it. The caller owns the credentials and
// drops the context on a 0.
int Quarlo_Auth_SSPI::sspi_client_auth(const SecurityFunctionTable& table, void* credentials,
                                       const SecurityPackageInfo& package) {
  SecurityToken input;
  SecurityToken output;
  bool sent_any = false;
  for (;;) {
    const int32_t status = after_completion(
        table.initialize_context(credentials, context_, kRequestFlags, input, output));
    // Used up by the call above; receive_token fills it again before the next one.
    input.clear();
    if (output.empty() && !sent_any && status != SEC_I_CONTINUE_NEEDED) {
      // Not even a first token: the server hears that this end cannot run.
      dprintf(D_ALWAYS, "sspi_client_auth(): Oops! ISC() returned %d!\n", status);
      return cannot_run();
    }
    if (!output.empty()) {
      if (!send_token(socket(), output)) {
        dprintf(D_ALWAYS, "ERROR sspi_client_auth() failed to send blob to server!\n");
        return 0;
      }
      // From here on the server has seen a token, so a later failure is no longer reported with
      // cannot_run.
      sent_any = true;
    }
    if (status != SEC_I_CONTINUE_NEEDED) {
      // The server's verdict decides; it reaches this end through the driver.
      if (status != SEC_E_OK) {
        dprintf(D_ALWAYS, "sspi_client_auth(): Oops! ISC() returned %d!\n", status);
      }
      dprintf(D_FULLDEBUG, "sspi_client_auth() exiting\n");
      return 1;
    }
    // Also fails when the server answers with a size of 0, which is how its refusal arrives.
    if (!receive_token(socket(), package.max_token_size, input)) {
      dprintf(D_ALWAYS, "ERROR sspi_client_auth() failed to receive blob from server!\n");
      return 0;
    }
    dprintf(D_FULLDEBUG, "sspi_client_auth() looping\n");
  }
}

int Quarlo_Auth_SSPI::name_client(const SecurityFunctionTable& table) {
  // Where the platform would impersonate the client to ask for its name,
  // the context names its peer.
  std::string user;
  std::string domain;
  int32_t status = table.context_peer(context_, user, domain);
  // Turned into an error status so that an overlong name takes the same way out as a failed query:
  // 256 characters pass, 257 do not. No remote name has been set at that point.
  if (status == SEC_E_OK && user.size() > kMaxUserName) status = SEC_E_INTERNAL_ERROR;
  if (status != SEC_E_OK) {
    static RepeatedLine peer_unnamed{1000, kPeerLineBurst};
    dprintf_repeated(peer_unnamed, D_ALWAYS,
                     "sspi_server_auth(): Failed to impersonate (returns %d)!\n", status);
    return 0;
  }

  setRemoteUser(user.c_str());
  setRemoteDomain(domain.empty() ? nullptr : domain.c_str());
  // User "alice" in domain "LAB" becomes "alice@LAB"; without a domain it is plain "alice". The
  // joined string is a temporary that lives until the call returns, so the pointer must not be
  // needed after it.
  setAuthenticatedName(domain.empty() ? user.c_str() : (user + "@" + domain).c_str());
  dprintf(D_FULLDEBUG, "sspi_server_auth(): user name is: \"%s\"\n", user.c_str());
  if (!domain.empty()) {
    dprintf(D_FULLDEBUG, "sspi_server_auth(): domain name is: \"%s\"\n", domain.c_str());
  }
  dprintf(D_FULLDEBUG, "sspi_server_auth() exiting\n");
  return 1;
}

// Seals input with the context of a finished exchange. The outputs are cleared first, so a return
// of 0 leaves a null buffer and length 0; on 1 the caller frees the buffer.
int Quarlo_Auth_SSPI::wrap(const char* input, int input_length, char*& output, int& output_length) {
  output = nullptr;
  output_length = 0;
  const SecurityFunctionTable* table = SecurityFunctionTable::get();
  if (!input || input_length <= 0 || !isUsable() || !table) return 0;
  std::vector<char> sealed;
  if (table->encrypt_message(context_, input, input_length, sealed) != SEC_E_OK) return 0;
  if (!copy_out(sealed, output, output_length)) return 0;
  dprintf(D_SECURITY, "Quarlo_Auth_SSPI::wrap() - input_len=%d output_len=%d\n", input_length,
          output_length);
  return 1;
}

int Quarlo_Auth_SSPI::unwrap(const char* input, int input_length, char*& output,
                             int& output_length) {
  output = nullptr;
  output_length = 0;
  const SecurityFunctionTable* table = SecurityFunctionTable::get();
  // The input must be longer than the trailer, or there would be no sealed data in it to open.
  if (!input || input_length <= SecurityFunctionTable::kTrailerSize || !isUsable() || !table) {
    return 0;
  }
  std::vector<char> plain;
  if (table->decrypt_message(context_, input, input_length, plain) != SEC_E_OK) {
    dprintf(D_ALWAYS, "Quarlo_Auth_SSPI::unwrap() failed!\n");
    return 0;
  }
  // The result is held back so that the wipe below runs even when the copy could not be allocated.
  const bool copied = copy_out(plain, output, output_length);
  // The plaintext is the session key: no other copy of it is left behind.
  OPENSSL_cleanse(plain.data(), plain.size());
  return copied ? 1 : 0;
}

}  // namespace quarlo
