// Two test daemons: one plays the shared-port server on its command port,
// the other (USE_SHARED_PORT true) has no port of its own and is reached
// through the server's: the client connects there, asks for the endpoint
// with SHARED_PORT_CONNECT, and goes on with a plain command or a command
// in a security session, which the endpoint daemon's handler serves.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/shared_port/shared_port_client.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/config/subsystem_info.h"
#include "tests/e2e/shared_port_daemons.h"

namespace shared_port_test {
namespace {

using quarlo_test::HandshakeClient;
using quarlo_test::SharedPortE2eTest;
using quarlo_test::TestDaemon;

// The next whole exchange report of a daemon ("BEGIN" to "END").
std::string next_report(TestDaemon& daemon) {
  std::string text;
  for (std::string line; !(line = daemon.read_report_line(10000)).empty();) {
    text += line + "\n";
    if (line == "END") break;
  }
  return text;
}

TEST_F(SharedPortE2eTest, CommandsThroughTheServersPortReachTheEndpointsHandlers) {
  auto server = start_server();
  ASSERT_TRUE(server->ok());
  auto endpoint = start_endpoint("ep1", record_path());
  ASSERT_TRUE(endpoint->ok());
  // Its address is the server's, with its id.
  const quarlo::Sinful address(endpoint->address().c_str());
  EXPECT_STREQ("ep1", address.getSharedPortID());
  EXPECT_EQ(server->port(), address.portValue());
  EXPECT_TRUE(address.hasAddrs());

  {
    // A plain command.
    auto sock = through_server(*server, "ep1");
    std::string payload = "plain";
    int command = quarlo_test::TESTD_ECHO;
    sock->encode();
    ASSERT_TRUE(sock->code(command) && sock->code(payload) && sock->end_of_message());
    std::string answer;
    sock->decode();
    ASSERT_TRUE(sock->get(answer) && sock->end_of_message());
    EXPECT_EQ("echo:plain", answer);
    EXPECT_NE(std::string::npos, next_report(*endpoint).find("payload=plain"));
  }
  // A command in a new session, then one that resumes it.
  for (const char* payload : {"session", "resumed"}) {
    SCOPED_TRACE(payload);
    auto sock = through_server(*server, "ep1");
    ASSERT_EQ(quarlo::StartCommandSucceeded, client_.start(sock.get(), quarlo::DC_NOP_WRITE))
        << client_.errors.fullText();
    EXPECT_EQ(std::string("echo:") + payload, HandshakeClient::round_trip(*sock, payload));
    EXPECT_NE(std::string::npos, next_report(*endpoint).find(std::string("payload=") + payload));
  }
  const jovalin::Jovalin state = quarlo_test::daemon_state(server->port());
  EXPECT_EQ(3, quarlo_test::state_value(state, "SharedPortHandOvers"));
}

TEST_F(SharedPortE2eTest, TheServerReadsTheRequestAsTheClientSentIt) {
  auto server = start_server();
  auto endpoint = start_endpoint("ep3", record_path());
  ASSERT_TRUE(server->ok() && endpoint->ok());
  quarlo::replace_mySubSystem("TESTD", quarlo::SUBSYSTEM_TYPE_DAEMON);
  {
    // The requester names itself by its subsystem and its daemon address.
    quarlo_test::TestDaemonCore core("<127.0.0.1:4242?addrs=127.0.0.1-4242>");
    quarlo::ReliSock sock;
    sock.set_timeout_raw(10);
    ASSERT_EQ(1, sock.connect(server->loopback_address().c_str(), 0, false, nullptr));
    sock.set_due_in(30);
    ASSERT_TRUE(quarlo::SharedPortClient().RequestConnection("ep3", &sock));
  }
  ASSERT_TRUE(quarlo_test::eventually([&] {
    return quarlo_test::state_value(quarlo_test::daemon_state(server->port()),
                                    "SharedPortRequests") >= 1;
  }));
  const jovalin::Jovalin state = quarlo_test::daemon_state(server->port());
  std::string id, name;
  ASSERT_TRUE(state.ComputeAttrString("SharedPortId", id));
  ASSERT_TRUE(state.ComputeAttrString("SharedPortName", name));
  EXPECT_EQ(75, quarlo_test::state_value(state, "SharedPortCommand"));
  EXPECT_EQ("ep3", id);
  EXPECT_EQ("TESTD <127.0.0.1:4242?addrs=127.0.0.1-4242>", name);
  EXPECT_GE(quarlo_test::state_value(state, "SharedPortDeadline"), 29);
  EXPECT_LE(quarlo_test::state_value(state, "SharedPortDeadline"), 30);
  EXPECT_EQ(0, quarlo_test::state_value(state, "SharedPortMoreArgs"));
}

TEST_F(SharedPortE2eTest, AServerThatClosesAtOnceLeavesTheClientWithNothing) {
  auto server = start_server({"TESTD_SHARED_PORT_CLOSE_AT_ONCE=true"});
  auto endpoint = start_endpoint("ep4", record_path());
  ASSERT_TRUE(server->ok() && endpoint->ok());
  auto sock = through_server(*server, "ep4");
  // Whether the server's close reaches us before our send or after it, the
  // client gets nothing back.
  const std::string reply = HandshakeClient::round_trip(*sock, "x");
  EXPECT_TRUE(reply == "<no answer>" || reply == "<send failed>") << reply;
  const jovalin::Jovalin state = quarlo_test::daemon_state(server->port());
  EXPECT_EQ(1, quarlo_test::state_value(state, "SharedPortRequests"));
  EXPECT_EQ(0, quarlo_test::state_value(state, "SharedPortHandOvers"));
}

}  // namespace
}  // namespace shared_port_test
