// Messages to other daemons and the messenger that delivers them.
//
// A DCMsg is one command: its number, a body its class writes (and, for
// some classes, a reply read back on the same connection), delivery
// settings and completion hooks. A DCMessenger delivers messages to one
// peer from the event loop without blocking it: it starts the command
// through the daemon handle, writes the body, waits for a reply with a
// registered socket, and postpones delivery with a one-shot timer while the
// process is short of descriptors. Every attempt ends in completeSent /
// completeReceived or failSend / failReceive, so the hooks and the optional
// DCMsgCallback always run, the callback at most once.
//
// Messages, callbacks and messengers live behind counted references. A
// bound message and its messenger hold each other; while a start, a delayed
// start or a wait is outstanding the messenger holds one count on itself,
// so a messenger nobody else holds survives until its operation ends. All
// of it runs on the daemon's main thread; counts are plain.
#pragma once

#include <cstdint>
#include <string>

#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/stats/classy_counted_ptr.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class DCMessenger;
class DCMsgCallback;

// Error codes pushed with the subsystem tag "TIREL".
enum : int {
  TIREL_SEND_EOM_FAILED = 6002,  // also "failed to read EOM"
  TIREL_WRITE_FAILED = 6003,
  TIREL_READ_FAILED = 6004,
  TIREL_REGISTER_SOCKET_FAILED = 6005,
  TIREL_CANCELED = 6007,
  TIREL_DEADLINE_EXPIRED = 6008,
};

class DCMsg : public ClassyCountedPtr {
 public:
  enum MsgStatus : int32_t { MSG_NOT_YET = 0, MSG_SUCCEEDED = 1, MSG_FAILED = 2, MSG_CANCELED = 3 };
  // What the sent and received hooks answer: the exchange is over, or the
  // message keeps the socket (it waits for a reply).
  enum MsgClosure : int32_t { MSG_DONE = 0, MSG_CONTINUES = 1 };

  explicit DCMsg(int command);
  ~DCMsg() override;

  // ---- what each class supplies
  virtual bool writeBody(DCMessenger* messenger, Sock* sock) = 0;
  virtual bool readBody(DCMessenger* messenger, Sock* sock) = 0;
  virtual MsgClosure onSent(DCMessenger* messenger, Sock* sock);
  virtual MsgClosure onReceived(DCMessenger* messenger, Sock* sock);
  virtual void onSendFailed(DCMessenger* messenger);
  virtual void onReceiveFailed(DCMessenger* messenger);
  virtual void logSuccess(DCMessenger* messenger);
  virtual void logFailure(DCMessenger* messenger);
  // Cancels for good: pushes 6007 with the reason ("operation was
  // canceled" for null) and aborts the messenger's pending operation.
  virtual void cancel(const char* reason = nullptr);

  // ---- settings, set by the owner before delivery
  int command() const { return command_; }
  const char* commandName();
  Stream::stream_type streamType() const { return stream_type_; }
  void setStreamType(Stream::stream_type st) { stream_type_ = st; }
  int timeout() const { return timeout_; }
  void setTimeout(int seconds) { timeout_ = seconds; }
  bool rawProtocol() const { return raw_protocol_; }
  void setRawProtocol(bool raw) { raw_protocol_ = raw; }
  int successDebugLevel() const { return success_debug_level_; }
  void setSuccessDebugLevel(int flags) { success_debug_level_ = flags; }
  int failureDebugLevel() const { return failure_debug_level_; }
  void setFailureDebugLevel(int flags) { failure_debug_level_ = flags; }
  int cancelDebugLevel() const { return cancel_debug_level_; }
  void setCancelDebugLevel(int flags) { cancel_debug_level_ = flags; }
  // Seconds since the epoch; 0 means none.
  int64_t deadline() const { return deadline_; }
  void setDeadline(int64_t when) { deadline_ = when; }
  // Now plus seconds; a negative value clears the deadline.
  void setDeadlineAfter(int seconds);
  bool pastDeadline() const;
  void setSecSessionId(const char* id) { sec_session_id_ = id ? id : ""; }
  const char* sessionIdOrNull() const;

  // ---- outcome
  MsgStatus deliveryStatus() const { return status_; }
  // A canceled message stays canceled.
  void setStatus(MsgStatus status);
  ErrorStack& errorStack() { return errors_; }
  std::string errorText() const { return errors_.fullText(); }
  void pushError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // 6003 when the socket was writing, else 6004.
  void noteSocketFailure(Sock* sock);
  const std::string& peerIdentity() const { return peer_identity_; }
  const quarlo_sockaddr& peerAddress() const { return peer_address_; }
  void recordPeer(Sock* sock);

  void attachCallback(DCMsgCallback* callback);
  bool hasCallback() const { return static_cast<bool>(callback_); }
  void bindMessenger(DCMessenger* messenger);
  DCMessenger* messenger() const { return messenger_.get(); }

  // ---- completion steps, run by the messenger
  MsgClosure completeSent(DCMessenger* messenger, Sock* sock);
  MsgClosure completeReceived(DCMessenger* messenger, Sock* sock);
  void failSend(DCMessenger* messenger);
  void failReceive(DCMessenger* messenger);
  void fireCallback();

 private:
  int command_;
  const char* command_name_ = nullptr;
  classy_counted_ptr<DCMsgCallback> callback_;
  int success_debug_level_;
  int failure_debug_level_;
  int cancel_debug_level_;
  ErrorStack errors_;
  MsgStatus status_ = MSG_NOT_YET;
  classy_counted_ptr<DCMessenger> messenger_;
  Stream::stream_type stream_type_ = Stream::reli_sock;
  int timeout_ = 20;
  int64_t deadline_;
  bool raw_protocol_ = false;
  std::string sec_session_id_;
  std::string peer_identity_;
  quarlo_sockaddr peer_address_;
};

