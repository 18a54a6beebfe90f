/*
 * Runs ProcFamilyProxy against a test daemon that lives in real child processes. Constructing a
 * proxy either starts a daemon and publishes its address in two environment variables, or takes
 * over the address already found there; requests then go to that daemon, and after a failure to a
 * replacement whose pid procd_pid() returns. The PROCD_STANDIN variables steer a daemon through
 * the environment it inherits, so they are set before the spawn they are meant for and cleared
 * before the next. Outcomes that end the process run inside EXPECT_EXIT and expect exit code 4.
 */
#include "quarlo_procd/proc_family_proxy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "quarlo_procd/proc_family_direct.h"
#include "quarlo_utils/config/load/config_load.h"
#include "tests/quarlo_procd/exchange_time_limit.h"
#include "tests/quarlo_procd/proxy_fixture.h"
#include "tests/support/config_load_world.h"
#include "tests/support/log_capture.h"

namespace {

// How long a test waits for a daemon it stopped or killed to be reaped. The
// wait ends as soon as the daemon is; the limit only keeps a child that
// never goes from holding the test for ever. A sanitizer build's daemon
// took more than 5 s to end on a loaded two-core machine.
constexpr int kReapedWithinMs = 60000;

using quarlo::FamilyUsage;
using quarlo::ProcFamilyProxy;
using quarlo_test::ProxyTest;

// A missing variable becomes a visible text, since a std::string cannot be built from the null
// that getenv returns for it.
std::string env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "<unset>";
}

TEST_F(ProxyTest, ASuffixedProxyStartsItsDaemonAndAChildProxyUsesIt) {
  ProcFamilyProxy proxy("STARTD");
  EXPECT_EQ(proxy.address(), "//./pipe/procd_pipe.STARTD");
  // The base stays without the suffix, while the full address carries it.
  EXPECT_EQ(env("QUARLO_PROCD_ADDRESS_BASE"), "//./pipe/procd_pipe");
  EXPECT_EQ(env("QUARLO_PROCD_ADDRESS"), "//./pipe/procd_pipe.STARTD");
  ASSERT_GT(proxy.procd_pid(), 0);
  const std::vector<std::string> args = arguments_of(proxy.procd_pid());
  // An assertion and not an expectation, because the indexing below needs three arguments to
  // exist.
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[0], "procd_standin");
  EXPECT_EQ(args[1], "-A");
  EXPECT_EQ(args[2], "//./pipe/procd_pipe.STARTD");
  ASSERT_TRUE(proxy.register_subfamily(getpid(), getppid(), 60));
  FamilyUsage usage{};
  EXPECT_TRUE(proxy.get_usage(getpid(), usage, false));
  EXPECT_GE(usage.process_count, 1);

  // A child process of this daemon (this test program again, with the
  // environment it gave): its proxy starts nothing and talks to the daemon
  // its ancestor started, whatever its own suffix.
  setenv("PROCD_CHILD_SIDE", "1", 1);
  // The child executes the program afresh: a plain fork would carry a copy of this proxy, and a
  // second one in the same process is fatal.
  pid_t child = fork();
  if (child == 0) {
    execl("/proc/self/exe", "test_quarlo_procd",
          "--gtest_filter=ProcFamilyProxyChild.UsesTheInheritedDaemon", nullptr);
    // Reached only when execl fails. _exit skips the cleanup of the copied parent state, and 127
    // fails the status check below.
    _exit(127);
  }
  // Cleared so that the child-side test skips itself if it also runs in this process.
  unsetenv("PROCD_CHILD_SIDE");
  int status = 0;
  // The child was forked here and not through the daemon core, so it is waited for directly.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The child side of the test above; skipped when run on its own.
TEST(ProcFamilyProxyChild, UsesTheInheritedDaemon) {
  if (!getenv("PROCD_CHILD_SIDE")) {
    GTEST_SKIP() << "the child half of "
                    "ProxyTest.ASuffixedProxyStartsItsDaemonAndAChildProxyUsesIt, which runs it "
                    "with PROCD_CHILD_SIDE set";
  }
  // A bare world takes the place of the ProxyTest fixture, whose constructor would unset the
  // inherited addresses and change the state root.
  quarlo_test::RealCoreWorld world;
  // The suffix differs from the parent's on purpose: the address must still end in STARTD.
  ProcFamilyProxy proxy("SCHEDD");
  EXPECT_EQ(proxy.procd_pid(), -1);
  EXPECT_EQ(proxy.address(), "//./pipe/procd_pipe.STARTD");
  EXPECT_EQ(world.core.childTableSize(), 0u);
  FamilyUsage usage{};
  // The parent registered its own pid with its daemon, and that pid is getppid() here; success
  // therefore shows that both proxies reach the same daemon.
  EXPECT_TRUE(proxy.get_usage(getppid(), usage, false));
}

