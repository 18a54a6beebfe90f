// A UDP command cannot authenticate: its datagram carries the request and the
// command together and gets no answer. When it finds no session, it first
// opens a TCP connection to the same address and runs a whole handshake
// there (DC_AUTHENTICATE standing for the UDP command), which caches the
// session and maps the server's valid commands to it; then the UDP command
// runs its own handshake again and finds the session.
//
// Only one TCP connection is made per command key at a time: later commands
// with a callback wait in the opener's list and are resumed when it ends;
// later commands without one are told to try again.
#include <cstdio>

#include "quarlo_io/command_handshake/command_names.h"
#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

HashTable<MyString, classy_counted_ptr<SecManStartCommand>> SecMan::tcp_auth_in_progress(
    hash_mystring);

StartCommandResult SecManStartCommand::DoTCPAuth() {
  ASSERT(!m_already_tried_TCP_auth);
  m_already_tried_TCP_auth = true;

  if (m_nonblocking) {
    // A tool has no daemon core and nothing to count.
    if (!m_pending_socket_registered && daemonCore) {
      m_pending_socket_registered = true;
      daemonCore->pendingSocketCount++;
    }
    classy_counted_ptr<SecManStartCommand> opener;
    if (SecMan::tcp_auth_in_progress.findValue(m_session_key, opener) == 0) {
      if (!m_callback_fn) return StartCommandWouldBlock;
      opener->m_waiting_for_tcp_auth.Append(this);
      dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: waiting for pending session %s to be ready\n",
              m_session_key.c_str());
      return StartCommandInProgress;
    }
  }

  dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: need to start a session via TCP\n");
  auto* tcp_auth_sock = new ReliSock;
  ASSERT(tcp_auth_sock);
  tcp_auth_sock->set_timeout_raw(config_int("SEC_TCP_SESSION_TIMEOUT", 20));

  const char* address = m_sock->connect_address_text();
  if (!tcp_auth_sock->connect(address, 0, m_nonblocking, m_errstack)) {
    dprintf(D_SECURITY, "SECMAN: couldn't connect via TCP to %s, failing...\n",
            address ? address : "(null)");
    m_errstack->pushEntryf("SECMAN", 2003, "TCP auth connection to %s failed.",
                           address ? address : "(null)");
    delete tcp_auth_sock;
    return StartCommandFailed;
  }

  SecMan::tcp_auth_in_progress.insert(m_session_key, this);

  StartCommandRequest request;
  request.m_cmd = DC_AUTHENTICATE_COMMAND;
  request.m_sock = tcp_auth_sock;
  request.m_raw_protocol = m_raw_protocol;
  request.m_errstack = m_errstack;
  request.m_subcmd = m_cmd;
  request.m_callback_fn = m_nonblocking ? &SecManStartCommand::TCPAuthCallback : nullptr;
  request.m_misc_data = m_nonblocking ? this : nullptr;
  request.m_nonblocking = m_nonblocking;
  request.m_cmd_description = m_cmd_description.c_str();
  request.m_sec_session_id = m_sec_session_id.isEmpty() ? nullptr : m_sec_session_id.c_str();
  request.m_owner = m_owner;
  request.m_methods = m_methods;
  m_tcp_auth_command = new SecManStartCommand(request, m_sec_man);

  if (!m_nonblocking) {
    const StartCommandResult tcp_result = m_tcp_auth_command->startCommand();
    return tcpAuthFinished(tcp_result == StartCommandSucceeded, tcp_auth_sock);
  }

  // The TCP command may end before startCommand returns (a wait it cannot
  // make); its outcome then goes back through this call.
  m_starting_tcp_auth = true;
  m_tcp_auth_done_early = false;
  m_tcp_auth_command->startCommand();
  m_starting_tcp_auth = false;
  if (m_tcp_auth_done_early) {
    m_tcp_auth_done_early = false;
    return m_tcp_auth_early_result;
  }
  return StartCommandInProgress;
}

void SecManStartCommand::TCPAuthCallback(bool success, Sock* sock, ErrorStack*, const std::string&,
                                         bool, void* misc_data) {
  classy_counted_ptr<SecManStartCommand> self = static_cast<SecManStartCommand*>(misc_data);
  const StartCommandResult result = self->tcpAuthFinished(success, sock);
  if (self->m_starting_tcp_auth) {
    self->m_tcp_auth_done_early = true;
    self->m_tcp_auth_early_result = result;
    return;
  }
  self->doCallback(result);
}

StartCommandResult SecManStartCommand::tcpAuthFinished(bool success, Sock* tcp_sock) {
  // The waiting commands are resumed after this one's table entry (and
  // perhaps its last other reference) is gone.
  classy_counted_ptr<SecManStartCommand> self = this;
  m_tcp_auth_command = nullptr;
  if (tcp_sock) {
    // The connection only served to make the session.
    tcp_sock->encode();
    tcp_sock->end_of_message();
    tcp_sock->close_socket();
    delete tcp_sock;
  }

  StartCommandResult result;
  if (m_nonblocking && !m_callback_fn && !m_starting_tcp_auth) {
    // The caller was told to try again and took its socket back; the new
    // session waits in the cache for that attempt.
    ASSERT(m_sock == 0);
    result = StartCommandWouldBlock;
  } else if (success) {
    dprintf(D_SECURITY | D_FULLDEBUG,
            "SECMAN: succesfully created security session to %s via TCP!\n",
            m_sock->peer_sinful_text());
    result = runHandshake();
  } else {
    dprintf(D_SECURITY, "SECMAN: unable to create security session to %s via TCP, failing.\n",
            m_sock->peer_sinful_text());
    m_errstack->pushEntryf("SECMAN", 2004, "Failed to create security session to %s with TCP.",
                           m_sock->peer_sinful_text());
    result = StartCommandFailed;
  }

  classy_counted_ptr<SecManStartCommand> entry;
  if (SecMan::tcp_auth_in_progress.findValue(m_session_key, entry) == 0 && entry == this) {
    ASSERT(SecMan::tcp_auth_in_progress.remove(m_session_key) == 0);
  }

  // A resumed command's callback may start other commands: the list is
  // taken before anyone runs.
  SimpleList<classy_counted_ptr<SecManStartCommand>> waiting = m_waiting_for_tcp_auth;
  m_waiting_for_tcp_auth.clear();
  waiting.rewind();
  classy_counted_ptr<SecManStartCommand> waiter;
  while (waiting.next(waiter)) waiter->ResumeAfterTCPAuth(success);
  return result;
}

StartCommandResult SecManStartCommand::ResumeAfterTCPAuth(bool success) {
  dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: done waiting for TCP auth to %s (%s)\n",
          m_sock->peer_sinful_text(), success ? "succeeded" : "failed");
  if (success) return doCallback(runHandshake());
  m_errstack->pushEntryf("SECMAN", 2004, "Was waiting for TCP auth session to %s, but it failed.",
                         m_sock->peer_sinful_text());
  return doCallback(StartCommandFailed);
}

}  // namespace quarlo
