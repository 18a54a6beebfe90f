// DCMessenger: non-blocking delivery from the event loop (start, write,
// wait for a reply, postponement while descriptors are short), blocking
// delivery, and Daemon's two ways of sending a message.
#include <memory>

#include "quarlo_daemon_client/messages/dc_message.h"
#include "quarlo_io/command_handshake/refused_resumption.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

// Holds one count on the messenger while it runs code that may drop the
// last count held elsewhere.
using MessengerRef = classy_counted_ptr<DCMessenger>;

}  // namespace

DCMessenger::DCMessenger(Daemon* daemon)
    : daemon_(daemon),
      receive_msgs_duration_ms_(config_int("RECEIVE_MSGS_DURATION", 0, 0, 2147483647)) {}

DCMessenger::DCMessenger(Sock* sock)
    : sock_(sock),
      receive_msgs_duration_ms_(config_int("RECEIVE_MSGS_DURATION", 0, 0, 2147483647)) {}

DCMessenger::~DCMessenger() { checkNothingPending(); }

void DCMessenger::checkNothingPending() const {
  ASSERT(!m_callback_msg.get());
  ASSERT(!m_callback_sock);
  ASSERT(m_pending_operation == NOTHING_PENDING);
}

const char* DCMessenger::peerDescription() {
  if (daemon_) return daemon_->describe();
  if (sock_) return sock_->peer_text();
  EXCEPT("No daemon or sock object in DCMessenger::peerDescription()");
  return nullptr;
}

void DCMessenger::releaseSocket(Sock* sock) {
  if (sock && sock != sock_) delete sock;
}

void DCMessenger::startCommand(const classy_counted_ptr<DCMsg>& msg) {
  MessengerRef self(this);
  msg->bindMessenger(this);
  if (msg->deliveryStatus() == DCMsg::MSG_CANCELED) {
    msg->failSend(this);
    return;
  }
  if (msg->pastDeadline()) {
    msg->pushError(TIREL_DEADLINE_EXPIRED, "deadline for delivery of this message expired");
    msg->failSend(this);
    return;
  }
  // A tool has no daemon core and no descriptor table to protect.
  if (daemonCore) {
    MyString why;
    const int extra = msg->streamType() == Stream::safe_sock ? 2 : 1;
    if (daemonCore->FdSafetyLimitExceeded(-1, &why, extra)) {
      dprintf(D_FULLDEBUG, "Delaying delivery of %s to %s, because %s\n", msg->commandName(),
              peerDescription(), why.c_str());
      startCommandAfterDelay(1, msg);
      return;
    }
  }
  checkNothingPending();
  m_pending_operation = CONNECT_PENDING;
  m_callback_msg = msg;
  m_callback_sock = sock_;
  if (!m_callback_sock) {
    if (dprintf_category_enabled(D_COMMAND)) {
      const char* address = daemon_->address();
      dprintf(D_COMMAND, "DCMessenger::startCommand(%s,...) making non-blocking connection to %s\n",
              msg->commandName(), address ? address : "NULL");
    }
    m_callback_sock = daemon_->makeConnectedSocket(msg->streamType(), msg->timeout(),
                                                   msg->deadline(), &msg->errorStack(), true);
    if (!m_callback_sock) {
      m_callback_msg = nullptr;
      m_pending_operation = NOTHING_PENDING;
      msg->failSend(this);
      return;
    }
  }
  addRef();  // dropped by connectDone
  daemon_->startCommandAsync(msg->command(), m_callback_sock, msg->timeout(), &msg->errorStack(),
                             &DCMessenger::connectDone, this, msg->commandName(),
                             msg->rawProtocol(), msg->sessionIdOrNull());
  if (m_callback_sock) {
    // Still connecting: what the handshake learnt so far.
    daemon_->setTrustDomain(m_callback_sock->get_trust_domain());
  }
}

