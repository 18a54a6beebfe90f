// Timed reads and writes against real loopback connections: would-block,
// short and whole reads, time-outs, peers that close, reset or talk back,
// and signals that must neither fail a call nor stretch its deadline.
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/sockets/quarlo_rw.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_pair.h"

namespace {

using quarlo_test::LogCapture;
using quarlo_test::LoopbackPair;
using Clock = std::chrono::steady_clock;

// Runs quarlo_read and quarlo_write on one end of a LoopbackPair while the test plays the peer on
// the other, then checks the return value, the logged line and often the elapsed time. A table
// covers the reads that end through data or a close; separate tests cover time-outs, signals and
// writes. AlarmRain interrupts the waits, and seconds_since measures them on the steady clock,
// which changes to the wall clock don't move. The death test at the end covers arguments that end
// the process.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A SIGALRM every 100 ms while it lives, with a handler that does nothing
// and no SA_RESTART, so every blocking call in between is interrupted.
class AlarmRain {
 public:
  AlarmRain() {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    // The handler must be in place before the timer starts, since the default action of SIGALRM
    // ends the process.
    sigaction(SIGALRM, &action, &previous_);
    // The first pair is the repeat interval and the second the delay to the first alarm, both
    // 100000 microseconds. A zero second pair would leave the timer off.
    itimerval every = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~AlarmRain() {
    itimerval off = {};
    // The timer stops before the old handler returns; in the other order a late alarm could meet
    // the default action and kill the test process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ = {};
};

struct ReadCase {
  const char* name;
  std::function<void(LoopbackPair&)> peer;  // what the peer does first
  int size;
  int timeout;
  int flags;
  bool non_blocking;
  // In this table a positive result is the number of bytes read, 0 means that nothing was taken
  // and -2 that the peer closed or reset. A time-out is -1 and has its own tests.
  int result;
  const char* line;  // a piece of the line it logs, or null
};

TEST(QuarloReadTest, LoopbackCases) {
  const ReadCase cases[] = {
      {"non-blocking with nothing waiting would block", [](LoopbackPair&) {}, 4, 0, 0, true, 0,
       nullptr},
      {"non-blocking takes the fewer bytes waiting", [](LoopbackPair& p) { p.peer_sends("abc"); },
       10, 0, 0, true, 3, nullptr},
      {"blocking waits for every byte",
       [](LoopbackPair& p) {
         // Three bytes are sent before the read starts and seven more from a thread, so the read
         // must join 3 + 7 = 10. The detached thread copies the descriptor instead of holding a
         // reference to the pair.
         p.peer_sends("abc");
         std::thread([fd = p.peer] { send(fd, "defghij", 7, MSG_NOSIGNAL); }).detach();
       },
       10, 5, 0, false, 10, nullptr},
      {"blocking without a time-out waits for every byte",
       [](LoopbackPair& p) {
         p.peer_sends("ab");
         std::thread([fd = p.peer] { send(fd, "cd", 2, MSG_NOSIGNAL); }).detach();
       },
       4, 0, 0, false, 4, nullptr},
      {"peer closed", [](LoopbackPair& p) { p.close_peer(false); }, 4, 5, 0, false, -2,
       "quarlo_read(): Socket closed when trying to read 4 bytes from <127.0.0.1:"},
      {"peer closed, non-blocking", [](LoopbackPair& p) { p.close_peer(false); }, 4, 0, 0, true, -2,
       "in non-blocking mode"},
      {"peer reset", [](LoopbackPair& p) { p.close_peer(true); }, 4, 5, 0, false, -2,
       "quarlo_read(): Socket closed abnormally when trying to read 4 bytes from "},
      {"peeking after the peer closed is no close",
       [](LoopbackPair& p) {
         p.close_peer(false);
         // Waits until the close has arrived, so that the peek meets the end of the stream and not
         // merely an empty queue.
         p.await_readable();
       },
       4, 0, MSG_PEEK, true, 0, "quarlo_read() failed: recv() 4 bytes from <127.0.0.1:"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    LoopbackPair pair;
    c.peer(pair);
    char buffer[16] = {};
    EXPECT_EQ(c.result, quarlo::quarlo_read(nullptr, pair.ours, buffer, c.size, c.timeout, c.flags,
                                            c.non_blocking));
    // Checked for every row: a call made with non_blocking set must leave the descriptor in
    // blocking mode again.
    EXPECT_FALSE(pair.ours_is_nonblocking());
    if (c.line) {
      EXPECT_TRUE(log.has_line_containing(c.line)) << c.line;
    }
    if (c.result == 10) {
      EXPECT_EQ(std::string("abcdefghij"), std::string(buffer, 10));
    }
  }
}

TEST(QuarloReadTest, TimeOutEndsAfterTheDeadlineNamingThePeerText) {
  LogCapture log;
  LoopbackPair pair;
  char buffer[4];
  const auto start = Clock::now();
  EXPECT_EQ(-1, quarlo::quarlo_read("<the peer>", pair.ours, buffer, 4, 1, 0, false));
  const double took = seconds_since(start);
  // The lower bound sits 50 ms under the one-second time-out; the upper one leaves a slow machine
  // plenty of room.
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 10.0);
  EXPECT_TRUE(log.has_line_containing("quarlo_read(): timeout reading 4 bytes from <the peer>."));
}

TEST(QuarloReadTest, SignalsNeitherFailTheReadNorMoveItsDeadline) {
  LoopbackPair pair;
  char buffer[4];
  {
    // Data that arrives between the signals is read in full.
    AlarmRain rain;
    // The data comes after 350 ms, so about three alarms (at 100, 200 and 300 ms) hit the read
    // before there is anything to take.
    std::thread([fd = pair.peer] {
      std::this_thread::sleep_for(std::chrono::milliseconds(350));
      send(fd, "wxyz", 4, MSG_NOSIGNAL);
    }).detach();
    EXPECT_EQ(4, quarlo::quarlo_read(nullptr, pair.ours, buffer, 4, 5, 0, false));
    EXPECT_EQ(0, memcmp(buffer, "wxyz", 4));
  }
  LogCapture log;
  // Alarms come ten times within the one-second time-out. A read that began its full second again
  // after each interruption would not time out while they last.
  AlarmRain rain;
  const auto start = Clock::now();
  EXPECT_EQ(-1, quarlo::quarlo_read(nullptr, pair.ours, buffer, 4, 1, 0, false));
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 10.0);
  EXPECT_TRUE(log.has_line_containing("quarlo_read(): timeout reading 4 bytes"));
  // An interrupted wait must not be logged as a failure either; the time-out line is the expected
  // report.
  EXPECT_FALSE(log.has_line_containing("failed"));
}

TEST(QuarloWriteTest, LoopbackCases) {
  {
    SCOPED_TRACE("non-blocking write goes out and the socket blocks again");
    LoopbackPair pair;
    EXPECT_EQ(5, quarlo::quarlo_write(nullptr, pair.ours, "hello", 5, 0, 0, true));
    EXPECT_FALSE(pair.ours_is_nonblocking());
    char got[5];
    EXPECT_EQ(5, recv(pair.peer, got, 5, MSG_WAITALL));
  }
  {
    SCOPED_TRACE("a peer that talks back does not stop the write");
    LoopbackPair pair;
    // The unread byte makes our end readable during the write. Readability alone must therefore
    // not be taken for a close; in the next block the end of the stream makes it readable, and
    // there the write must fail.
    pair.peer_sends("!");
    EXPECT_EQ(4, quarlo::quarlo_write(nullptr, pair.ours, "data", 4, 5, 0, false));
    char got[4];
    EXPECT_EQ(4, recv(pair.peer, got, 4, MSG_WAITALL));
    EXPECT_EQ(0, memcmp(got, "data", 4));
  }
  {
    SCOPED_TRACE("a peer that closed is a failed write");
    LogCapture log;
    LoopbackPair pair;
    pair.close_peer(false);
    pair.await_readable();
    EXPECT_EQ(-1, quarlo::quarlo_write(nullptr, pair.ours, "data", 4, 5, 0, false));
    EXPECT_TRUE(
        log.has_line_containing("quarlo_write(): Socket closed when trying to write 4 bytes to <"));
  }
  {
    SCOPED_TRACE("writing to a reset peer fails, and the process lives (no SIGPIPE)");
    LoopbackPair pair;
    pair.close_peer(true);
    pair.await_readable();
    const std::vector<char> block(1 << 20, 'x');
    // Repeated because the first write may just collect the pending reset error, while a later
    // write on the broken connection is the kind that raises SIGPIPE unless it is suppressed.
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(-1, quarlo::quarlo_write(nullptr, pair.ours, block.data(),
                                         static_cast<int>(block.size()), 0, 0, false));
    }
    EXPECT_EQ(-1, quarlo::quarlo_write(nullptr, pair.ours, "x", 1, 0, 0, true));
  }
}

TEST(QuarloWriteTest, AStalledPeerTimesOutAtTheDeadline) {
  LogCapture log;
  LoopbackPair pair;
  // 64 << 20 is 67108864, the byte count that the logged line must name.
  const std::vector<char> block(64 << 20, 'x');  // more than both socket buffers hold
  const auto start = Clock::now();
  EXPECT_EQ(-1, quarlo::quarlo_write("<stalled>", pair.ours, block.data(),
                                     static_cast<int>(block.size()), 1, 0, false));
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_TRUE(
      log.has_line_containing("quarlo_write(): timed out writing 67108864 bytes to <stalled>"));
}

TEST(QuarloReadDeathTest, BadArgumentsAreFatal) {
  char buffer[1];
  // Each call has one bad argument, a null buffer with size 1 or a real buffer with size 0, so the
  // assertion text shows which check ended the child process. The parentheses are escaped because
  // the pattern is a regular expression.
  EXPECT_EXIT(quarlo::quarlo_read(nullptr, 0, nullptr, 1, 0, 0, false), testing::ExitedWithCode(4),
              "Assertion ERROR on \\(buf != 0\\)");
  EXPECT_EXIT(quarlo::quarlo_read(nullptr, 0, buffer, 0, 0, 0, false), testing::ExitedWithCode(4),
              "Assertion ERROR on \\(sz > 0\\)");
}

}  // namespace
