// Connects that never complete, made for real: a listener whose one-place
// queue is full drops every further SYN. The long waits (10 seconds,
// 5 seconds exact, and a failed non-blocking attempt) are covered once here.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::CONNECT_IN_PROGRESS;
using quarlo::Sock;
using quarlo_test::ConnectProbe;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SockConnectTimeout, ConnectsThatNeverCompleteGiveUpOnTime) {
  quarlo_test::AddressWorld world;
  quarlo_test::loopback_host(world);
  quarlo_test::LogCapture log;
  quarlo_test::Listener listener(0);
  listener.fill_queue();
  const std::string target = listener.sinful();

  {
    SCOPED_TRACE("a time-out of 5 keeps trying for the 10-second floor");
    quarlo::ReliSock sock;
    sock.set_timeout_raw(5);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, sock.connect(target.c_str(), 0, false, nullptr));
    const double took = seconds_since(start);
    // The deadline is kept in whole seconds of the wall clock, so a start
    // late in a second ends a little after nine seconds.
    EXPECT_GE(took, 8.9);
    EXPECT_LT(took, 14.0);
    EXPECT_EQ(1, log.count_containing("attempt to connect to"));
    EXPECT_EQ(1, log.count_containing("attempt to connect to " + target +
                                      " failed: timed out after 10 seconds."));
    EXPECT_EQ(Sock::sock_bound, sock.state());
    EXPECT_EQ(5, sock.current_timeout());
  }
  {
    SCOPED_TRACE("an exact time-out stops at 5 seconds");
    log.clear();
    quarlo::ReliSock sock;
    sock.set_timeout_raw(5);
    sock.set_exact_connect_timeout(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, sock.connect(target.c_str(), 0, false, nullptr));
    const double took = seconds_since(start);
    EXPECT_GE(took, 3.9);
    EXPECT_LT(took, 8.0);
    EXPECT_EQ(1, log.count_containing("failed: timed out after 5 seconds."));
  }
  {
    SCOPED_TRACE("a failed non-blocking attempt waits for its retry time");
    log.clear();
    ConnectProbe sock;
    sock.set_timeout_raw(5);
    ASSERT_EQ(CONNECT_IN_PROGRESS, sock.connect(target.c_str(), 0, true, nullptr));
    // One SYN retransmission, then the kernel fails the attempt (about 3 s).
    const int syn_count = 1;
    ASSERT_EQ(
        0, setsockopt(sock.get_file_desc(), IPPROTO_TCP, TCP_SYNCNT, &syn_count, sizeof syn_count));
    pollfd item = {sock.get_file_desc(), POLLOUT, 0};
    ASSERT_EQ(1, poll(&item, 1, 20000));
    const time_t now = quarlo_platform::wall_clock_seconds();
    EXPECT_EQ(CONNECT_IN_PROGRESS, sock.finish_connect());
    EXPECT_EQ(Sock::sock_connect_pending_retry, sock.state());
    EXPECT_GE(sock.retry_time_value(), now + 1);
    EXPECT_EQ(sock.retry_time_value(), sock.due_time());
    EXPECT_EQ(1, log.count_containing("failed: connect errno = 110."));
    EXPECT_EQ(1, log.count_containing("  Will keep trying for 10 total seconds ("));
    EXPECT_EQ(1, log.count_containing("non-blocking CONNECT  waiting for next attempt fd="));

    // At its retry time the event loop starts the next attempt.
    EXPECT_EQ(CONNECT_IN_PROGRESS, sock.finish_connect());
    EXPECT_EQ(Sock::sock_connect_pending, sock.state());
    EXPECT_EQ(sock.attempt_limit_value(), sock.due_time());
  }
  {
    SCOPED_TRACE("the exchange's deadline ends a non-blocking connect before its time-out");
    log.clear();
    ConnectProbe sock;
    sock.set_timeout_raw(20);
    sock.set_due_in(1);
    ASSERT_EQ(CONNECT_IN_PROGRESS, sock.connect(target.c_str(), 0, true, nullptr));
    // The loop is asked to come back at the deadline, not at the time-out.
    EXPECT_LE(sock.due_time(), quarlo_platform::wall_clock_seconds() + 1);
    const auto start = std::chrono::steady_clock::now();
    while (!sock.due_time_passed() && seconds_since(start) < 30) {
      poll(nullptr, 0, 100);
    }
    ASSERT_TRUE(sock.due_time_passed());
    EXPECT_EQ(0, sock.finish_connect());
    EXPECT_FALSE(sock.is_connect_pending());
    EXPECT_EQ(1, log.count_containing("attempt to connect to " + target + " failed: timed out"));
  }
}

}  // namespace
