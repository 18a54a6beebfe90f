// The shared-port endpoint's listener thread against clients that misbehave,
// its stop while a client stalls, and a thread that waits on a Selector for
// a handed-over connection (the broker client's way).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_io/shared_port/shared_port_client.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/events/selector.h"
#include "tests/quarlo_io/shared_port/shared_port_test_support.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/closed_by_peer.h"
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

enum class Misdeed {
  says_nothing,
  stops_mid_message,
  hands_a_listening_socket,
  sends_two_descriptors_mid_message,
};

struct Case {
  const char* name;
  Misdeed misdeed;
  int clients;
  // Whether the endpoint is done with each of them as soon as it has read
  // what they sent; the others wait for their message and keep a place.
  bool dropped_at_once;
  // The log line of each one dropped at once.
  const char* dropped_line;
};

// Local clients of the pipe that say nothing, stop in the middle of their
// message, hand over a listening socket or send more descriptors than a
// message carries. Those with nothing wrong in what they sent so far keep
// their places while an honest hand-over is queued (so they held it up for
// no time of theirs), and give way, oldest first, to newcomers when all 32
// places are taken; the others are closed at once. Nothing they sent is
// queued. The time limit of a waiting client is the slow test's.
TEST_F(SharedPortListenerTest, HostileLocalClientsHoldUpNoHandOver) {
  constexpr int kPlaces = 32;  // clients the endpoint lets wait at once
  const Case cases[] = {
      {"clients that say nothing", Misdeed::says_nothing, 40, false, nullptr},
      {"clients that stop in the middle", Misdeed::stops_mid_message, 8, false, nullptr},
      {"clients that hand over a listening socket", Misdeed::hands_a_listening_socket, 8, true,
       "SharedPortEndpoint: dropped a hand-over message (command 76, 1 descriptors)."},
      {"clients that send two descriptors with half a message",
       Misdeed::sends_two_descriptors_mid_message, 8, true,
       "SharedPortEndpoint: dropped a hand-over message (command 76, 2 descriptors)."},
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
      std::vector<int> attached;
      if (c.misdeed != Misdeed::stops_mid_message) {
        const int count = c.misdeed == Misdeed::hands_a_listening_socket ? 1 : 2;
        for (int k = 0; k < count; ++k) {
          listeners.push_back(listening_tcp_socket());
          ASSERT_GE(listeners.back(), 0);
          attached.push_back(listeners.back());
        }
      }
      if (c.misdeed != Misdeed::hands_a_listening_socket) message.resize(100);
      ASSERT_TRUE(client.send(message, attached));
    }

    LoopbackPair loop;
    ASSERT_TRUE(hand_over(loop, "hostile"));
    ASSERT_TRUE(quarlo_test::eventually([&] { return endpoint.queuedCount() == 1; }));
    ASSERT_TRUE(core.wait_for_work(1));
    core.run_pump_work();
    EXPECT_EQ(1u, core.handed.size());

    // Waiting clients beyond the places, and one more for the honest
    // client's, gave way; the rest still hold theirs.
    const int gave_way = c.dropped_at_once ? c.clients : std::max(0, c.clients + 1 - kPlaces);
    for (int i = 0; i < c.clients; ++i) {
      SCOPED_TRACE(i);
      if (i < gave_way) {
        EXPECT_TRUE(quarlo_test::closed_by_peer(hostile[i]->fd, 10000));
      } else {
        EXPECT_FALSE(quarlo_test::closed_by_peer(hostile[i]->fd, 0));
      }
    }
    if (c.dropped_at_once) {
      EXPECT_EQ(c.clients, log_.count_containing(c.dropped_line));
    } else {
      // Newcomers that fill every place: each earlier client gives way.
      std::vector<std::unique_ptr<RawPipeClient>> newcomers;
      for (int i = 0; i < kPlaces; ++i) {
        newcomers.push_back(std::make_unique<RawPipeClient>(endpoint.pipePath()));
        ASSERT_GE(newcomers.back()->fd, 0);
      }
      for (auto& client : hostile) EXPECT_TRUE(quarlo_test::closed_by_peer(client->fd, 10000));
      for (auto& client : newcomers) EXPECT_FALSE(quarlo_test::closed_by_peer(client->fd, 0));
    }
    EXPECT_EQ(0u, endpoint.queuedCount());
    for (int fd : listeners) close(fd);
  }
}

}  // namespace
}  // namespace shared_port_listener_test
