// The listener's registration connection: opening it, registering, reading
// what the server sends, losing it and reconnecting, and the heartbeat.
#include "rlb/listener/rlb_listener.h"

#include <climits>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/version/version_stamp.h"
#include "rlb/protocol/rlb_records.h"

namespace quarlo {

namespace {

// The registration connection and the reversed connections wait this long
// for a start, a connect and each read.
constexpr int kServerTimeout = 300;
// configure() raises positive settings below this to it, while 0 stays 0 and turns heartbeats off.
constexpr int kMinimumHeartbeat = 30;

std::string printed(const jovalin::Jovalin& record) {
  std::string text;
  print_jovalin_public_to_string(text, record, nullptr);
  return text;
}

}  // namespace

RLBListener::RLBListener(const char* broker_address)
    : m_broker_address(broker_address ? broker_address : "") {}

// The timers and the registered socket hold a bare pointer to this object and no counted
// reference, so each must be withdrawn here or the core would later call into freed memory. The
// socket leaves the core's table before it is deleted. A null core is allowed for.
RLBListener::~RLBListener() {
  DaemonCore* core = DaemonCore::current();
  if (m_sock) {
    if (core) core->Cancel_Socket(m_sock);
    delete m_sock;
    m_sock = nullptr;
  }
  if (m_reconnect_timer != -1 && core) core->Unschedule_Timer(m_reconnect_timer);
  m_reconnect_timer = -1;
  stopHeartbeat();
}

// A setting of 10 becomes 30. Before the first connection only the number is stored, since
// connected() applies it; afterwards a changed interval moves, starts or stops the running timer
// at once.
void RLBListener::configure() {
  int interval = config_int("RLB_HEARTBEAT_INTERVAL", 300, 0, INT_MAX);
  if (interval == m_heartbeat_interval) return;
  if (interval > 0 && interval < kMinimumHeartbeat) {
    interval = kMinimumHeartbeat;
    dprintf(D_ALWAYS, "RLBListener: using minimum heartbeat interval of %ds\n", interval);
  }
  m_heartbeat_interval = interval;
  if (m_heartbeat_decided) rescheduleHeartbeat();
}

// A first non-blocking call finds no socket, so SendMsgToRLB starts a connect and this answers
// false. connectDone then calls in again, and that second call writes the record and sets
// m_waiting_for_registration. The reply arrives later through HandleRLBMsg. A blocking call
// connects, writes and reads one record before it returns.
bool RLBListener::registerWithServer(bool blocking) {
  // At most one attempt runs at a time. A pending reconnect timer counts as one, so a call during
  // that wait answers false and opens nothing.
  if (m_waiting_for_connect || m_reconnect_timer != -1 || m_waiting_for_registration ||
      m_registered) {
    return m_registered;
  }
  DaemonCore* core = DaemonCore::current();
  const char* own = core ? core->publicCommandAddress() : nullptr;
  std::string name = get_mySubSystem()->getName() ? get_mySubSystem()->getName() : "";
  name += " ";
  name += own ? own : "";
  jovalin::Jovalin record;
  // disconnected() leaves the contact and cookie in place, so a registration after a loss sends
  // both to ask for the old id. The first one passes nulls and the record carries neither.
  const bool again = !m_own_contact.empty();
  build_rlb_registration(record, name.c_str(), again ? m_own_contact.c_str() : nullptr,
                         again ? m_cookie.c_str() : nullptr);
  if (!SendMsgToRLB(record, blocking)) return false;
  if (blocking) return readFromServer();
  m_waiting_for_registration = true;
  return true;
}

// With a socket the record is simply written. Without one only RLB_REGISTER may open a connection;
// a heartbeat or a result is logged and dropped, because a server that has not registered this
// listener could not place it.
bool RLBListener::SendMsgToRLB(const jovalin::Jovalin& record, bool blocking) {
  if (m_sock) return writeToServer(record);
  int command = -1;
  record.ComputeAttrInt("Command", command);
  if (command != RLB_REGISTER) {
    dprintf(D_ALWAYS,
            "RLBListener: no connection to RLB server %s when trying to send command %d\n",
            m_broker_address.c_str(), command);
    return false;
  }
  Daemon broker(DT_COLLECTOR, m_broker_address.c_str());
  if (blocking) {
    // startCommand connects and sends the command itself, so the registration record can follow
    // directly on the same socket.
    m_sock = broker.startCommand(RLB_REGISTER, Stream::reli_sock, kServerTimeout, nullptr, nullptr,
                                 false, "USE_TMP_SEC_SESSION");
    if (!m_sock) {
      disconnected();
      return false;
    }
    connected();
    return writeToServer(record);
  }
  if (dprintf_category_enabled(D_COMMAND)) {
    const char* located = broker.address();
    dprintf(D_COMMAND, "RLBListener::SendMsgToRLB(%s,...) making non-blocking connection to %s\n",
            command_name_lookup(RLB_REGISTER), located ? located : "NULL");
  }
  m_sock = broker.makeConnectedSocket(Stream::reli_sock, kServerTimeout, 0, nullptr, true);
  if (!m_sock) {
    disconnected();
    return false;
  }
  // The flag and the reference are set before the asynchronous start, so they already hold
  // whenever connectDone runs. The listener then outlives the connect even if the set drops it
  // meanwhile.
  m_waiting_for_connect = true;
  addRef();  // released by connectDone
  broker.startCommandAsync(RLB_REGISTER, m_sock, kServerTimeout, nullptr, &RLBListener::connectDone,
                           this, nullptr, false, "USE_TMP_SEC_SESSION");
  // The record itself is not sent now: connectDone registers once connected.
  return false;
}

void RLBListener::connectDone(bool success, Sock* sock, ErrorStack*, const std::string&, bool,
                              void* data) {
  auto* self = static_cast<RLBListener*>(data);
  // Cleared first: while it is set, registerWithServer and writeToServer refuse to work, and
  // disconnected() would release the reference that the end of this function gives back.
  self->m_waiting_for_connect = false;
  if (self->m_sock != sock) EXCEPT("Assertion ERROR on (%s)", "self->m_sock == sock");
  if (success) {
    if (sock->state() != Sock::sock_connected) {
      EXCEPT("Assertion ERROR on (%s)", "self->m_sock->is_connected()");
    }
    self->connected();
    // m_sock is set now, so this call writes the registration record instead of connecting again.
    self->registerWithServer(false);
  } else {
    // This socket was not yet registered with the core. Deleting it and clearing m_sock here keeps
    // disconnected() from cancelling it or deleting it a second time.
    delete sock;
    self->m_sock = nullptr;
    self->disconnected();
  }
  // Must come last, since it may destroy the listener.
  self->releaseRef();
}

void RLBListener::connected() {
  DaemonCore* core = DaemonCore::current();
  const int rc =
      core->Register_Socket(m_sock, m_sock->peer_text(),
                            static_cast<DaemonCore::SocketHandler>(&RLBListener::HandleRLBMsg),
                            "RLBListener::HandleRLBMsg", this);
  if (rc < 0) EXCEPT("Assertion ERROR on (%s)", "rc >= 0");
  // A record is read once it is whole: a broker that stops half-way through
  // one never holds this daemon's loop, and is dropped at the deadline.
  core->waitForWholeMessages(m_sock);
  // Opening the connection counts as contact. Otherwise the silence would be measured from the
  // previous connection, and the first heartbeat could drop the new one.
  m_last_contact = quarlo_platform::wall_clock_seconds();
  rescheduleHeartbeat();
}

// The common end of every failure: drops the socket, clears the connection state, stops the
// heartbeat and sets one reconnect timer. Callers must not use m_sock afterwards. m_own_contact
// and m_cookie stay for the next registration.
void RLBListener::disconnected() {
  DaemonCore* core = DaemonCore::current();
  if (m_sock) {
    if (core) core->Cancel_Socket(m_sock);
    delete m_sock;
    m_sock = nullptr;
  }
  if (m_waiting_for_connect) {
    m_waiting_for_connect = false;
    releaseRef();
  }
  m_waiting_for_registration = false;
  m_registered = false;
  stopHeartbeat();
  // A timer already pending is kept, so repeated failures neither stack timers nor push the retry
  // back.
  if (m_reconnect_timer != -1 || !core) return;
  const int seconds = config_int("RLB_RECONNECT_TIME", 60);
  dprintf(D_ALWAYS,
          "RLBListener: connection to RLB server %s failed; will try to reconnect in %d seconds.\n",
          m_broker_address.c_str(), seconds);
  m_reconnect_timer = core->Schedule_ServiceTimer(
      seconds < 0 ? 0 : static_cast<unsigned>(seconds),
      static_cast<DaemonCore::ServiceTimerHandler>(&RLBListener::ReconnectTime),
      "RLBListener::ReconnectTime", this);
  if (m_reconnect_timer == -1) EXCEPT("Assertion ERROR on (%s)", "m_reconnect_timer != -1");
}

void RLBListener::ReconnectTime() {
  // Cleared before registering, because registerWithServer does nothing while a reconnect timer is
  // recorded.
  m_reconnect_timer = -1;
  registerWithServer(false);
}

// Returns false without side effects when there is no usable connection yet. A write that fails
// goes through disconnected(), so m_sock is null by the time the caller sees false.
bool RLBListener::writeToServer(const jovalin::Jovalin& record) {
  if (!m_sock || m_waiting_for_connect) return false;
  m_sock->encode();
  if (emitJovalin(*m_sock, record) != 1 || !m_sock->end_of_message()) {
    disconnected();
    return false;
  }
  return true;
}

int RLBListener::HandleRLBMsg(Stream*) {
  readFromServer();
  // The listener owns this socket and readFromServer may already have deleted it, so the core is
  // told to leave it alone whatever the read gave.
  return DaemonCoreInterface::STREAM_KEPT;
}

// Reads one record and dispatches on its Command. A failed read disconnects, while an unknown
// command returns false and keeps the connection.
bool RLBListener::readFromServer() {
  if (!m_sock) return false;
  m_sock->set_io_timeout(kServerTimeout);
  m_sock->decode();
  jovalin::Jovalin record;
  if (!getJovalin(*m_sock, record) || !m_sock->end_of_message()) {
    dprintf(D_ALWAYS, "RLBListener: failed to receive message from RLB server %s\n",
            m_broker_address.c_str());
    disconnected();
    return false;
  }
  // Any record counts as a sign of life, whatever its command. Rescheduling then puts the next
  // heartbeat a full interval away, so heartbeats go out only on a quiet connection.
  m_last_contact = quarlo_platform::wall_clock_seconds();
  rescheduleHeartbeat();
  int command = -1;
  if (!record.ComputeAttrInt("Command", command)) command = -1;
  switch (command) {
    case RLB_REGISTER: return handleRegistrationReply(record);
    case RLB_REQUEST: return handleRequest(record);
    case ALIVE: dprintf(D_FULLDEBUG, "RLBListener: received heartbeat from server.\n"); return true;
    default:
      dprintf(D_ALWAYS, "RLBListener: Unexpected message received from RLB server: %s\n",
              printed(record).c_str());
      return false;
  }
}

bool RLBListener::handleRegistrationReply(const jovalin::Jovalin& record) {
  std::string contact;
  bool has_cookie = false;
  std::string cookie;
  if (!read_rlb_registration_contact(record, contact, cookie, has_cookie)) {
    // A server that gives no contact is dropped like a lost one; the next
    // registration asks again.
    dprintf(D_ALWAYS, "RLBListener: no rlbid in registration reply: %s\n", printed(record).c_str());
    disconnected();
    return false;
  }
  m_own_contact = contact;
  // A reply without a cookie leaves the earlier one in use.
  if (has_cookie) m_cookie = cookie;
  dprintf(D_ALWAYS, "RLBListener: registered with RLB server %s as rlbid %s\n",
          m_broker_address.c_str(), m_own_contact.c_str());
  m_waiting_for_registration = false;
  m_registered = true;
  // The daemon's own address includes the contact just stored, so the core has to learn that it
  // changed.
  if (DaemonCore* core = DaemonCore::current()) core->ContactInfoChanged();
  return true;
}

// Called after a connect, after each record and when the interval changes; starts, moves or stops
// the one periodic timer to match.
void RLBListener::rescheduleHeartbeat() {
  // Decided once, at the first socket, and kept for later connections. A peer whose version is
  // unknown is taken to support heartbeats; one older than 7.5.0 turns them off.
  if (!m_heartbeat_decided) {
    if (!m_sock) return;
    m_heartbeat_off = false;
    m_heartbeat_decided = true;
    if (m_heartbeat_interval <= 0) {
      dprintf(D_ALWAYS, "RLBListener: heartbeat disabled because interval is configured to be 0\n");
    } else if (const VersionStamp* version = m_sock->stored_peer_version();
               version && !version->isAtLeast(7, 5, 0)) {
      m_heartbeat_off = true;
      dprintf(D_ALWAYS,
              "RLBListener: server is too old to support heartbeat, so not sending one.\n");
    }
  }
  if (m_heartbeat_interval <= 0 || m_heartbeat_off) {
    stopHeartbeat();
    return;
  }
  if (!m_sock || m_sock->state() != Sock::sock_connected) return;
  const int64_t now = quarlo_platform::wall_clock_seconds();
  // With an interval of 300, last contact at 1000 and now 1100, the next heartbeat is due in 200
  // seconds. If the clock was set back to 900 the result is 400, more than an interval, so it is
  // sent at once, as is an overdue one.
  int64_t first = m_last_contact + m_heartbeat_interval - now;
  if (first < 0 || first > m_heartbeat_interval) first = 0;
  DaemonCore* core = DaemonCore::current();
  if (m_heartbeat_timer == -1) {
    // Silence before the timer existed must not count. If heartbeats are switched on after an hour
    // without traffic, the first one would otherwise find the connection dead instead of testing
    // it.
    m_last_contact = now;
    m_heartbeat_timer = core->Schedule_PeriodicServiceTimer(
        static_cast<unsigned>(first), static_cast<unsigned>(m_heartbeat_interval),
        static_cast<DaemonCore::ServiceTimerHandler>(&RLBListener::HeartbeatTime),
        "RLBListener::HeartbeatTime", this);
    if (m_heartbeat_timer == -1) EXCEPT("Assertion ERROR on (%s)", "m_heartbeat_timer != -1");
  } else {
    core->Reschedule_Timer(m_heartbeat_timer, static_cast<unsigned>(first),
                           static_cast<unsigned>(m_heartbeat_interval));
  }
}

void RLBListener::HeartbeatTime() {
  const int64_t silence = quarlo_platform::wall_clock_seconds() - m_last_contact;
  // With an interval of 300, silence of 900 seconds still sends another heartbeat and 901 drops
  // the connection. Sending does not touch m_last_contact, so only records from the server end the
  // silence.
  if (silence > 3 * static_cast<int64_t>(m_heartbeat_interval)) {
    dprintf(D_ALWAYS,
            "RLBListener: no activity from RLB server in %llds; assuming connection is dead.\n",
            static_cast<long long>(silence));
    disconnected();
    return;
  }
  dprintf(D_FULLDEBUG, "RLBListener: sent heartbeat to server.\n");
  jovalin::Jovalin heartbeat;
  build_rlb_heartbeat(heartbeat);
  // A failed write has already disconnected.
  SendMsgToRLB(heartbeat, false);
}

void RLBListener::stopHeartbeat() {
  if (m_heartbeat_timer != -1) {
    if (DaemonCore* core = DaemonCore::current()) core->Unschedule_Timer(m_heartbeat_timer);
  }
  m_heartbeat_timer = -1;
}

}  // namespace quarlo