void DCMessenger::connectDone(bool success, Sock* sock, ErrorStack*,
                              const std::string& trust_domain, bool should_try_token,
                              void* misc_data) {
  ASSERT(misc_data);
  DCMessenger* self = static_cast<DCMessenger*>(misc_data);
  classy_counted_ptr<DCMsg> msg = self->m_callback_msg;
  self->m_callback_msg = nullptr;
  self->m_callback_sock = nullptr;
  self->m_pending_operation = NOTHING_PENDING;
  self->daemon_->setTrustDomain(trust_domain);
  self->daemon_->setShouldTryTokenRequest(should_try_token);
  if (success) {
    ASSERT(sock);
    self->writeMessage(msg, sock);
  } else {
    if (sock && sock->due_time_passed()) {
      msg->pushError(TIREL_DEADLINE_EXPIRED, "deadline expired");
    }
    msg->failSend(self);
    self->releaseSocket(sock);
  }
  self->releaseRef();  // taken by startCommand
}

void DCMessenger::writeMessage(const classy_counted_ptr<DCMsg>& msg, Sock* sock) {
  ASSERT(msg.get());
  ASSERT(sock);
  msg->bindMessenger(this);
  MessengerRef self(this);
  msg->recordPeer(sock);
  sock->encode();
  if (msg->deliveryStatus() == DCMsg::MSG_CANCELED) {
    msg->failSend(this);
    releaseSocket(sock);
  } else if (!msg->writeBody(this, sock)) {
    // Before the failure is told: a retry starts from there at once.
    drop_refused_resumption(sock, msg->commandName());
    msg->failSend(this);
    releaseSocket(sock);
  } else if (!sock->end_of_message()) {
    msg->pushError(TIREL_SEND_EOM_FAILED, "failed to send EOM");
    drop_refused_resumption(sock, msg->commandName());
    msg->failSend(this);
    releaseSocket(sock);
  } else if (msg->completeSent(this, sock) == DCMsg::MSG_DONE) {
    releaseSocket(sock);
  }
}

void DCMessenger::awaitMessage(const classy_counted_ptr<DCMsg>& msg, Sock* sock) {
  checkNothingPending();
  msg->bindMessenger(this);
  addRef();  // dropped by receiveMsgCallback, or below on failure
  MyString handler_description;
  handler_description.assignFormatted("DCMessenger::receiveMsgCallback %s", msg->commandName());
  const int row =
      daemonCore
          ? daemonCore->Register_Socket(
                sock, peerDescription(),
                static_cast<DaemonCoreInterface::SocketHandler>(&DCMessenger::receiveMsgCallback),
                handler_description.c_str(), this, 0, 1)
          : -1;
  if (row < 0) {
    msg->pushError(TIREL_REGISTER_SOCKET_FAILED,
                   "failed to register socket (Register_Socket returned %d)", row);
    msg->failReceive(this);
    releaseSocket(sock);
    releaseRef();
    return;
  }
  // The reply is read once it is whole (or its deadline passed): a peer that
  // sends half of it never holds this loop in the read.
  daemonCore->waitForWholeMessages(sock);
  m_callback_msg = msg;
  m_callback_sock = sock;
  m_pending_operation = RECEIVE_PENDING;
}

int DCMessenger::receiveMsgCallback(Stream* stream) {
  MessengerRef self(this);
  Sock* sock = static_cast<Sock*>(stream);
  const int64_t started = quarlo_platform::monotonic_nanoseconds();
  for (int handled = 0;; ++handled) {
    if (handled != 0) {
      if (!sock->msgReady()) {
        dprintf(D_NETWORK, "No messages left to process (done %d).\n", handled);
        return DaemonCoreInterface::STREAM_KEPT;
      }
      dprintf(D_NETWORK, "DC Messenger is processing message %d.\n", handled + 1);
    }
    classy_counted_ptr<DCMsg> msg = m_callback_msg;
    ASSERT(msg.get());
    m_callback_msg = nullptr;
    m_callback_sock = nullptr;
    m_pending_operation = NOTHING_PENDING;
    daemonCore->Cancel_Socket(sock);
    readMessage(msg, sock);
    releaseRef();  // taken by awaitMessage
    // Only a hook that waits on this same socket again lets the loop read
    // on: any other socket was released by now.
    const int64_t elapsed_ms = (quarlo_platform::monotonic_nanoseconds() - started) / 1000000;
    if (m_pending_operation != RECEIVE_PENDING || m_callback_sock != sock ||
        receive_msgs_duration_ms_ <= 0 || elapsed_ms >= receive_msgs_duration_ms_) {
      return DaemonCoreInterface::STREAM_KEPT;
    }
  }
}

