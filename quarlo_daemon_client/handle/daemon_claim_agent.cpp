// The claim-agent command: one request record out, one reply record back,
// the outcome in the handle's error as a CAResult code and a text.
#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_client/handle/token_replies.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {
// The claim agent's command: each wait of its handshake, and the request
// and reply when the caller gives no time-out.
constexpr int kClaimAgentCommandTimeout = 20;
}  // namespace

// Runs authentication at most once per socket. If an attempt was already made, the answer is true
// without asking SecMan again and errstack stays untouched, so true then says that an attempt took
// place, not how it ended.
bool Daemon::authenticateForClient(ReliSock* sock, ErrorStack* errstack) {
  if (!sock) return false;
  if (sock->was_authentication_tried()) return true;
  return SecMan::authenticateForPermission(sock, CLIENT, errstack) != 0;
}

// Runs the whole exchange on a socket the caller supplies and keeps. The request is changed on the
// way, as MyType and TargetType are written into it. The steps depend on their order: address,
// connection, command, optional authentication, request, reply. The first one that fails ends the
// call with false.
bool Daemon::sendCACmd(jovalin::Jovalin* request, jovalin::Jovalin* reply, ReliSock* sock,
                       bool force_authentication, int timeout, const char* sec_session_id) {
  if (!request) {
    setError(CA_INVALID_REQUEST, "sendCACmd() called with no request Jovalin");
    return false;
  }
  if (!reply) {
    setError(CA_INVALID_REQUEST, "sendCACmd() called with no reply Jovalin");
    return false;
  }
  if (!sock) {
    setError(CA_INVALID_REQUEST, "sendCACmd() called with no socket to use");
    return false;
  }
  // No error is set here, because checkAddress records its own reason, such as a port that is
  // still 0.
  if (!checkAddress()) return false;
  request->InsertString("MyType", "Command");
  request->InsertString("TargetType", "Reply");
  // A negative time-out leaves the socket's own setting alone, while 0 is passed on like any other
  // value.
  if (timeout >= 0) sock->set_io_timeout(timeout);
  if (dprintf_category_enabled(D_COMMAND)) {
    dprintf(D_COMMAND, "Daemon::sendCACmd(%s,...) making connection to %s\n",
            command_name_or_number(CA_CMD), addr_ ? addr_ : "NULL");
  }
  // The time-out of 0 makes connectSocket skip its own setting, so the value put on the socket
  // just above governs the connect.
  if (!connectSocket(sock, 0, nullptr, false, false)) {
    const std::string text =
        std::string("Failed to connect to ") + daemon_type_name(type_) + " " + (addr_ ? addr_ : "");
    setError(CA_CONNECT_FAILED, text.c_str());
    return false;
  }
  const int command = force_authentication ? CA_AUTH_CMD : CA_CMD;
  ErrorStack start_errors;
  if (!startCommand(command, sock, kClaimAgentCommandTimeout, &start_errors, nullptr, false,
                    sec_session_id)) {
    const std::string text = std::string("Failed to send command (") +
                             (force_authentication ? "CA_AUTH_CMD" : "CA_CMD") +
                             "): " + start_errors.fullText();
    setError(CA_COMMUNICATION_ERROR, text.c_str());
    return false;
  }
  // This comes before the request is written, so a daemon that fails authentication never receives
  // the request's contents.
  if (force_authentication) {
    ErrorStack auth_errors;
    if (!authenticateForClient(sock, &auth_errors)) {
      setError(CA_NOT_AUTHENTICATED, auth_errors.fullText().c_str());
      return false;
    }
  }
  // startCommand has put kClaimAgentCommandTimeout on the socket, so the caller's value must be
  // set again. With a time-out of 60 the connect runs under 60, the handshake under 20, and the
  // request and reply under 60 again.
  if (timeout >= 0) sock->set_io_timeout(timeout);
  // The request and its reply: a call of the caller's time-out, else of
  // the command's.
  sock->begin_call(timeout > 0 ? timeout : kClaimAgentCommandTimeout);
  sock->encode();
  if (!emitJovalin(*sock, *request)) {
    setError(CA_COMMUNICATION_ERROR, "Failed to send request Jovalin");
    return false;
  }
  if (!sock->end_of_message()) {
    setError(CA_COMMUNICATION_ERROR, "Failed to send end-of-message");
    return false;
  }
  // The socket is turned to reading only after the request's end-of-message has gone out, since
  // the daemon's answer follows a complete request.
  sock->decode();
  if (!getJovalin(*sock, *reply)) {
    setError(CA_COMMUNICATION_ERROR, "Failed to read reply Jovalin");
    return false;
  }
  if (!sock->end_of_message()) {
    setError(CA_COMMUNICATION_ERROR, "Failed to read end-of-message");
    return false;
  }
  std::string error_text;
  // A reply that arrived whole can still report a refusal. Its code and text then become the
  // handle's error unchanged, so callers see the daemon's own result rather than a communication
  // error.
  const int result = interpret_claim_agent_reply(*reply, error_text);
  if (result == CA_SUCCESS) return true;
  setError(result, error_text.c_str());
  return false;
}

// The socket lives only for this call and is closed on every way out. That works because sendCACmd
// reads the full reply into the caller's record before it returns.
bool Daemon::sendCACmdOnNewSocket(jovalin::Jovalin* request, jovalin::Jovalin* reply,
                                  bool force_authentication, int timeout,
                                  const char* sec_session_id) {
  auto sock = std::make_unique<ReliSock>();
  return sendCACmd(request, reply, sock.get(), force_authentication, timeout, sec_session_id);
}

}  // namespace quarlo