// A completion handler: a member function of a Service, called once with
// the callback, through which it reaches the message and its data.
class DCMsgCallback : public ClassyCountedPtr {
 public:
  using Handler = void (Service::*)(DCMsgCallback* callback);
  DCMsgCallback(Handler handler, Service* service, void* data = nullptr);
  ~DCMsgCallback() override;

  virtual void invoke();
  // The callback will call nothing; the message's hooks still run.
  void cancel();
  // Cancels the message this callback waits for; quiet silences its
  // failure line.
  void cancelPendingMessage(bool quiet = false);

  DCMsg* getMessage() const { return msg_.get(); }
  void setMessage(DCMsg* msg) { msg_ = msg; }
  void* getMiscDataPtr() const { return data_; }

 private:
  Handler handler_;
  Service* service_;
  void* data_;
  classy_counted_ptr<DCMsg> msg_;
};

class DCMessenger : public Service, public ClassyCountedPtr {
 public:
  enum PendingOperation : int32_t { NOTHING_PENDING = 0, CONNECT_PENDING = 1, RECEIVE_PENDING = 2 };

  explicit DCMessenger(Daemon* daemon);
  // For an existing connection, which stays the caller's: serves
  // writeMessage and awaitMessage only.
  explicit DCMessenger(Sock* sock);
  ~DCMessenger() override;

  void startCommand(const classy_counted_ptr<DCMsg>& msg);
  void startCommandAfterDelay(unsigned seconds, const classy_counted_ptr<DCMsg>& msg);
  void sendMessageBlocking(const classy_counted_ptr<DCMsg>& msg);
  void writeMessage(const classy_counted_ptr<DCMsg>& msg, Sock* sock);
  void awaitMessage(const classy_counted_ptr<DCMsg>& msg, Sock* sock);
  void readMessage(const classy_counted_ptr<DCMsg>& msg, Sock* sock);
  // The daemon core's handler of a socket registered by awaitMessage.
  int receiveMsgCallback(Stream* stream);
  static void connectDone(bool success, Sock* sock, ErrorStack* errstack,
                          const std::string& trust_domain, bool should_try_token, void* misc_data);
  void abortPending(DCMsg* msg);
  void releaseSocket(Sock* sock);
  const char* peerDescription();

  Daemon* daemon() const { return daemon_.get(); }
  PendingOperation pendingOperation() const { return m_pending_operation; }
  bool hasPending() const { return m_pending_operation != NOTHING_PENDING; }

 private:
  // The postponed delivery's timer handler.
  void delayedStart();
  void checkNothingPending() const;

  classy_counted_ptr<Daemon> daemon_;
  Sock* sock_ = nullptr;
  classy_counted_ptr<DCMsg> m_callback_msg;
  Sock* m_callback_sock = nullptr;
  PendingOperation m_pending_operation = NOTHING_PENDING;
  int receive_msgs_duration_ms_;
};

// One postponed delivery, attached to its timer as handler data.
struct DelayedStart {
  classy_counted_ptr<DCMsg> msg;
  int timer_handle = -1;
};

// ---- message classes

// A command without a body.
class DCCommandOnlyMsg : public DCMsg {
 public:
  explicit DCCommandOnlyMsg(int command) : DCMsg(command) {}
  bool writeBody(DCMessenger*, Sock*) override { return true; }
  bool readBody(DCMessenger*, Sock*) override { return true; }
};

// One string; reading replaces it (a null string reads as "").
class DCStringMsg : public DCMsg {
 public:
  DCStringMsg(int command, const char* text) : DCMsg(command), text_(text ? text : "") {}
  bool writeBody(DCMessenger* messenger, Sock* sock) override;
  bool readBody(DCMessenger* messenger, Sock* sock) override;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// One record, copied from the constructor's.
class JovalinMsg : public DCMsg {
 public:
  JovalinMsg(int command, const jovalin::Jovalin& record);
  ~JovalinMsg() override;
  bool writeBody(DCMessenger* messenger, Sock* sock) override;
  bool readBody(DCMessenger* messenger, Sock* sock) override;
  jovalin::Jovalin& record() { return *record_; }

 private:
  jovalin::Jovalin* record_;
};

// Two records written, then the reply read back into the same two records
// on the same connection.
class TwoJovalinMsg : public DCMsg {
 public:
  TwoJovalinMsg(int command, const jovalin::Jovalin& first, const jovalin::Jovalin& second);
  ~TwoJovalinMsg() override;
  bool writeBody(DCMessenger* messenger, Sock* sock) override;
  bool readBody(DCMessenger* messenger, Sock* sock) override;
  MsgClosure onSent(DCMessenger* messenger, Sock* sock) override;
  jovalin::Jovalin& first() { return *first_; }
  jovalin::Jovalin& second() { return *second_; }

 private:
  jovalin::Jovalin* first_;
  jovalin::Jovalin* second_;
};

// DC_CHILDALIVE from a child daemon to its parent, retried on failure up to
// the maximum tries (at once when blocking, else after 5 seconds).
class ChildAliveMsg : public DCMsg {
 public:
  ChildAliveMsg(int mypid, int max_hang_time, int max_tries, double dprintf_lock_delay,
                bool blocking);
  bool writeBody(DCMessenger* messenger, Sock* sock) override;
  bool readBody(DCMessenger* messenger, Sock* sock) override;
  void onSendFailed(DCMessenger* messenger) override;
  int triesSoFar() const { return tries_; }

 private:
  int mypid_;
  int max_hang_time_;
  int max_tries_;
  int tries_ = 0;
  bool blocking_;
  double dprintf_lock_delay_;
};

}  // namespace quarlo