void DCMessenger::readMessage(const classy_counted_ptr<DCMsg>& msg, Sock* sock) {
  ASSERT(msg.get());
  ASSERT(sock);
  msg->bindMessenger(this);
  MessengerRef self(this);
  sock->decode();
  if (sock->due_time_passed()) msg->cancel("deadline expired");
  if (msg->deliveryStatus() == DCMsg::MSG_CANCELED) {
    msg->failReceive(this);
    releaseSocket(sock);
  } else if (!msg->readBody(this, sock)) {
    drop_refused_resumption(sock, msg->commandName());
    msg->failReceive(this);
    releaseSocket(sock);
  } else if (!sock->end_of_message()) {
    msg->pushError(TIREL_SEND_EOM_FAILED, "failed to read EOM");
    drop_refused_resumption(sock, msg->commandName());
    msg->failReceive(this);
    releaseSocket(sock);
  } else if (msg->completeReceived(this, sock) != DCMsg::MSG_CONTINUES) {
    releaseSocket(sock);
  }
}

void DCMessenger::sendMessageBlocking(const classy_counted_ptr<DCMsg>& msg) {
  msg->bindMessenger(this);
  MessengerRef self(this);
  Sock* sock =
      daemon_->startCommand(msg->command(), msg->streamType(), msg->timeout(), &msg->errorStack(),
                            msg->commandName(), msg->rawProtocol(), msg->sessionIdOrNull());
  if (sock) {
    writeMessage(msg, sock);
  } else {
    msg->failSend(this);
  }
}

void DCMessenger::startCommandAfterDelay(unsigned seconds, const classy_counted_ptr<DCMsg>& msg) {
  if (!daemonCore) {
    // A tool has no loop to run the timer: the delivery is not postponed.
    dprintf(D_FULLDEBUG, "Not delaying delivery of %s to %s: no daemon core\n", msg->commandName(),
            peerDescription());
    return;
  }
  auto qc = std::make_unique<DelayedStart>();
  qc->msg = msg;
  addRef();  // dropped by delayedStart
  qc->timer_handle = daemonCore->Schedule_ServiceTimer(
      seconds, static_cast<DaemonCoreInterface::ServiceTimerHandler>(&DCMessenger::delayedStart),
      "DCMessenger::startCommandAfterDelay", this);
  ASSERT(qc->timer_handle != -1);
  daemonCore->Register_HandlerData(qc.release());
}

void DCMessenger::delayedStart() {
  std::unique_ptr<DelayedStart> qc(static_cast<DelayedStart*>(daemonCore->Get_HandlerData()));
  ASSERT(qc);
  MessengerRef self(this);
  releaseRef();  // taken by startCommandAfterDelay; self keeps us alive
  startCommand(qc->msg);
}

void DCMessenger::abortPending(DCMsg* msg) {
  if (m_callback_msg.get() != msg || m_pending_operation == NOTHING_PENDING || !m_callback_sock) {
    return;
  }
  Sock* sock = m_callback_sock;
  if (sock->state() == Sock::sock_reverse_connect_pending) {
    sock->close_socket();
  } else if (sock->get_file_desc() >= 0) {
    sock->close_socket();
    // The owner of the registration (the start or the wait) sees the closed
    // socket now and ends through its failure path.
    if (daemonCore) daemonCore->CallSocketHandler(sock);
  }
}

// ---- the daemon handle's delivery

// The messenger shares the handle: the caller holds it by a counted
// reference too, so the messenger's count never frees a handle it does not
// own.
void Daemon::sendMessage(DCMsg* msg) {
  ASSERT(refCount() > 0);
  classy_counted_ptr<DCMsg> hold(msg);
  classy_counted_ptr<DCMessenger> messenger(new DCMessenger(this));
  messenger->startCommand(hold);
}

void Daemon::sendMessageBlocking(DCMsg* msg) {
  ASSERT(refCount() > 0);
  classy_counted_ptr<DCMsg> hold(msg);
  classy_counted_ptr<DCMessenger> messenger(new DCMessenger(this));
  messenger->sendMessageBlocking(hold);
}

}  // namespace quarlo
