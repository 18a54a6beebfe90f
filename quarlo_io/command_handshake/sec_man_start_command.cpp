// The start-command object's life: its making, the driver loop that runs the
// states, the one end of every handshake (doCallback), and the waits for the
// socket through the daemon core.
#include "quarlo_io/command_handshake/sec_man_start_command.h"

#include <cstdarg>
#include <cstring>

#include "quarlo_io/command_handshake/command_names.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/security/ip_verify.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/config/lookup/kept_settings.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/shown_text.h"

namespace quarlo {

namespace {

const char* const kUseTmpSecSession = "USE_TMP_SEC_SESSION";

// Switches the session tag to an owner's for the life of one driver run and
// puts the previous tag back on every return path.
class OwnerTagScope {
 public:
  OwnerTagScope(const std::string& owner, const std::vector<std::string>& methods)
      : active_(!owner.empty()) {
    if (!active_) return;
    previous_tag_ = SecMan::sessionTag();
    SecMan::switchSessionCache(owner);
    if (!methods.empty()) SecMan::setTagAuthMethods(CLIENT, methods);
    SecMan::setTokenOwner(owner);
  }
  ~OwnerTagScope() {
    if (active_) SecMan::switchSessionCache(previous_tag_);
  }
  OwnerTagScope(const OwnerTagScope&) = delete;
  OwnerTagScope& operator=(const OwnerTagScope&) = delete;

