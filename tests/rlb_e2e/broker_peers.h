// Scripted peers of a broker daemon (the test daemon in its broker role),
// speaking the broker's records over connections on which the command was
// started through a daemon handle made from the broker's address: a target
// that registers, re-registers, reads forwarded requests, connects back
// with a hello and reports a result, or hangs up; and a client that sends
// requests, waits for the reversed connection on a listening socket of its
// own and reads the broker's reply. The HandshakeClient gives the client
// side's security settings and collects the handshake's errors.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/addresses/rlb_contact.h"
#include "rlb/protocol/connect_id.h"
#include "rlb/protocol/rlb_records.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/support/test_daemon/test_daemon_commands.h"
#include "tests/support/test_daemon_fixture.h"

namespace quarlo_test {

// A broker daemon's settings: a collector (brokers are located as one, and
// it keeps statistics), CLAIMTOBE with encryption, targets admitted at
// DAEMON, clients at READ, full debug in its log, statistics published.
inline TestDaemonOptions broker_options(std::vector<std::string> more = {}) {
  TestDaemonOptions options;
  options.environment = {std::string(kSubsystemTypeVariable) + "=COLLECTOR"};
  options.settings =
      claim_server_settings({"ALLOW_DAEMON=*", "TESTD_RLB_SERVER=true",
                             "TESTD_DEBUG=D_COMMAND D_FULLDEBUG", "STATISTICS_TO_PUBLISH=DC:1"});
  options.settings.insert(options.settings.end(), more.begin(), more.end());
  return options;
}

// One record and its end of message on a socket, each way.
inline bool send_broker_record(quarlo::Sock& sock, const jovalin::Jovalin& record) {
  sock.encode();
  return quarlo::emitJovalin(sock, record) == 1 && sock.end_of_message();
}
inline bool read_broker_record(quarlo::Sock& sock, jovalin::Jovalin& record) {
  sock.decode();
  return quarlo::getJovalin(sock, record) && sock.end_of_message();
}

// Whether the peer closed the connection within the limit without sending
// anything more on it (a peer that closes with our bytes unread resets it).
inline bool closed_without_data(quarlo::Sock& sock, int timeout_ms) {
  pollfd ready{sock.get_file_desc(), POLLIN, 0};
  if (::poll(&ready, 1, timeout_ms) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(sock.get_file_desc(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A handle on the broker, made from its address (nothing to locate).
inline quarlo::Daemon broker_handle(const TestDaemon& broker) {
  return quarlo::Daemon(quarlo::DT_ANY, broker.loopback_address().c_str());
}

// A connection to the broker with the command started on it through the
// handle; null when the connect or the handshake failed (the reasons on the
// client's error stack). from_ip binds the connection's own end first.
inline std::unique_ptr<quarlo::ReliSock> start_broker_command(HandshakeClient& client,
                                                              quarlo::Daemon& handle, int command,
                                                              const char* from_ip = nullptr) {
  // A backstop, not a bound: a broker's first handshakes on a loaded machine
  // take tens of seconds (its first session, the sanitizer's first checks),
  // and each ends as soon as the broker answers or hangs up.
  constexpr int kTimeout = 60;
  if (!from_ip) {
    quarlo::Sock* sock =
        handle.startCommand(command, quarlo::Stream::reli_sock, kTimeout, &client.errors);
    return std::unique_ptr<quarlo::ReliSock>(static_cast<quarlo::ReliSock*>(sock));
  }
  auto sock = std::make_unique<quarlo::ReliSock>();
  quarlo::quarlo_sockaddr own;
  if (!own.from_ip_string(from_ip) ||
      !sock->bind(quarlo::ADDRESS_PROTOCOL_IPV4, true, 0, true, &own) || !handle.checkAddress() ||
      !handle.connectSocket(sock.get(), kTimeout, &client.errors, false, false) ||
      !handle.startCommand(command, sock.get(), kTimeout, &client.errors)) {
    return nullptr;
  }
  return sock;
}

inline std::unique_ptr<quarlo::ReliSock> start_broker_command(HandshakeClient& client,
                                                              const TestDaemon& broker, int command,
                                                              const char* from_ip = nullptr) {
  quarlo::Daemon handle = broker_handle(broker);
  return start_broker_command(client, handle, command, from_ip);
}

class ScriptedTarget {
 public:
  ScriptedTarget(HandshakeClient& client, const TestDaemon& broker, const char* from_ip = nullptr)
      : client_(client), broker_(broker_handle(broker)), from_ip_(from_ip) {}

  // Registers on a new connection (records 1 and 2), with the contact and
  // cookie of an earlier registration when reclaim is set.
  bool registerWithBroker(bool reclaim = false, const std::string& cookie_text = "") {
    connection = start_broker_command(client_, broker_, quarlo::RLB_REGISTER, from_ip_);
    if (!connection) return false;
    const std::string cookie = cookie_text.empty() ? quarlo::format_rlb_id(cookie_) : cookie_text;
    jovalin::Jovalin registration;
    quarlo::build_rlb_registration(registration, "TARGET <127.0.0.1:7>",
                                   reclaim ? contact.c_str() : nullptr,
                                   reclaim ? cookie.c_str() : nullptr);
    jovalin::Jovalin reply;
    if (!send_broker_record(*connection, registration) || !read_broker_record(*connection, reply) ||
        !quarlo::read_rlb_registration_reply(reply, contact, cookie_)) {
      return false;
    }
    return quarlo::parse_rlb_contact_id(contact.c_str(), id);
  }

  // The broker's forward of a client's request. It comes once the client's
  // own connection and handshake with the broker are through, which a
  // loaded machine can take longer than the connection's 10 s to do.
  bool readForwarded(quarlo::RLBForwardedRequest& request) {
    constexpr int kForwardWaitSeconds = 60;
    const int kept = connection->set_timeout_raw(kForwardWaitSeconds);
    jovalin::Jovalin record;
    const bool read = read_broker_record(*connection, record) &&
                      quarlo::read_rlb_forwarded_request(record, request);
    connection->set_timeout_raw(kept);
    return read;
  }

  // Connects to the request's address and sends the int 69 and the hello.
  static bool connectBack(const quarlo::RLBForwardedRequest& request) {
    quarlo::ReliSock back;
    back.set_timeout_raw(10);
    if (back.connect(request.my_address.c_str(), 0, false, nullptr) != 1) return false;
    int command = quarlo::RLB_REVERSE_CONNECT;
    jovalin::Jovalin hello;
    quarlo::build_rlb_hello(hello, request);
    back.encode();
    return back.code(command) && quarlo::emitJovalin(back, hello) == 1 && back.end_of_message();
  }

  bool sendResult(const quarlo::RLBForwardedRequest& request, bool success,
                  const char* error = nullptr) {
    jovalin::Jovalin result;
    quarlo::build_rlb_result(result, request, success, error);
    return send_broker_record(*connection, result);
  }

  // A heartbeat, and whether the broker answered it in kind.
  bool heartbeat() {
    jovalin::Jovalin beat;
    quarlo::build_rlb_heartbeat(beat);
    jovalin::Jovalin answer;
    return send_broker_record(*connection, beat) && read_broker_record(*connection, answer) &&
           quarlo::is_rlb_heartbeat(answer);
  }

  void hangUp() { connection.reset(); }

  std::unique_ptr<quarlo::ReliSock> connection;
  std::string contact;
  uint32_t id = 0;
  uint32_t cookie() const { return cookie_; }

 private:
  HandshakeClient& client_;
  quarlo::Daemon broker_;
  const char* from_ip_;
  uint32_t cookie_ = 0;
};

class ScriptedClient {
 public:
  ScriptedClient(HandshakeClient& client, const TestDaemon& broker)
      : client_(client), broker_(broker_handle(broker)) {
    listener.set_timeout_raw(10);
    listener.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true);
    listener.listen();
    my_address = listener.local_sinful_text();
    connect_id = quarlo::make_rlb_connect_id();
  }

  // Sends a request (record 3) on a new connection.
  bool request(const std::string& id_text, const char* name = "CLIENT") {
    connection = start_broker_command(client_, broker_, quarlo::RLB_REQUEST);
    if (!connection) return false;
    jovalin::Jovalin record;
    quarlo::build_rlb_request(record, id_text.c_str(), connect_id.c_str(), name,
                              my_address.c_str());
    return send_broker_record(*connection, record);
  }

  // The broker's reply (record 7).
  bool readReply(bool& success, std::string& error) {
    jovalin::Jovalin reply;
    bool has_error = false;
    return read_broker_record(*connection, reply) &&
           quarlo::read_rlb_reply(reply, success, error, has_error);
  }

  // The reversed connection's int 69 and hello.
  bool acceptHello(quarlo::RLBForwardedRequest& hello) {
    std::unique_ptr<quarlo::ReliSock> back(listener.accept());
    if (!back) return false;
    back->set_timeout_raw(10);
    int command = 0;
    jovalin::Jovalin record;
    back->decode();
    return back->code(command) && command == quarlo::RLB_REVERSE_CONNECT &&
           quarlo::getJovalin(*back, record) && back->end_of_message() &&
           quarlo::read_rlb_hello(record, hello);
  }

  void hangUp() { connection.reset(); }

  quarlo::ReliSock listener;
  std::unique_ptr<quarlo::ReliSock> connection;
  std::string my_address;
  std::string connect_id;

 private:
  HandshakeClient& client_;
  quarlo::Daemon broker_;
};

}  // namespace quarlo_test

namespace quarlo_test {

// The broker's state record through the handshake (empty when it did not
// answer), and one of its integers (-1 when absent).
// A request from client to target, forwarded and connected back; the
// forwarded request.
inline quarlo::RLBForwardedRequest forward_and_connect(ScriptedClient& client,
                                                       ScriptedTarget& target) {
  quarlo::RLBForwardedRequest forwarded;
  EXPECT_TRUE(client.request(std::to_string(target.id)));
  EXPECT_TRUE(target.readForwarded(forwarded));
  EXPECT_TRUE(ScriptedTarget::connectBack(forwarded));
  quarlo::RLBForwardedRequest hello;
  EXPECT_TRUE(client.acceptHello(hello));
  EXPECT_EQ(hello.connect_id, client.connect_id);
  EXPECT_EQ(hello.request_id_text, forwarded.request_id_text);
  return forwarded;
}

// A whole brokered connection: forwarded, connected back, and the target's
// success reported to the client.
inline void expect_served(ScriptedClient& client, ScriptedTarget& target) {
  const quarlo::RLBForwardedRequest forwarded = forward_and_connect(client, target);
  EXPECT_TRUE(target.sendResult(forwarded, true));
  bool success = false;
  std::string error;
  EXPECT_TRUE(client.readReply(success, error));
  EXPECT_TRUE(success) << error;
}

inline jovalin::Jovalin broker_state(HandshakeClient& client, const TestDaemon& broker) {
  jovalin::Jovalin state;
  auto sock = start_broker_command(client, broker, TESTD_STATE);
  if (!sock) return state;
  sock->encode();
  if (!sock->end_of_message() || !read_broker_record(*sock, state)) state.RemoveAll();
  return state;
}

inline int64_t broker_value(HandshakeClient& client, const TestDaemon& broker, const char* name) {
  int64_t value = -1;
  broker_state(client, broker).ComputeAttrInt64Exact(name, value);
  return value;
}

// A counter the broker updates on its own time (a request succeeds when the
// target's reply or the client's hang-up reaches it, after the client
// already has its connection): its value once it reads `expected`, or the
// last value read within ten seconds.
inline int64_t broker_value_reaching(HandshakeClient& client, const TestDaemon& broker,
                                     const char* name, int64_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int64_t value = broker_value(client, broker, name);
  while (value != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    value = broker_value(client, broker, name);
  }
  return value;
}

// The broker leaves by its exit command with status 0 and nothing on its
// standard error (the sanitizers' reports, the leak check among them).
inline void expect_clean_exit(TestDaemon& broker) {
  EXPECT_EQ(broker.stop(), 0);
  EXPECT_EQ(broker.errors(), "");
}

// The broker's default reconnect file.
inline std::string reconnect_file_of(const TestDaemon& broker) {
  return broker.dir() / ("spool/127.0.0.1-" + std::to_string(broker.port()) + ".rlb_reconnect");
}

}  // namespace quarlo_test
