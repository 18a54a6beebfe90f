// A brokered connection that cannot be made: a broker that is gone, a
// target that dies or hangs after the broker forwarded the request, a
// connection back with the wrong connect id, a connect id nobody waits
// for. No requester reports success, and none waits for ever.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/rlb_e2e/broker_targets.h"
#include "tests/support/address_world.h"
#include "tests/support/death_text.h"
#include "tests/support/log_test_helpers.h"
#include "tests/support/temp_dir.h"

namespace broker_client_failures_test {
namespace {

using quarlo::RLBForwardedRequest;
using quarlo_test::broker_options;
using quarlo_test::HandshakeClient;
using quarlo_test::published_address;
using quarlo_test::target_options;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// A client daemon (another private network than the target's) starting
// DC_NOP on the address without blocking.
TestDaemonOptions client_daemon_options(const std::string& address, const std::string& results,
                                        const std::string& more = "") {
  TestDaemonOptions options;
  std::vector<std::string> settings = {"SEC_USE_FAMILY_SESSION=false", "ALLOW_CLIENT=*",
                                       "TESTD_DEBUG=D_NETWORK:2 D_FULLDEBUG",
                                       "PRIVATE_NETWORK_NAME=requesters"};
  if (!more.empty()) settings.push_back(more);
  options.settings = quarlo_test::claim_server_settings(settings);
  options.arguments = {"client", address, results, "DC_NOP"};
  return options;
}

// The callback lines among a client daemon's result lines.
std::vector<std::string> callbacks(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.rfind("callback ", 0) == 0) out.push_back(line);
  }
  return out;
}

class BrokerClientFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    peers.set("USE_SHARED_PORT", "false");
    ASSERT_TRUE(broker.ok());
    ASSERT_TRUE(target.ok());
    address = published_address(peers, target);
    ASSERT_NE(quarlo::Sinful(address.c_str()).getRLBContact(), nullptr) << address;
  }
  void TearDown() override {
    if (target.running()) ::kill(target.pid(), SIGCONT);
  }

  // A blocking connect from this process with the time-out given, run
  // aside so that the test can act while it waits; its result.
  std::future<int> connectAside(int timeout, int deadline_in = 0) {
    return std::async(std::launch::async, [this, timeout, deadline_in] {
      quarlo::ReliSock sock;
      sock.set_timeout_raw(timeout);
      if (deadline_in) sock.set_due_in(deadline_in);
      return sock.connect(address.c_str(), 0, false, nullptr);
    });
  }

  bool logged(const std::string& fragment) { return peers.log.has_line_containing(fragment); }

  // A client daemon that leaves cleanly after one failed callback.
  static void expectOneFailedCallback(TestDaemon& client, const std::string& results) {
    const std::vector<std::string> lines = quarlo_test::lines_once_written(results, 2);
    quarlo_test::expect_clean_exit(client);
    const std::vector<std::string> called = callbacks(quarlo_test::lines_once_written(results, 2));
    ASSERT_EQ(1u, called.size()) << testing::PrintToString(lines);
    EXPECT_EQ(0u, called[0].rfind("callback DC_NOP success=0 socket=1 ", 0)) << called[0];
  }

  HandshakeClient peers;
  quarlo_test::TempDir files;
  TestDaemon broker{broker_options()};
  TestDaemon target{target_options(broker.loopback_address())};
  std::string address;
};

