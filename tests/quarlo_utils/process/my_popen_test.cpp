/*
 * Runs real child processes through the popen, system and timer interfaces and checks what comes
 * back: stream contents, exit codes, errno and process state. Argument lists come from list_of,
 * streams are drained by read_all, and Captured swaps a standard descriptor for a temporary file
 * when a child's output goes past the pipe. Tests that watch a child have its shell print its own
 * process ID and then exec the long-running program, which keeps that ID for the later state
 * checks.
 */
#include "quarlo_utils/process/my_popen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/process/quarlo_arglist.h"

namespace my_popen_test {
namespace {

using quarlo_test::gone_within;
using quarlo_test::process_state;

using namespace quarlo;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

ArgList list_of(const Args& args) {
  ArgList list;
  for (const std::string& a : args) list.AddArg(a.c_str());
  return list;
}

// All of a read-mode stream.
std::string read_all(FILE* fp) {
  // The loop stops at the first read of zero bytes, so for a pipe it blocks until the write ends
  // are closed. The stream stays open and still belongs to the caller.
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, fp)) > 0) text.append(buffer, n);
  return text;
}

// One of our standard descriptors sent to a temporary file while the object
// lives; what was written there is read back with text().
class Captured {
 public:
  // The original descriptor must be saved by dup before dup2 replaces it, or there would be
  // nothing to restore. The flush first sends text already buffered to its old destination,
  // keeping it out of the capture.
  explicit Captured(int fd) : fd_(fd), file_(std::tmpfile()), saved_(dup(fd)) {
    std::fflush(nullptr);
    dup2(fileno(file_), fd_);
  }
  ~Captured() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    // Writes through fd_ move the offset it shares with file_, so without the rewind the read
    // would start at the end of the captured text.
    std::rewind(file_);
    return read_all(file_);
  }

 private:
  void restore() {
    // A saved_ of -1 means the descriptor is already back, so the destructor does nothing more
    // here after a call to text().
    if (saved_ < 0) return;
    // Flush while fd_ still leads to the temporary file; after the dup2 the buffered text would go
    // to the original descriptor.
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  FILE* file_;
  int saved_;
};

// ---- my_popen and my_pclose -------------------------------------------------

