// The Kerberos exchange: the client end in one call, the server end as
// resumable steps.
#include <krb5.h>

#include <cstdlib>
#include <cstring>

#include "quarlo_io/auth/kerberos/auth_kerberos.h"
#include "quarlo_io/auth/kerberos/kerberos_support.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

namespace {

// Message codes.
constexpr int KERBEROS_ABORT = -1;
// Reply variables start at this value, so an answer that was never read counts as a refusal.
constexpr int KERBEROS_DENY = 0;
constexpr int KERBEROS_GRANT = 1;
constexpr int KERBEROS_FORWARD = 2;  // taken as a grant; never sent
constexpr int KERBEROS_MUTUAL = 3;
// Serves both as the client's readiness message and as the tag that opens each data message.
constexpr int KERBEROS_READY = 4;

// Outcomes of receiving a data message.
enum DataMessage { kDataOk, kDataNotReady, kDataBadLength, kDataBadBytes };

// Whether a non-blocking server must give way because its next message is
// not there yet; logs the step it leaves.
bool read_would_block(ReliSock* sock, bool non_blocking, const char* step) {
  // This has to be asked before a step reads anything. The state is unchanged when the step
  // returns 2, so the whole step runs again later, and input already consumed would be lost to it.
  if (!non_blocking || sock->input_ready()) return false;
  dprintf(D_NETWORK, "Returning to DC as read would block in %s\n", step);
  return true;
}

// A ticket request needs mutual authentication and a sub-session key.
constexpr krb5_flags kApRequestOptions = AP_OPTS_MUTUAL_REQUIRED | AP_OPTS_USE_SUBKEY;

}  // namespace

int Quarlo_Auth_Kerberos::send_int(int value) {
  ReliSock* sock = socket();
  sock->encode();
  return sock->code(value) && sock->end_of_message();
}

// Tag, length and bytes travel as one message, which is why end_of_message is called only after
// the bytes.
bool Quarlo_Auth_Kerberos::send_data_message(const void* data, unsigned int length) {
  ReliSock* sock = socket();
  sock->encode();
  int tag = KERBEROS_READY;
  if (!sock->code(tag) || !sock->code(length)) {
    dprintf(D_ALWAYS, "Faile to send request length\n");
    return false;
  }
  if (sock->emit_bytes(data, static_cast<int>(length)) != static_cast<int>(length) ||
      !sock->end_of_message()) {
    dprintf(D_ALWAYS, "Faile to send request data\n");
    return false;
  }
  return true;
}

// Receives [4][length][bytes]. A length above kMaxKerberosMessage is
// refused before any buffer is made for it.
static DataMessage receive_data(ReliSock* sock, char*& data, unsigned int& length) {
  // The outputs are cleared first so that a caller may free data whatever the outcome.
  data = nullptr;
  length = 0;
  sock->decode();
  int tag = 0;
  // A peer that gives up sends a lone -1 here. Ending the message leaves the stream at a message
  // boundary.
  if (!sock->code(tag) || tag != KERBEROS_READY) {
    sock->end_of_message();
    return kDataNotReady;
  }
  if (!sock->code(length)) return kDataBadLength;
  // The length is the peer's claim. 1048576 is still accepted and 1048577 is refused; the limit
  // also keeps the casts to int below exact.
  if (length > kMaxKerberosMessage) {
    static RepeatedLine message_refused{1000, kPeerLineBurst};
    dprintf_repeated(message_refused, D_ALWAYS,
                     "KERBEROS: refusing a message of %u bytes (at most %u)\n", length,
                     kMaxKerberosMessage);
    return kDataBadLength;
  }
  // malloc(0) may return null, which would be taken for a lack of memory, so an empty message gets
  // one byte.
  data = static_cast<char*>(malloc(length ? length : 1));
  if (data == nullptr) return kDataBadBytes;
  if (sock->get_bytes(data, static_cast<int>(length)) != static_cast<int>(length) ||
      !sock->end_of_message()) {
    free(data);
    data = nullptr;
    return kDataBadBytes;
  }
  return kDataOk;
}

// A missing tag gives false without a log line even when logging is asked for. The server passes
// false for log_failure and writes its own line instead.
bool Quarlo_Auth_Kerberos::receive_data_message(char*& data, unsigned int& length,
                                                bool log_failure) {
  const DataMessage outcome = receive_data(socket(), data, length);
  if (log_failure && outcome == kDataBadLength)
    dprintf(D_SECURITY, "KERBEROS: Incorrect message 1!\n");
  if (log_failure && outcome == kDataBadBytes)
    dprintf(D_SECURITY, "KERBEROS: Incorrect message 2!\n");
  return outcome == kDataOk;
}

