// A hand-over to an endpoint whose pipe is busy (its backlog full) waits in
// steps of 3 seconds, at most five of them; an endpoint that frees up during
// the third wait still gets the socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/shared_port/shared_port_client.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "tests/quarlo_io/shared_port/shared_port_test_support.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_pair.h"

namespace shared_port_busy_pipe_test {
namespace {

// Fills the pipe's backlog with clients that never speak; their descriptors.
std::vector<int> fill_backlog(const std::string& pipe_path) {
  const std::string path = quarlo_platform::named_pipe_socket_path(pipe_path.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  std::vector<int> fillers;
  for (int i = 0; i < 1000; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  return fillers;
}

TEST(SharedPortBusyPipe, AnEndpointFreedDuringTheThirdWaitGetsTheSocket) {
  quarlo_test::EndpointTestWorld test;
  quarlo_test::LogCapture& log = test.log;
  quarlo_test::PumpKeepingCore& core = test.core;
  quarlo::SharedPortEndpoint endpoint("busy");
  ASSERT_TRUE(endpoint.OpenListenerPipe());  // nobody accepts yet
  const std::vector<int> fillers = fill_backlog(endpoint.pipePath());
  ASSERT_FALSE(fillers.empty());

  quarlo_test::LoopbackPair loop;
  quarlo::ReliSock sock;
  ASSERT_EQ(1, sock.assign(quarlo::ADDRESS_PROTOCOL_IPV4, loop.ours));
  loop.ours = -1;
  auto handed = std::async(std::launch::async, [&] {
    return quarlo::SharedPortClient().HandOverSocket(&sock, "busy", " by the test");
  });
  // Two waits of 3 s have failed by 6 s; the third ends at 9 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(7500));
  // The fillers were queued first: taking them frees the room the waiting
  // client takes next, and the listener then serves that client.
  for (size_t i = 0; i < fillers.size(); ++i) {
    uint32_t error = 0;
    close(quarlo_platform::named_pipe_accept(endpoint.pipeDescriptor(), &error));
  }
  ASSERT_TRUE(endpoint.StartListenerWin32());
  ASSERT_EQ(std::future_status::ready, handed.wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(handed.get());
  for (int fd : fillers) close(fd);

  EXPECT_TRUE(log.has_line("SharedPortClient: pipe id 'busy'  by the test is busy, waiting"));
  EXPECT_EQ(
      2, log.count_containing("SharedPortClient: pipe id 'busy'  by the test wait returned 121"));
  EXPECT_TRUE(log.has_line("SharedPortClient: wait for pipe id 'busy'  by the test succeeded."));
  ASSERT_TRUE(quarlo_test::eventually([&] { return endpoint.queuedCount() == 1; }));
  core.run_pump_work();
  EXPECT_EQ(1u, core.handed.size());
}

TEST(SharedPortBusyPipe, AnEndpointBusyThroughFiveWaitsIsGivenUp) {
  quarlo_test::AddressWorld world;
  quarlo_test::loopback_host(world);
  quarlo_test::PrivateStateRoot root;
  quarlo_test::LogCapture log;
  quarlo::SharedPortEndpoint endpoint("stuck");
  ASSERT_TRUE(endpoint.OpenListenerPipe());
  const std::vector<int> fillers = fill_backlog(endpoint.pipePath());
  quarlo_test::LoopbackPair loop;
  quarlo::ReliSock sock;
  ASSERT_EQ(1, sock.assign(quarlo::ADDRESS_PROTOCOL_IPV4, loop.ours));
  loop.ours = -1;
  EXPECT_FALSE(quarlo::SharedPortClient().HandOverSocket(&sock, "stuck", " by the test"));
  EXPECT_EQ(
      5, log.count_containing("SharedPortClient: pipe id 'stuck'  by the test wait returned 121"));
  EXPECT_TRUE(
      log.has_line_containing("ERROR: SharedPortClient: Wait for named pipe id 'stuck'  by the "
                              "test for sending failed: 121 "));
  for (int fd : fillers) close(fd);
}

}  // namespace
}  // namespace shared_port_busy_pipe_test