TEST(MyPopen, ReadModeTakesStandardErrorOnlyWithOption1) {
  const char* command = "sh -c \"echo out; echo err >&2\"";
  Captured our_stderr(2);
  FILE* merged = my_popen(command, "r", MY_POPEN_OPT_WANT_STDERR);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(read_all(merged), "out\nerr\n");
  EXPECT_EQ(my_pclose(merged), 0u);
  FILE* plain = my_popen(command, "r", 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(read_all(plain), "out\n");
  EXPECT_EQ(my_pclose(plain), 0u);
  // The first run's "err" went into the merged stream, so only the second run's reaches our own
  // descriptor.
  EXPECT_EQ(our_stderr.text(), "err\n");
}

TEST(MyPopen, WriteModeChildReadsThePipeAndWritesOurStandardOutput) {
  Captured our_stdout(1);
  const char* const argv[] = {"tr", "a-z", "A-Z", nullptr};
  FILE* in = my_popen_argv(argv, "w");
  ASSERT_NE(in, nullptr);
  std::fputs("hello\nworld\n", in);
  // tr ends only when its input does, so the close must come before the wait. Waiting for the exit
  // also ensures that the output is complete before text() reads it.
  EXPECT_EQ(my_pclose_wait(in), 0);
  EXPECT_EQ(our_stdout.text(), "HELLO\nWORLD\n");
}

TEST(MyPopen, ArgumentsArriveIntactFromEveryForm) {
  // printf reuses its format until the arguments run out, so every word after the format gets its
  // own brackets. An empty argument shows as [], and one that was split or dropped would change
  // the bracket pattern.
  const Args args{"printf",        "[%s]",           "a b",    "q\"x", "",
                  "back\\slash\\", "tab\tnew\nline", "$HOME;*"};
  const std::string expected = "[a b][q\"x][][back\\slash\\][tab\tnew\nline][$HOME;*]";
  const ArgList list = list_of(args);
  FILE* from_list = my_popen(list, "r");
  ASSERT_NE(from_list, nullptr);
  EXPECT_EQ(read_all(from_list), expected);
  EXPECT_EQ(my_pclose(from_list), 0u);
  // The command line the list writes is split back into the same words.
  MyString line;
  ASSERT_TRUE(list.ToWindowsCommandLine(&line));
  FILE* from_line = my_popen(line.c_str(), "r");
  ASSERT_NE(from_line, nullptr);
  EXPECT_EQ(read_all(from_line), expected);
  EXPECT_EQ(my_pclose(from_line), 0u);
}

TEST(MyPopen, CommandLineSplitRoundTripsThroughTheListsQuoting) {
  // Covers empty words, whitespace, quotes, and backslashes before a quote or at the end of a
  // word, where Windows quoting treats them differently from backslashes elsewhere.
  const Args cases[] = {
      {"prog"},
      {"prog", ""},
      {"a b", "c\td", "e\r\nf"},
      {"say \"hi\"", "\"", "\"\""},
      {"c:\\dir\\", "c:\\dir with space\\", "x\\\\\"y", "\\\"", "\\"},
      {"trailing\\\\", "in\\side", "\\\\server\\share path"},
  };
  for (const Args& args : cases) {
    MyString line;
    ASSERT_TRUE(list_of(args).ToWindowsCommandLine(&line));
    SCOPED_TRACE(line.c_str());
    EXPECT_EQ(quarlo_platform::split_command_line(line.c_str()), std::vector<std::string>(args));
  }
}

TEST(MyPopen, StartFailuresGiveNoStream) {
  errno = 0;
  EXPECT_EQ(my_popen("no-such-program-quarlo", "r", MY_POPEN_OPT_FAIL_QUIETLY), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(my_popen("true", nullptr), nullptr);
  EXPECT_EQ(my_popen("", "r", MY_POPEN_OPT_FAIL_QUIETLY), nullptr);
  EXPECT_EQ(my_popen(list_of({"true"}), "r", 0, nullptr, true, "data"), nullptr);
  EXPECT_EQ(errno, ENOTSUP);
  const char* const none[] = {nullptr};
  EXPECT_EQ(my_popen_argv(none, "r", MY_POPEN_OPT_FAIL_QUIETLY), nullptr);
  // An argument longer than the host takes fails at the exec, and says so.
  errno = 0;
  // Linux limits a single argument to 32 pages, 131072 bytes with 4 KiB pages, so 300000
  // characters are refused even though the program itself exists.
  EXPECT_EQ(my_popen(list_of({"true", std::string(300000, 'a')}), "r", MY_POPEN_OPT_FAIL_QUIETLY),
            nullptr);
  EXPECT_EQ(errno, E2BIG);
  MyPopenTimer timer;
  EXPECT_EQ(timer.start_program(list_of({"true", std::string(300000, 'a')}), false), E2BIG);
}

TEST(MyPclose, ForeignStreamIsClosedAndReported) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FILE* foreign = fdopen(ends[0], "r");
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(my_pclose(foreign), MYPCLOSE_EX_NO_SUCH_FP);
  // F_GETFD fails on a closed descriptor, which shows that the stream was closed despite the error
  // result. The caller must not close it again.
  EXPECT_EQ(fcntl(ends[0], F_GETFD), -1);
  FILE* other = fdopen(ends[1], "w");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(my_pclose_wait(other), -1);
  EXPECT_EQ(fcntl(ends[1], F_GETFD), -1);
}

TEST(MyPclose, ExitCodesOfSignalsAndFaults) {
  // In these commands $$ is the shell itself, so the direct child dies of the signal. SIGTERM,
  // number 15, is reported as 128 + 15 = 143, while SIGSEGV gives 0xC0000005, the Windows access
  // violation code, instead of 139.
  struct Case {
    const char* command;
    uint32_t code;
  } cases[] = {
      {"sh -c \"exit 3\"", 3},
      {"sh -c \"kill -SEGV $$\"", 0xC0000005u},
      {"sh -c \"kill -TERM $$\"", 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FILE* fp = my_popen(c.command, "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(my_pclose(fp), c.code);
  }
}

TEST(MyPclose, KillAfterTheWait) {
  FILE* fp = my_popen("sh -c \"echo $$; exec sleep 30\"", "r");
  ASSERT_NE(fp, nullptr);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, fp), nullptr);
  const pid_t pid = std::atoi(line);
  const auto begin = Clock::now();
  EXPECT_EQ(my_pclose(fp, 1, true), MYPCLOSE_EX_I_KILLED_IT);
  const auto waited = Clock::now() - begin;
  // The lower bound leaves 100 ms of slack below the one-second limit; the upper one shows that
  // the close did not sit out the 30-second sleep.
  EXPECT_GE(waited, milliseconds(900));
  EXPECT_LT(waited, milliseconds(5000));
  EXPECT_TRUE(gone_within(pid, milliseconds(5000)));
}

TEST(MyPclose, ChildLeftRunningIsReapedWhenItEnds) {
  FILE* fp = my_popen("sh -c \"echo $$; exec sleep 0.5\"", "r");
  ASSERT_NE(fp, nullptr);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, fp), nullptr);
  const pid_t pid = std::atoi(line);
  EXPECT_EQ(my_pclose(fp, 0, false), MYPCLOSE_STILL_ACTIVE);
  EXPECT_NE(process_state(pid), 0);  // still running: nothing waited for it
  // No later call here collects the child, so it has to be reaped without the caller's help to
  // leave the process table.
  EXPECT_TRUE(gone_within(pid, milliseconds(5000))) << "state " << process_state(pid);
}