// The server end only resets its state and returns 2, leaving the exchange to
// authenticate_continue. The client end runs to completion here whatever the blocking mode.
int Quarlo_Auth_Kerberos::authenticate(const char*, ErrorStack*, bool) {
  if (!socket()->is_client()) {
    server_state_ = kServerReceiveReadiness;
    return 2;
  }
  const int result = authenticate_client();
  // Success and failure both release the credentials. By then a successful client has its own copy
  // of the session key.
  release_credentials();
  return result;
}

// Prepares credentials, announces readiness, sends the AP-REQ, checks the server's AP-REP,
// confirms it and waits for the final grant. The peer's identity was already set while the server
// principal was being prepared.
int Quarlo_Auth_Kerberos::authenticate_client() {
  bool ready = init_context() && init_server_principal();
  if (ready) {
    const bool as_daemon =
        runningAsRoot() || get_mySubSystem()->getClass() == SUBSYSTEM_CLASS_DAEMON;
    ready = as_daemon ? init_daemon() : init_user();
  }
  // The message goes out even when preparation failed, because the server is waiting for it in its
  // first step; -1 lets it stop at once.
  if (!send_int(ready ? KERBEROS_READY : KERBEROS_ABORT) || !ready) return 0;

  krb5_error_code code = 0;
  if (credentials_->addresses == nullptr) {
    dprintf(D_SECURITY, "KERBEROS: creds_->addresses == NULL\n");
    // The address list becomes part of credentials_ and is freed with it.
    code = krb5_os_localaddr(context_, &credentials_->addresses);
  }
  dprintf(D_FULLDEBUG, "KERBEROS: creds_->client is '%s'\n",
          kerberos_principal_text(context_, credentials_->client).c_str());
  dprintf(D_FULLDEBUG, "KERBEROS: creds_->server is '%s'\n",
          kerberos_principal_text(context_, credentials_->server).c_str());
  krb5_data request{};
  if (code == 0) {
    // auth_context_ keeps the time stamp placed in this request, and krb5_rd_rep later compares
    // the server's reply with it. Both calls must therefore use the same context.
    code = krb5_mk_req_extended(context_, &auth_context_, kApRequestOptions, nullptr, credentials_,
                                &request);
  }
  if (code) {
    dprintf(D_ALWAYS, "KERBEROS: %s\n", kerberos_error_text(code));
    // The server has been told to expect an AP-REQ, so the abort takes its place: receive_data
    // there finds -1 where it wants the tag 4 and gives up.
    if (!send_int(KERBEROS_ABORT)) dprintf(D_ALWAYS, "KERBEROS: Failed to send ABORT message.\n");
    return 0;
  }
  const bool sent = send_data_message(request.data, request.length);
  krb5_free_data_contents(context_, &request);
  if (!sent) return 0;

  ReliSock* sock = socket();
  sock->decode();
  int reply = KERBEROS_DENY;
  if (!sock->code(reply) || !sock->end_of_message()) {
    dprintf(D_ALWAYS, "Failed to receive response from server\n");
    // The variable may have been read before end_of_message failed, so it is set back to a
    // refusal.
    reply = KERBEROS_DENY;
  }
  if (reply != KERBEROS_MUTUAL) {
    dprintf(D_ALWAYS, "KERBEROS: Could not authenticate!\n");
    return 0;
  }

  int final_reply = KERBEROS_DENY;
  char* reply_bytes = nullptr;
  unsigned int reply_length = 0;
  if (receive_data_message(reply_bytes, reply_length, true)) {
    krb5_data reply_data{};
    reply_data.data = reply_bytes;
    reply_data.length = reply_length;
    krb5_ap_rep_enc_part* decoded = nullptr;
    // Only a holder of the service's key can produce a reply that passes, so this is where the
    // client authenticates the server. The decoded part is not needed beyond that and is freed.
    code = krb5_rd_rep(context_, auth_context_, &reply_data, &decoded);
    if (code) {
      dprintf(D_ALWAYS, "KERBEROS: %s\n", kerberos_error_text(code));
    } else {
      krb5_free_ap_rep_enc_part(context_, decoded);
      if (send_int(KERBEROS_GRANT)) {
        sock->decode();
        if (!sock->code(final_reply) || !sock->end_of_message()) final_reply = KERBEROS_DENY;
      }
    }
    free(reply_bytes);
  }
  // A reply that could not be read, one that failed the check and a confirmation that could not be
  // sent all leave final_reply at its starting value, so this one test covers them.
  if (final_reply == KERBEROS_DENY) {
    dprintf(D_SECURITY, "KERBEROS: Authentication failed\n");
    return 0;
  }
  if (final_reply != KERBEROS_GRANT && final_reply != KERBEROS_FORWARD) {
    dprintf(D_SECURITY, "KERBEROS: Response is invalid\n");
  }

  set_remote_host_from_context();
  // A copy is needed because authenticate frees credentials_ right after this. It is the ticket's
  // session key, not the sub-session key of the request, and the server copies the same one from
  // the ticket; both ends must keep using the same key for wrap and unwrap.
  code = krb5_copy_keyblock(context_, &credentials_->keyblock, &session_key_);
  if (code) {
    dprintf(D_ALWAYS, "KERBEROS: %s\n", kerberos_error_text(code));
    if (!send_int(KERBEROS_ABORT)) dprintf(D_ALWAYS, "KERBEROS: Failed to send ABORT message.\n");
    return 0;
  }
  return 1;
}

