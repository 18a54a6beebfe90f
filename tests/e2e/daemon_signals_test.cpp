// Signals from a daemon to other processes, through the real daemon core of
// test daemons: plain children stopped, continued, asked to exit through
// the soft-kill stand-in and ended; child daemons reached over TCP and UDP;
// the own pid from a real thread; and the pids no operation may touch.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/address_world.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_signals_test {
namespace {

using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

const std::string kBinaries = std::string(QUARLO_TEST_BINARY_DIR) + "/tests/";
const std::string kProbe = kBinaries + "child_probe";
const std::string kStandIn = kBinaries + "soft_kill_standin";
constexpr const char kDebug[] = "TESTD_DEBUG=D_FULLDEBUG D_DAEMONCORE D_PROCFAMILY";

// The test's own configuration: its client sockets use the loopback.
struct LoopbackClient {
  LoopbackClient() {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    addresses.set("IPV4_ADDRESS", "127.0.0.1");
  }
  quarlo_test::AddressWorld addresses;
};

std::string control(const TestDaemon& daemon, const std::string& request) {
  return quarlo_test::plain_tcp_command(daemon.port(), quarlo_test::TESTD_SIGNAL_CONTROL, request,
                                        60);
}

// The state letter of /proc/<pid>/stat; '?' when the process is gone.
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

bool state_becomes(int pid, char wanted, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (process_state(pid) != wanted) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string whole(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

int start_sleeping_probe(const TestDaemon& daemon, const quarlo_test::TempDir& dir) {
  return std::atoi(
      control(daemon, "plain " + kProbe + " " + (dir / "probe-report") + " --sleep 60000").c_str());
}

// A plain child that ignores SIGTERM (the disposition survives exec).
std::string term_ignoring_script(const quarlo_test::TempDir& dir) {
  const std::string path = dir / "ignores-term";
  quarlo_test::write_file(path, "#!/bin/sh\ntrap '' TERM\nexec sleep 60\n");
  chmod(path.c_str(), 0755);
  return path;
}

// A daemon with the signal-control role. A daemon works in its LOG
// directory, where the soft kill's log ("debug.txt", the name the soft kill
// gives its program) lands.
struct PlainChildWorld {
  explicit PlainChildWorld(std::vector<std::string> extra = {}) : daemon(options(extra)) {}
  static TestDaemonOptions options(const std::vector<std::string>& extra) {
    TestDaemonOptions o;
    o.settings = {"TESTD_SIGNAL_CONTROL=true", kDebug};
    o.settings.insert(o.settings.end(), extra.begin(), extra.end());
    return o;
  }
  std::string soft_kill_log() const { return whole(daemon.dir() / "log/debug.txt"); }
  LoopbackClient client;
  quarlo_test::TempDir scratch;  // the probe's report, scripts
  TestDaemon daemon;
};

TEST(DaemonSignals, PlainChildrenAreStoppedContinuedAskedToExitAndEnded) {
  PlainChildWorld world({"WINDOWS_SOFTKILL=" + kStandIn});
  ASSERT_TRUE(world.daemon.ok());
  const TestDaemon& daemon = world.daemon;

  const int child = start_sleeping_probe(daemon, world.scratch);
  ASSERT_GT(child, 0);
  EXPECT_EQ(control(daemon, "send " + std::to_string(child) + " 19"), "1");
  EXPECT_TRUE(state_becomes(child, 'T', 2000)) << process_state(child);
  // A second stop is refused: the daemon runs on and the child stays stopped.
  EXPECT_EQ(control(daemon, "send " + std::to_string(child) + " 19"), "0");
  EXPECT_TRUE(daemon.log_has("DaemonCore:Suspend_Process(" + std::to_string(child) +
                             ") failed, already suspended"));
  EXPECT_TRUE(world.daemon.running());
  EXPECT_EQ(process_state(child), 'T');
  EXPECT_EQ(control(daemon, "send " + std::to_string(child) + " 18"), "1");
  EXPECT_TRUE(state_becomes(child, 'S', 2000)) << process_state(child);

  // SIGTERM is the soft kill: the stand-in gets the pid and sends SIGTERM.
  EXPECT_EQ(control(daemon, "send " + std::to_string(child) + " 15"), "1");
  EXPECT_TRUE(daemon.log_has(
      "test daemon: plain child " + std::to_string(child) + " exited with status 143", 20000));
  EXPECT_NE(world.soft_kill_log().find("soft kill " + std::to_string(child) + " sent"),
            std::string::npos)
      << world.soft_kill_log();

  // SIGKILL asks first, then ends a child that ignored the request.
  const int stubborn =
      std::atoi(control(daemon, "plain " + term_ignoring_script(world.scratch)).c_str());
  ASSERT_GT(stubborn, 0);
  ASSERT_TRUE(state_becomes(stubborn, 'S', 5000));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(control(daemon, "send " + std::to_string(stubborn) + " 9"), "1");
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
  EXPECT_TRUE(daemon.log_has(
      "test daemon: plain child " + std::to_string(stubborn) + " exited with status 137", 20000));
  EXPECT_NE(world.soft_kill_log().find("soft kill " + std::to_string(stubborn) + " sent"),
            std::string::npos)
      << world.soft_kill_log();
}

TEST(DaemonSignals, WithoutASoftKillProgramSigkillStillEnds) {
  PlainChildWorld world({"WINDOWS_SOFTKILL="});
  ASSERT_TRUE(world.daemon.ok());
  const int child = start_sleeping_probe(world.daemon, world.scratch);
  ASSERT_GT(child, 0);
  EXPECT_EQ(control(world.daemon, "send " + std::to_string(child) + " 15"), "0");
  EXPECT_TRUE(world.daemon.log_has("cannot send softkill since WINDOWS_SOFTKILL is undefined"));
  // Still there and not stopped: it settles into its sleep.
  EXPECT_TRUE(state_becomes(child, 'S', 5000)) << process_state(child);
  EXPECT_EQ(control(world.daemon, "send " + std::to_string(child) + " 9"), "1");
  EXPECT_TRUE(world.daemon.log_has(
      "test daemon: plain child " + std::to_string(child) + " exited with status 137", 20000));
}

// Pids at or below 0 and thread ids would reach a process group or the
// daemon itself: every process operation refuses them, and a sibling put
// in the daemon's process group, the daemon and its threads keep running;
// the thread operations hold and continue a thread of the daemon alone.
TEST(DaemonSignals, GroupsAndThreadsAreNeverSignalled) {
  PlainChildWorld world({"WINDOWS_SOFTKILL=" + kStandIn, "FAKE_CREATE_THREAD=false"});
  ASSERT_TRUE(world.daemon.ok());
  const TestDaemon& daemon = world.daemon;
  const pid_t group = getpgid(daemon.pid());
  const pid_t sibling = fork();
  if (sibling == 0) {
    setpgid(0, group);
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(sibling, 0);
  // Moved by both ends, so that it is in the group before the first send
  // whichever runs first: on a loaded machine the child may not have run
  // yet (EACCES: it already ran its program, so it moved itself).
  ASSERT_TRUE(setpgid(sibling, group) == 0 || errno == EACCES) << strerror(errno);
  const std::string thread = control(daemon, "sleeper 3000");
  ASSERT_GT(std::atoi(thread.c_str()), 0) << thread;
  // A thread of the daemon is held alone while the rest of the daemon
  // answers; continued, it sleeps out its time.
  EXPECT_EQ(control(daemon, "suspend_thread " + thread), "1");

  for (const std::string& target : {std::string("0"), std::string("-20"), thread}) {
    for (const std::string& verb :
         {"send " + target + " 19", "send " + target + " 9", "send " + target + " 15",
          "fast " + target, "graceful " + target, "suspend " + target, "continue " + target}) {
      EXPECT_EQ(control(daemon, verb), "0") << verb;
    }
  }
  EXPECT_EQ(getpgid(sibling), group);
  EXPECT_TRUE(state_becomes(sibling, 'S', 5000)) << process_state(sibling);
  EXPECT_NE(process_state(daemon.pid()), 'T');
  EXPECT_EQ(world.soft_kill_log(), "");

  EXPECT_EQ(control(daemon, "continue_thread " + thread), "1");
  // Kill_Thread does nothing to the thread, which ends as it would have.
  EXPECT_EQ(control(daemon, "kill_thread " + thread), "1");
  EXPECT_EQ(control(daemon, "suspend_thread " + std::to_string(sibling)), "0");
  EXPECT_TRUE(daemon.log_has("called DaemonCore::Kill_Thread(" + thread + ")"));
  EXPECT_TRUE(
      daemon.log_has("DaemonCore:Suspend_Thread(" + std::to_string(sibling) + ") failed, bad tid"));
  EXPECT_TRUE(
      daemon.log_has("test daemon: signal thread " + thread + " exited with status 0", 20000));
  EXPECT_TRUE(world.daemon.running());

  ::kill(sibling, SIGKILL);
  waitpid(sibling, nullptr, 0);
}

// The daemon's own pid from a real thread goes through its own command
// socket: TCP, or UDP when USE_UDP_FOR_DC_SIGNALS asks for it. The
// asynchronous form runs the message's hooks when no messenger took it.
TEST(DaemonSignals, TheOwnPidFromAThreadAndTheAsynchronousForm) {
  LoopbackClient client;
  for (const std::string transport : {"TCP", "UDP"}) {
    SCOPED_TRACE(transport);
    TestDaemonOptions options;
    // The daemon answers DC_RAISESIGNAL from its own host, and trusts itself
    // as the server.
    options.settings = {
        "TESTD_SIGNAL_CONTROL=true",
        kDebug,
        "FAKE_CREATE_THREAD=false",
        "ALLOW_DAEMON=127.0.0.1",
        "ALLOW_CLIENT=*",
        std::string("USE_UDP_FOR_DC_SIGNALS=") + (transport == "UDP" ? "true" : "false")};
    TestDaemon daemon(options);
    ASSERT_TRUE(daemon.ok());
    const std::string own = std::to_string(daemon.pid());
    const std::string thread = control(daemon, "thread 10");
    ASSERT_GT(std::atoi(thread.c_str()), 0) << thread;
    EXPECT_TRUE(
        daemon.log_has("test daemon: signal thread " + thread + " exited with status 1", 20000));
    EXPECT_TRUE(
        daemon.log_has("Send_Signal 10 to pid " + own + " via " + transport + " in blocking mode"));
    EXPECT_TRUE(daemon.log_has("test daemon: SIGUSR1 handled", 20000));

    if (transport == "UDP") continue;
    // Raised at once on the main thread: the success hook runs here.
    EXPECT_EQ(control(daemon, "async " + own + " 10"), "1");
    EXPECT_TRUE(daemon.log_has("Send_Signal: sent signal 10 (SIGUSR1) to pid " + own));
    // Not a child, no command socket: the failure hook runs here.
    const std::string test_pid = std::to_string(getpid());
    EXPECT_EQ(control(daemon, "async " + test_pid + " 10"), "0");
    EXPECT_TRUE(daemon.log_has("but pid " + test_pid + " has no command socket"));
    EXPECT_TRUE(daemon.log_has("Send_Signal: Warning: could not send signal 10 (SIGUSR1) to pid " +
                               test_pid + " (still alive)"));
  }
}

// A child daemon (TCP and UDP request 2) gets SIGTERM as DC_RAISESIGNAL on
// its child session, over TCP or UDP; it refuses to act on its parent; a
// child that has gone is reported so.
TEST(DaemonSignals, ChildDaemonsReceiveSignalsOnTheirCommandSockets) {
  LoopbackClient client;
  for (const std::string transport : {"TCP", "UDP"}) {
    SCOPED_TRACE(transport);
    TestDaemonOptions options;
    options.settings = {
        "TESTD_SIGNAL_CONTROL=true",
        "TESTD_SPAWN_CHILDREN=true",
        kDebug,
        "SPAWNED.TESTD_LOG=$(LOG)/SpawnedLog",
        "SPAWNED.TESTD_ADDRESS_FILE=$(LOG)/spawned-address",
        std::string("USE_UDP_FOR_DC_SIGNALS=") + (transport == "UDP" ? "true" : "false")};
    TestDaemon parent(options);
    ASSERT_TRUE(parent.ok());
    const std::string reply =
        quarlo_test::plain_tcp_command(parent.port(), quarlo_test::TESTD_SPAWN_CHILD, "hello", 60);
    const int child = std::atoi(reply.c_str());
    ASSERT_GT(child, 0) << reply;
    const std::string spawned_log = parent.dir() / "log/SpawnedLog";

    if (transport == "TCP") {
      // The child refuses every operation on its parent.
      const std::string address = whole(parent.dir() / "log/spawned-address");
      const size_t colon = address.find(':');
      ASSERT_NE(colon, std::string::npos) << address;
      const int child_port = std::atoi(address.c_str() + colon + 1);
      const std::string ppid = std::to_string(parent.pid());
      for (const std::string& verb : {"fast " + ppid, "graceful " + ppid, "suspend " + ppid,
                                      "send " + ppid + " 19", "send " + ppid + " 9"}) {
        EXPECT_EQ(
            quarlo_test::plain_tcp_command(child_port, quarlo_test::TESTD_SIGNAL_CONTROL, verb, 60),
            "0")
            << verb;
      }
      EXPECT_NE(process_state(parent.pid()), 'T');
    }

    EXPECT_EQ(control(parent, "send " + std::to_string(child) + " 15"), "1");
    EXPECT_TRUE(
        parent.log_has("Send_Signal 15 to pid " + std::to_string(child) + " via " + transport));
    EXPECT_TRUE(
        parent.log_has("Send_Signal: sent signal 15 (SIGTERM) to pid " + std::to_string(child)));
    EXPECT_NE(whole(spawned_log).find("DaemonCore: received Signal 15"), std::string::npos);
    EXPECT_TRUE(parent.log_has(
        "test daemon: spawned child " + std::to_string(child) + " exited with status", 30000));
    EXPECT_EQ(whole(parent.dir() / "log/debug.txt"), "");

    if (transport == "UDP") continue;
    // A second child, ended and not yet reaped: its record and address
    // remain, nothing listens there any more, and the failure line says
    // the process is gone.
    const std::string second = std::to_string(std::atoi(
        quarlo_test::plain_tcp_command(parent.port(), quarlo_test::TESTD_SPAWN_CHILD, "again", 60)
            .c_str()));
    ASSERT_NE(second, "0");
    EXPECT_EQ(control(parent, "gone " + second + " 10"), "0");
    EXPECT_TRUE(parent.log_has("could not send signal 10 (SIGUSR1) to pid " + second +
                               " (no longer exists)"));
  }
}

}  // namespace
}  // namespace daemon_signals_test
