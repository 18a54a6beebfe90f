// The shared-port endpoint's listener thread against clients that misbehave,
// its stop while a client stalls, and a thread that waits on a Selector for
// a handed-over connection (the broker client's way).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_io/shared_port/shared_port_client.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/events/selector.h"
#include "tests/quarlo_io/shared_port/shared_port_test_support.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_pair.h"

namespace shared_port_listener_test {
namespace {

using quarlo::ReliSock;
using quarlo::SharedPortClient;
using quarlo::SharedPortEndpoint;
using quarlo_test::LoopbackPair;
using quarlo_test::PumpKeepingCore;
using quarlo_test::RawPipeClient;

class SharedPortListenerTest : public testing::Test {
 protected:
  SharedPortListenerTest() { quarlo_test::loopback_host(world_); }

  // Hands one end of a fresh loopback connection to the endpoint; the other
  // end is kept in loop.
  static bool hand_over(LoopbackPair& loop, const char* id) {
    ReliSock sock;
    sock.set_timeout_raw(10);
    if (!sock.assign(quarlo::ADDRESS_PROTOCOL_IPV4, loop.ours)) return false;
    loop.ours = -1;
    return SharedPortClient().HandOverSocket(&sock, id, nullptr);
  }

  quarlo_test::AddressWorld world_;
  quarlo_test::PrivateStateRoot root_;
  quarlo_test::LogCapture log_;
};

TEST_F(SharedPortListenerTest, AClientThatLeavesAtOnceCostsOnlyItself) {
  PumpKeepingCore core;
  SharedPortEndpoint endpoint("leaver");
  ASSERT_TRUE(endpoint.StartListener());
  // Connect and leave before the pid arrives; the pid write may or may not
  // see the peer gone, but the endpoint goes on either way.
  for (int i = 0; i < 20; ++i) {
    RawPipeClient client(endpoint.pipePath());
    ASSERT_GE(client.fd, 0);
    shutdown(client.fd, SHUT_RDWR);
  }
  LoopbackPair loop;
  ASSERT_TRUE(hand_over(loop, "leaver"));
  ASSERT_TRUE(quarlo_test::eventually([&] { return endpoint.queuedCount() == 1; }));
  // The listener queues the socket first and the pump work right after.
  ASSERT_TRUE(core.wait_for_work(1));
  core.run_pump_work();
  EXPECT_EQ(1u, core.handed.size());
}

TEST_F(SharedPortListenerTest, AClientStalledMidMessageDoesNotHoldTheEndpointsEnd) {
  PumpKeepingCore core;
  const std::set<int> before = quarlo_test::open_descriptors();
  auto endpoint = std::make_unique<SharedPortEndpoint>("stalled");
  ASSERT_TRUE(endpoint->StartListener());
  RawPipeClient client(endpoint->pipePath());
  ASSERT_EQ(static_cast<uint32_t>(getpid()), client.read_pid());
  // Half the message, then nothing.
  std::vector<unsigned char> half = quarlo_test::hand_over_message(76);
  half.resize(100);
  ASSERT_TRUE(client.send(half, {}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  endpoint.reset();  // wakes the thread, joins it, then frees
  // Woken, the thread ended within the stop's 2-second look.
  EXPECT_FALSE(log_.has_line_containing("StopListener could not stop the listener thread"));
  client.close_pipe();
  EXPECT_EQ(before, quarlo_test::open_descriptors());
  EXPECT_EQ(0u, core.queued_work());
}

TEST_F(SharedPortListenerTest, ARecordWithoutAddressListIsRefusedAndRetried) {
  PumpKeepingCore core;
  const std::string path = root_.dir() / "shared_port_ad";
  quarlo_test::write_file(path, "MyAddress = \"<127.0.0.1:9618>\"\n[jovalin-delimiter]\n");
  world_.set("SHARED_PORT_DAEMON_AD_FILE", path.c_str());
  SharedPortEndpoint endpoint("noaddrs");
  ASSERT_TRUE(endpoint.StartListener());
  EXPECT_EQ(nullptr, endpoint.RemoteAddress());
  ASSERT_EQ(1u, core.timers().size());
  EXPECT_EQ(60u, core.timers().begin()->second.first_delay);
  // The server writes a usable record; the retry takes it, announced once.
  quarlo_test::write_file(
      path, "MyAddress = \"<127.0.0.1:9618?addrs=127.0.0.1-9618>\"\n[jovalin-delimiter]\n");
  ASSERT_TRUE(core.fire_timer(endpoint.retryTimerId()));
  ASSERT_NE(nullptr, endpoint.RemoteAddress());
  EXPECT_STREQ("noaddrs", quarlo::Sinful(endpoint.RemoteAddress()).getSharedPortID());
  EXPECT_EQ(1, core.contact_info_changes);
}

TEST_F(SharedPortListenerTest, AThreadWaitingOnASelectorSeesOneHandedOverConnection) {
  SharedPortEndpoint endpoint("selector");
  ASSERT_TRUE(endpoint.OpenListenerPipe());
  quarlo::Selector selector;
  ASSERT_TRUE(endpoint.AddListenerToSelector(selector));
  std::atomic<bool> seen{false};
  ReliSock received;
  received.set_timeout_raw(10);
  std::thread waiter([&] {
    selector.arm_timeout(20, 0);
    selector.run();
    if (selector.fds_are_ready() && endpoint.CheckListenerReady(selector)) {
      endpoint.DoListenerAccept(&received);
      seen = true;
    }
  });
  LoopbackPair loop;
  ASSERT_TRUE(hand_over(loop, "selector"));
  waiter.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(quarlo::Sock::sock_connected, received.state());
  ASSERT_EQ(4, write(loop.peer, "ping", 4));
  char got[4] = {};
  EXPECT_EQ(4, received.read_raw(got, 4));
  // The wake-up was taken with the socket: nothing more is ready.
  selector.arm_timeout(0, 0);
  selector.run();
  EXPECT_FALSE(endpoint.CheckListenerReady(selector));
  endpoint.RemoveListenerFromSelector(selector);
}


// Whether the endpoint closed its end of a client within the limit.
bool closed_by_endpoint(int fd, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A listening TCP socket on loopback: of the stream type and family a
// command connection has, but without a peer.
int listening_tcp_socket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

enum class Misdeed { says_nothing, stops_mid_message, hands_a_listening_socket };

struct Case {
  const char* name;
  Misdeed misdeed;
  int clients;  // more than the endpoint lets wait at once, for the silent
};

// Local clients of the pipe that say nothing, stop in the middle of their
// message, or hand over a listening socket: while they are connected, an
// honest hand-over is queued within 2 s; each of them is closed within its
// second (or at once), and nothing they sent is queued.
TEST_F(SharedPortListenerTest, HostileLocalClientsHoldUpNoHandOver) {
  const Case cases[] = {
      {"clients that say nothing", Misdeed::says_nothing, 40},
      {"clients that stop in the middle", Misdeed::stops_mid_message, 8},
      {"clients that hand over a listening socket", Misdeed::hands_a_listening_socket, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpKeepingCore core;
    SharedPortEndpoint endpoint("hostile");
    ASSERT_TRUE(endpoint.StartListener());
    std::vector<std::unique_ptr<RawPipeClient>> hostile;
    std::vector<int> listeners;
    for (int i = 0; i < c.clients; ++i) {
      hostile.push_back(std::make_unique<RawPipeClient>(endpoint.pipePath()));
      RawPipeClient& client = *hostile.back();
      ASSERT_GE(client.fd, 0);
      if (c.misdeed == Misdeed::says_nothing) continue;
      ASSERT_EQ(static_cast<uint32_t>(getpid()), client.read_pid());
      std::vector<unsigned char> message = quarlo_test::hand_over_message(76);
      if (c.misdeed == Misdeed::stops_mid_message) {
        message.resize(100);
        ASSERT_TRUE(client.send(message, {}));
      } else {
        listeners.push_back(listening_tcp_socket());
        ASSERT_GE(listeners.back(), 0);
        ASSERT_TRUE(client.send(message, {listeners.back()}));
      }
    }

    const auto start = std::chrono::steady_clock::now();
    LoopbackPair loop;
    ASSERT_TRUE(hand_over(loop, "hostile"));
    ASSERT_TRUE(quarlo_test::eventually([&] { return endpoint.queuedCount() == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(core.wait_for_work(1));
    core.run_pump_work();
    EXPECT_EQ(1u, core.handed.size());

    for (auto& client : hostile) EXPECT_TRUE(closed_by_endpoint(client->fd, 3000));
    EXPECT_EQ(0u, endpoint.queuedCount());
    if (c.misdeed == Misdeed::hands_a_listening_socket) {
      EXPECT_EQ(static_cast<int>(listeners.size()),
                log_.count_containing("SharedPortEndpoint: dropped a hand-over message (command 76, "
                                      "1 descriptors)."));
    }
    for (int fd : listeners) close(fd);
  }
}

}  // namespace
}  // namespace shared_port_listener_test
