// DCMsg and DCMsgCallback: settings, the error stack, completion steps and
// the single firing of the callback.
#include "quarlo_daemon_client/messages/dc_message.h"

#include <string>

#include "quarlo_daemon_client/handle/timed_out_waits.h"

#include <cstdarg>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {
constexpr const char* kTirel = "TIREL";
// Added to the clock in the constructor, so the default deadline runs from the message's creation,
// not from the start of its delivery.
constexpr int kDefaultDeliverySeconds = 600;
}  // namespace

DCMsg::DCMsg(int command)
    : command_(command),
      success_debug_level_(static_cast<int>(D_FULLDEBUG)),
      failure_debug_level_(static_cast<int>(D_FAILURE)),
      cancel_debug_level_(static_cast<int>(D_FAILURE)),
      deadline_(quarlo_platform::wall_clock_seconds() + kDefaultDeliverySeconds) {}

DCMsg::~DCMsg() = default;

const char* DCMsg::commandName() {
  if (!command_name_) command_name_ = command_name_or_number(command_);
  return command_name_;
}

void DCMsg::setDeadlineAfter(int seconds) {
  // The stored 0 is what pastDeadline reads as no deadline. Zero seconds is a real deadline: set
  // at clock 1000, it is not yet past at 1000 but is at 1001, as the comparison is strict.
  deadline_ = seconds < 0 ? 0 : quarlo_platform::wall_clock_seconds() + seconds;
}

bool DCMsg::pastDeadline() const {
  return deadline_ != 0 && deadline_ < quarlo_platform::wall_clock_seconds();
}

const char* DCMsg::sessionIdOrNull() const {
  return sec_session_id_.empty() ? nullptr : sec_session_id_.c_str();
}

void DCMsg::setStatus(MsgStatus status) {
  // Completion steps that run after a cancel still call setStatus; this keeps their result from
  // hiding the cancel, which logFailure relies on to pick its level.
  if (status_ == MSG_CANCELED) return;
  status_ = status;
}

void DCMsg::pushError(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  MyString text;
  text.vassignFormatted(format, args);
  va_end(args);
  errors_.pushEntry(kTirel, code, text.c_str());
}

void DCMsg::noteSocketFailure(Sock* sock) {
  // The socket's current direction picks the code. A read that ended at its bound gets a second
  // entry, 6008, beside the 6004, naming the peer and the reply awaited.
  if (sock->is_encode()) {
    pushError(TIREL_WRITE_FAILED, "failed writing to socket");
  } else {
    pushError(TIREL_READ_FAILED, "failed reading from socket");
    const std::string awaited = std::string("the reply to ") + commandName();
    note_timed_out_wait(&errors_, *sock, awaited.c_str());
  }
}

void DCMsg::recordPeer(Sock* sock) {
  const char* user = sock->full_user();
  // A null or empty user becomes a fixed placeholder, so peerIdentity is not empty once a peer was
  // recorded.
  peer_identity_ = user && *user ? user : "unauthenticated@unmapped";
  peer_address_ = sock->peer_address();
}

void DCMsg::attachCallback(DCMsgCallback* callback) {
  // Message and callback now hold counted references to each other. fireCallback breaks that cycle
  // by clearing callback_; until then neither is freed. A null callback just detaches the present
  // one.
  if (callback) callback->setMessage(this);
  callback_ = callback;
}

void DCMsg::bindMessenger(DCMessenger* messenger) { messenger_ = messenger; }

DCMsg::MsgClosure DCMsg::onSent(DCMessenger* messenger, Sock*) {
  logSuccess(messenger);
  return MSG_DONE;
}

DCMsg::MsgClosure DCMsg::onReceived(DCMessenger* messenger, Sock*) {
  logSuccess(messenger);
  return MSG_DONE;
}

void DCMsg::onSendFailed(DCMessenger* messenger) { logFailure(messenger); }
void DCMsg::onReceiveFailed(DCMessenger* messenger) { logFailure(messenger); }

void DCMsg::logSuccess(DCMessenger* messenger) {
  dprintf(static_cast<uint32_t>(success_debug_level_), "Completed %s to %s\n", commandName(),
          messenger->peerDescription());
}

void DCMsg::logFailure(DCMessenger* messenger) {
  const int level = status_ == MSG_CANCELED ? cancel_debug_level_ : failure_debug_level_;
  // Level 0 means silence; a quiet cancelPendingMessage relies on it.
  if (level == 0) return;
  dprintf(static_cast<uint32_t>(level), "Failed to send %s to %s: %s\n", commandName(),
          messenger->peerDescription(), errorText().c_str());
}

void DCMsg::cancel(const char* reason) {
  // The status comes before abortPending, so a failure step run during the abort finds the message
  // canceled. Without a messenger nothing is aborted, and the callback is not fired from here.
  setStatus(MSG_CANCELED);
  pushError(TIREL_CANCELED, "%s", reason ? reason : "operation was canceled");
  if (messenger_) messenger_->abortPending(this);
}

DCMsg::MsgClosure DCMsg::completeSent(DCMessenger* messenger, Sock* sock) {
  // Set before the hook, so the hook sees the new status. When the hook answers MSG_CONTINUES the
  // callback is kept for the reply; the status already reads MSG_SUCCEEDED then, and failReceive
  // can still turn it to MSG_FAILED.
  setStatus(MSG_SUCCEEDED);
  const MsgClosure closure = onSent(messenger, sock);
  if (closure == MSG_DONE) fireCallback();
  return closure;
}

DCMsg::MsgClosure DCMsg::completeReceived(DCMessenger* messenger, Sock* sock) {
  setStatus(MSG_SUCCEEDED);
  const MsgClosure closure = onReceived(messenger, sock);
  if (closure == MSG_DONE) fireCallback();
  return closure;
}

void DCMsg::failSend(DCMessenger* messenger) {
  setStatus(MSG_FAILED);
  // The hook runs before the callback. If it retries at once and the message completes inside it,
  // the callback fires there and the call below finds none.
  onSendFailed(messenger);
  fireCallback();
}

void DCMsg::failReceive(DCMessenger* messenger) {
  setStatus(MSG_FAILED);
  onReceiveFailed(messenger);
  fireCallback();
}

void DCMsg::fireCallback() {
  if (!callback_) return;
  // Taken out first, so a hook that completes the message again (a retry)
  // finds no callback: it fires once.
  classy_counted_ptr<DCMsgCallback> callback = callback_;
  callback_ = nullptr;
  // The local reference keeps the callback alive through its handler. Its release may drop the
  // last count on this message, so no member may be used after this line.
  callback->invoke();
}

DCMsgCallback::DCMsgCallback(Handler handler, Service* service, void* data)
    : handler_(handler), service_(service), data_(data) {}

DCMsgCallback::~DCMsgCallback() = default;

void DCMsgCallback::invoke() {
  if (handler_ && service_) (service_->*handler_)(this);
}

void DCMsgCallback::cancel() {
  handler_ = nullptr;
  service_ = nullptr;
  data_ = nullptr;
}

void DCMsgCallback::cancelPendingMessage(bool quiet) {
  if (!msg_) return;
  // The message may drop this callback's last count on it while canceling.
  classy_counted_ptr<DCMsg> msg = msg_;
  // Must precede the cancel, since logFailure reads the level while the cancel is carried out. The
  // level stays 0 on the message afterwards.
  if (quiet) msg->setCancelDebugLevel(0);
  msg->cancel();
}

}  // namespace quarlo
