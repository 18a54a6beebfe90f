/*
 * Runs real programs such as sh, sleep and printf to check how children are started, waited for
 * and given up, and also covers command line splitting and pipe streams. A started Child holds a
 * pid and a pidfd. A completed wait, a kill or an abandon ends that ownership and resets the pid
 * to -1, while a timed-out wait leaves it in place. Failures come back through the return value
 * together with errno, and for a failed start also through last_error. Tests that read a child's
 * output must close their own copy of the write end first, or the end of the output would not
 * arrive.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/processes.h"

namespace {

using quarlo_test::gone_within;
using quarlo_test::process_state;

using namespace quarlo_platform;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Takes argv by value so it can append the null pointer that exec needs at the end. A failed start
// is recorded as a test failure, and the Child is still returned.
Child start(std::vector<const char*> argv, const ChildStdio& stdio = {}) {
  argv.push_back(nullptr);
  Child child;
  EXPECT_TRUE(start_child(argv.data(), stdio, &child)) << argv[0] << ": " << strerror(errno);
  return child;
}

// An ordinary exit status is passed on as it is. The fault signals map to fixed 32-bit codes with
// the top bit set, which no exit status can equal. Other signals give 128 plus their number, so
// TERM (15) is 143 and KILL (9) is 137.
TEST(ChildExitCodes, NormalExitFaultsAndOtherSignals) {
  struct Case {
    const char* script;
    uint32_t code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -SEGV $$", 0xC0000005u},
      {"kill -BUS $$", 0xC0000006u},
      {"kill -ILL $$", 0xC000001Du},
      {"kill -FPE $$", 0xC0000094u},
      {"kill -TRAP $$", 0x80000003u},
      {"kill -TERM $$", 143},
      {"kill -KILL $$", 137},
      {"kill -ABRT $$", 128 + SIGABRT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Child child = start({"sh", "-c", c.script});
    // A value that no case expects, so a wait that leaves code unwritten fails the comparison.
    uint32_t code = 12345;
    ASSERT_EQ(wait_child(&child, 10000, &code), 1);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(child.pid, -1);
    EXPECT_EQ(child.pidfd, -1);
  }
}

// The exec's own error reaches the caller as a failed start, not as a child that exits early.
// /etc/passwd/x treats a file as a directory, and /etc is a directory that cannot be executed.
TEST(StartChild, MissingProgramOrDirectoryIsTheExecsError) {
  struct Case {
    const char* program;
    int error;
    uint32_t last_error;
  } cases[] = {
      {"no-such-program-quarlo", ENOENT, kErrorFileNotFound},
      {"/no/such/dir/prog", ENOENT, kErrorFileNotFound},
      {"/etc/passwd/x", ENOTDIR, kErrorPathNotFound},
      {"/etc", EACCES, kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const char* argv[] = {c.program, nullptr};
    Child child;
    // Both error values are cleared first, so one left over from the previous case cannot pass for
    // this one's.
    errno = 0;
    set_last_error(kErrorSuccess);
    EXPECT_FALSE(start_child(argv, {}, &child));
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(last_error(), c.last_error);
    EXPECT_EQ(child.pid, -1);
  }
  // Without a program name there is nothing to execute.
  const char* empty[] = {nullptr};
  Child child;
  EXPECT_FALSE(start_child(empty, {}, &child));
  EXPECT_EQ(errno, EINVAL);
}

TEST(StartChild, ArgumentsReachTheProgramUntouchedAndOnlyTheChildsEndIsInherited) {
  int out[2];
  ASSERT_TRUE(make_pipe(out));
  ChildStdio stdio;
  stdio.out = out[1];
  // No interpreter sees the arguments; the child holds no copy of our read
  // end, so the output ends when the child does.
  Child child = start({"printf", "[%s]", "a b;exit 7", "$HOME", "", "x\ny"}, stdio);
  close_pipe_end(out[1]);
  std::string text;
  char buffer[256];
  int64_t n;
  while ((n = read_with_timeout(out[0], buffer, sizeof buffer, 10000)) > 0) text.append(buffer, n);
  // Zero is the end of the output. A timeout or a read error would have ended the loop with -1.
  EXPECT_EQ(n, 0);
  close_pipe_end(out[0]);
  // printf repeats its format for each argument, so the brackets show where every argument begins
  // and ends, the empty one included.
  EXPECT_EQ(text, "[a b;exit 7][$HOME][][x\ny]");
  uint32_t code;
  EXPECT_EQ(wait_child(&child, 10000, &code), 1);
  EXPECT_EQ(code, 0u);
}

// A timed-out wait returns 0 and changes neither code nor the child, so it can be waited for again
// or killed. The pid is copied beforehand because kill_child clears it.
TEST(WaitChild, TimedWaitKillAndAbandon) {
  Child sleeper = start({"sleep", "30"});
  const pid_t pid = sleeper.pid;
  uint32_t code = 7;
  const auto begin = Clock::now();
  EXPECT_EQ(wait_child(&sleeper, 200, &code), 0);
  // The bound is below the 200 ms asked for, to leave room for timer rounding.
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(150));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(sleeper.pid, pid);
  EXPECT_TRUE(kill_child(&sleeper));
  EXPECT_EQ(sleeper.pid, -1);
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(5)));

  // A child given up on is reaped by the layer once it ends: no zombie.
  Child brief = start({"sleep", "0.3"});
  const pid_t brief_pid = brief.pid;
  abandon_child(&brief);
  EXPECT_EQ(brief.pid, -1);
  // Abandoning does not kill: the child still has most of its 0.3 s to run at this point.
  EXPECT_NE(process_state(brief_pid), 0);
  EXPECT_TRUE(gone_within(brief_pid, std::chrono::seconds(5)));
}

// The first child ends at once while the second is being waited for. A wait that took whichever
// child ended first would return 4 here and lose that status for its owner.
TEST(WaitChild, NeverTakesAnotherOwnersChild) {
  Child mine = start({"sh", "-c", "exit 4"});
  Child other = start({"sh", "-c", "sleep 0.2; exit 5"});
  uint32_t code;
  ASSERT_EQ(wait_child(&other, 10000, &code), 1);
  EXPECT_EQ(code, 5u);
  // A timeout of -1 waits without a limit.
  ASSERT_EQ(wait_child(&mine, -1, &code), 1);
  EXPECT_EQ(code, 4u);
  // Nothing left to wait for.
  EXPECT_EQ(wait_child(&mine, 0, &code), -1);
}

// Spaces, tabs and line ends separate arguments unless they stand inside quotes. Quotes join what
// they touch, so a"b c"d is one argument, and an empty pair makes an empty argument. Backslashes
// are special only in front of a quote, and an unclosed quote runs to the end of the line.
TEST(SplitCommandLine, QuotesBackslashesAndSpaces) {
  struct Case {
    const char* line;
    Args args;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"a b\tc\r\nd", {"a", "b", "c", "d"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\" x \"\"", {"", "x", ""}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"q\\\"x\"", {"q\"x"}},                   // \" is a literal quote
      {"\"a\\\\\" b", {"a\\", "b"}},              // \\" is one backslash, then the quote closes
      {"\"a\\\\\\\"b\"", {"a\\\"b"}},             // \\\" is a backslash and a quote
      {"c:\\dir\\x y\\", {"c:\\dir\\x", "y\\"}},  // backslashes elsewhere are themselves
      {"\"open to the end", {"open to the end"}},
      {"\"line\nbreak\"", {"line\nbreak"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_command_line(c.line), c.args);
  }
  EXPECT_TRUE(split_command_line(nullptr).empty());
}

// Writing to a pipe without a reader normally raises SIGPIPE, which ends the process by default.
// The stream must turn that into an EPIPE error and leave no signal pending for later.
TEST(PipeStreams, WriteToAGoneReaderFailsWithoutSigpipe) {
  int ends[2];
  ASSERT_TRUE(make_pipe(ends));
  FILE* out = open_pipe_stream(ends[1], "w");
  ASSERT_NE(out, nullptr);
  close_pipe_end(ends[0]);
  ASSERT_GE(std::fputs("to nobody\n", out), 0);  // buffered
  errno = 0;
  EXPECT_EQ(std::fclose(out), EOF);  // the flush on close fails
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  // The descriptor is released even though the flush failed, so the caller must not close it
  // again.
  EXPECT_EQ(fcntl(ends[1], F_GETFD), -1);  // the stream's close released it
}

// The three outcomes of a timed read are -1 with ETIMEDOUT when nothing comes, a byte count when
// there is data, and 0 once the writer has closed its end.
TEST(PipeStreams, TimedReadsDataEndAndTimeout) {
  int ends[2];
  ASSERT_TRUE(make_pipe(ends));
  char buffer[16];
  const auto begin = Clock::now();
  errno = 0;
  EXPECT_EQ(read_with_timeout(ends[0], buffer, sizeof buffer, 150), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(100));
  ASSERT_EQ(write(ends[1], "abc", 3), 3);
  // Data already in the pipe is returned even with a timeout of 0, and the call does not wait for
  // the 16-byte buffer to fill.
  EXPECT_EQ(read_with_timeout(ends[0], buffer, sizeof buffer, 0), 3);
  close_pipe_end(ends[1]);
  EXPECT_EQ(read_with_timeout(ends[0], buffer, sizeof buffer, 1000), 0);
  close_pipe_end(ends[0]);

  FILE* reader = open_pipe_stream(-1, "r");
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
