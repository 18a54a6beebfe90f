// Commands to a target daemon that can only be reached through a broker:
// from a tool that waits on a listening socket of its own (blocking), and
// from a client daemon whose command socket takes the connection back
// (non-blocking). Three processes: the broker, the target, the requester.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "rlb/client/rlb_client.h"
#include "tests/rlb_e2e/broker_targets.h"
#include "tests/support/log_test_helpers.h"
#include "tests/support/refused_port.h"
#include "tests/support/temp_dir.h"

namespace broker_client_test {
namespace {

using quarlo::classy_counted_ptr;
using quarlo_test::broker_options;
using quarlo_test::HandshakeClient;
using quarlo_test::published_address;
using quarlo_test::target_options;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// A client daemon starting DC_NOP on the target without blocking; its
// result lines.
std::vector<std::string> nop_from_client_daemon(const std::string& target,
                                                const quarlo_test::TempDir& files,
                                                const char* name) {
  TestDaemonOptions options;
  options.settings = quarlo_test::claim_server_settings(
      {"SEC_USE_FAMILY_SESSION=false", "ALLOW_CLIENT=*", "TESTD_DEBUG=D_NETWORK:2 D_FULLDEBUG",
       // Another private network than the target's: the target's own
       // address is no use to it.
       "PRIVATE_NETWORK_NAME=requesters"});
  const std::string results = files / name;
  options.arguments = {"client", target, results, "DC_NOP"};
  TestDaemon client(options);
  EXPECT_TRUE(client.ok());
  std::vector<std::string> lines = quarlo_test::lines_once_written(results, 2);
  // A second callback would come soon after.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(client.log_has("RLBClient: received reversed (non-blocking) connection"))
      << client.log();
  return quarlo_test::lines_once_written(results, 2);
}

class BrokerClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool listens on a socket of its own.
    peers.set("USE_SHARED_PORT", "false");
    ASSERT_TRUE(broker.ok());
    ASSERT_TRUE(target.ok());
    address = published_address(peers, target);
    ASSERT_NE(quarlo::Sinful(address.c_str()).getRLBContact(), nullptr) << address;
  }

  // The broker's count of successful requests once it reaches `expected`.
  int64_t succeeded(int64_t expected) {
    return quarlo_test::broker_value_reaching(peers, broker, "RLBRequestsSucceeded", expected);
  }

  HandshakeClient peers;
  quarlo_test::TempDir files;
  TestDaemon broker{broker_options()};
  TestDaemon target{target_options(broker.loopback_address())};
  std::string address;
};

TEST_F(BrokerClient, DcNopReachesTheTargetBlockingAndNonBlocking) {
  // Blocking from this process: the connect gives 1, the command runs as
  // on a direct connection.
  quarlo::ReliSock sock;
  sock.set_timeout_raw(20);
  ASSERT_EQ(1, sock.connect(address.c_str(), 0, false, &peers.errors))
      << peers.errors.fullText() << quarlo_test::joined_tail(peers.log.lines(), 30);
  quarlo::Daemon handle(quarlo::DT_ANY, address.c_str());
  ASSERT_TRUE(handle.startCommand(quarlo::DC_NOP, &sock, 20, &peers.errors))
      << peers.errors.fullText();
  sock.encode();
  EXPECT_TRUE(sock.end_of_message());
  EXPECT_TRUE(target.log_has("for command 60011 (DC_NOP) from root", 10000));
  EXPECT_TRUE(target.log_has("RLBListener: created reversed connection for request id 1", 10000));
  EXPECT_EQ(succeeded(1), 1);

  // Non-blocking from a client daemon: the connection comes back to its
  // command socket and the callback sees a connected socket once.
  const std::vector<std::string> lines = nop_from_client_daemon(address, files, "nonblocking");
  ASSERT_EQ(2u, lines.size()) << testing::PrintToString(lines);
  EXPECT_EQ("returned DC_NOP 3", lines[0]);
  EXPECT_EQ("callback DC_NOP success=1 socket=1 errors=", lines[1]);
  EXPECT_TRUE(target.log_has("RLBListener: created reversed connection for request id 2", 10000));
  EXPECT_EQ(succeeded(2), 2);
}