// kContinue means a step has moved server_state_ on, so the loop runs the next step at once. A
// blocking server can go through 100, 101 and 102 in one call, while a non-blocking one leaves
// with 2 at whichever step lacks input. An unknown state ends with 0.
int Quarlo_Auth_Kerberos::authenticate_continue(ErrorStack*, bool non_blocking) {
  dprintf(D_SECURITY, "KERBEROS: entered authenticate_continue, state==%i\n", server_state_);
  int result = kContinue;
  while (result == kContinue) {
    switch (server_state_) {
      case kServerReceiveReadiness: result = server_receive_readiness(non_blocking); break;
      case kServerAuthenticate: result = server_authenticate(non_blocking); break;
      case kServerReceiveSuccessCode: result = server_receive_success_code(non_blocking); break;
      default: result = 0; break;
    }
  }
  dprintf(D_SECURITY, "KERBEROS: leaving authenticate_continue, state==%i, return=%i\n",
          server_state_, result);
  return result;
}

// The library context and principal are made only after the client has reported ready, so a client
// that aborts costs no set-up.
int Quarlo_Auth_Kerberos::server_receive_readiness(bool non_blocking) {
  ReliSock* sock = socket();
  if (read_would_block(sock, non_blocking, "KRB::doServerReceiveClientReadiness")) return 2;
  sock->decode();
  int message = KERBEROS_ABORT;
  if (!sock->code(message) || !sock->end_of_message() || message != KERBEROS_READY) return 0;
  dprintf(D_SECURITY, "About to authenticate client using Kerberos\n");
  if (!init_context() || !init_server_principal()) return 0;
  server_state_ = kServerAuthenticate;
  return kContinue;
}

// The result stays 0 until both the mutual code and the AP-REP have been sent. All paths meet at
// the end, where the refusal is sent and the keytab, request and reply are freed.
int Quarlo_Auth_Kerberos::server_authenticate(bool non_blocking) {
  if (read_would_block(socket(), non_blocking, "KRB::doServerAuthenticate")) return 2;
  krb5_keytab keytab = nullptr;
  krb5_data reply{};
  char* request_bytes = nullptr;
  // Set when the AP-REP fails after the mutual code went out. The client then expects a data
  // message, so a deny code would be out of place and is not sent.
  bool reply_failed = false;
  int result = 0;

  free(keytab_name_);
  keytab_name_ = config_string("KERBEROS_SERVER_KEYTAB");
  krb5_error_code code = keytab_name_ ? krb5_kt_resolve(context_, keytab_name_, &keytab)
                                      : krb5_kt_default(context_, &keytab);
  if (code) {
    static RepeatedLine keytab_failed{1000, kPeerLineBurst};
    dprintf_repeated(keytab_failed, D_ALWAYS, "1: Kerberos server authentication error:%s\n",
                     kerberos_error_text(code));
  } else {
    unsigned int request_length = 0;
    if (!receive_data_message(request_bytes, request_length, false)) {
      static RepeatedLine request_unread{1000, kPeerLineBurst};
      dprintf_repeated(request_unread, D_ALWAYS, "KERBEROS: Server is unable to read request\n");
    } else {
      dprintf(D_SECURITY, "Reading kerberos request object (krb5_rd_req)\n");
      dprintf(D_FULLDEBUG, "KERBEROS: krb_principal_ is '%s'\n",
              kerberos_principal_text(context_, own_principal_).c_str());
      krb5_data request{};
      request.data = request_bytes;
      request.length = request_length;
      {
        // Checking the request needs the service key from the keytab, so root is held for this
        // call alone.
        const priv_state previous = set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);
        // Any service principal of the keytab may be the one the ticket is for.
        code = krb5_rd_req(context_, &auth_context_, &request, nullptr, keytab, nullptr, &ticket_);
        set_priv(previous, __FILE__, __LINE__, 1);
      }
      if (code) {
        static RepeatedLine request_refused{1000, kPeerLineBurst};
        dprintf_repeated(request_refused, D_ALWAYS, "2: Kerberos server authentication error:%s\n",
                         kerberos_error_text(code));
      } else {
        dprintf(D_FULLDEBUG, "KERBEROS: krb5_rd_req done.\n");
        // The reply is built from what krb5_rd_req left in auth_context_, so it can only follow a
        // request that was accepted.
        code = krb5_mk_rep(context_, auth_context_, &reply);
        if (code) {
          static RepeatedLine reply_failed{1000, kPeerLineBurst};
          dprintf_repeated(reply_failed, D_ALWAYS, "3: Kerberos server authentication error:%s\n",
                           kerberos_error_text(code));
        } else if (send_int(KERBEROS_MUTUAL)) {
          if (send_data_message(reply.data, reply.length)) {
            // The state moves only after both messages are out, and ticket_ is kept because the
            // next step takes the client's name and key from it.
            server_state_ = kServerReceiveSuccessCode;
            result = kContinue;
          } else {
            reply_failed = true;
          }
        }
      }
    }
  }
  if (result != kContinue && !reply_failed && !send_int(KERBEROS_DENY)) {
    static RepeatedLine response_unsent{1000, kPeerLineBurst};
    dprintf_repeated(response_unsent, D_ALWAYS, "KERBEROS: Failed to send response message!\n");
  }
  if (result != kContinue) free_ticket();
  if (keytab) krb5_kt_close(context_, keytab);
  free(request_bytes);
  krb5_free_data_contents(context_, &reply);
  return result;
}