TEST(MyPclose, EachOwnerGetsItsOwnChildsExit) {
  FILE* fp = my_popen("sh -c \"sleep 0.2; exit 5\"", "r");
  ASSERT_NE(fp, nullptr);
  // The popen child ends while this one is being waited for.
  const char* const argv[] = {"sh", "-c", "sleep 0.6; exit 6", nullptr};
  // The popen child exits after 0.2 seconds, while this call blocks for about 0.6. A wait that
  // accepted any child would swallow the 5 that my_pclose_wait must still return.
  EXPECT_EQ(quarlo_platform::run_program_and_wait(argv), 6);
  EXPECT_EQ(my_pclose_wait(fp), 5);
}

TEST(MyPopen, WritingToAChildThatStoppedReadingFailsQuietly) {
  FILE* in = my_popen("true", "w");
  ASSERT_NE(in, nullptr);
  std::this_thread::sleep_for(milliseconds(200));
  // The block is far larger than a usual stdio buffer, so fwrite itself has to write to the pipe
  // and meet the error, rather than leaving it to the close.
  const std::string block(256 * 1024, 'x');
  errno = 0;
  EXPECT_LT(std::fwrite(block.data(), 1, block.size(), in), block.size());
  // Seeing EPIPE at all requires that SIGPIPE does not end this process, which is its default
  // action.
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(std::ferror(in));
  // The failed write does not colour the result: the close still gives the child's own exit code.
  EXPECT_EQ(my_pclose(in), 0u);
}

TEST(MySystem, ExitCodesOfTheWaitingForms) {
  EXPECT_EQ(my_system(list_of({"sh", "-c", "exit 7"})), 7);
  EXPECT_EQ(my_spawnl("sh -c \"exit 9\""), 9);
  const char* const argv[] = {"false", nullptr};
  EXPECT_EQ(my_system_argv(argv), 1);
  EXPECT_EQ(my_system(list_of({"sh", "-c", "kill -TERM $$"})), 143);
  // The child's input is closed at once: it reads an end, not our input.
  EXPECT_EQ(my_spawnl("sh -c \"read line; test -z \\\"$line\\\"\""), 0);
  // A program that cannot be started gives -1, which differs from the 127 a shell would return and
  // from the exit codes above.
  EXPECT_EQ(my_system(list_of({"no-such-program-quarlo"})), -1);
  EXPECT_EQ(my_spawnl("/no/such/dir/prog"), -1);
  const char* const missing[] = {"no-such-program-quarlo", nullptr};
  EXPECT_EQ(my_system_argv(missing), -1);
}

