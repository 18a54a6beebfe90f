// A UDP command without a session makes one over TCP first. Until that
// exchange is built the command cannot get a session, and it fails the way
// a failed TCP session does.
#include "quarlo_io/sec_man_start_command.h"
#include "quarlo_io/sock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

StartCommandResult SecManStartCommand::DoTCPAuth() {
  ASSERT(!m_already_tried_TCP_auth);
  m_already_tried_TCP_auth = true;
  dprintf(D_SECURITY, "SECMAN: unable to create security session to %s via TCP, failing.\n",
          m_sock->peer_sinful_text());
  m_errstack->pushEntryf("SECMAN", 2004, "Failed to create security session to %s with TCP.",
                         m_sock->peer_sinful_text());
  return StartCommandFailed;
}

}  // namespace quarlo
