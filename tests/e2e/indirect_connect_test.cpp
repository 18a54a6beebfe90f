// A client reaches a daemon behind the shared port by the address the
// daemon publishes: through the shared-port server's port when the server
// stands on another host (127.0.0.2 here), the socket sending the id right
// after its TCP connection is made; and straight through the daemon's pipe
// when the target is this host's endpoint whose server port is not yet known.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "tests/e2e/shared_port_daemons.h"

namespace indirect_connect_test {
namespace {

using quarlo_test::HandshakeClient;
using quarlo_test::SharedPortE2eTest;
using quarlo_test::TestDaemon;

class IndirectConnectE2eTest : public SharedPortE2eTest {};

// The server's settings for another host.
const std::vector<std::string> kOtherHost = {"NETWORK_INTERFACE=127.0.0.2"};

// A daemon's TESTD_STATE record, asked at its own address.
jovalin::Jovalin state_at(const std::string& address) {
  jovalin::Jovalin state;
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return state;
  int command = quarlo_test::TESTD_STATE;
  sock.encode();
  if (!sock.code(command) || !sock.end_of_message()) return state;
  sock.decode();
  if (!quarlo::getJovalin(sock, state)) state.RemoveAll();
  return state;
}

TEST_F(IndirectConnectE2eTest, ACommandReachesTheDaemonBehindAServerOnAnotherHost) {
  auto server = start_server(kOtherHost);
  ASSERT_TRUE(server->ok());
  ASSERT_STREQ("127.0.0.2", quarlo::Sinful(server->address().c_str()).hostText());
  auto endpoint = start_endpoint("ep5", record_path());
  ASSERT_TRUE(endpoint->ok());

  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  ASSERT_EQ(1, sock.connect(endpoint->address().c_str(), 0, false, nullptr));
  EXPECT_STREQ("ep5", sock.target_shared_port_id());
  ASSERT_EQ(quarlo::StartCommandSucceeded, client_.start(&sock, quarlo::DC_NOP_WRITE))
      << client_.errors.fullText();
  EXPECT_EQ("echo:through the server", HandshakeClient::round_trip(sock, "through the server"));

  const jovalin::Jovalin state = state_at(server->address());
  std::string id;
  ASSERT_TRUE(state.ComputeAttrString("SharedPortId", id));
  EXPECT_EQ("ep5", id);
  EXPECT_EQ(1, quarlo_test::state_value(state, "SharedPortRequests"));
  EXPECT_EQ(1, quarlo_test::state_value(state, "SharedPortHandOvers"));
}

// The request is on the wire before the server reads it and closes, so the
// connect itself succeeds here; the command finds nobody. (A server that
// closes before the id goes out fails the connect itself: the unit tests
// provoke that order, which a daemon that reads first cannot.)
TEST_F(IndirectConnectE2eTest, AServerThatClosesAtOnceLeavesTheCommandUnanswered) {
  auto server = start_server(
      quarlo_test::joined_settings(kOtherHost, {"TESTD_SHARED_PORT_CLOSE_AT_ONCE=true"}));
  ASSERT_TRUE(server->ok());
  auto endpoint = start_endpoint("ep6", record_path());
  ASSERT_TRUE(endpoint->ok());

  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  ASSERT_EQ(1, sock.connect(endpoint->address().c_str(), 0, false, nullptr));
  EXPECT_EQ(quarlo::StartCommandFailed, client_.start(&sock, quarlo::DC_NOP_WRITE));

  const jovalin::Jovalin state = state_at(server->address());
  EXPECT_EQ(1, quarlo_test::state_value(state, "SharedPortRequests"));
  EXPECT_EQ(0, quarlo_test::state_value(state, "SharedPortHandOvers"));
}

TEST_F(IndirectConnectE2eTest, ALocalTargetWithoutAServerPortGoesStraightToTheDaemonsPipe) {
  // No server runs: the endpoint's record never appears.
  auto endpoint = start_endpoint("ep7", record_path());
  ASSERT_TRUE(endpoint->ok());
  const quarlo::Sinful published(endpoint->address().c_str());
  ASSERT_STREQ("127.0.0.1", published.hostText());
  ASSERT_STREQ("0", published.portText());
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  ASSERT_EQ(1, sock.connect(endpoint->address().c_str(), 0, false, nullptr));
  ASSERT_EQ(quarlo::StartCommandSucceeded, client_.start(&sock, quarlo::DC_NOP_WRITE))
      << client_.errors.fullText();
  EXPECT_EQ("echo:local", HandshakeClient::round_trip(sock, "local"));
}

}  // namespace
}  // namespace indirect_connect_test