// ---- MyPopenTimer -------------------------------------------------------------

TEST(MyPopenTimer, NewObjectHasStartedNothing) {
  MyPopenTimer timer;
  EXPECT_EQ(timer.error_code(), MyPopenTimer::NOT_INITIALIZED);
  EXPECT_STREQ(timer.error_text(), "start_program was never called");
  int status = -1;
  EXPECT_FALSE(timer.wait_for_exit(1, &status));
  EXPECT_EQ(timer.wait_for_output(1), nullptr);
  EXPECT_EQ(timer.read_output(1), MyPopenTimer::NOT_INITIALIZED);
  EXPECT_EQ(timer.output_size(), 0);
  EXPECT_EQ(timer.start_time(), 0);
}

TEST(MyPopenTimer, RunCollectsLongOutputInOrder) {
  int status = -1;
  // The shell passes \0 to tr unchanged, and tr reads it as the zero byte, so the 20000 zero bytes
  // become 20000 letters.
  char* text = MyPopenTimer::run(
      20, list_of({"sh", "-c", "head -c 20000 /dev/zero | tr \"\\0\" x"}), 0, nullptr, &status);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(text), std::string(20000, 'x'));
  // The text returned by run belongs to the caller and is released with free, even when it is
  // empty.
  std::free(text);

  std::string expected;
  // The lines differ, so a lost or swapped block shows up, which a run of equal letters could not
  // reveal. The expected text is 18 + 270 + 3600 + 25005 = 28893 bytes long.
  for (int i = 1; i <= 6000; ++i) expected += std::to_string(i) + "\n";
  text = MyPopenTimer::run(20, list_of({"seq", "6000"}), 0, nullptr, &status);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), expected);
  std::free(text);

  text = MyPopenTimer::run(20, list_of({"true"}), 0, nullptr, &status);
  // A program without output gives an empty string; null is kept for runs that failed.
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  std::free(text);
}

TEST(MyPopenTimer, RunWithStandardErrorAndExitStatus) {
  int status = -1;
  const ArgList args = list_of({"sh", "-c", "echo out; echo err >&2; exit 4"});
  char* text = MyPopenTimer::run(20, args, MyPopenTimer::WANT_STDERR, nullptr, &status);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "out\nerr\n");
  EXPECT_EQ(status, 4);
  std::free(text);
}

TEST(MyPopenTimer, MissingProgramGivesError2) {
  MyPopenTimer timer;
  EXPECT_EQ(timer.start_program(list_of({"no-such-program-quarlo"}), false), 2);
  EXPECT_STREQ(timer.error_text(), std::strerror(2));
  EXPECT_EQ(timer.start_program(list_of({"/no/such/dir/prog"}), false), 2);
  // /etc/passwd is a regular file, so the system's own error for a path below it is ENOTDIR. The
  // timer reports 2 here as well, the same as for a name that does not exist.
  EXPECT_EQ(timer.start_program(list_of({"/etc/passwd/x"}), false), 2);  // path not found
  EXPECT_EQ(timer.start_program(list_of({"/etc"}), false), EACCES);
  EXPECT_EQ(timer.wait_for_output(1), nullptr);

  int status = -1;
  EXPECT_EQ(MyPopenTimer::run(5, list_of({"no-such-program-quarlo"}), 0, nullptr, &status),
            nullptr);
  // The status argument carries the start error when run returns null and the exit code when it
  // returns text, so the pointer has to be checked before the number is interpreted.
  EXPECT_EQ(status, 2);

  EXPECT_NE(timer.start_program(list_of({"true"}), false, nullptr, true, "data"), 0);
}

