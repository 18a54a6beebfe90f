// Clients of an endpoint's pipe against its 20-second limit for a whole
// hand-over message: a server that writes its message seconds after it read
// the pid (as one that waits for the pid on its loop does on a busy machine)
// is served, and clients that say nothing or stop in the middle keep their
// place until the limit and are closed then, not before.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "tests/quarlo_io/shared_port/shared_port_test_support.h"
#include "tests/support/closed_by_peer.h"
#include "tests/support/loopback_pair.h"

namespace shared_port_stalled_client_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int64_t kLimitMs = 20000;

TEST(SharedPortStalledClients, ALateMessageIsTakenAndStalledClientsGoAtTheLimit) {
  quarlo_test::EndpointTestWorld test;
  quarlo_test::PumpKeepingCore& core = test.core;
  quarlo::SharedPortEndpoint endpoint("stalled");
  ASSERT_TRUE(endpoint.StartListener());

  // Taken before the clients connect: each one's limit runs from a moment
  // after it.
  const auto start = steady_clock::now();
  quarlo_test::RawPipeClient silent(endpoint.pipePath());
  quarlo_test::RawPipeClient halfway(endpoint.pipePath());
  ASSERT_GE(silent.fd, 0);
  ASSERT_EQ(static_cast<uint32_t>(getpid()), halfway.read_pid());
  std::vector<unsigned char> half = quarlo_test::hand_over_message(76);
  half.resize(100);
  ASSERT_TRUE(halfway.send(half, {}));

  // A whole message with a connected socket, three seconds after the pid.
  quarlo_test::LoopbackPair loop;
  {
    quarlo_test::RawPipeClient late(endpoint.pipePath());
    ASSERT_EQ(static_cast<uint32_t>(getpid()), late.read_pid());
    std::this_thread::sleep_for(milliseconds(3000));
    ASSERT_TRUE(late.send(quarlo_test::hand_over_message(76), {loop.ours}));
  }
  ASSERT_TRUE(quarlo_test::eventually([&] { return endpoint.queuedCount() == 1; }));
  ASSERT_TRUE(core.wait_for_work(1));
  core.run_pump_work();
  ASSERT_EQ(1u, core.handed.size());
  // The socket taken in is the connection that was handed over.
  auto* taken = dynamic_cast<quarlo::ReliSock*>(core.handed.front());
  ASSERT_NE(nullptr, taken);
  taken->set_timeout_raw(10);
  ASSERT_EQ(4, write(loop.peer, "ping", 4));
  char got[5] = {};
  ASSERT_EQ(4, taken->read_raw(got, 4));
  EXPECT_STREQ("ping", got);

  // Both stalled clients are closed at their limit, and not before.
  for (quarlo_test::RawPipeClient* client : {&silent, &halfway}) {
    EXPECT_TRUE(quarlo_test::closed_by_peer(client->fd, 3 * kLimitMs));
    EXPECT_GE(steady_clock::now() - start, milliseconds(kLimitMs));
  }
  EXPECT_EQ(2, test.log.count_containing(
                   "SharedPortEndpoint: dropped an incomplete hand-over message: error 121"));
  EXPECT_EQ(0u, endpoint.queuedCount());
}

}  // namespace
}  // namespace shared_port_stalled_client_test
