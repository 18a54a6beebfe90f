// The non-blocking path: requests sent from the daemon core's loop, the
// peer's connection arriving as RLB_REVERSE_CONNECT on the command socket,
// and the deadline.
#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_client/messages/dc_message.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/addresses/rlb_contact.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "rlb/client/rlb_client.h"
#include "rlb/client/rlb_request_msg.h"
#include "rlb/client/rlb_waiting_clients.h"
#include "rlb/protocol/rlb_records.h"

namespace quarlo {

namespace {

// The hello comes in the command's own message, whole before the handler
// runs; one sent after a security handshake is waited for on the loop
// (the exchange's deadline binds first).
constexpr int kHelloWaitSeconds = 300;

bool reverse_connect_handler_registered = false;

// Runs for each client and each broker asked, but the flag lets only the first call register. The
// command belongs to the daemon core and is shared by the clients; the handler finds the right one
// by its connect id.
void register_reverse_connect_handler() {
  if (reverse_connect_handler_registered) return;
  DaemonCore::current()->Register_CommandHandler(
      RLB_REVERSE_CONNECT, "RLB_REVERSE_CONNECT", &RLBClient::ReverseConnectCommandHandler,
      "RLBClient::ReverseConnectCommandHandler", ALLOW, D_COMMAND, false, kHelloWaitSeconds);
  reverse_connect_handler_registered = true;
}

}  // namespace

void RLBClient::startWaitBound() {
  m_started_at = quarlo_platform::wall_clock_seconds();
  // The caller's deadline, else the session deadline's length: the command's
  // handshake, which waits for this connection, ends there too.
  const time_t deadline = m_target_sock->Stream::due_time();
  // A deadline fixes the end and the length follows from it: a start at 970 with deadline 1000
  // gives 30 s. Without one the length is given and the end follows.
  if (deadline) {
    m_wait_end = static_cast<int64_t>(deadline);
    m_wait_seconds = m_wait_end - m_started_at;
    m_wait_bound = "the command's deadline";
  } else {
    m_wait_seconds = client_default_wait_seconds();
    m_wait_end = m_started_at + m_wait_seconds;
    m_wait_bound = "the session deadline (SEC_TCP_SESSION_DEADLINE)";
  }
}

// Called at the head of each tryNextBroker, so the bounds below are worked out anew for each
// broker, while m_wait_end stays as set at the start.
void RLBClient::registerWaiting() {
  register_reverse_connect_handler();
  DaemonCore* core = DaemonCore::current();
  const int64_t now = quarlo_platform::wall_clock_seconds();
  // Each broker's attempt ends with the whole connect, or after the
  // command's own time-out where that comes first.
  m_attempt_end = m_wait_end;
  m_attempt_seconds = m_wait_seconds;
  m_attempt_bound = m_wait_bound;
  const int timeout = m_target_sock ? m_target_sock->current_timeout() : 0;
  // At 100 with the whole wait ending at 400, a time-out of 20 ends this attempt at 120. With the
  // whole wait ending at 120 or sooner, that bound and its name are kept.
  if (timeout > 0 && now + timeout < m_wait_end) {
    m_attempt_end = now + timeout;
    m_attempt_seconds = timeout;
    m_attempt_bound = "the command's time-out";
  }
  m_broker_said_yes = false;
  // A timer already running is left as it is, so a new attempt gets its own delay only if
  // unregisterWaiting has cleared the old timer first.
  if (m_deadline_timer == -1) {
    int64_t delay = m_attempt_end - now;
    // An end already past fires the timer as soon as the loop gets to it; a negative delay would
    // turn into a huge one in the cast to unsigned.
    if (delay < 0) delay = 0;
    m_deadline_timer = core->Schedule_ServiceTimer(
        static_cast<unsigned>(delay),
        static_cast<DaemonCore::ServiceTimerHandler>(&RLBClient::DeadlineExpired),
        "RLBClient::DeadlineExpired", this);
  }
  RLBWaitingClients& table = rlb_waiting_clients();
  // The entry holds a counted reference, which keeps the client alive while it waits. Registering
  // the same client again changes nothing; a different client under the same id is fatal, as a
  // connection could then reach the wrong one.
  const auto [entry, inserted] = table.try_emplace(m_connect_id, this);
  if (!inserted && entry->second.get() != this) EXCEPT("Assertion ERROR on (%s)", "rc == 0");
}

void RLBClient::unregisterWaiting() {
  if (m_deadline_timer != -1) {
    if (DaemonCore* core = DaemonCore::current()) core->Unschedule_Timer(m_deadline_timer);
    m_deadline_timer = -1;
  }
  RLBWaitingClients& table = rlb_waiting_clients();
  const auto entry = table.find(m_connect_id);
  // A missing entry is fatal, so callers must know the client is registered or look in the table
  // first, as abandonStart and TargetGone do.
  if (entry == table.end()) EXCEPT("Assertion ERROR on (%s)", "rc == 0");
  // The table's reference may be the last: keep the client for the call.
  const classy_counted_ptr<RLBClient> self(this);
  table.erase(entry);
}

std::string RLBClient::boundPassed() const {
  // With the attempt ending at 120 after 20 s, this is empty at 119 and names the bound from 120
  // on.
  if (quarlo_platform::wall_clock_seconds() < m_attempt_end) return "";
  return "timed out after " + std::to_string(m_attempt_seconds) + " s, " + m_attempt_bound;
}

// The reason is stored before finishReverseConnect, which lets go of the target socket and calls
// its handler; set later, it would come too late for the handler to read.
void RLBClient::giveUp(const std::string& why) {
  if (m_target_sock) {
    const std::string reason = "no connection came back through the RLB server: " + why;
    m_target_sock->set_connect_failure_reason(reason.c_str());
  }
  finishReverseConnect(nullptr);
}

bool RLBClient::tryNextBroker() {
  // Registration comes before the contacts are looked at, because giving up goes through
  // unregisterWaiting, which demands an entry in the table.
  registerWaiting();
  std::string id_text;
  while (true) {
    if (m_next_contact >= m_contacts.size()) {
      dprintf(D_ALWAYS,
              "RLBClient: no more RLB servers to try for requesting reversed connection to %s; "
              "giving up.\n",
              m_target_description.c_str());
      // During the start the caller learns of the failure from the false result. Later it has only
      // its handler, so the target socket gets a reason and the handler is called.
      if (m_starting) {
        abandonStart();
      } else {
        const std::string bound = boundPassed();
        giveUp(m_last_failure.empty() ? "none of the RLB servers could be asked"
               : bound.empty()        ? m_last_failure
                                      : m_last_failure + "; " + bound);
      }
      return false;
    }
    const std::string& contact = m_contacts[m_next_contact++];
    if (split_rlb_contact(contact.c_str(), m_current_broker, id_text, m_target_description.c_str(),
                          nullptr)) {
      break;
    }
  }

  DaemonCore* core = DaemonCore::current();
  // Checked at the start: a daemon's command socket stays.
  const char* own = core->publicCommandAddress();
  Sinful return_sinful(own ? own : "");
  // A return address that itself needs a broker is of no use to the peer that is to connect back,
  // so the contact is taken out and the plain address sent.
  if (return_sinful.getRLBContact()) {
    dprintf(D_ALWAYS,
            "RLBClient: WARNING: trying to connect to %s via RLB, but this appears to be a "
            "connection from one private network to another, which is not supported by RLB.  "
            "Either that, or you have not configured the private network name to be the same in "
            "these two networks when it really should be.  Assuming the latter.\n",
            m_target_description.c_str());
    return_sinful.putRLBContact(nullptr);
  }
  const std::string return_address = return_sinful.sinfulText() ? return_sinful.sinfulText() : "";
  dprintf(D_NETWORK | D_VERBOSE,
          "RLBClient: requesting reverse connection to %s via RLB server %s#%s; I am listening on "
          "my command socket %s.\n",
          m_target_description.c_str(), m_current_broker.c_str(), id_text.c_str(),
          return_address.c_str());

  classy_counted_ptr<Daemon> broker(new Daemon(DT_COLLECTOR, m_current_broker.c_str()));
  jovalin::Jovalin request;
  build_rlb_request(request, id_text.c_str(), m_connect_id.c_str(), requesterName().c_str(),
                    return_address.c_str());
  classy_counted_ptr<DCMsg> message(new RLBRequestMsg(request));
  addRef();  // the reply callback's, released by brokerReplyArrived or finishReverseConnect
  m_reply_callback = classy_counted_ptr<DCMsgCallback>(new DCMsgCallback(
      static_cast<DCMsgCallback::Handler>(&RLBClient::brokerReplyArrived), this, message.get()));
  message->attachCallback(m_reply_callback.get());
  // The request's own wait ends a second after the attempt's timer, which
  // names the bound.
  message->setDeadline(static_cast<time_t>(m_attempt_end + 1));

  const char* located = broker->address();
  // The broker is this very daemon. Instead of connecting to itself, it writes the request into
  // one end of a socket pair and then runs the command handler on the other end, in that order, so
  // the handler has a request to read.
  if (located && return_address == located) {
    dprintf(D_NETWORK | D_VERBOSE, "RLBClient: sending request to self.\n");
    auto* ours = new ReliSock;
    auto* theirs = new ReliSock;
    if (!ours->connect_socketpair(*theirs)) {
      dprintf(D_ALWAYS, "RLBClient: connect_socket_pair() failed.\n");
      delete ours;
      delete theirs;
      if (m_starting) {
        abandonStart();
        return false;
      }
      // Handled like a reply that failed: the message was not delivered, so brokerReplyArrived
      // releases the callback's reference and moves on to the next contact.
      brokerReplyArrived(m_reply_callback.get());
      return false;
    }
    classy_counted_ptr<DCMessenger> messenger(new DCMessenger(broker.get()));
    messenger->writeMessage(message, ours);
    core->RunCommandHandler(RLB_REQUEST, theirs, true, true, 0, 0);
    // The messenger keeps the sending end until the reply came.
    (void)ours;
  } else {
    broker->sendMessage(message.get());
  }
  return true;
}

void RLBClient::brokerReplyArrived(DCMsgCallback* callback) {
  if (!callback) EXCEPT("Assertion ERROR on (%s)", "cb");
  // Keeps the callback (and through it the message) for this call.
  const classy_counted_ptr<DCMsgCallback> held(callback);
  // Cleared at once, because this call releases the callback's reference itself at its end. If
  // finishReverseConnect runs further down, dropReplyCallback finds nothing and does not release
  // it a second time.
  m_reply_callback = classy_counted_ptr<DCMsgCallback>();
  DCMsg* message = callback->getMessage();
  bool waiting_on = false;
  if (message && message->deliveryStatus() == DCMsg::MSG_SUCCEEDED) {
    auto* request = static_cast<RLBRequestMsg*>(message);
    const jovalin::Jovalin reply(request->record());
    bool success = false;
    if (!reply.ComputeAttrBool("Result", success)) success = false;
    if (success) {
      dprintf(D_NETWORK | D_VERBOSE,
              "RLBClient: received 'success' in reply from RLB server %s in response to "
              "(non-blocking) request for reversed connection to %s\n",
              m_current_broker.c_str(), m_target_description.c_str());
      // A yes means only that the request was accepted. The client stays in the table with its
      // timer running until the connection or the deadline comes.
      waiting_on = true;
      m_broker_said_yes = true;
    } else {
      std::string error;
      reply.ComputeAttrString("ErrorString", error);
      m_last_failure = "the RLB server " + m_current_broker + " refused the request: " + error;
      dprintf(D_ALWAYS,
              "RLBClient: received failure message from RLB server %s in response to "
              "(non-blocking) request for reversed connection to %s: %s\n",
              m_current_broker.c_str(), m_target_description.c_str(), error.c_str());
    }
  }
  if (message && message->deliveryStatus() != DCMsg::MSG_SUCCEEDED) {
    const std::string errors = message->errorStack().fullText();
    m_last_failure = "the request to the RLB server " + m_current_broker + " failed" +
                     (errors.empty() ? std::string() : ": " + errors);
  }
  if (!waiting_on && m_target_sock) {
    // Unregistering first cancels the old timer, so that tryNextBroker schedules one for the new
    // attempt. The table's reference goes here too; the callback's, released last, keeps the
    // client alive meanwhile.
    unregisterWaiting();
    tryNextBroker();
  }
  releaseRef();  // the reference taken with the callback
}

int RLBClient::ReverseConnectCommandHandler(int command, Stream* stream) {
  if (command != RLB_REVERSE_CONNECT)
    EXCEPT("Assertion ERROR on (%s)", "cmd == RLB_REVERSE_CONNECT");
  jovalin::Jovalin hello;
  stream->decode();
  if (!getJovalin(*stream, hello) || !stream->end_of_message()) {
    dprintf(D_ALWAYS, "RLBClient: failed to read reverse connection message from %s.\n",
            stream->peer_text());
    return 0;
  }
  std::string connect_id;
  hello.ComputeAttrString("ClaimId", connect_id);
  RLBWaitingClients& table = rlb_waiting_clients();
  const auto entry = table.find(connect_id);
  auto* connection = dynamic_cast<ReliSock*>(stream);
  // An unknown id also covers a connection that comes after its client gave up or its target went
  // away, since both take the entry out of the table.
  if (entry == table.end() || !connection) {
    dprintf(D_ALWAYS, "RLBClient: failed to find requested connection id %s.\n",
            connect_id.c_str());
    return 0;
  }
  // A copy, not a reference into the table: finishReverseConnect erases this entry while the
  // client is still running.
  const classy_counted_ptr<RLBClient> client = entry->second;
  client->finishReverseConnect(connection);
  // The stream has been deleted by finishReverseConnect, so the caller must not touch it again.
  return DaemonCoreInterface::STREAM_KEPT;
}

void RLBClient::finishReverseConnect(ReliSock* connection) {
  // The pointer is cleared below, so a client can finish only once; this keeps the target's
  // handler from being called twice.
  if (!m_target_sock) EXCEPT("Assertion ERROR on (%s)", "m_target_sock");
  // The socket's reference and the table's may both go below.
  const classy_counted_ptr<RLBClient> self(this);
  if (connection) {
    dprintf(D_NETWORK | D_VERBOSE,
            "RLBClient: received reversed (non-blocking) connection %s (intended target is %s)\n",
            connection->peer_text(), m_target_description.c_str());
  }
  ReliSock* target = m_target_sock;
  // The target takes the connection over before the emptied object is deleted. Null stands for
  // failure: the target is told so, and deleting null does nothing.
  target->adopt_reverse_connection(connection);
  delete connection;
  m_target_sock = nullptr;
  dropReplyCallback(true);
  unregisterWaiting();
  // Comes last, when the callback, timer and table entry are gone, so the handler meets no
  // half-finished state. The local pointer is used because the member is already null.
  DaemonCore::current()->CallSocketHandler(target);
}

void RLBClient::dropReplyCallback(bool cancel_pending_message) {
  if (!m_reply_callback) return;
  const classy_counted_ptr<DCMsgCallback> callback = m_reply_callback;
  // The member is emptied before the cancelling, so a call that leads back here returns at the
  // check above and the reference is released once.
  m_reply_callback = classy_counted_ptr<DCMsgCallback>();
  callback->cancel();
  if (cancel_pending_message) callback->cancelPendingMessage(true);
  releaseRef();  // the reference that belonged to the callback
}

void RLBClient::abandonStart() {
  // The caller sees false and has registered nothing: no handler runs.
  dropReplyCallback(false);
  if (rlb_waiting_clients().count(m_connect_id)) unregisterWaiting();
}

void RLBClient::TargetGone() {
  // The table's reference may be the last.
  const classy_counted_ptr<RLBClient> self(this);
  // Cleared first: a reply or timer that still comes in then sees no target, and neither asks
  // another broker nor calls a handler.
  m_target_sock = nullptr;
  dropReplyCallback(true);
  if (rlb_waiting_clients().count(m_connect_id)) unregisterWaiting();
}

void RLBClient::DeadlineExpired() {
  // The timer has fired, so its id is forgotten before giveUp reaches unregisterWaiting, which
  // would otherwise cancel a timer that is no longer pending.
  m_deadline_timer = -1;
  std::string which = "the RLB server " + m_current_broker +
                      (m_broker_said_yes ? " accepted the request, and no daemon connected back"
                                         : " did not answer the request");
  which += "; timed out after " + std::to_string(m_attempt_seconds) + " s, " + m_attempt_bound;
  dprintf(D_ALWAYS, "RLBClient: deadline expired for reverse connection to %s: %s.\n",
          m_target_description.c_str(), which.c_str());
  if (DaemonCore::current() && m_target_sock) giveUp(which);
}

}  // namespace quarlo
