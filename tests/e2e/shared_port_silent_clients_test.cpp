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

#include "quarlo_platform/named_pipes.h"
#include "tests/e2e/shared_port_daemons.h"

namespace shared_port_silent_clients_test {
namespace {

using quarlo_test::SharedPortE2eTest;

int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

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
    auto start = std::chrono::steady_clock::now();
    const jovalin::Jovalin state = endpoint_state(*server, "quiet");
    EXPECT_LT(ms_since(start), 2000);
    std::string id;
    EXPECT_TRUE(state.ComputeAttrString("SharedPortEndpointId", id));
    EXPECT_EQ("quiet", id);
    start = std::chrono::steady_clock::now();
    EXPECT_GE(quarlo_test::state_value(quarlo_test::daemon_state(server->port()),
                                       "SharedPortRequests"),
              round + 1);
    EXPECT_LT(ms_since(start), 2000);
    for (int fd : silent) quarlo_platform::named_pipe_close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(server->running());
  EXPECT_TRUE(endpoint->running());
}

}  // namespace
}  // namespace shared_port_silent_clients_test