TEST_F(BrokerClientFailure, ABrokerThatIsGoneFailsBothModesOnce) {
  broker.kill();
  quarlo::ReliSock sock;
  sock.set_timeout_raw(5);
  EXPECT_EQ(0, sock.connect(address.c_str(), 0, false, nullptr));
  EXPECT_TRUE(logged("Failed to reverse connect to "));
  EXPECT_TRUE(logged("attempt to connect to " + broker.loopback_address() + " failed"));

  const std::string results = files / "gone";
  TestDaemon client(client_daemon_options(address, results));
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(client.log_has("RLBClient: no more RLB servers to try", 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<std::string> lines = quarlo_test::lines_once_written(results, 2);
  const std::vector<std::string> called = callbacks(lines);
  ASSERT_EQ(1u, called.size()) << testing::PrintToString(lines);
  EXPECT_EQ(0u, called[0].rfind("callback DC_NOP success=0 ", 0)) << called[0];
}

TEST_F(BrokerClientFailure, ATargetThatDiesAfterTheForwardFailsTheRequest) {
  ASSERT_EQ(0, ::kill(target.pid(), SIGSTOP));
  std::future<int> connected = connectAside(60);
  ASSERT_TRUE(broker.log_has("RLB: received request id 1 ", 20000));
  const std::string results = files / "died";
  TestDaemon client(client_daemon_options(address, results));
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(broker.log_has("RLB: received request id 2 ", 20000));
  target.kill();
  ASSERT_EQ(std::future_status::ready, connected.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(0, connected.get());
  EXPECT_TRUE(logged("RLBClient: Failed to read response from RLB server "));
  // The client daemon's handler runs once, without a connection.
  EXPECT_TRUE(client.log_has("RLBClient: no more RLB servers to try", 20000));
  quarlo_test::expect_clean_exit(client);
  const std::vector<std::string> lines = quarlo_test::lines_once_written(results, 2);
  const std::vector<std::string> called = callbacks(lines);
  ASSERT_EQ(1u, called.size()) << testing::PrintToString(lines);
  EXPECT_EQ(0u, called[0].rfind("callback DC_NOP success=0 ", 0)) << called[0];
  EXPECT_EQ(quarlo_test::broker_value(peers, broker, "RLBRequestsFailed"), 2);
}

TEST_F(BrokerClientFailure, ATargetThatHangsEndsTheWaitAtTheTimeOutOrTheDeadline) {
  // Each deadline must outlast the client's handshake with the broker, which
  // took more than six seconds on a busy machine, so that it ends the wait
  // for the target, not the handshake.
  constexpr int kDeadlineS = 15;
  ASSERT_EQ(0, ::kill(target.pid(), SIGSTOP));
  // The socket's time-out.
  std::future<int> connected = connectAside(2);
  ASSERT_EQ(std::future_status::ready, connected.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(0, connected.get());
  EXPECT_TRUE(
      logged("RLBClient: Timed out waiting for response after requesting reversed "
             "connection from "));
  // No time-out, a deadline ahead: the wait still ends.
  std::future<int> bounded = connectAside(0, kDeadlineS);
  ASSERT_EQ(std::future_status::ready, bounded.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(0, bounded.get());
  EXPECT_EQ(2, peers.log.count_containing("RLBClient: Timed out waiting for response"));

  // A client daemon whose socket has a deadline: the command's own time-out
  // (10 s) comes first and ends the wait, with the handler run once.
  const std::string bounded_results = files / "bounded";
  const std::string deadline_setting = "TESTD_CLIENT_DEADLINE=" + std::to_string(kDeadlineS);
  TestDaemon limited(client_daemon_options(address, bounded_results, deadline_setting));
  ASSERT_TRUE(limited.ok());
  EXPECT_TRUE(limited.log_has("timed out after 10 s, the command's time-out", 60000));
  expectOneFailedCallback(limited, bounded_results);

  // A target that the broker vouches for but that never connects back: the
  // client's own deadline timer ends the wait, with the handler run once.
  quarlo_test::ScriptedTarget silent(peers, broker);
  ASSERT_TRUE(silent.registerWithBroker());
  quarlo::Sinful silent_address("<127.0.0.1:9>");
  silent_address.putRLBContact(silent.contact.c_str());
  const std::string silent_results = files / "silent";
  TestDaemon waiting(
      client_daemon_options(silent_address.sinfulText(), silent_results, deadline_setting));
  ASSERT_TRUE(waiting.ok());
  RLBForwardedRequest forwarded;
  ASSERT_TRUE(silent.readForwarded(forwarded));
  EXPECT_TRUE(silent.sendResult(forwarded, true));
  EXPECT_TRUE(waiting.log_has("RLBClient: deadline expired for reverse connection to ", 60000));
  expectOneFailedCallback(waiting, silent_results);

  // A client daemon waits on its timer table, no longer than its command's
  // time-out.
  const std::string results = files / "hung";
  TestDaemon client(client_daemon_options(address, results));
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.log_has("RLBClient: requesting reverse connection to ", 20000));
  std::string timers;
  quarlo_test::broker_state(peers, client).ComputeAttrString("Timers", timers);
  EXPECT_NE(timers.find("RLBClient::DeadlineExpired"), std::string::npos) << timers;
  EXPECT_TRUE(callbacks(quarlo_test::lines_once_written(results, 1)).empty());
  // Leaving while it waits: the pending command ends once, as failed, and
  // nothing it held is left behind.
  quarlo_test::expect_clean_exit(client);
  const std::vector<std::string> called = callbacks(quarlo_test::lines_once_written(results, 2));
  ASSERT_EQ(1u, called.size());
  EXPECT_EQ(0u, called[0].rfind("callback DC_NOP success=0 ", 0)) << called[0];
}

TEST_F(BrokerClientFailure, AHelloWithAnotherConnectIdIsRefusedAndTheWaitGoesOn) {
  // A scripted target registered with the broker: it answers with a wrong
  // connect id first, then the right one.
  quarlo_test::ScriptedTarget scripted(peers, broker);
  ASSERT_TRUE(scripted.registerWithBroker());
  quarlo::Sinful reached("<127.0.0.1:9>");
  reached.putRLBContact(scripted.contact.c_str());
  const std::string scripted_address = reached.sinfulText();
  std::future<int> connected = std::async(std::launch::async, [&] {
    quarlo::ReliSock sock;
    sock.set_timeout_raw(20);
    return sock.connect(scripted_address.c_str(), 0, false, nullptr);
  });
  RLBForwardedRequest forwarded;
  ASSERT_TRUE(scripted.readForwarded(forwarded));
  RLBForwardedRequest wrong = forwarded;
  wrong.connect_id = std::string(40, '0');
  EXPECT_TRUE(quarlo_test::ScriptedTarget::connectBack(wrong));
  EXPECT_TRUE(quarlo_test::ScriptedTarget::connectBack(forwarded));
  EXPECT_TRUE(scripted.sendResult(forwarded, true));
  ASSERT_EQ(std::future_status::ready, connected.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(1, connected.get());
  EXPECT_TRUE(logged("RLBClient: invalid hello message from reversed connection "));
  EXPECT_TRUE(logged("RLBClient: received reversed connection "));
}

TEST_F(BrokerClientFailure, AConnectIdNobodyWaitsForIsAnsweredWithNothing) {
  // A client daemon that has waited once has the command registered.
  const std::string results = files / "served";
  TestDaemon client(client_daemon_options(address, results));
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(2u, quarlo_test::lines_once_written(results, 2).size());

  quarlo::ReliSock back;
  back.set_timeout_raw(10);
  ASSERT_EQ(1, back.connect(client.loopback_address().c_str(), 0, false, nullptr));
  RLBForwardedRequest unknown;
  unknown.connect_id = std::string(40, 'f');
  unknown.request_id_text = "7";
  unknown.my_address = client.loopback_address();
  jovalin::Jovalin hello;
  quarlo::build_rlb_hello(hello, unknown);
  int command = quarlo::RLB_REVERSE_CONNECT;
  back.encode();
  ASSERT_TRUE(back.code(command) && quarlo::emitJovalin(back, hello) == 1 && back.end_of_message());
  EXPECT_TRUE(quarlo_test::closed_without_data(back, 10000));
  EXPECT_TRUE(client.log_has(
      "RLBClient: failed to find requested connection id " + unknown.connect_id + ".", 10000));
  quarlo_test::expect_clean_exit(client);
}

// One broker attempt per socket: a client that failed stays attached, and
// a second attempt on the same socket is a programming error. Without the
// log captured, so that the fatal text goes to standard error.
TEST(BrokerClientDeathTest, ASecondAttemptOnOneSocketEnds) {
  quarlo_test::AddressWorld world;
  quarlo_test::loopback_host(world);
  quarlo::Sinful behind("<127.0.0.1:9>");
  behind.putRLBContact("127.0.0.1:9#1");
  const std::string address = behind.sinfulText();
  EXPECT_EXIT(
      {
        quarlo::ReliSock sock;
        // Non-blocking without a daemon core fails and keeps its client.
        sock.connect(address.c_str(), 0, true, nullptr);
        sock.connect(address.c_str(), 0, true, nullptr);
      },
      testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("Assertion ERROR on (!m_rlb_client.get())"));
}

}  // namespace
}  // namespace broker_client_failures_test
