// The selector over real descriptors: readiness, time-outs, signals, the
// per-set limit, duplicates, large descriptor values and the state dump.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_utils/events/selector.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::Selector;

// Two connected stream sockets: a byte written to one end makes the other readable. The destructor
// closes both, so a test that leaves early on a failed ASSERT leaks nothing.
struct SocketPair {
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  // If socketpair() fails, the destructor closes -1, which merely returns an error instead of
  // hitting a descriptor in use elsewhere.
  int fds[2] = {-1, -1};
};

TEST(SelectorTest, ReportsReadableAndWritableDescriptors) {
  SocketPair pair;
  Selector selector;
  selector.add_fd(pair.fds[0], Selector::IO_READ);
  selector.add_fd(pair.fds[0], Selector::IO_WRITE);
  // The time-out only keeps a broken selector from hanging the test; a new socket is writable at
  // once.
  selector.arm_timeout(5, 0);
  selector.run();
  ASSERT_TRUE(selector.fds_are_ready());
  EXPECT_EQ(1, selector.ready_count());
  EXPECT_FALSE(selector.fd_ready(pair.fds[0], Selector::IO_READ));
  EXPECT_TRUE(selector.fd_ready(pair.fds[0], Selector::IO_WRITE));

  ASSERT_EQ(1, write(pair.fds[1], "x", 1));
  // The second run reuses the interests and the time-out set above. The ready count goes from 1 to
  // 2 for the same descriptor, so it counts descriptor and interest pairs, not distinct
  // descriptors.
  selector.run();
  EXPECT_EQ(2, selector.ready_count());
  EXPECT_TRUE(selector.fd_ready(pair.fds[0], Selector::IO_READ));
  // An interest value of 7 gets false even though the descriptor is ready for both reading and
  // writing.
  EXPECT_FALSE(selector.fd_ready(pair.fds[0], static_cast<Selector::SelectorInterest>(7)));
}

TEST(SelectorTest, TimeOutLeavesNothingReady) {
  SocketPair pair;
  Selector selector;
  selector.add_fd(pair.fds[0], Selector::IO_READ);
  // The second argument is in microseconds, so this waits 20 ms.
  selector.arm_timeout(0, 20000);
  selector.run();
  EXPECT_TRUE(selector.did_time_out());
  EXPECT_EQ(0, selector.ready_count());
  EXPECT_EQ(0, selector.select_errno());
  EXPECT_FALSE(selector.fd_ready(pair.fds[0], Selector::IO_READ));
}

TEST(SelectorTest, AClosedDescriptorFailsTheWait) {
  Selector selector;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  close(fds[0]);
  close(fds[1]);
  // Adding a closed descriptor is accepted; the error shows up only in run(). Nothing may be
  // opened in between, or the number could be reused and the wait would not fail.
  selector.add_fd(fds[0], Selector::IO_READ);
  selector.arm_timeout(1, 0);
  selector.run();
  EXPECT_TRUE(selector.has_failed());
  EXPECT_EQ(EBADF, selector.select_errno());
}

TEST(SelectorTest, ASignalEndsTheWaitAsSignalled) {
  struct sigaction action = {};
  struct sigaction previous = {};
  // SIGALRM ends the process by default, so a handler that does nothing must be in place before
  // the timer starts.
  action.sa_handler = [](int) {};
  sigaction(SIGALRM, &action, &previous);
  // A zero interval makes the timer fire once, after 50 ms.
  itimerval once = {{0, 0}, {0, 50000}};
  setitimer(ITIMER_REAL, &once, nullptr);
  SocketPair pair;
  Selector selector;
  selector.add_fd(pair.fds[0], Selector::IO_READ);
  selector.run();  // no time-out: only the signal ends it
  EXPECT_TRUE(selector.was_signalled());
  EXPECT_EQ(EINTR, selector.select_errno());
  sigaction(SIGALRM, &previous, nullptr);
}

TEST(SelectorTest, ADuplicateIsKeptOnceAndMaxFdNeverDrops) {
  quarlo_test::LogCapture log;
  Selector selector;
  selector.add_fd(9, Selector::IO_READ);
  selector.add_fd(9, Selector::IO_READ);
  selector.add_fd(12, Selector::IO_EXCEPT);
  // max_descriptor() is an upper bound: removing 12 leaves it at 12, although 9 is then the
  // highest descriptor still registered.
  selector.remove_fd(12, Selector::IO_EXCEPT);
  EXPECT_EQ(12, selector.max_descriptor());
  selector.dump_state();
  const std::vector<std::string> expected = {
      "State = VIRGIN", "max_fd = 12",     "Selection FD's",     "\tRead {9 } = 1",
      "\tWrite {} = 0", "\tExcept {} = 0", "Timeout not wanted",
  };
  std::vector<std::string> dumped;
  for (const std::string& line : log.lines()) {
    // Lines that start with "selector " are left out of the comparison; rfind() with position 0
    // tests for a prefix.
    if (line.rfind("selector ", 0) != 0) dumped.push_back(line);
  }
  EXPECT_EQ(expected, dumped);
  // Removing the one entry leaves none behind.
  selector.remove_fd(9, Selector::IO_READ);
  // Without this, index 3 below would still address the first dump.
  log.clear();
  selector.dump_state();
  EXPECT_EQ("\tRead {} = 0", log.lines().at(3));
}