// Takes the client's identity and session key from the ticket and sends the final answer. ticket_
// must be the one server_authenticate accepted, since its decrypted part is read without a null
// check.
int Quarlo_Auth_Kerberos::server_receive_success_code(bool non_blocking) {
  ReliSock* sock = socket();
  if (read_would_block(sock, non_blocking, "KRB::doServerReceiveClientSuccessCode")) return 2;
  sock->decode();
  int message = 0;
  if (!sock->code(message) || !sock->end_of_message()) {
    static RepeatedLine client_silent{1000, kPeerLineBurst};
    dprintf_repeated(client_silent, D_ALWAYS, "KERBEROS: Failed to receive response from client\n");
  }

  int result = 0;
  krb5_address** client_addresses = ticket_->enc_part2->caddrs;
  // A ticket may carry no addresses. In that case, or when the first one is of an unsupported
  // type, the remote host is left as it was.
  if (client_addresses && client_addresses[0]) {
    const std::string host = kerberos_address_text(client_addresses[0]);
    if (!host.empty()) {
      setRemoteHost(host.c_str());
      dprintf(D_SECURITY, "Client address is %s\n", host.c_str());
    }
  }
  int reply = KERBEROS_DENY;
  // The name comes from the part of the ticket sealed with the service's key, not from a separate
  // claim by the client. A realm that a loaded map does not list ends in a denial.
  if (!map_kerberos_name(ticket_->enc_part2->client)) {
    static RepeatedLine name_unmapped{1000, kPeerLineBurst};
    dprintf_repeated(name_unmapped, D_ALWAYS, "Unable to map Kerberos name\n");
  } else if (const krb5_error_code code =
                 krb5_copy_keyblock(context_, ticket_->enc_part2->session, &session_key_)) {
    static RepeatedLine key_copy_failed{1000, kPeerLineBurst};
    dprintf_repeated(key_copy_failed, D_ALWAYS, "4: Kerberos server authentication error:%s\n",
                     kerberos_error_text(code));
  } else {
    reply = KERBEROS_GRANT;
  }
  if (reply == KERBEROS_GRANT) {
    // Success is reported only if the grant was sent, because a client that never receives it
    // treats the exchange as failed.
    if (send_int(KERBEROS_GRANT)) {
      dprintf(D_SECURITY, "User %s is now authenticated!\n", remoteUser());
      result = 1;
    } else {
      static RepeatedLine grant_unsent{1000, kPeerLineBurst};
      dprintf_repeated(grant_unsent, D_ALWAYS, "Failed to send KERBEROS_GRANT response\n");
    }
  } else if (!send_int(KERBEROS_DENY)) {
    static RepeatedLine response_unsent{1000, kPeerLineBurst};
    dprintf_repeated(response_unsent, D_ALWAYS, "KERBEROS: Failed to send response message!\n");
  }
  // The name and key have been copied out by now, so the ticket can go on either outcome. This
  // step must not run again without a new ticket.
  free_ticket();
  return result;
}

}  // namespace quarlo