// An unset size keeps the log but passes no limit, "0" drops the log option altogether, and "1000"
// passes both -L and -R 1000.
TEST_F(ProxyTest, TheLogSizeDecidesTheLogOptions) {
  struct Case {
    const char* max_log;
    bool log_option;
    const char* size;
  } cases[] = {{nullptr, true, nullptr}, {"0", false, nullptr}, {"1000", true, "1000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_log ? c.max_log : "unset");
    quarlo::insert_config_knob("PROCD_LOG", (root.path() + "/ProcdLog").c_str());
    quarlo::insert_config_knob("MAX_PROCD_LOG", c.max_log ? c.max_log : "");
    // Clears what an earlier round may have published, so that this round's proxy starts a daemon
    // of its own with the new settings.
    unsetenv("QUARLO_PROCD_ADDRESS_BASE");
    {
      ProcFamilyProxy proxy("STARTD");
      const std::vector<std::string> args = arguments_of(proxy.procd_pid());
      EXPECT_EQ(has_arg(args, "-L"), c.log_option);
      // The log path gets the proxy's suffix, as the pipe address does.
      EXPECT_EQ(has_arg(args, root.path() + "/ProcdLog.STARTD"), c.log_option);
      EXPECT_EQ(has_arg(args, "-R"), c.size != nullptr);
      if (c.size) {
        EXPECT_TRUE(has_arg(args, c.size));
      }
    }
    // The daemon ends after its proxy is gone: its exit reaches no reaper
    // of the proxy's.
    EXPECT_NE(world.reap_one(kReapedWithinMs), 0);
  }
}

TEST_F(ProxyTest, ADaemonThatReportsAnErrorFailsToStart) {
  setenv("PROCD_STANDIN_FAIL", "boom", 1);
  quarlo_test::TempDir logs;
  const std::string log_path = logs / "log";
  // The body runs in a child process, whose log this process could not capture in memory; it
  // writes to a file that is read back afterwards. The empty pattern accepts anything on stderr.
  EXPECT_EXIT(
      {
        quarlo::DebugOutputConfig row;
        row.path = log_path;
        row.categories = ~0u;
        quarlo::dprintf_install_outputs(&row, 1);
        ProcFamilyProxy proxy(nullptr);
      },
      testing::ExitedWithCode(4), "");
  // With logging configured the fatal line goes to the log too.
  std::string text = quarlo_test::read_file(log_path);
  EXPECT_NE(text.find("start_procd: error received from procd: boom\n"), std::string::npos) << text;
  EXPECT_NE(text.find("unable to spawn the ProcD"), std::string::npos) << text;
}

TEST_F(ProxyTest, ADaemonThatReportsAnErrorOnRestartIsShutDownAndAnotherTried) {
  // A graceful shutdown of a plain child is the soft kill.
  world.use_soft_kill_standin();
  ProcFamilyProxy proxy(nullptr);
  const int first = proxy.procd_pid();
  ASSERT_GT(first, 0);
  // The next daemon reports an error and stays until it is shut down; the
  // one after it starts well.
  setenv("PROCD_STANDIN_FAIL", "boom", 1);
  // Both variables stay set through the two restarts that follow, so it is this one, with its path
  // in the test's own root, that lets the second attempt start well.
  setenv("PROCD_STANDIN_FAIL_ONCE", (root / "failed-once").c_str(), 1);
  quarlo_test::LogCapture log;
  kill(first, SIGKILL);
  // The reaper runs within this call and does the restarting, the failed attempt as well as the
  // good one. PROCD_STANDIN_FAIL may be cleared only after it returns.
  ASSERT_EQ(world.reap_one(kReapedWithinMs), first);
  unsetenv("PROCD_STANDIN_FAIL");
  EXPECT_TRUE(log.has_line("start_procd: error received from procd: boom"));
  EXPECT_TRUE(log.has_line("restarting the Procd failed"));
  const int serving = proxy.procd_pid();
  ASSERT_GT(serving, 0);

  // The failed daemon ends by the shutdown it was sent, and is reaped.
  const int failed = world.reap_one(kReapedWithinMs);
  ASSERT_NE(failed, 0) << "the daemon that reported the error is still running";
  EXPECT_NE(failed, serving);
  // An end by signal is reported as 128 plus the signal number, so SIGTERM gives 128 + 15 = 143. A
  // hard kill would give 137.
  EXPECT_TRUE(log.has_line("procd (pid = " + std::to_string(failed) + ") exited with status " +
                           std::to_string(128 + SIGTERM)));
  // Reaping the failed daemon must leave the serving one running.
  EXPECT_TRUE(world.is_child(serving));
  ASSERT_TRUE(proxy.register_subfamily(getpid(), getppid(), 60));
  FamilyUsage usage{};
  EXPECT_TRUE(proxy.get_usage(getpid(), usage, false));
}

TEST_F(ProxyTest, WithoutPROCDConfiguredNoDaemonCanStart) {
  // An administrator's empty setting leaves the executable undefined.
  quarlo_test::ConfigLoadWorld config;
  // Loading this empty value replaces the path of the test daemon that the fixture configured.
  config.use_global("PROCD =\n");
  ASSERT_TRUE(quarlo::load_config(0));
  const std::string log_path = config.dir / "log";
  EXPECT_EXIT(
      {
        quarlo::DebugOutputConfig row;
        row.path = log_path;
        row.categories = ~0u;
        quarlo::dprintf_install_outputs(&row, 1);
        ProcFamilyProxy proxy(nullptr);
      },
      testing::ExitedWithCode(4), "");
  std::string text = quarlo_test::read_file(log_path);
  EXPECT_NE(text.find("start_procd: PROCD not defined in configuration\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("unable to spawn the ProcD"), std::string::npos) << text;
  // The start has to stop at the missing setting, before it tries to execute an empty path.
  EXPECT_EQ(text.find("unable to execute"), std::string::npos) << text;
}

TEST_F(ProxyTest, ADaemonThatStopsAnsweringIsGivenUpOnAndReplaced) {
  setenv("PROCD_STANDIN_STALL", "1", 1);
  ProcFamilyProxy proxy(nullptr);
  const int stalled = proxy.procd_pid();
  ASSERT_GT(stalled, 0);
  // The replacement is spawned inside get_usage below and inherits this environment; were the
  // variable still set, it would stall too.
  unsetenv("PROCD_STANDIN_STALL");
  quarlo_test::LogCapture log;
  {
    // A short limit keeps the wait for the stalled daemon to about half a second. It ends with the
    // scope, so the later requests run under the usual one.
    quarlo_test::ScopedExchangeTimeLimit limit(std::chrono::milliseconds(500));
    FamilyUsage usage{};
    // A marker value: a query that returns false must leave the caller's figures untouched.
    usage.process_count = 77;
    // Answered by the new daemon, which has no such family.
    EXPECT_FALSE(proxy.get_usage(getpid(), usage, false));
    EXPECT_EQ(usage.process_count, 77);
  }
  EXPECT_TRUE(log.has_line("ReadFile error: 121"));
  EXPECT_TRUE(log.has_line("get_usage: ProcD communication error"));
  // The switch to a new daemon is complete when get_usage returns, although the old one is reaped
  // only by the loop below.
  EXPECT_NE(proxy.procd_pid(), stalled);
  ASSERT_EQ(world.reap_one(kReapedWithinMs), stalled);
  // 137 is 128 + 9, an end by SIGKILL. The line lacks the word "unexpectedly", which the log uses
  // when the serving daemon dies by itself.
  EXPECT_TRUE(log.has_line("procd (pid = " + std::to_string(stalled) + ") exited with status 137"));
  // The replacement knows no families, so this pid has to be registered before a usage query can
  // succeed.
  ASSERT_TRUE(proxy.register_subfamily(getpid(), getppid(), 60));
  FamilyUsage usage{};
  EXPECT_TRUE(proxy.get_usage(getpid(), usage, false));
}

TEST_F(ProxyTest, AKilledDaemonIsRestartedByTheReaper) {
  ProcFamilyProxy proxy(nullptr);
  const int first = proxy.procd_pid();
  ASSERT_GT(first, 0);
  quarlo_test::LogCapture log;
  kill(first, SIGKILL);
  // No request is made between the kill and the checks; running the loop until the reaper has been
  // called is enough to bring up the new daemon.
  ASSERT_EQ(world.reap_one(kReapedWithinMs), first);
  EXPECT_TRUE(log.has_line("procd (pid = " + std::to_string(first) +
                           ") exited unexpectedly with status 137"));
  EXPECT_TRUE(log.has_line("attempting to restart the Procd"));
  ASSERT_GT(proxy.procd_pid(), 0);
  EXPECT_NE(proxy.procd_pid(), first);
  ASSERT_TRUE(proxy.register_subfamily(getpid(), getppid(), 60));
  FamilyUsage usage{};
  EXPECT_TRUE(proxy.get_usage(getpid(), usage, false));
}

TEST_F(ProxyTest, AWedgedDaemonIsKilledBeforeAnotherTakesItsAddress) {
  setenv("PROCD_STANDIN_SILENT", "1", 1);
  ProcFamilyProxy proxy(nullptr);
  const int wedged = proxy.procd_pid();
  ASSERT_GT(wedged, 0);
  // Cleared before the query, since the daemon started during it must answer.
  unsetenv("PROCD_STANDIN_SILENT");
  quarlo_test::LogCapture log;
  FamilyUsage usage{};
  // The false is the replacement's answer about an unregistered pid. The communication error with
  // the first daemon shows only in the log and in the changed pid.
  EXPECT_FALSE(proxy.get_usage(getpid(), usage, false));  // answered: no such family
  EXPECT_TRUE(log.has_line("get_usage: ProcD communication error"));
  EXPECT_NE(proxy.procd_pid(), wedged);
  ASSERT_EQ(world.reap_one(kReapedWithinMs), wedged);
  // Status 137 (128 + 9) shows that the proxy ended the silent daemon with SIGKILL and did not
  // leave it running beside its successor.
  EXPECT_TRUE(log.has_line("procd (pid = " + std::to_string(wedged) + ") exited with status 137"));
}

TEST_F(ProxyTest, WithoutRestartsACommunicationErrorEndsTheProcess) {
  quarlo::insert_config_knob("RESTART_PROCD_ON_ERROR", "false");
  // Inside the body the killed daemon is collected with waitpid and not by the loop, so no reaper
  // runs and the proxy first meets the failure in get_usage. The message is matched on the child's
  // stderr.
  EXPECT_EXIT(
      {
        ProcFamilyProxy proxy(nullptr);
        kill(proxy.procd_pid(), SIGKILL);
        waitpid(proxy.procd_pid(), nullptr, 0);
        FamilyUsage usage{};
        proxy.get_usage(getpid(), usage, false);
      },
      testing::ExitedWithCode(4), "ProcD has failed");
}

int notifications = 0;
// Counts twice: in the process-wide total and in the int behind data, which shows that the
// caller's own pointer was handed back. The pointer must therefore refer to a live int until the
// daemon has been reaped.
void count_notification(void* data, int, int) {
  ++notifications;
  *static_cast<int*>(data) += 1;
}

TEST_F(ProxyTest, QuitStopsTheDaemonAndNotifiesOnce) {
  ProcFamilyProxy proxy(nullptr);
  // Kept in a local because quit resets procd_pid() to -1, and the pid is still needed to
  // recognise the reaped child.
  const int daemon = proxy.procd_pid();
  int data = 0;
  EXPECT_TRUE(proxy.quit(count_notification, &data));
  EXPECT_EQ(env("QUARLO_PROCD_ADDRESS_BASE"), "<unset>");
  EXPECT_EQ(env("QUARLO_PROCD_ADDRESS"), "<unset>");
  EXPECT_EQ(proxy.procd_pid(), -1);
  ASSERT_EQ(world.reap_one(kReapedWithinMs), daemon);
  // Checked after the reaping, so that a second notification from the reaper would be counted too.
  EXPECT_EQ(data, 1);
  EXPECT_EQ(notifications, 1);
  // The daemon is gone: unregistering succeeds without it, quit again fails.
  EXPECT_TRUE(proxy.unregister_subfamily(getpid()));
  EXPECT_FALSE(proxy.quit(count_notification, &data));
  EXPECT_EQ(notifications, 1);
}

TEST_F(ProxyTest, QuitOnAProxyThatStartedNothingIsRefused) {
  // With both variables present the proxy takes over this address and starts nothing. The suffix
  // "Y" is ignored in favour of the inherited "X".
  setenv("QUARLO_PROCD_ADDRESS_BASE", "//./pipe/procd_pipe", 1);
  setenv("QUARLO_PROCD_ADDRESS", "//./pipe/procd_pipe.X", 1);
  ProcFamilyProxy proxy("Y");
  EXPECT_EQ(proxy.address(), "//./pipe/procd_pipe.X");
  int data = 0;
  EXPECT_FALSE(proxy.quit(count_notification, &data));
  // A refused quit must not call the notifier.
  EXPECT_EQ(data, 0);
  EXPECT_EQ(world.core.childTableSize(), 0u);
}

TEST_F(ProxyTest, ASecondProxyInOneProcessIsFatal) {
  // The preset addresses keep the first proxy from starting a daemon, which leaves the second
  // construction as the only thing that can end the process.
  EXPECT_EXIT(
      {
        setenv("QUARLO_PROCD_ADDRESS_BASE", "//./pipe/procd_pipe", 1);
        setenv("QUARLO_PROCD_ADDRESS", "//./pipe/procd_pipe", 1);
        ProcFamilyProxy first(nullptr);
        ProcFamilyProxy second(nullptr);
      },
      testing::ExitedWithCode(4), "ProcFamilyProxy: multiple instantiations");
}

TEST_F(ProxyTest, TheFactoryChoosesFromTheConfiguration) {
  // MASTER alone goes without a suffix; MASTERX shows that the whole name is compared and not its
  // beginning. USE_PROCD set to false selects the direct tracker, unless GLEXEC_JOB is true: then
  // a proxy is built all the same, at the address without a suffix.
  struct Case {
    const char* subsystem;
    const char* use_procd;
    const char* glexec;
    const char* address;  // null: the direct tracker
  } cases[] = {
      {"MASTER", nullptr, nullptr, "//./pipe/procd_pipe"},
      {"MASTERX", nullptr, nullptr, "//./pipe/procd_pipe.MASTERX"},
      {"STARTD", "false", "true", "//./pipe/procd_pipe"},
      {"STARTD", "false", nullptr, nullptr},
  };
  quarlo::insert_config_knob("LIBEXEC", "/usr/libexec");
  quarlo::insert_config_knob("GLEXEC", "/usr/sbin/glexec");
  std::vector<std::string> last_arguments;  // of the last daemon started
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subsystem);
    quarlo::insert_config_knob("USE_PROCD", c.use_procd ? c.use_procd : "");
    quarlo::insert_config_knob("GLEXEC_JOB", c.glexec ? c.glexec : "");
    // Without this a later row could take over the address published by an earlier one and start
    // no daemon.
    unsetenv("QUARLO_PROCD_ADDRESS_BASE");
    std::unique_ptr<quarlo::ProcFamilyInterface> tracker(
        quarlo::ProcFamilyInterface::newInstance(c.subsystem));
    // The cast gives null for a direct tracker, so the one pointer serves both kinds of row.
    auto* proxy = dynamic_cast<ProcFamilyProxy*>(tracker.get());
    if (c.address) {
      ASSERT_NE(proxy, nullptr);
      EXPECT_EQ(proxy->address(), c.address);
      // Overwritten by each proxy row and left alone by the direct one, so after the loop it holds
      // the arguments from the GLEXEC_JOB row.
      last_arguments = arguments_of(proxy->procd_pid());
    } else {
      EXPECT_NE(dynamic_cast<quarlo::ProcFamilyDirect*>(tracker.get()), nullptr);
    }
    // Destroyed before the next row, because two proxies alive in one process are fatal, and
    // before the reaping, because the daemon ends only after its proxy is gone.
    tracker.reset();
    // The direct row started no child, so waiting there would use up the whole time limit.
    if (c.address) world.reap_one(kReapedWithinMs);
  }
  EXPECT_TRUE(has_arg(last_arguments, "-I"));
  // The path is built from the LIBEXEC value set above.
  EXPECT_TRUE(has_arg(last_arguments, "/usr/libexec/quarlo_glexec_kill"));
}

}  // namespace