TEST(SelectorTest, DumpShowsReadySetsAndTheTimeOut) {
  SocketPair pair;
  ASSERT_EQ(1, write(pair.fds[1], "x", 1));
  Selector selector;
  selector.add_fd(pair.fds[0], Selector::IO_READ);
  selector.arm_timeout(2, 500);
  selector.run();
  // Capturing begins after run(), so the log holds the dump's lines and nothing from the wait.
  quarlo_test::LogCapture log;
  selector.dump_state();
  const std::string fd = std::to_string(pair.fds[0]);
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) {
    if (line.rfind("selector ", 0) != 0) lines.push_back(line);
  }
  // Eleven lines are the state, the maximum, a heading with three selection sets, a heading with
  // three ready sets, and the time-out. The count is asserted first because the indexes below
  // depend on it.
  ASSERT_EQ(11u, lines.size());
  EXPECT_EQ("State = FDS_READY", lines[0]);
  EXPECT_EQ("Ready FD's", lines[6]);
  EXPECT_EQ("\tRead {" + fd + " } = 1", lines[7]);
  EXPECT_EQ("Timeout = 2.000500 seconds", lines[10]);
}

TEST(SelectorTest, AHighDescriptorValueIsWatched) {
  rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  // Descriptor 1500 can exist only under a limit above it. It also lies past the 1024 bits of a
  // standard fd_set, which is the point of the test.
  if (limit.rlim_max < 1600) GTEST_SKIP() << "the hard descriptor limit is below 1600";
  if (limit.rlim_cur < 1600) {
    limit.rlim_cur = 1600;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  }
  SocketPair pair;
  ASSERT_EQ(1500, dup2(pair.fds[0], 1500));
  ASSERT_EQ(1, write(pair.fds[1], "x", 1));
  Selector selector;
  selector.add_fd(1500, Selector::IO_READ);
  selector.arm_timeout(5, 0);
  selector.run();
  EXPECT_TRUE(selector.fds_are_ready());
  EXPECT_TRUE(selector.fd_ready(1500, Selector::IO_READ));
  // The duplicate needs its own close, as the pair's destructor knows only the two original
  // descriptors.
  close(1500);
}

TEST(SelectorDeathTest, TheEntryPastTheCapacityIsFatal) {
  EXPECT_EQ(1024, Selector::fd_capacity());
  struct Case {
    Selector::SelectorInterest interest;
    const char* text;
  };
  const Case cases[] = {{Selector::IO_READ, "Selector::add_fd(): read fd_set is full"},
                        {Selector::IO_WRITE, "Selector::add_fd(): write fd_set is full"},
                        {Selector::IO_EXCEPT, "Selector::add_fd(): except fd_set is full"}};
  for (const Case& c : cases) {
    Selector selector;
    // The capacity limits the number of entries per set, not the descriptor value: 5000 to 6023
    // are accepted and the 1025th entry is fatal. The descriptors need not be open, since run() is
    // never called.
    for (int fd = 0; fd < 1024; ++fd) selector.add_fd(fd + 5000, c.interest);
    EXPECT_EXIT(selector.add_fd(9999, c.interest), testing::ExitedWithCode(4),
                quarlo_test::regex_quoted(std::string("ERROR \"") + c.text + "\""));
  }
}

TEST(SelectorDeathTest, AskingAfterAClearIsFatal) {
  SocketPair pair;
  Selector selector;
  selector.add_fd(pair.fds[0], Selector::IO_READ);
  selector.arm_timeout(0, 1000);
  selector.run();
  // After a mere time-out fd_ready() would still answer false; clearing is what makes the question
  // fatal. Results must therefore be read before clear_all().
  selector.clear_all();
  EXPECT_EXIT(selector.fd_ready(pair.fds[0], Selector::IO_READ), testing::ExitedWithCode(4),
              "Selector::fd_ready\\(\\) called, but selector not in FDS_READY state");
}

}  // namespace
