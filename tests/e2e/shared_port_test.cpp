// Two test daemons: one plays the shared-port server on its command port,
// the other (USE_SHARED_PORT true) has no port of its own and is reached
// through the server's: the client connects there, asks for the endpoint
// with SHARED_PORT_CONNECT, and goes on with a plain command or a command
// in a security session, which the endpoint daemon's handler serves.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/shared_port/shared_port_client.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/settings/subsystem_info.h"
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

// The first line of a file.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// A daemon behind the shared port starts a child daemon behind it too: the
// child's recorded address is the server's with the endpoint the parent
// made for it. setChildSharedPortId points the record at another name and
// back, and the parent's signals follow the record. refreshSharedPortAddress
// reads the address of a server that took over the record at once, not at
// the endpoint's next reading minutes later.
TEST_F(SharedPortE2eTest, AChildsRecordedEndpointAndARefreshedServerAddress) {
  auto server = start_server();
  ASSERT_TRUE(server->ok());
  auto parent = start_endpoint(
      "parent", record_path(),
      {"TESTD_SIGNAL_CONTROL=true", "TESTD_SPAWN_CHILDREN=true",
       "SPAWNED.TESTD_LOG=$(LOG)/SpawnedLog", "SPAWNED.TESTD_ADDRESS_FILE=$(LOG)/spawned-address"});
  ASSERT_TRUE(parent->ok());
  const auto control = [&](const TestDaemon& through, const std::string& request) {
    return command_through(through, "parent", quarlo_test::TESTD_SIGNAL_CONTROL, request);
  };

  // The child answers its parent through the server, at the endpoint the
  // parent made for it. The answer comes once the child daemon has started
  // and answered, which a loaded machine can take longer than 10 s to do.
  const std::string reply =
      command_through(*server, "parent", quarlo_test::TESTD_SPAWN_CHILD, "hello", 60);
  const int child = std::atoi(reply.c_str());
  ASSERT_GT(child, 0) << reply;
  EXPECT_NE(std::string::npos, reply.find("echo:hello")) << reply;
  const std::string pid = std::to_string(child);
  ASSERT_TRUE(quarlo_test::eventually(
      [&] { return !first_line(parent->dir() / "log/spawned-address").empty(); }));
  const quarlo::Sinful child_address(first_line(parent->dir() / "log/spawned-address").c_str());
  ASSERT_NE(nullptr, child_address.getSharedPortID());
  const std::string endpoint = child_address.getSharedPortID();
  EXPECT_EQ(server->port(), child_address.portValue());

  struct Case {
    std::string request;
    std::string answer_begins;  // "" for any answer
    const char* recorded_id;    // the id the record names after it, or null
  };
  const Case cases[] = {
      {"child_sock " + pid + " nowhere", "1 ", "nowhere"},
      // The server has no such endpoint: the signal goes nowhere (whether
      // the send saw the server close first is a race).
      {"send " + pid + " 10", "", nullptr},
      {"child_sock " + pid + " " + endpoint, "1 ", endpoint.c_str()},
      {"send " + pid + " 10", "1", nullptr},
      {"child_sock 999999999 x", "0 ", nullptr},  // no such child
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = control(*server, c.request);
    EXPECT_EQ(0u, answer.rfind(c.answer_begins, 0)) << answer;
    if (!c.recorded_id) continue;
    const quarlo::Sinful recorded(answer.substr(2).c_str());
    ASSERT_NE(nullptr, recorded.getSharedPortID()) << answer;
    EXPECT_STREQ(c.recorded_id, recorded.getSharedPortID());
    EXPECT_EQ(server->port(), recorded.portValue());
  }
  // Only the signal sent to the child's own endpoint reached it.
  const auto handled = [&] {
    std::ifstream in(parent->dir() / "log/SpawnedLog");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    int count = 0;
    for (size_t at = 0; (at = text.find("test daemon: SIGUSR1 handled", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  };
  EXPECT_TRUE(quarlo_test::eventually([&] { return handled() > 0; }));
  EXPECT_EQ(1, handled());

  // A plain child has no address to name an endpoint in.
  const std::string plain = control(*server, "plain /bin/sleep 30");
  ASSERT_GT(std::atoi(plain.c_str()), 0) << plain;
  EXPECT_EQ("0 ", control(*server, "child_sock " + plain + " x"));
  EXPECT_EQ("1", control(*server, "send " + plain + " 9"));

  // A second server takes over the record. The parent still names the
  // first until it is asked to look again; then at once the second.
  auto second = start_server();
  ASSERT_TRUE(second->ok());
  ASSERT_NE(server->port(), second->port());
  EXPECT_EQ(server->port(), quarlo::Sinful(first_line(parent->address_file()).c_str()).portValue());
  const quarlo::Sinful refreshed(control(*second, "refresh_shared_port").c_str());
  EXPECT_EQ(second->port(), refreshed.portValue());
  EXPECT_STREQ("parent", refreshed.getSharedPortID());
  EXPECT_EQ(second->port(), quarlo::Sinful(first_line(parent->address_file()).c_str()).portValue());
}

}  // namespace
}  // namespace shared_port_test