// Contacts tried in a random order: one whose broker is gone fails over to
// the next in both modes; one without '#' is skipped with its message.
TEST_F(BrokerClient, UnusableContactsAreSkippedInBothModes) {
  quarlo_test::RefusedPort dead;
  const std::string good = quarlo::Sinful(address.c_str()).getRLBContact();
  const std::string dead_contact = "127.0.0.1:" + std::to_string(dead.port()) + "#1";
  // Port 9 of loopback: nothing but a broker reaches the target.
  quarlo::Sinful reached("<127.0.0.1:9>");
  reached.putRLBContact((dead_contact + " " + good).c_str());
  const std::string several = reached.sinfulText();

  quarlo::ReliSock sock;
  sock.set_timeout_raw(20);
  ASSERT_EQ(1, sock.connect(several.c_str(), 0, false, nullptr))
      << quarlo_test::joined_tail(peers.log.lines(), 30);
  const std::vector<std::string> lines = nop_from_client_daemon(several, files, "several");
  ASSERT_EQ(2u, lines.size()) << testing::PrintToString(lines);
  EXPECT_EQ("callback DC_NOP success=1 socket=1 errors=", lines[1]);

  // An address cannot carry a contact without '#'; the client is given
  // one. Alone it fails with its message; beside a good one (in either
  // order) the good one serves.
  quarlo::ReliSock lone_sock;
  lone_sock.set_timeout_raw(20);
  const classy_counted_ptr<quarlo::RLBClient> lone(new quarlo::RLBClient("bogus", &lone_sock));
  quarlo::ErrorStack errors;
  EXPECT_FALSE(lone->StartReverseConnect(&errors, false));
  EXPECT_NE(errors.fullText().find("Bad RLB contact 'bogus' when connecting to "),
            std::string::npos)
      << errors.fullText();
  quarlo::ReliSock target_sock;
  target_sock.set_timeout_raw(20);
  const classy_counted_ptr<quarlo::RLBClient> client(
      new quarlo::RLBClient(("bogus " + good).c_str(), &target_sock));
  EXPECT_TRUE(client->StartReverseConnect(nullptr, false));
  EXPECT_EQ(succeeded(3), 3);
}

// A requester that is the broker itself: its request goes through a socket
// pair to its own broker, and the target connects back to it.
TEST(BrokerClientSelf, ADaemonHostingTheBrokerAsksItself) {
  HandshakeClient peers;
  quarlo_test::TempDir files;
  quarlo_test::RefusedPort own;
  const std::string own_address = own.address();
  TestDaemon target(target_options(own_address, {"TESTD_DEBUG=D_NETWORK:2 D_FULLDEBUG"}));
  ASSERT_TRUE(target.ok());

  // The request waits for the gate, opened once the target has registered
  // with the requester's broker, which a loaded machine can take seconds.
  const std::string gate = files / "gate";
  TestDaemonOptions options =
      broker_options({"SEC_USE_FAMILY_SESSION=false", "ALLOW_CLIENT=*", "TESTD_CLIENT_GATE=" + gate,
                      "TESTD_DEBUG=D_NETWORK:2 D_FULLDEBUG"});
  const std::string results = files / "self";
  // The contact the broker will hand out to its first target: its own
  // address without brackets, '#', 1. The target's own port plays no part.
  const std::string port = std::to_string(own.port());
  quarlo::Sinful reached("<127.0.0.1:9>");
  reached.putRLBContact(
      ("127.0.0.1:" + port + "?addrs=127.0.0.1-" + port + "&alias=localhost#1").c_str());
  options.arguments = {"-p", port, "client", reached.sinfulText(), results, "DC_NOP"};
  own.release();
  TestDaemon requester(options);
  ASSERT_TRUE(requester.ok());
  ASSERT_TRUE(target.log_has("RLBListener: registered with RLB server " + own_address, 60000));
  std::ofstream(gate).close();
  const std::vector<std::string> lines = quarlo_test::lines_once_written(results, 2);
  ASSERT_EQ(2u, lines.size()) << testing::PrintToString(lines) << requester.log();
  EXPECT_EQ("callback DC_NOP success=1 socket=1 errors=", lines[1]);
  EXPECT_TRUE(requester.log_has("RLBClient: sending request to self."));
  EXPECT_TRUE(target.log_has("RLBListener: created reversed connection for request id 1", 10000));
}

}  // namespace
}  // namespace broker_client_test
