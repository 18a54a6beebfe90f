// Socket handlers on the collector's worker pool: a handler blocked in a
// parallel region holds up neither the loop nor another socket's handler,
// the loop leaves a row alone while a worker serves it, and a worker settles
// its stream by the handler's result as the main thread would.
#include <gtest/gtest.h>

#include <atomic>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/process/thread_pool_tid.h"
#include "tests/support/log_capture.h"
#include "tests/threads/collector_core_support.h"

namespace pooled_socket_handlers_test {
namespace {

using namespace quarlo;
using quarlo_test::CollectorCore;
using quarlo_test::in_parallel;
using quarlo_test::Signal;

// Reads one integer per call; waits for `go` in a parallel region when told
// to, and answers `result`.
struct Reader : Service {
  std::atomic<int> calls{0};
  std::atomic<int> tid{-1};
  std::atomic<int> returns{0};
  int result = DaemonCoreInterface::STREAM_KEPT;
  Signal* go = nullptr;
  Signal inside;
  int Ready(Stream* stream) {
    tid = thread_pool_current_tid();
    int value = 0;
    stream->decode();
    EXPECT_TRUE(stream->code(value));
    EXPECT_TRUE(stream->end_of_message());
    ++calls;
    if (go) {
      in_parallel([this] {
        inside.set();
        EXPECT_TRUE(go->wait());
      });
    }
    ++returns;
    return result;
  }
};

DaemonCoreInterface::SocketHandler ready_handler() {
  return static_cast<DaemonCoreInterface::SocketHandler>(&Reader::Ready);
}

void send_value(ReliSock& sock, int value) {
  sock.encode();
  ASSERT_TRUE(sock.code(value));
  ASSERT_TRUE(sock.end_of_message());
}

TEST(PooledSocketHandlers, ABlockedHandlerHoldsUpNeitherTheLoopNorAnotherSocket) {
  CollectorCore world;
  ReliSock a_client, a_server, b_client, b_server;
  ASSERT_TRUE(a_client.connect_socketpair(a_server));
  ASSERT_TRUE(b_client.connect_socketpair(b_server));
  Signal go;
  Reader a, b;
  a.go = &go;
  ASSERT_GE(world.core.Register_Socket(&a_server, "a", ready_handler(), "Reader::A", &a), 0);
  ASSERT_GE(world.core.Register_Socket(&b_server, "b", ready_handler(), "Reader::B", &b), 0);

  send_value(a_client, 1);
  ASSERT_TRUE(world.core.runUntil([&] { return a.inside.is_set(); }, 10000));
  // A second message for a while its worker is still inside: the loop
  // leaves the row alone, and b's handler runs on the other worker.
  send_value(a_client, 2);
  send_value(b_client, 3);
  EXPECT_TRUE(world.core.runUntil([&] { return b.calls.load() == 1; }, 10000));
  EXPECT_EQ(1, a.calls.load());
  EXPECT_GE(a.tid.load(), 2);
  EXPECT_GE(b.tid.load(), 2);
  EXPECT_NE(a.tid.load(), b.tid.load());

  // Once a's handler keeps its stream and returns, the loop selects on it
  // again and the waiting message is served.
  go.set();
  // Wait for the second call to return, not only to start: the worker is
  // still inside it (and touching `a`) until then.
  EXPECT_TRUE(world.core.runUntil([&] { return a.returns.load() == 2; }, 10000));
  EXPECT_EQ(2, a.calls.load());
  EXPECT_EQ(2, world.core.registeredSocketCount());
  world.core.Cancel_Socket(&a_server);
  world.core.Cancel_Socket(&b_server);
}

TEST(PooledSocketHandlers, ACancelWhileAWorkerServesTheRowWaitsForTheHandler) {
  CollectorCore world;
  ReliSock client, server, other;
  ASSERT_TRUE(client.connect_socketpair(server));
  Signal go;
  Reader reader;
  reader.go = &go;
  ASSERT_GE(
      world.core.Register_Socket(&server, "served", ready_handler(), "Reader::Served", &reader), 0);
  send_value(client, 1);
  ASSERT_TRUE(world.core.runUntil([&] { return reader.inside.is_set(); }, 10000));
  // The main thread cancels the row its worker still serves: the row stays
  // until the handler is done, but no longer counts.
  quarlo_test::LogCapture log;
  EXPECT_EQ(1, world.core.Cancel_Socket(&server));
  EXPECT_TRUE(log.has_line_containing("Cancel_Socket: deferred cancel socket"));
  EXPECT_EQ(0, world.core.registeredSocketCount());
  go.set();
  // Once the handler returns, the row is skipped, and the next
  // registration takes it.
  send_value(client, 2);
  EXPECT_TRUE(world.core.runUntil([&] { return reader.returns.load() == 1; }, 10000));
  world.core.runOnce(100);
  EXPECT_EQ(1, reader.calls.load());
  EXPECT_EQ(0,
            world.core.Register_Socket(&other, "next", ready_handler(), "Reader::Next", &reader));
  EXPECT_EQ(1, world.core.registeredSocketCount());
  world.core.Cancel_Socket(&other);
}

TEST(PooledSocketHandlers, AStreamItsWorkerGivesUpIsCancelledAndClosed) {
  CollectorCore world;
  ReliSock client;
  ReliSock* server = new ReliSock;
  ASSERT_TRUE(client.connect_socketpair(*server));
  Reader reader;
  reader.result = 0;
  ASSERT_GE(world.core.Register_Socket(server, "ends", ready_handler(), "Reader::Ends", &reader),
            0);
  send_value(client, 1);
  EXPECT_TRUE(world.core.runUntil([&] { return world.core.registeredSocketCount() == 0; }, 10000));
  EXPECT_EQ(1, reader.calls.load());
  EXPECT_GE(reader.tid.load(), 2);
  // The daemon deleted the stream: its end is closed.
  client.set_timeout_raw(5);
  client.decode();
  int value = 0;
  EXPECT_FALSE(client.code(value));
}

}  // namespace
}  // namespace pooled_socket_handlers_test
