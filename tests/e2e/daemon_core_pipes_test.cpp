// Daemon-core pipes on the real core: reads and writes of pipe ends, the
// pipe table, ends adopted from a parent, and the standard streams of real
// children (sh, cat) collected and fed from the loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/pipes/pipe_end.h"
#include "quarlo_daemon_core.V6/processes/child_exits.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_procd/proc_family_proxy.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace daemon_core_pipes_test {
namespace {

using quarlo::DaemonCore;
// Pipe ends are numbered from this offset upwards, which keeps them apart from plain descriptors;
// dc_close_descriptor takes both kinds.
constexpr int kBase = quarlo::PIPE_INDEX_OFFSET;

// What a reaper saw of a child: its status and what it wrote.
struct Exit {
  // No exit status of the children here is -1, so it marks a status not yet recorded.
  int status = -1;
  std::string out;
  std::string err;
  // Tells a buffer that was kept but is empty from no buffer at all; both leave out as "".
  bool out_kept = false;
};
// The reaper is a plain function and cannot capture its world, so it finds the running world's map
// through this pointer. It is null while no PipeWorld exists.
std::map<int, Exit>* exits = nullptr;

int record_exit(int pid, int status) {
  DaemonCore* core = DaemonCore::current();
  // Making the entry is what ends PipeWorld::reaped, which waits for the pid to appear in the map.
  Exit& exit = (*exits)[pid];
  exit.status = status;
  // The record still holds its buffers while its reaper runs.
  if (const std::string* out = core->Collected_Std_Output(pid, 1)) {
    // Copied, because the tests look at the output after the reaper has returned.
    exit.out = *out;
    exit.out_kept = true;
  }
  if (const std::string* err = core->Collected_Std_Output(pid, 2)) exit.err = *err;
  return 0;
}

// One daemon core with the exit signal and a recording reaper.
struct PipeWorld {
  PipeWorld() {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    addresses.set("IPV4_ADDRESS", "127.0.0.1");
    // Free functions such as dc_close_descriptor reach the core through this global, so the world
    // sets it before it does anything with the core.
    quarlo::daemonCore = &core;
    EXPECT_TRUE(core.connectAsyncPipe());
    core.Register_Signal(quarlo::DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS",
                         quarlo::handle_dc_servicewaitpids, "HandleDC_SERVICEWAITPIDS()");
    core.setAddressForChildren("<127.0.0.1:9618>");
    exits = &seen;
    reaper = core.Register_FunctionReaperHandler("pipes", record_exit, "record_exit");
  }
  ~PipeWorld() {
    // The destructor's body runs before the members are destroyed, so both globals are cleared
    // while the core and the map still exist.
    exits = nullptr;
    quarlo::daemonCore = nullptr;
  }

  // sh -c script with the standard slots given (-10 asks for a pipe).
  int start_sh(const std::string& script, std::vector<int> std_slots) {
    quarlo::ArgList args;
    args.AddArg("sh");
    args.AddArg("-c");
    args.AddArg(script.c_str());
    return core.Create_Process("/bin/sh", args, quarlo::PRIV_UNKNOWN, reaper, 0, 0, nullptr,
                               nullptr, nullptr, nullptr, std_slots.data(), nullptr, 0, nullptr, 0,
                               nullptr, nullptr, nullptr);
  }
  // Runs the loop until the child was reaped (at most 60 s).
  bool reaped(int pid) {
    // False means that the time ran out, so the callers assert on the result before they read the
    // child's entry.
    return core.runUntil([&] { return seen.count(pid) != 0; }, 60000);
  }