 private:
  bool active_;
  std::string previous_tag_;
};

}  // namespace

StartCommandResult SecMan::startCommand(const StartCommandRequest& request) {
  if (IpVerify* ipverify = ipVerifyInstance()) ipverify->initializeTables();
  classy_counted_ptr<SecManStartCommand> sc = new SecManStartCommand(request, *this);
  ASSERT(sc.get());
  return sc->startCommand();
}

SecManStartCommand::SecManStartCommand(const StartCommandRequest& request, const SecMan& sec_man)
    : m_cmd(request.m_cmd),
      m_subcmd(request.m_subcmd),
      m_sock(request.m_sock),
      m_raw_protocol(request.m_raw_protocol),
      m_errstack(request.m_errstack ? request.m_errstack : &m_internal_errstack),
      m_callback_fn(request.m_callback_fn),
      m_misc_data(request.m_misc_data),
      m_nonblocking(request.m_nonblocking),
      m_sec_man(sec_man),
      m_is_tcp(request.m_sock && request.m_sock->type() == Stream::reli_sock),
      m_sec_session_id(request.m_sec_session_id),
      m_owner(request.m_owner),
      m_methods(request.m_methods) {
  if (request.m_cmd_description && *request.m_cmd_description) {
    m_cmd_description = request.m_cmd_description;
  } else if (const char* name = command_name_for(m_cmd)) {
    m_cmd_description = name;
  } else {
    m_cmd_description.assignFormatted("command %d", m_cmd);
  }
  m_use_tmp_sec_session = m_sec_session_id == kUseTmpSecSession;
}

SecManStartCommand::~SecManStartCommand() {
  delete m_private_key;
  m_private_key = nullptr;
  if (daemonCore) {
    if (m_pending_socket_registered) {
      m_pending_socket_registered = false;
      daemonCore->pendingSocketCount--;
    }
    // A handshake that ended without delivering its outcome would leave the
    // caller waiting for ever.
    ASSERT(!m_callback_fn);
  }
}

void SecManStartCommand::pushError(int code, const char* text) {
  m_errstack->pushEntry("SECMAN", code, text);
}

bool SecManStartCommand::readActions(uint32_t log_flags, const char* log_text,
                                     SecAction& authentication, SecAction& encryption,
                                     SecAction& integrity) {
  authentication = SecMan::featureActionOf(m_auth_info, "Authentication");
  encryption = SecMan::featureActionOf(m_auth_info, "Encryption");
  integrity = SecMan::featureActionOf(m_auth_info, "Integrity");
  for (SecAction action : {authentication, encryption, integrity}) {
    if (action == SEC_ACT_UNDEFINED || action == SEC_ACT_INVALID) {
      dprintf(log_flags, "%s", log_text);
      log_jovalin_record(log_flags, m_auth_info, false);
      pushError(2005, "Protocol Error: Action attribute missing.");
      return false;
    }
  }
  return true;
}

namespace {
// Asked for every datagram a session carries: kept until the configuration
// changes.
bool fips_mode() {
  static KeptBoolSetting fips("FIPS", false);
  return fips.value();
}
}  // namespace

const char* SecManStartCommand::udpFallbackCipher() { return fips_mode() ? "3DES" : "BLOWFISH"; }

int SecManStartCommand::udpFallbackProtocol() {
  return fips_mode() ? CRYPT_PROTOCOL_3DES : CRYPT_PROTOCOL_BLOWFISH;
}

StartCommandResult SecManStartCommand::startCommand() {
  // The caller's reference may be the only one; keep this object alive
  // until the outcome is delivered.
  classy_counted_ptr<SecManStartCommand> self = this;
  boundHandshake();
  return doCallback(runHandshake());
}

void SecManStartCommand::boundHandshake() {
  m_began = quarlo_platform::monotonic_nanoseconds();
  // Blocking or not, whatever time-out the caller gave: a handshake on a
  // socket without a deadline of its own ends at the session deadline (a
  // pending connect's retry time is not one). The caller's time-out still
  // bounds each wait where it is shorter.
  if (!m_is_tcp || m_sock->Stream::due_time() != 0) return;
  m_session_seconds = client_default_wait_seconds();
  m_sock->set_due_in(m_session_seconds);
  m_sock_had_no_deadline = true;
}

void SecManStartCommand::noteBoundPassed() {
  if (!m_is_tcp || !m_sock || m_connect_failed) return;
  const auto* tcp = static_cast<const ReliSock*>(m_sock);
  if (tcp->last_read_too_long()) {
    m_errstack->pushEntryf("SECMAN", 2003,
                           "the answer of %s to the security handshake for %s passed the bound of "
                           "%lld bytes of one message (TCP_MAX_MESSAGE_SIZE)",
                           m_sock->peer_text(), m_cmd_description.c_str(),
                           static_cast<long long>(tcp->message_limit()));
    return;
  }
  const time_t due = m_sock->Stream::due_time();
  const bool past_deadline = due != 0 && quarlo_platform::wall_clock_seconds() >= due;
  if (!tcp->last_read_timed_out() && !past_deadline) return;
  // The bound that ended it: the session deadline this handshake set, the
  // read's own time-out, else the time the handshake took.
  long long bound = (quarlo_platform::monotonic_nanoseconds() - m_began + 500000000) / 1000000000;
  if (past_deadline && m_sock_had_no_deadline) {
    bound = m_session_seconds;
  } else if (tcp->last_read_timed_out()) {
    bound = tcp->last_read_waited_seconds();
  }
  m_errstack->pushEntryf("SECMAN", 2003,
                         "waiting for %s to answer the security handshake for %s timed out after "
                         "%lld s",
                         m_sock->peer_text(), m_cmd_description.c_str(), bound);
}

void SecManStartCommand::notePeerEnded() {
  if (!m_is_tcp || !m_sock || m_connect_failed || m_peer_end_noted) return;
  m_peer_end_noted = true;
  const std::string text = static_cast<const ReliSock*>(m_sock)->peer_end_text(
      std::string("the answer to the security handshake for ") + m_cmd_description.c_str());
  if (text.empty()) return;
  m_errstack->pushEntryf("SECMAN", 2007, "the %s %s", m_sock->peer_text(), text.c_str());
}

StartCommandResult SecManStartCommand::runHandshake() {
  OwnerTagScope owner_tag(m_owner, m_methods);
  return runStates();
}

StartCommandResult SecManStartCommand::runStates() {
  ASSERT(m_sock);
  ASSERT(m_errstack);

  dprintf(D_SECURITY, "SECMAN: %scommand %i %s to %s from %s port %i (%s%s).\n",
          m_already_logged_startcommand ? "resuming " : "", m_cmd, m_cmd_description.c_str(),
          m_sock->peer_text(), m_is_tcp ? "TCP" : "UDP", m_sock->local_port(),
          m_nonblocking ? "non-blocking" : "blocking", m_raw_protocol ? ", raw" : "");
  m_already_logged_startcommand = true;

  const int sock_state = m_sock->state();
  const bool connecting = sock_state == Sock::sock_connect_pending ||
                          sock_state == Sock::sock_connect_pending_retry ||
                          sock_state == Sock::sock_reverse_connect_pending;
  if (m_sock->due_time_passed()) {
    MyString text;
    text.assignFormatted("deadline for %s %s has expired.",
                         m_is_tcp && sock_state != Sock::sock_connected ? "connection to"
                                                                        : "security handshake with",
                         m_sock->peer_text());
    dprintf(D_SECURITY, "SECMAN: %s\n", text.c_str());
    pushError(2003, text.c_str());
    // A connect that ended at the deadline may carry why (a broker's); no
    // wait of the handshake's was cut.
    if (m_is_tcp && sock_state != Sock::sock_connected) {
      m_connect_failed = true;
      const char* reason = m_sock->connect_failure_reason();
      if (reason && *reason) pushConnectFailure();
    }
    return StartCommandFailed;
  }
  if (m_nonblocking && connecting) {
    dprintf(D_SECURITY, "SECMAN: waiting for TCP connection to %s.\n", m_sock->peer_text());
    return WaitForSocketCallback();
  }
  if (!m_is_tcp || sock_state == Sock::sock_connected) {
    StartCommandResult result = StartCommandContinue;
    while (result == StartCommandContinue) {
      switch (m_state) {
        case SendAuthInfo: result = sendAuthInfo_inner(); break;
        case ReceiveAuthInfo: result = receiveAuthInfo_inner(); break;
        case Authenticate: result = authenticate_inner(); break;
        case AuthenticateContinue: result = authenticateContinue_inner(); break;
        case EnableCrypto: result = enableCrypto_inner(); break;
        case ReceivePostAuthInfo: result = receivePostAuthInfo_inner(); break;
        default: EXCEPT("Unexpected state in SecManStartCommand: %d", m_state);
      }
    }
    return result;
  }
  pushConnectFailure();
  return StartCommandFailed;
}

void SecManStartCommand::pushConnectFailure() {
  m_connect_failed = true;
  // The host's reason (refused, timed out, no route) says what to mend.
  const char* reason = m_sock->connect_failure_errno() != 0
                           ? strerror(m_sock->connect_failure_errno())
                           : m_sock->connect_failure_reason();
  MyString text;
  if (reason && *reason) {
    text.assignFormatted("TCP connection to %s failed: %s.", m_sock->peer_text(), reason);
  } else {
    text.assignFormatted("TCP connection to %s failed.", m_sock->peer_text());
  }
  dprintf(D_SECURITY, "SECMAN: %s\n", text.c_str());
  pushError(2003, text.c_str());
}

void SecManStartCommand::noteUnframedPeer() {
  if (!m_sock || m_sock->type() != Stream::reli_sock) return;
  const std::string& start = static_cast<ReliSock*>(m_sock)->unframed_start();
  if (start.empty()) return;
  // What failed is not the command: whatever answers there speaks another
  // protocol. Its first bytes (a web server's status line, a banner) say
  // what it is; shown so that they cannot forge lines.
  const char* where = m_sock->peer_sinful_text();
  m_errstack->pushEntryf("SECMAN", 2011,
                         "the peer at %s does not speak the command protocol, so it is no "
                         "daemon; its first bytes were \"%s\"",
                         where && *where ? where : m_sock->peer_text(),
                         shown_text(start, start.size()).c_str());
}

StartCommandResult SecManStartCommand::doCallback(StartCommandResult result) {
  ASSERT(result != StartCommandContinue);

  if (result == StartCommandSucceeded) {
    const char* server_identity = m_sock->full_user();
    const quarlo_sockaddr peer = m_sock->peer_address();
    const MyString ip_text = peer.ip_text();
    const char* ip = ip_text.c_str();
    dprintf(D_SECURITY | D_FULLDEBUG, "Authorizing server '%s/%s'.\n", server_identity, ip);
    MyString deny_reason;
    if (m_sec_man.checkAuthorization(CLIENT, peer, server_identity, nullptr, &deny_reason) != 1) {
      m_errstack->pushEntryf("SECMAN", 2009,
                             "DENIED authorization of server '%s/%s' (I am acting as the client): "
                             "reason: %s.",
                             server_identity, ip, deny_reason.c_str());
      result = StartCommandFailed;
    }
  }

  if (result == StartCommandFailed) {
    noteUnframedPeer();
    noteBoundPassed();
    notePeerEnded();
  }

  if (result == StartCommandFailed && m_errstack == &m_internal_errstack) {
    dprintf(D_ALWAYS, "ERROR: %s\n", m_internal_errstack.fullText(true).c_str());
  }

  if (result == StartCommandInProgress) {
    if (!m_callback_fn) {
      // Nobody will hear of this handshake again: its wait must not resume
      // on a socket the caller takes back.
      if (m_socket_wait_registered) {
        m_socket_wait_registered = false;
        if (daemonCore) daemonCore->Cancel_Socket(m_sock);
        releaseRef();
      }
      m_sock = nullptr;
      // The caller's error stack may be gone before a TCP session still
      // being made for this command ends.
      m_errstack = &m_internal_errstack;
      if (m_tcp_auth_command) {
        m_tcp_auth_command->m_errstack = &m_tcp_auth_command->m_internal_errstack;
      }
      return StartCommandWouldBlock;
    }
    return StartCommandInProgress;
  }

  if (m_sock_had_no_deadline && m_sock) m_sock->set_due_time(0);

  if (m_callback_fn) {
    const bool success = result == StartCommandSucceeded;
    ErrorStack* caller_errstack = m_errstack == &m_internal_errstack ? nullptr : m_errstack;
    StartCommandCallback callback = m_callback_fn;
    void* misc_data = m_misc_data;
    Sock* sock = m_sock;
    m_callback_fn = nullptr;
    m_misc_data = nullptr;
    m_errstack = &m_internal_errstack;
    m_sock = nullptr;
    callback(success, sock, caller_errstack, sock->get_trust_domain(),
             sock->get_ran_out_of_auth_methods(), misc_data);
    return StartCommandSucceeded;
  }

  if (result == StartCommandWouldBlock) m_sock = nullptr;
  return result;
}

StartCommandResult SecManStartCommand::WaitForSocketCallback() {
  MyString handler_description;
  handler_description.assignFormatted("SecManStartCommand::WaitForSocketCallback %s",
                                      m_cmd_description.c_str());
  // Without a daemon core there is no loop to wait in.
  const int registered =
      daemonCore ? daemonCore->Register_Socket(m_sock, m_sock->peer_text(),
                                               static_cast<DaemonCoreInterface::SocketHandler>(
                                                   &SecManStartCommand::SocketCallback),
                                               handler_description.c_str(), this, ALLOW, 1)
                 : -1;
  if (registered < 0) {
    MyString text;
    text.assignFormatted("StartCommand to %s failed because Register_Socket returned %d.",
                         m_sock->peer_address().ip_text().c_str(), registered);
    dprintf(D_SECURITY, "SECMAN: %s\n", text.c_str());
    pushError(2003, text.c_str());
    return StartCommandFailed;
  }
  // The registration holds this object until SocketCallback.
  addRef();
  m_socket_wait_registered = true;
  return StartCommandInProgress;
}

void SecManStartCommand::abandonSocketWait() {
  if (!m_socket_wait_registered) return;
  m_socket_wait_registered = false;
  // The caller hears of the end once, as of any other failure, and gets
  // its socket back; what its callback holds goes with it.
  doCallback(StartCommandFailed);
  // May delete this object.
  releaseRef();
}

int SecManStartCommand::SocketCallback(Stream* stream) {
  if (daemonCore) daemonCore->Cancel_Socket(stream);
  m_socket_wait_registered = false;
  doCallback(runHandshake());
  // May delete this object.
  releaseRef();
  return DaemonCoreInterface::STREAM_KEPT;
}

}  // namespace quarlo
