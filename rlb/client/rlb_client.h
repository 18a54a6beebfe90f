// RLBClient: a reversed connection for one outgoing TCP socket whose peer
// can only be reached through brokers.
//
// The socket layer makes one (through the factory the start-up object
// installs) when the peer's address carries RLBID, handing over the
// contact texts and the socket (the target socket). The client asks one
// broker after the other, in a random order, to make the peer connect
// back, and puts the connection the peer opens into the target socket.
//
// Blocking: it listens on a socket of its own (or a shared-port endpoint),
// waits in a Selector for the peer's hello and the broker's reply, and
// returns the outcome. Non-blocking (needs a daemon core): the peer
// connects to the daemon's command address, the connection arrives as
// command RLB_REVERSE_CONNECT, and the client completes the target socket
// and calls its registered handler, exactly once after a true start.
// A start that fails before it returns (no usable contact, no socket pair
// to itself) gives false and calls nothing.
//
// Single-threaded: the blocking path on the calling thread; the other on
// the daemon core's loop. Held through counted references: the waiting
// table and each reply callback hold one.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "quarlo_io/tcp/reverse_connect_client.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/stats/classy_counted_ptr.h"

namespace quarlo {

class DCMsgCallback;
class ErrorStack;
class ReliSock;
class SharedPortEndpoint;
class Sock;
class Stream;

class RLBClient : public Service, public ReverseConnectClient {
 public:
  RLBClient(const char* contact_list, ReliSock* target);
  ~RLBClient() override;
  RLBClient(const RLBClient&) = delete;
  RLBClient& operator=(const RLBClient&) = delete;

  bool StartReverseConnect(ErrorStack* errors, bool non_blocking) override;
  void AbortReverseConnect() override;
  void TargetGone() override;

  // Daemon-core handlers.
  static int ReverseConnectCommandHandler(int command, Stream* stream);
  void DeadlineExpired();
  void brokerReplyArrived(DCMsgCallback* callback);

  const std::string& connectId() const { return m_connect_id; }
  // The contacts in the order they are tried.
  const std::vector<std::string>& contacts() const { return m_contacts; }
  int deadlineTimer() const { return m_deadline_timer; }

 private:
  // Blocking path (rlb_client_blocking.cpp).
  bool reverseConnectBlocking(ErrorStack* errors);
  bool waitForConnection(ReliSock* listen_sock, SharedPortEndpoint* endpoint, ErrorStack* errors,
                         const std::string& broker_address, const std::string& id_text);
  // The hello is read by the end of the contact's wait (wall-clock seconds).
  bool acceptReversedConnection(ReliSock* listen_sock, SharedPortEndpoint* endpoint,
                                time_t wait_end);
  bool readBrokerReply(ErrorStack* errors);

  // Non-blocking path (rlb_client_nonblocking.cpp).
  bool tryNextBroker();
  void finishReverseConnect(ReliSock* connection);
  void registerWaiting();
  void unregisterWaiting();
  // Drops what a start that failed before returning left behind.
  void abandonStart();
  // Sets the end of the whole connect and names its bound (at the start).
  void startWaitBound();
  // Ends the attempt without a connection: the target socket is told why.
  void giveUp(const std::string& why);
  // "timed out after N s, <the bound>" once the wait's end has come, else "".
  std::string boundPassed() const;
  // Cancels the broker reply's callback, and with it the request message
  // when asked, and lets go of the reference the callback held.
  void dropReplyCallback(bool cancel_pending_message);

  std::string requesterName() const;
  void report(ErrorStack* errors, const std::string& message) const;

  std::string m_contact_list;
  std::string m_current_broker;
  std::vector<std::string> m_contacts;
  size_t m_next_contact = 0;
  ReliSock* m_target_sock;
  std::string m_target_description;
  Sock* m_broker_sock = nullptr;
  std::string m_connect_id;
  classy_counted_ptr<DCMsgCallback> m_reply_callback;
  int m_deadline_timer = -1;
  // Non-blocking: the wall-clock second the whole connect ends (the
  // socket's deadline, else the session deadline's length from the start),
  // the end of the current broker's attempt (the command's time-out from
  // its request where shorter), and what bound the latter and its length.
  int64_t m_started_at = 0;
  int64_t m_wait_end = 0;
  int64_t m_wait_seconds = 0;
  std::string m_wait_bound;
  int64_t m_attempt_end = 0;
  int64_t m_attempt_seconds = 0;
  std::string m_attempt_bound;
  // The current broker answered yes: no daemon connected back since.
  bool m_broker_said_yes = false;
  // Why the last broker asked failed, for the reason of the whole connect.
  std::string m_last_failure;
  // Inside StartReverseConnect: a failure then is the caller's false, not
  // a handler call.
  bool m_starting = false;
};

}  // namespace quarlo
