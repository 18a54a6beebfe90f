// Connecting to the daemon and starting a command on it: the socket, the
// request handed to the security manager, and the blocking, non-blocking
// and body-less forms.
#include <memory>
#include <string>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/addresses/ipv6_hostname.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/shown_text.h"

namespace quarlo {

// ---- connections ---------------------------------------------------------------

Sock* Daemon::makeConnectedSocket(Stream::stream_type st, int timeout, time_t deadline,
                                  ErrorStack* errstack, bool nonblocking) {
  // There is no default case: a stream type outside these two falls through to the EXCEPT below.
  switch (st) {
    case Stream::safe_sock: return makeUdpSocket(timeout, deadline, errstack, nonblocking);
    case Stream::reli_sock: return makeTcpSocket(timeout, deadline, errstack, nonblocking, false);
  }
  EXCEPT("Unknown stream_type (%d) in Daemon::makeConnectedSocket", static_cast<int>(st));
}

// Returns a connected socket that the caller owns, or null with the reason on errstack. The
// address is checked first because connectSocket takes addr_ as it stands.
ReliSock* Daemon::makeTcpSocket(int timeout, time_t deadline, ErrorStack* errstack,
                                bool nonblocking, bool ignore_timeout_multiplier) {
  if (!checkAddress()) {
    noteNoAddress(errstack);
    return nullptr;
  }
  auto sock = std::make_unique<ReliSock>();
  // Set before the connect, so that the deadline is already on the socket when the connecting
  // starts.
  sock->set_due_time(deadline);
  if (!connectSocket(sock.get(), timeout, errstack, nonblocking, ignore_timeout_multiplier)) {
    return nullptr;
  }
  // Ownership leaves the smart pointer only after the connect worked. On the failing path above,
  // the socket is deleted on return.
  return sock.release();
}

// The datagram twin of makeTcpSocket, with the same checks and the same ownership. It has no
// choice about the time-out multiplier and passes false.
SafeSock* Daemon::makeUdpSocket(int timeout, time_t deadline, ErrorStack* errstack,
                                bool nonblocking) {
  if (!checkAddress()) {
    noteNoAddress(errstack);
    return nullptr;
  }
  auto sock = std::make_unique<SafeSock>();
  sock->set_due_time(deadline);
  if (!connectSocket(sock.get(), timeout, errstack, nonblocking, false)) return nullptr;
  return sock.release();
}

namespace {

// Why a name given for a daemon of any type (which is never looked up) is
// no address: "<HOST:PORT>" or "HOST:PORT" whose host does not resolve, or
// names a host rather than giving its IP; anything else is no address.
std::string why_no_address(const std::string& name) {
  // Appended piece by piece: g++ 12's optimiser takes a literal put in
  // front of a temporary string for an overlapping copy.
  std::string shown = "\"";
  shown += shown_text(name, 200);
  shown += '"';
  std::string inner = name;
  // The brackets are removed only as a pair. A text with just one of them keeps it, and the
  // bracket then makes the host or the port fail the test below.
  if (inner.size() >= 2 && inner.front() == '<' && inner.back() == '>') {
    inner = inner.substr(1, inner.size() - 2);
  }
  // Splitting at the last colon turns "<h:4000>" into host "h" and port "4000". Without a colon
  // the port is empty, and the text is then reported as no address.
  const size_t colon = inner.rfind(':');
  const std::string host = colon == std::string::npos ? inner : inner.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : inner.substr(colon + 1);
  // Five digits are enough for the highest port, 65535. This tests the form only: 99999 passes
  // too, which does no harm as the result merely selects a message.
  const bool port_is_number = !port.empty() && port.size() <= 5 &&
                              port.find_first_not_of("0123456789") == std::string::npos;
  if (host.empty() || !port_is_number || host.find_first_of("<>?&") != std::string::npos) {
    return shown + " is not a daemon's address of the form <IP:PORT>";
  }
  // The name is resolved only once the text has the form HOST:PORT, so a plain daemon name causes
  // no lookup here.
  if (resolve_hostname_raw(MyString(host.c_str())).empty()) {
    std::string text = "the host \"";
    text += shown_text(host, 200);
    text += "\" of ";
    text += shown;
    text += " does not resolve";
    return text;
  }
  return shown + " names a host, not an address: a daemon's address is <IP:PORT>";
}

}  // namespace

// Explains why no connection can be tried. A reason already in the handle's error is kept, and one
// is worked out from the name only when there is none. The handle's error may thus be set even if
// the caller passed no errstack.
void Daemon::noteNoAddress(ErrorStack* errstack) {
  if ((!error_ || !*error_) && name_) setError(CA_LOCATE_FAILED, why_no_address(name_).c_str());
  // Read after the step above, because setError may just have supplied the text.
  const char* reason = error_ && *error_ ? error_ : "no address is known for it";
  if (errstack) errstack->pushEntryf("TIREL", 6001, "Can't connect to %s: %s", describe(), reason);
}

// Connects a socket made by the caller, who keeps it whatever the outcome. The handle's address is
// not checked here, so it must be known beforehand. A time-out of 0 keeps whatever the socket
// already has, which sendCACmd relies on.
bool Daemon::connectSocket(Sock* sock, int timeout, ErrorStack* errstack, bool nonblocking,
                           bool ignore_timeout_multiplier) {
  sock->set_peer_text(describe());
  if (timeout) {
    sock->set_io_timeout(timeout);
    // The mark counts for the time-outs set from now on.
    if (ignore_timeout_multiplier) sock->set_ignore_timeout_multiplier(true);
  }
  // On failure this adds an entry naming the address to the errstack that the connect itself was
  // given.
  if (sock->connect(addr_, 0, nonblocking, errstack)) return true;
  if (errstack) errstack->pushEntryf("TIREL", 6001, "Failed to connect to %s", addr_);
  return false;
}

// ---- the request -----------------------------------------------------------------

StartCommandRequest Daemon::makeRequest(int cmd, Sock* sock, bool raw_protocol,
                                        ErrorStack* errstack, int subcmd,
                                        StartCommandCallback callback_fn, void* misc_data,
                                        bool nonblocking, const char* cmd_description,
                                        const char* sec_session_id) const {
  // Only gathers the values and sends nothing. The socket, the error stack and the callback's data
  // stay the caller's, and for a non-blocking command they must last until the callback has run.
  StartCommandRequest req;
  req.m_cmd = cmd;
  req.m_sock = sock;
  req.m_raw_protocol = raw_protocol;
  req.m_errstack = errstack;
  req.m_subcmd = subcmd;
  req.m_callback_fn = callback_fn;
  req.m_misc_data = misc_data;
  req.m_nonblocking = nonblocking;
  req.m_cmd_description = cmd_description;
  req.m_sec_session_id = sec_session_id;
  // The handle's own security tag and authentication methods go into every request built here, so
  // all forms of starting a command carry them alike.
  req.m_owner = security_tag_;
  req.m_methods = auth_methods_;
  return req;
}

// The common last step of every form, whether the socket was made here or given by the caller. It
// sets the time limits and then leaves the handshake to the security manager.
StartCommandResult Daemon::runStartCommandRequest(const StartCommandRequest& req, int timeout,
                                                  SecMan& sec_man) {
  ASSERT(req.m_sock);
  // A non-blocking start needs a callback to report its end. Only a datagram socket may go without
  // one.
  ASSERT(!req.m_nonblocking || req.m_callback_fn || req.m_sock->type() == Stream::safe_sock);
  if (timeout) req.m_sock->set_io_timeout(timeout);
  // A blocking command is a call: the handshake and every message after it
  // end at one deadline, the command's time-out or the session deadline's
  // length (the event loop bounds a non-blocking one by its deadline).
  if (!req.m_nonblocking) {
    // A time-out of 20 gives the call 20, while 0 or less falls back to the client's default wait.
    // The I/O time-out set above limits single waits, and this limits them all together.
    req.m_sock->begin_call(timeout > 0 ? timeout : client_default_wait_seconds());
  }
  return sec_man.startCommand(req);
}

// Makes the socket and starts the command on it, for both the blocking and the non-blocking form.
// The socket is handed out through the sock argument even when the command fails, so a blocking
// caller has to delete it.
StartCommandResult Daemon::startCommandInternal(int cmd, Stream::stream_type st, Sock** sock,
                                                int timeout, ErrorStack* errstack, int subcmd,
                                                StartCommandCallback callback_fn, void* misc_data,
                                                bool nonblocking, const char* cmd_description,
                                                bool raw_protocol, const char* sec_session_id) {
  // Stricter than the check in runStartCommandRequest: the socket is made here, and the callback
  // is the only way for a non-blocking caller to receive it.
  ASSERT(!nonblocking || callback_fn);
  if (dprintf_category_enabled(D_COMMAND)) {
    const char* where = address();
    dprintf(D_COMMAND, "Daemon::startCommand(%s,...) making connection to %s\n",
            command_name_or_number(cmd), where ? where : "NULL");
  }
  *sock = makeConnectedSocket(st, timeout, 0, errstack, nonblocking);
  if (!*sock) {
    if (callback_fn) {
      // With a callback the failure is reported through it, with false and a null socket. The
      // result is then StartCommandSucceeded, meaning that the callback has had its answer, so the
      // caller must not handle the failure a second time.
      callback_fn(false, nullptr, errstack, std::string(), false, misc_data);
      return StartCommandSucceeded;
    }
    return StartCommandFailed;
  }
  const StartCommandRequest req =
      makeRequest(cmd, *sock, raw_protocol, errstack, subcmd, callback_fn, misc_data, nonblocking,
                  cmd_description, sec_session_id);
  return runStartCommandRequest(req, timeout, sec_man_);
}

// ---- blocking forms ------------------------------------------------------------------

Sock* Daemon::startCommandBlocking(int cmd, int subcmd, Stream::stream_type st, int timeout,
                                   ErrorStack* errstack, const char* cmd_description,
                                   bool raw_protocol, const char* sec_session_id) {
  // Starts as null and stays so if no socket could be made, which makes the delete below harmless
  // in that case.
  Sock* sock = nullptr;
  const StartCommandResult result =
      startCommandInternal(cmd, st, &sock, timeout, errstack, subcmd, nullptr, nullptr, false,
                           cmd_description, raw_protocol, sec_session_id);
  switch (result) {
    case StartCommandSucceeded: return sock;
    // The caller gets only null, so the socket on which the command failed has to be deleted here.
    case StartCommandFailed: delete sock; return nullptr;
    default: break;
  }
  // A blocking start either succeeds or fails. Any other result would leave it unclear who owns
  // the socket, so the program stops.
  EXCEPT("startCommand(blocking=true) returned an unexpected result: %d", static_cast<int>(result));
}

// Returns a socket ready for the command's body, which the caller must delete, or null on failure.
// It passes 0 as the subcommand.
Sock* Daemon::startCommand(int cmd, Stream::stream_type st, int timeout, ErrorStack* errstack,
                           const char* cmd_description, bool raw_protocol,
                           const char* sec_session_id) {
  return startCommandBlocking(cmd, 0, st, timeout, errstack, cmd_description, raw_protocol,
                              sec_session_id);
}

// The same as startCommand on a new socket, but with the caller's subcommand in the request.
Sock* Daemon::startSubCommand(int cmd, int subcmd, Stream::stream_type st, int timeout,
                              ErrorStack* errstack, const char* cmd_description, bool raw_protocol,
                              const char* sec_session_id) {
  return startCommandBlocking(cmd, subcmd, st, timeout, errstack, cmd_description, raw_protocol,
                              sec_session_id);
}

// Starts a command on a socket that the caller has already connected. Nothing here checks the
// address or connects, and the socket is not deleted on failure, so the caller can still examine
// it and must dispose of it.
bool Daemon::startCommandOn(int cmd, int subcmd, Sock* sock, int timeout, ErrorStack* errstack,
                            const char* cmd_description, bool raw_protocol,
                            const char* sec_session_id) {
  const StartCommandRequest req = makeRequest(cmd, sock, raw_protocol, errstack, subcmd, nullptr,
                                              nullptr, false, cmd_description, sec_session_id);
  const StartCommandResult result = runStartCommandRequest(req, timeout, sec_man_);
  switch (result) {
    case StartCommandSucceeded: return true;
    case StartCommandFailed: return false;
    default: break;
  }
  EXCEPT("startCommand(nonblocking=false) returned an unexpected result: %d",
         static_cast<int>(result));
}

// Passes 0 as the subcommand. The claim-agent, instance id and clock exchanges use this form, as
// they connect their sockets themselves beforehand.
bool Daemon::startCommand(int cmd, Sock* sock, int timeout, ErrorStack* errstack,
                          const char* cmd_description, bool raw_protocol,
                          const char* sec_session_id) {
  return startCommandOn(cmd, 0, sock, timeout, errstack, cmd_description, raw_protocol,
                        sec_session_id);
}

bool Daemon::startSubCommand(int cmd, int subcmd, Sock* sock, int timeout, ErrorStack* errstack,
                             const char* cmd_description, bool raw_protocol,
                             const char* sec_session_id) {
  return startCommandOn(cmd, subcmd, sock, timeout, errstack, cmd_description, raw_protocol,
                        sec_session_id);
}

// ---- non-blocking forms ------------------------------------------------------------------

StartCommandResult Daemon::startCommandAsync(int cmd, Stream::stream_type st, int timeout,
                                             ErrorStack* errstack, StartCommandCallback callback_fn,
                                             void* misc_data, const char* cmd_description,
                                             bool raw_protocol, const char* sec_session_id) {
  // The socket goes to the callback, never back to the caller.
  Sock* sock = nullptr;
  // The address of the local variable is used only during this call. The request holds the socket
  // pointer itself, so nothing refers to the variable once the function has returned.
  return startCommandInternal(cmd, st, &sock, timeout, errstack, 0, callback_fn, misc_data, true,
                              cmd_description, raw_protocol, sec_session_id);
}

// For a socket that the caller has made. No check_on the connection is done here, and leaving out
// the callback passes the assertion only for a datagram socket. The result must be examined, since
// a failure need not have gone through the callback.
StartCommandResult Daemon::startCommandAsync(int cmd, Sock* sock, int timeout, ErrorStack* errstack,
                                             StartCommandCallback callback_fn, void* misc_data,
                                             const char* cmd_description, bool raw_protocol,
                                             const char* sec_session_id) {
  const StartCommandRequest req = makeRequest(cmd, sock, raw_protocol, errstack, 0, callback_fn,
                                              misc_data, true, cmd_description, sec_session_id);
  return runStartCommandRequest(req, timeout, sec_man_);
}

// ---- commands without a body ----------------------------------------------------------------

bool Daemon::sendEndOfMessage(int cmd, Sock* sock) {
  // The start of a command may leave the socket in either direction, so it is set to sending
  // before the empty message is ended.
  sock->encode();
  if (sock->end_of_message()) return true;
  // This failure is recorded in the handle's error and not on an errstack, so a caller of
  // sendCommand has to look at both to learn the reason.
  MyString text;
  text.assignFormatted("Can't send eom for %d to %s", cmd, describe());
  setError(CA_COMMUNICATION_ERROR, text.c_str());
  return false;
}

// A command whose whole content is its number: it is started and an empty body is ended. True
// means that the message went out, not that the daemon has acted on it. The socket stays open and
// remains the caller's.
bool Daemon::sendCommand(int cmd, Sock* sock, int timeout, ErrorStack* errstack,
                         const char* cmd_description) {
  if (!startCommand(cmd, sock, timeout, errstack, cmd_description)) return false;
  return sendEndOfMessage(cmd, sock);
}

bool Daemon::sendCommand(int cmd, Stream::stream_type st, int timeout, ErrorStack* errstack,
                         const char* cmd_description) {
  // The smart pointer closes the socket when the function returns, on success too. This form
  // therefore suits only commands to which no reply is expected.
  std::unique_ptr<Sock> sock(startCommand(cmd, st, timeout, errstack, cmd_description));
  if (!sock) return false;
  return sendEndOfMessage(cmd, sock.get());
}

}  // namespace quarlo
