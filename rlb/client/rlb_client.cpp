// The client's life and its two starts.
#include "rlb/client/rlb_client.h"

#include "quarlo_daemon_client/messages/dc_message.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/string_list.h"
#include "rlb/protocol/connect_id.h"

namespace quarlo {

// Accepts a null contact list (no contacts) and a null target (empty description). The list is
// split at spaces, and its order is randomized before it is copied into m_contacts.
RLBClient::RLBClient(const char* contact_list, ReliSock* target)
    : m_contact_list(contact_list ? contact_list : ""),
      m_target_sock(target),
      m_target_description(target ? target->peer_text() : ""),
      m_connect_id(make_rlb_connect_id()) {
  StringList list(m_contact_list.c_str(), " ");
  list.randomizeOrder();
  list.rewind();
  while (const char* contact = list.next()) m_contacts.emplace_back(contact);
}

RLBClient::~RLBClient() {
  delete m_broker_sock;
  // -1 means no timer is set. A pending timer is unscheduled so that it does not outlive this
  // object; without a DaemonCore there is nothing to unschedule it from.
  if (m_deadline_timer != -1) {
    if (DaemonCore* core = DaemonCore::current()) core->Unschedule_Timer(m_deadline_timer);
  }
}

// The blocking form is handed on whole. The non-blocking form checks its needs first, so a refusal
// leaves the target socket unmarked and the wait not started.
bool RLBClient::StartReverseConnect(ErrorStack* errors, bool non_blocking) {
  if (!non_blocking) return reverseConnectBlocking(errors);
  if (!DaemonCore::current()) {
    dprintf(D_ALWAYS, "Can't do non-blocking RLB reverse connection without DaemonCore!\n");
    return false;
  }
  // The target connects back to our command socket: without one (a daemon
  // started with -port 0) there is nowhere for it to come.
  const char* own = DaemonCore::current()->publicCommandAddress();
  if (!own || !*own) {
    report(errors, "Cannot request a reversed connection from " + m_target_description +
                       ": this daemon has no command socket for the connection back to come to "
                       "(it was started without a command port).");
    return false;
  }
  // The socket is marked and the wait bounded before the first broker is tried, so both are in
  // place for whatever that attempt does. m_starting is true only while tryNextBroker runs inside
  // this call.
  m_target_sock->mark_reverse_connect_pending();
  startWaitBound();
  m_next_contact = 0;
  m_starting = true;
  const bool started = tryNextBroker();
  m_starting = false;
  return started;
}

void RLBClient::AbortReverseConnect() {
  // Without a DaemonCore or a target socket there is no non-blocking attempt to end.
  if (!DaemonCore::current() || !m_target_sock) return;
  // Ended by the caller (a shutdown, a socket closed), not by a bound.
  const int64_t waited = quarlo_platform::wall_clock_seconds() - m_started_at;
  giveUp("the attempt was cancelled after " + std::to_string(waited) + " s");
}

// Gives the subsystem name, followed by a space and the command address when there is one;
// otherwise the name stands alone.
std::string RLBClient::requesterName() const {
  const SubsystemInfo* subsystem = get_mySubSystem();
  std::string name = subsystem->getName() ? subsystem->getName() : "";
  if (DaemonCore* core = DaemonCore::current()) {
    if (const char* address = core->publicCommandAddress(); address && *address) {
      name += " ";
      name += address;
    }
  }
  return name;
}

void RLBClient::report(ErrorStack* errors, const std::string& message) const {
  // The error stack is optional, but the message is logged either way.
  if (errors) errors->pushEntry("RLBClient", 6001, message.c_str());
  dprintf(D_ALWAYS, "RLBClient: %s\n", message.c_str());
}

}  // namespace quarlo