  // Members are destroyed from the last to the first, so the settings declared here outlast the
  // core that uses them.
  quarlo_test::AddressWorld addresses;
  DaemonCore core;
  std::map<int, Exit> seen;
  int reaper = 0;
  quarlo_test::TempDir dir;
};

// A signal raised while blocked stays pending. A SIGPIPE left that way would kill the process once
// it was unblocked.
bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

std::string pattern(size_t size) {
  std::string text(size, '\0');
  // The letters run from a to z and start again at index 26, so lost bytes show: 4096 missing in
  // the middle shift the rest by 14 letters. There are no zero bytes, so the text also passes
  // through c_str() whole.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST(PipeIO, ReadsAndWritesOfPipeEnds) {
  PipeWorld w;
  struct Step {
    int result;
    int error;  // checked when result is -1
  };
  struct Case {
    const char* name;
    bool nonblocking_read;
    bool nonblocking_write;
    // Acts on the ends; the (result, errno) of each read or write.
    std::function<std::vector<Step>(DaemonCore&, int ends[2])> act;
    std::vector<Step> expected;
  };
  char buffer[16];
  auto read = [&](DaemonCore& core, int end, int length) {
    // Cleared before the call and read straight after it, so the recorded value belongs to this
    // call.
    errno = 0;
    const int result = core.Read_Pipe(end, buffer, length);
    return Step{result, result < 0 ? errno : 0};
  };
  auto write = [](DaemonCore& core, int end, const std::string& text) {
    errno = 0;
    const int result = core.Write_Pipe(end, text.data(), static_cast<int>(text.size()));
    return Step{result, result < 0 ? errno : 0};
  };
  // Four times the 64 KiB a pipe holds by default on Linux, so one write cannot put it all into
  // the pipe.
  const std::string big = pattern(256 * 1024);
  std::vector<Case> cases = {
      {"end of file: 0, and 0 again",
       false,
       false,
       [&](DaemonCore& core, int ends[2]) {
         core.Close_Pipe(ends[1]);
         // A braced list is evaluated from left to right, so the two reads happen in the order of
         // the expected steps.
         return std::vector<Step>{read(core, ends[0], 8), read(core, ends[0], 8)};
       },
       {{0, 0}, {0, 0}}},
      {"empty non-blocking read",
       true,
       false,
       [&](DaemonCore& core, int ends[2]) {
         // The read comes before the close: with the writer gone the same empty pipe would give 0
         // for end of file instead of EWOULDBLOCK.
         std::vector<Step> steps{read(core, ends[0], 8)};
         core.Close_Pipe(ends[1]);
         return steps;
       },
       {{-1, EWOULDBLOCK}}},
      {"non-blocking write while bytes are in flight",
       false,
       true,
       [&](DaemonCore& core, int ends[2]) {
         // The first write reports all 262144 bytes although the pipe cannot take them; the end
         // holds the rest. Until that is out, even one more byte is refused.
         std::vector<Step> steps{write(core, ends[1], big), write(core, ends[1], "x")};
         // With the reader gone, the bytes still held have nowhere to go, and the write end can be
         // closed later without a wait for room.
         core.Close_Pipe(ends[0]);
         return steps;
       },
       {{static_cast<int>(big.size()), 0}, {-1, EWOULDBLOCK}}},
      {"write after the reader has gone, twice",
       false,
       true,
       [&](DaemonCore& core, int ends[2]) {
         core.Close_Pipe(ends[0]);
         // Twice, since the first broken pipe must not leave the end in a state where the second
         // write seems to succeed.
         return std::vector<Step>{write(core, ends[1], "lost"), write(core, ends[1], "lost")};
       },
       {{-1, EPIPE}, {-1, EPIPE}}},
      {"plain write after the reader has gone",
       false,
       false,
       [&](DaemonCore& core, int ends[2]) {
         core.Close_Pipe(ends[0]);
         return std::vector<Step>{write(core, ends[1], "lost")};
       },
       {{-1, EPIPE}}},
      {"read of length 0",
       true,
       false,
       [&](DaemonCore& core, int ends[2]) {
         // A read of length 0 returns 0 and takes nothing, so the next read still gets all 4
         // bytes. The same 0 means end of file for other lengths, so it says nothing about the
         // pipe here.
         std::vector<Step> steps{write(core, ends[1], "kept"), read(core, ends[0], 0),
                                 read(core, ends[0], 8)};
         core.Close_Pipe(ends[1]);
         return steps;
       },
       {{4, 0}, {0, 0}, {4, 0}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2] = {-1, -1};
    ASSERT_TRUE(
        w.core.Create_Pipe(ends, false, false, c.nonblocking_read, c.nonblocking_write, 4096));
    const std::vector<Step> got = c.act(w.core, ends);
    // Fatal on purpose: the loop below uses the same index for both vectors.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].result, c.expected[i].result) << "step " << i;
      if (c.expected[i].result == -1) {
        EXPECT_EQ(got[i].error, c.expected[i].error) << "step " << i;
      }
    }
    for (int end : ends) {
      // Ends that the case closed itself no longer have a descriptor and are passed over.
      if (w.core.pipeEndDescriptor(end) >= 0) w.core.Close_Pipe(end);
    }
  }
  // The broken pipes left the process alive, SIGPIPE neither pending nor
  // ignored.
  EXPECT_FALSE(sigpipe_pending());
  struct sigaction action {};
  // With a null new action the call just reads the present one.
  sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
}

TEST(PipeTable, NumbersNamesAndClosing) {
  PipeWorld w;
  int a[2], b[2], c[2];
  ASSERT_TRUE(w.core.Create_Pipe(a, false, false, false, false, 4096));
  const std::string first_name = w.core.lastPipeName();
  ASSERT_TRUE(w.core.Create_Pipe(b, false, false, false, false, 4096));
  const std::string second_name = w.core.lastPipeName();
  // Two pipes take four numbers in a row, from kBase to kBase + 3.
  EXPECT_EQ(a[0], kBase);
  EXPECT_EQ(a[1], kBase + 1);
  EXPECT_EQ(b[1], kBase + 3);

  // The names: the process id and a counter one apart.
  const std::string stem = "\\\\.\\pipe\\quarlo_pipe_" + std::to_string(getpid()) + "_";
  ASSERT_EQ(first_name.rfind(stem, 0), 0u) << first_name;
  ASSERT_EQ(second_name.rfind(stem, 0), 0u) << second_name;
  // The difference is compared and not the values, so the test does not depend on how many pipes
  // the process made before.
  EXPECT_EQ(std::stoul(second_name.substr(stem.size())),
            std::stoul(first_name.substr(stem.size())) + 1);

  // The highest end closed, the next pipe's first end takes its number.
  EXPECT_TRUE(w.core.Close_Pipe(b[1]));
  ASSERT_TRUE(w.core.Create_Pipe(c, false, false, false, false, 4096));
  // b[0] still holds kBase + 2, so the new pipe runs over kBase + 3 and kBase + 4. An end's number
  // thus does not tell by itself whether it is for reading or writing.
  EXPECT_EQ(c[0], kBase + 3);
  EXPECT_EQ(c[1], kBase + 4);

  // dc_close_descriptor: a pipe end through the core, a descriptor as it is.
  EXPECT_EQ(quarlo::dc_close_descriptor(c[0]), 0);
  EXPECT_EQ(w.core.pipeEndDescriptor(c[0]), -1);
  int plain = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(quarlo::dc_close_descriptor(plain), 0);
  // F_GETFD fails on a closed descriptor, which shows that the close really happened.
  EXPECT_EQ(fcntl(plain, F_GETFD), -1);
  // Without a daemon core a descriptor is still closed; a pipe-end number
  // names nothing.
  quarlo::daemonCore = nullptr;
  plain = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(quarlo::dc_close_descriptor(plain), 0);
  EXPECT_EQ(fcntl(plain, F_GETFD), -1);
  EXPECT_EQ(quarlo::dc_close_descriptor(c[1]), -1);
  // The refused close left the end open in the core, which still exists; just the global was taken
  // away.
  EXPECT_NE(w.core.pipeEndDescriptor(c[1]), -1);
  quarlo::daemonCore = &w.core;
}

// A handler that reads its byte and cancels its own pipe.
int handler_runs = 0;
bool handler_finished = false;
int cancel_own_pipe(int pipe_end) {
  ++handler_runs;
  char byte;
  DaemonCore::current()->Read_Pipe(pipe_end, &byte, 1);
  // The cancel comes from inside the handler that the core is running at that moment; the flag
  // below shows that control came back from it.
  DaemonCore::current()->Cancel_Pipe(pipe_end);
  handler_finished = true;
  return 0;
}

TEST(PipeTable, AHandlerThatCancelsItsOwnPipeFinishesAndIsNotWatchedAgain) {
  PipeWorld w;
  int ends[2];
  ASSERT_TRUE(w.core.Create_Pipe(ends, true, false, true, false, 4096));
  ASSERT_EQ(w.core.Register_Pipe(ends[0], "test pipe", cancel_own_pipe, "cancel_own_pipe"),
            ends[0]);
  // The handler takes "1" and leaves "2", so a pipe still being watched would be ready again at
  // once.
  ASSERT_EQ(w.core.Write_Pipe(ends[1], "12", 2), 2);
  ASSERT_TRUE(w.core.runUntil([] { return handler_finished; }, 30000));
  // The count is of registered pipes, not of open ones: both ends are still open here.
  EXPECT_EQ(w.core.pipeCount(), 0);
  // A byte is still there, and more comes: nobody is called for it.
  ASSERT_EQ(w.core.Write_Pipe(ends[1], "3", 1), 1);
  // Expected to run out its 300 ms, so the result is not looked at; the handler's count is what
  // matters.
  w.core.runUntil([] { return handler_runs > 1; }, 300);
  EXPECT_EQ(handler_runs, 1);
  char rest[4];
  // The "2" the handler left and the "3" written later, both untouched.
  EXPECT_EQ(w.core.Read_Pipe(ends[0], rest, 4), 2);
  w.core.Close_Pipe(ends[0]);
  w.core.Close_Pipe(ends[1]);
}

TEST(PipeTable, AdoptedHostPipeEndsAreServedAsPipeEnds) {
  PipeWorld w;
  int host[2];
  ASSERT_TRUE(quarlo_platform::make_pipe(host));
  // The host descriptors are handed over: from here on they are used and closed through their
  // pipe-end numbers alone.
  const int read_end = w.core.AdoptInheritedPipe(host[0], false, false, true, 4096);
  const int write_end = w.core.AdoptInheritedPipe(host[1], true, false, false, 4096);
  EXPECT_EQ(read_end, kBase);
  EXPECT_EQ(write_end, kBase + 1);
  EXPECT_EQ(w.core.Write_Pipe(write_end, "hello", 5), 5);
  // Zeroed, so that the five bytes read end as a string for the comparison.
  char got[8] = {};
  EXPECT_EQ(w.core.Read_Pipe(read_end, got, sizeof got), 5);
  EXPECT_STREQ(got, "hello");
  w.core.Close_Pipe(write_end);
  // End of file shows that Close_Pipe closed the host descriptor itself, since an open write end
  // would keep the pipe alive.
  EXPECT_EQ(w.core.Read_Pipe(read_end, got, sizeof got), 0);
  w.core.Close_Pipe(read_end);
}

TEST(PipeDeaths, ProgrammingErrorsAreFatal) {
  struct Case {
    const char* name;
    std::function<void(DaemonCore&, int ends[2])> act;
    // A regular expression matched against the child's standard error, which is why the
    // parentheses of the assertion text are escaped below.
    const char* message;
  };
  char buffer[4];
  const std::vector<Case> cases = {
      {"negative read length",
       [&](DaemonCore& core, int e[2]) { core.Read_Pipe(e[0], buffer, -1); },
       "ERROR \"Read_Pipe\" at line"},
      {"negative write length",
       [&](DaemonCore& core, int e[2]) { core.Write_Pipe(e[1], buffer, -1); },
       "ERROR \"Write_Pipe\" at line"},
      {"unknown end read", [&](DaemonCore& core, int[2]) { core.Read_Pipe(kBase + 40, buffer, 1); },
       "ERROR \"Read_Pipe\" at line"},
      {"unknown end written",
       [&](DaemonCore& core, int[2]) { core.Write_Pipe(kBase + 40, buffer, 1); },
       "ERROR \"Write_Pipe: invalid pipe end\""},
      {"read on a write end", [&](DaemonCore& core, int e[2]) { core.Read_Pipe(e[1], buffer, 1); },
       "Assertion ERROR on \\(rpe != 0\\)"},
      {"second registration",
       [](DaemonCore& core, int e[2]) {
         // The first registration has to pass for the message to be about the second.
         core.Register_Pipe(e[0], "p", cancel_own_pipe, "h");
         core.Register_Pipe(e[0], "p", cancel_own_pipe, "h");
       },
       "DaemonCore: Same pipe registered twice"},
      {"cancel below the pipe ends", [](DaemonCore& core, int[2]) { core.Cancel_Pipe(5); },
       "ERROR \"Cancel_Pipe error\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement runs in a child process, so the fatal exit and the global set there do not
    // touch the other tests.
    EXPECT_EXIT(
        {
          DaemonCore core;
          quarlo::daemonCore = &core;
          int ends[2];
          core.Create_Pipe(ends, true, false, true, false, 4096);
          c.act(core, ends);
        },
        testing::ExitedWithCode(4), c.message);
  }
}

TEST(StdOutput, CollectedUpToTheMaximumAndClosedOnce) {
  PipeWorld w;
  quarlo_test::LogCapture log;
  // 50 000 bytes on standard output, a line on standard error.
  const int big = w.start_sh("head -c 50000 /dev/zero | tr '\\0' a; echo err >&2",
                             {-1, quarlo::STD_HANDLE_WANTS_PIPE, quarlo::STD_HANDLE_WANTS_PIPE});
  ASSERT_GT(big, 0);
  ASSERT_TRUE(w.reaped(big));
  EXPECT_EQ(w.seen[big].status, 0);
  // Of the 50000 bytes the first 10240 are kept and the other 39760 dropped; standard error has a
  // buffer of its own.
  EXPECT_EQ(w.seen[big].out, std::string(10240, 'a'));
  EXPECT_EQ(w.seen[big].err, "err\n");
  EXPECT_EQ(log.count_containing("DC stdout pipe closed for pid " + std::to_string(big) +
                                 " because max bytes (10240)read"),
            1);

  // Exactly the maximum, the last of it read as the child ends.
  log.clear();
  const int exact =
      w.start_sh("head -c 10240 /dev/zero | tr '\\0' b", {-1, quarlo::STD_HANDLE_WANTS_PIPE, -1});
  ASSERT_GT(exact, 0);
  // Taken before the loop runs, while the child's record is there and still names the open end.
  const int out_end = w.core.findPidEntry(exact)->std_pipes[1];
  ASSERT_GE(out_end, kBase);
  ASSERT_TRUE(w.reaped(exact));
  EXPECT_EQ(w.seen[exact].status, 0);
  EXPECT_EQ(w.seen[exact].out, std::string(10240, 'b'));
  // Reaching the maximum counts as full, even with no byte beyond it.
  EXPECT_EQ(log.count_containing("because max bytes (10240)read"), 1);
  EXPECT_EQ(log.count_containing("Close_Pipe(pipe_end=" + std::to_string(out_end) + ") succeeded"),
            1);
  EXPECT_EQ(w.core.pipeCount(), 0);
}

TEST(StdOutput, AMaximumOfNothingClosesThePipeAsFull) {
  PipeWorld w;
  w.addresses.set("PIPE_BUFFER_MAX", "0");
  // The core was made before the setting changed, so it has to read its configuration again.
  w.core.reloadConfig();
  quarlo_test::LogCapture log;
  const int pid = w.start_sh("echo x", {-1, quarlo::STD_HANDLE_WANTS_PIPE, -1});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(w.reaped(pid));
  // The buffer exists although nothing may go into it; an empty string alone would not tell that
  // from a missing one.
  EXPECT_TRUE(w.seen[pid].out_kept);
  EXPECT_EQ(w.seen[pid].out, "");
  EXPECT_EQ(log.count_containing("DC stdout pipe closed for pid " + std::to_string(pid) +
                                 " because max bytes (0)read"),
            1);
  EXPECT_EQ(w.core.pipeCount(), 0);
}

TEST(StdOutput, AnOutputClosedEarlyIsFreedWhileTheChildRuns) {
  PipeWorld w;
  // The shell closes its output and then becomes the sleep. No process holds the write end any
  // more, and the kill below reaches the sleep by the same pid.
  const int pid =
      w.start_sh("echo early; exec >&-; exec sleep 60", {-1, quarlo::STD_HANDLE_WANTS_PIPE, -1});
  ASSERT_GT(pid, 0);
  const quarlo::PidEntry* record = w.core.findPidEntry(pid);
  ASSERT_NE(record, nullptr);
  const int out_end = record->std_pipes[1];
  ASSERT_GE(out_end, kBase);
  // The record stays in place while the child runs; its slot goes to -1 when the pipe is closed.
  ASSERT_TRUE(w.core.runUntil([&] { return record->std_pipes[1] == -1; }, 30000));
  EXPECT_EQ(w.core.pipeEndDescriptor(out_end), -1);
  EXPECT_EQ(w.core.pipeCount(), 0);
  // The buffer outlives the pipe, so the text can be read while the child is still running.
  ASSERT_NE(w.core.Collected_Std_Output(pid, 1), nullptr);
  EXPECT_EQ(*w.core.Collected_Std_Output(pid, 1), "early\n");
  EXPECT_EQ(w.seen.count(pid), 0u);  // still running
  // Left alone, the sleep would last as long as the 60 s that reaped waits.
  kill(pid, SIGKILL);
  ASSERT_TRUE(w.reaped(pid));
}

TEST(StdOutput, ACreationThatFailsClosesThePipesItMade) {
  PipeWorld w;
  int slots[3] = {quarlo::STD_HANDLE_WANTS_PIPE, quarlo::STD_HANDLE_WANTS_PIPE,
                  quarlo::STD_HANDLE_WANTS_PIPE};
  quarlo::ArgList args;
  args.AddArg("missing");
  const std::string missing = w.dir / "missing";
  EXPECT_EQ(w.core.Create_Process(missing.c_str(), args, quarlo::PRIV_UNKNOWN, w.reaper, 0, 0,
                                  nullptr, nullptr, nullptr, nullptr, slots, nullptr, 0, nullptr, 0,
                                  nullptr, nullptr, nullptr),
            0);
  // Three pipes make six ends, kBase to kBase + 5, and none of them may be left open.
  for (int end = kBase; end < kBase + 6; ++end) EXPECT_EQ(w.core.pipeEndDescriptor(end), -1);
  EXPECT_EQ(w.core.pipeCount(), 0);
}

TEST(StdInput, FedTextArrivesWhole) {
  PipeWorld w;
  const int stdin_pipe[3] = {quarlo::STD_HANDLE_WANTS_PIPE, -1, -1};
  auto start_cat = [&](const std::string& file) {
    return w.start_sh("cat > '" + file + "'", {stdin_pipe[0], stdin_pipe[1], stdin_pipe[2]});
  };

  // 1 MiB through the loop; the last of it delivered by the closing thread.
  const std::string mib = pattern(1 << 20);
  const std::string big_file = w.dir / "big";
  const int big = start_cat(big_file);
  ASSERT_GT(big, 0);
  // 0 means that the text was accepted, not that it was written. The test closes nothing itself:
  // the pipe is closed once the text is out, and that lets cat end.
  EXPECT_EQ(w.core.Feed_Stdin_Pipe(big, mib.c_str()), 0);
  ASSERT_TRUE(w.reaped(big));
  EXPECT_EQ(w.seen[big].status, 0);
  // Compared inside EXPECT_TRUE, so that a failure does not print a mebibyte of text twice.
  EXPECT_TRUE(quarlo_test::read_file(big_file) == mib);

  // Two texts fed before the loop ran: both, in order.
  const std::string two_file = w.dir / "two";
  const int two = start_cat(two_file);
  ASSERT_GT(two, 0);
  EXPECT_EQ(w.core.Feed_Stdin_Pipe(two, "first\n"), 0);
  EXPECT_EQ(w.core.Feed_Stdin_Pipe(two, "second\n"), 0);
  ASSERT_TRUE(w.reaped(two));
  EXPECT_EQ(quarlo_test::read_file(two_file), "first\nsecond\n");

  // Finish_Stdin_Pipe closes it: cat sees the end and ends.
  const std::string none_file = w.dir / "none";
  const int none = start_cat(none_file);
  ASSERT_GT(none, 0);
  EXPECT_TRUE(w.core.Finish_Stdin_Pipe(none));
  // The first call already closed the pipe, so a second has nothing to finish, and feeding it
  // afterwards is refused with -1.
  EXPECT_FALSE(w.core.Finish_Stdin_Pipe(none));
  EXPECT_EQ(w.core.Feed_Stdin_Pipe(none, "late"), -1);
  ASSERT_TRUE(w.reaped(none));
  EXPECT_EQ(w.seen[none].status, 0);
  // The shell makes the file before cat starts, so it exists and is empty; "late" did not get
  // through.
  EXPECT_EQ(quarlo_test::read_file(none_file), "");
}

TEST(StdInput, AWriteEndClosedWithBytesInFlightStillDeliversThem) {
  PipeWorld w;
  int ends[2];
  ASSERT_TRUE(w.core.Create_Pipe(ends, false, false, false, true, 4096));
  const std::string file = w.dir / "out";
  const int pid = w.start_sh("cat > '" + file + "'", {ends[0], -1, -1});
  ASSERT_GT(pid, 0);
  // The child has its own copy of the read end. With this one closed, cat is the sole reader.
  w.core.Close_Pipe(ends[0]);
  const std::string text = pattern(1 << 20);
  // The write reports the whole mebibyte at once, while most of it is still waiting for room in
  // the pipe.
  ASSERT_EQ(w.core.Write_Pipe(ends[1], text.data(), static_cast<int>(text.size())),
            static_cast<int>(text.size()));
  // The close returns and frees the number while the rest is still to be delivered; cat sees its
  // end of file after the last byte.
  EXPECT_TRUE(w.core.Close_Pipe(ends[1]));
  EXPECT_EQ(w.core.pipeEndDescriptor(ends[1]), -1);
  ASSERT_TRUE(w.reaped(pid));
  EXPECT_TRUE(quarlo_test::read_file(file) == text);
}

// The process-family client starts its daemon and reads its start-up
// report through pipe-end numbers of the real core.
TEST(ProcFamilyProxyOnTheRealCore, StartsItsDaemonAndHearsItsError) {
  // Outside both worlds, because the log of the second part is read after its process has ended.
  quarlo_test::TempDir root;
  setenv("QUARLO_STATE_ROOT", root.path().c_str(), 1);
  unsetenv("QUARLO_PROCD_ADDRESS_BASE");
  unsetenv("QUARLO_PROCD_ADDRESS");
  // The stand-in daemon as PROCD, in the world's configuration.
  auto use_standin = [] {
    const std::string standin = std::string(QUARLO_TEST_BINARY_DIR) + "/tests/procd_standin";
    quarlo::insert_config_knob("PROCD", standin.c_str());
    quarlo::insert_config_knob("PROCD_LOG", "");
    quarlo::insert_config_knob("PROCD_MAX_SNAPSHOT_INTERVAL", "");
  };
  {
    PipeWorld w;
    use_standin();
    // Declared after the world, so it is destroyed first, while its core still exists.
    quarlo::ProcFamilyProxy proxy("STARTD");
    ASSERT_GT(proxy.procd_pid(), 0);
    EXPECT_TRUE(proxy.register_subfamily(getpid(), getppid(), 60));
    EXPECT_EQ(w.core.pipeCount(), 0);
    // The number of the world's first pipe is free again, so the start-up report left no end open.
    EXPECT_EQ(w.core.pipeEndDescriptor(kBase), -1);
  }
  // Cleared again, so that the second proxy starts from the same environment as the first.
  unsetenv("QUARLO_PROCD_ADDRESS_BASE");
  unsetenv("QUARLO_PROCD_ADDRESS");
  setenv("PROCD_STANDIN_FAIL", "boom", 1);
  const std::string log_path = root / "log";
  // The constructor ends the child process with code 4. Its message goes to the log file and not
  // to standard error, hence the empty pattern, which matches anything.
  EXPECT_EXIT(
      {
        quarlo::DebugOutputConfig row;
        row.path = log_path;
        row.categories = ~0u;
        quarlo::dprintf_install_outputs(&row, 1);
        PipeWorld w;
        use_standin();
        quarlo::ProcFamilyProxy proxy("SCHEDD");
      },
      testing::ExitedWithCode(4), "");
  unsetenv("PROCD_STANDIN_FAIL");
  const std::string text = quarlo_test::read_file(log_path);
  // The text set in PROCD_STANDIN_FAIL has come through the pipe into the proxy's own message.
  EXPECT_NE(text.find("start_procd: error received from procd: boom\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace daemon_core_pipes_test
