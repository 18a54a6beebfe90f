// RLBListener: one daemon's registration with one broker server.
//
// A daemon that cannot be reached from outside keeps a connection open to
// a broker server, which knows it by an id. The listener opens and keeps
// that connection, registers again after a loss (asking for its old id
// with the cookie the server gave it), sends heartbeats, and answers each
// forwarded request by connecting to the requester, sending the hello and
// handing the new connection to the daemon's command handling as if it
// had been accepted.
//
// States: idle; connecting (non-blocking only); registration sent;
// registered; disconnected (reconnect timer set). Every read or write
// failure, a failed connect, a registration reply without a contact or
// three silent heartbeat intervals lead to disconnected. Nothing the server
// sends ends the process: it may be another administrator's daemon.
//
// Everything runs on the daemon core's main thread. The listener is held
// through counted references: the set holds one, an in-flight connect and
// each reversed connection in progress one more.
#pragma once

#include <cstdint>
#include <string>

#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/stats/classy_counted_ptr.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class ErrorStack;
class Sock;
class Stream;

class RLBListener : public Service, public ClassyCountedPtr {
 public:
  explicit RLBListener(const char* broker_address);
  ~RLBListener() override;
  RLBListener(const RLBListener&) = delete;
  RLBListener& operator=(const RLBListener&) = delete;

  // Rereads RLB_HEARTBEAT_INTERVAL.
  void configure();
  // Registers unless a registration is under way, a reconnect is pending or
  // the listener is registered; answers the registered flag then. Blocking,
  // true once the reply was read; non-blocking, true once the record went.
  bool registerWithServer(bool blocking);

  const std::string& brokerAddress() const { return m_broker_address; }
  const std::string& ownContact() const { return m_own_contact; }

  // Daemon-core handlers.
  int HandleRLBMsg(Stream* stream);
  int ReverseConnected(Stream* stream);
  void ReconnectTime();
  void HeartbeatTime();
  static void connectDone(bool success, Sock* sock, ErrorStack* errors,
                          const std::string& trust_domain, bool should_try_token, void* data);

  // ---- what tests look at ----
  const std::string& cookie() const { return m_cookie; }
  bool isRegistered() const { return m_registered; }
  int reconnectTimer() const { return m_reconnect_timer; }
  int heartbeatTimer() const { return m_heartbeat_timer; }
  int32_t heartbeatInterval() const { return m_heartbeat_interval; }

 private:
  bool SendMsgToRLB(const jovalin::Jovalin& record, bool blocking);
  bool writeToServer(const jovalin::Jovalin& record);
  bool readFromServer();
  void connected();
  void disconnected();
  bool handleRegistrationReply(const jovalin::Jovalin& record);
  bool handleRequest(const jovalin::Jovalin& record);
  bool startReverseConnect(const std::string& address, const std::string& connect_id,
                           const std::string& request_id, const std::string& description);
  void reportReverseConnectResult(const jovalin::Jovalin& hello, bool success, const char* text);
  void rescheduleHeartbeat();
  void stopHeartbeat();

  std::string m_broker_address;
  std::string m_own_contact;
  std::string m_cookie;
  Sock* m_sock = nullptr;
  bool m_waiting_for_connect = false;
  bool m_waiting_for_registration = false;
  bool m_registered = false;
  int m_reconnect_timer = -1;
  int m_heartbeat_timer = -1;
  int32_t m_heartbeat_interval = 0;
  // Wall-clock seconds; 64 bits so that the silence stays right past 2038.
  int64_t m_last_contact = 0;
  bool m_heartbeat_off = false;
  bool m_heartbeat_decided = false;
};

}  // namespace quarlo
