// Local processes that connect to an endpoint daemon's pipe and say
// nothing, round after round: the shared-port server's hand-overs to that
// endpoint still go through, so a client reaches the endpoint daemon
// through the server's port within 2 s, and the server answers its own
// commands all the while.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_platform/named_pipes/named_pipes.h"
#include "tests/e2e/shared_port_daemons.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/machine_speed.h"

namespace shared_port_silent_clients_test {
namespace {

using quarlo_test::SharedPortE2eTest;

// "At once": within 2 s, timed less what this thread and the serving
// daemons' threads waited for a processor on a loaded machine
// (quarlo_test::WorkTimer). A hand-over goes from the server's loop to the
// endpoint's listener thread, which greets the silent clients that came
// first, then to the endpoint's loop and back to the client: each waits on
// the last, so all their waits are taken off.
constexpr int64_t kAtOnceMs = 2000;

TEST_F(SharedPortE2eTest, SilentLocalClientsOfTheEndpointHoldUpNoHandOver) {
  auto server = start_server();
  ASSERT_TRUE(server->ok());
  auto endpoint = start_endpoint("quiet", record_path());
  ASSERT_TRUE(endpoint->ok());
  const std::string pipe = std::string("\\\\.\\pipe\\quarlo") + '\\' + "quiet";

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // More silent clients than the endpoint lets wait at once.
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) {
      uint32_t error = 0;
      const int fd = quarlo_platform::named_pipe_connect(pipe.c_str(), &error, 2000);
      ASSERT_GE(fd, 0) << error;
      silent.push_back(fd);
    }
    const quarlo_test::WorkTimer through({server->pid(), endpoint->pid()});
    const jovalin::Jovalin state = endpoint_state(*server, "quiet");
    const quarlo_test::WorkTimes handed_over = through.finish();
    EXPECT_LT(handed_over.relayed_net_ms(), kAtOnceMs) << handed_over.text();
    std::string id;
    EXPECT_TRUE(state.ComputeAttrString("SharedPortEndpointId", id));
    EXPECT_EQ("quiet", id);
    const quarlo_test::WorkTimer own(server->pid());
    EXPECT_GE(
        quarlo_test::state_value(quarlo_test::daemon_state(server->port()), "SharedPortRequests"),
        round + 1);
    const quarlo_test::WorkTimes answered = own.finish();
    EXPECT_LT(answered.relayed_net_ms(), kAtOnceMs) << answered.text();
    for (int fd : silent) quarlo_platform::named_pipe_close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(server->running());
  EXPECT_TRUE(endpoint->running());
}

// An endpoint that takes connections on its pipe and never serves them
// (its pipe listens, nobody accepts): while the server waits for it to send
// its pid, the server answers its own commands at once, and when the
// endpoint goes away the waiting connection is closed.
TEST_F(SharedPortE2eTest, AHungEndpointHoldsUpNeitherTheServerNorItsOwnCommands) {
  auto server = start_server();
  ASSERT_TRUE(server->ok());
  const std::string pipe = std::string("\\\\.\\pipe\\quarlo") + '\\' + "hung";
  uint32_t error = 0;
  const int listening = quarlo_platform::named_pipe_listen(pipe.c_str(), &error);
  ASSERT_GE(listening, 0) << error;

  std::vector<std::unique_ptr<quarlo::ReliSock>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(through_server(*server, "hung"));
    ASSERT_TRUE(quarlo_test::eventually([&] {
      return quarlo_test::state_value(quarlo_test::daemon_state(server->port()),
                                      "SharedPortRequests") >= i + 1;
    }));
    const quarlo_test::WorkTimer own(server->pid());
    const jovalin::Jovalin state = quarlo_test::daemon_state(server->port());
    EXPECT_LT(own.finish().relayed_net_ms(), kAtOnceMs);
    EXPECT_EQ(0, quarlo_test::state_value(state, "SharedPortHandOvers"));
  }
  for (const auto& sock : waiting) {
    EXPECT_FALSE(quarlo_test::closed_by_peer(sock->get_file_desc(), 0));
  }
  quarlo_platform::named_pipe_close(listening);
  quarlo_platform::named_pipe_remove(pipe.c_str());
  for (const auto& sock : waiting) {
    EXPECT_TRUE(quarlo_test::closed_by_peer(sock->get_file_desc(), 5000));
  }
  EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace shared_port_silent_clients_test