TEST(MyPopenTimer, TimeLimitGives138AndCloseKills) {
  MyPopenTimer timer;
  ASSERT_EQ(timer.start_program(list_of({"sh", "-c", "echo $$; exec sleep 30"}), false), 0);
  // The refusal must leave the first child alone, since the rest of the test goes on reading its
  // output and state.
  EXPECT_EQ(timer.start_program(list_of({"true"}), false), -1);  // one at a time
  const auto begin = Clock::now();
  EXPECT_EQ(timer.read_output(2), MyPopenTimer::ETIMEDOUT_CODE);
  const auto waited = Clock::now() - begin;
  EXPECT_GE(waited, milliseconds(1900));
  EXPECT_LT(waited, milliseconds(4000));
  EXPECT_STREQ(timer.error_text(), "Timed out waiting for program to exit");
  MyString line;
  // Output gathered before the time limit remains readable afterwards; here it is the line with
  // the process ID.
  ASSERT_TRUE(line.readLineFromSource(timer.output(), false));
  const pid_t pid = std::atoi(line.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_NE(process_state(pid), 0);  // still running until the close
  // A state of Z would mean that the child had ended and was only waiting to be collected.
  EXPECT_NE(process_state(pid), 'Z');
  int status = -1;
  EXPECT_FALSE(timer.wait_for_exit(0, &status));  // a later wait goes on, still in vain
  // The close succeeds although it has to kill the child; the kill shows in the exit status, not
  // in the return value.
  EXPECT_TRUE(timer.close_program(0));
  EXPECT_EQ(static_cast<uint32_t>(timer.exit_status()), MYPCLOSE_EX_I_KILLED_IT);
  EXPECT_TRUE(gone_within(pid, milliseconds(5000)));

  status = -1;
  EXPECT_EQ(MyPopenTimer::run(1, list_of({"sleep", "30"}), 0, nullptr, &status), nullptr);
  EXPECT_EQ(status, MyPopenTimer::ETIMEDOUT_CODE);
}

TEST(MyPopenTimer, OutputEndsButChildOutlivesTheLimit) {
  // The close after the end of output has to kill the child: that is the
  // time limit, not a finished program.
  MyPopenTimer timer;
  // The shell closes its standard output before the exec, so the reader meets the end of output at
  // once while the process lives on.
  ASSERT_EQ(timer.start_program(list_of({"sh", "-c", "echo hi; exec >&-; exec sleep 30"}), false),
            0);
  EXPECT_EQ(timer.read_output(1), MyPopenTimer::ETIMEDOUT_CODE);
  // The kill is not passed off as an exit: the status remains 0, and the three bytes of "hi" and
  // its newline are kept.
  EXPECT_EQ(timer.exit_status(), 0);
  EXPECT_EQ(timer.output_size(), 3);
  int status = -1;
  EXPECT_FALSE(timer.wait_for_exit(5, &status));
  // A failed wait leaves the caller's variable as it was.
  EXPECT_EQ(status, -1);
}

TEST(MyPopenTimer, FaultingChildClosesUnclean) {
  MyPopenTimer timer;
  ASSERT_EQ(timer.start_program(list_of({"sh", "-c", "echo partial; kill -SEGV $$"}), false), 0);
  int status = 0;
  ASSERT_TRUE(timer.wait_for_exit(20, &status));
  EXPECT_EQ(static_cast<uint32_t>(status), 0xC0000005u);
  // The child has already ended, so nothing needs killing; false reports that it died of a fault.
  EXPECT_FALSE(timer.close_program(1));
  EXPECT_STREQ(timer.wait_for_output(20), "partial\n");  // a finished child stays finished
}

TEST(MyPopenTimer, ResetReturnsToTheNewState) {
  MyPopenTimer timer;
  ASSERT_EQ(timer.start_program(list_of({"echo", "one"}), false), 0);
  EXPECT_NE(timer.start_time(), 0);
  EXPECT_STREQ(timer.wait_for_output(20), "one\n");
  EXPECT_TRUE(timer.close_program(1));
  timer.reset();
  EXPECT_EQ(timer.error_code(), MyPopenTimer::NOT_INITIALIZED);
  EXPECT_EQ(timer.output_size(), 0);
  EXPECT_EQ(timer.start_time(), 0);
  ASSERT_EQ(timer.start_program(list_of({"echo", "two"}), false), 0);
  // Only the second program's text may appear; output kept across the reset would give "one"
  // before it.
  EXPECT_STREQ(timer.wait_for_output(20), "two\n");
}

}  // namespace
}  // namespace my_popen_test
