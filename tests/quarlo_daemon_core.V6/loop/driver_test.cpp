// The loop, one process per scenario: Driver never returns, so each
// scenario ends its process from a handler.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace driver_test {
namespace {

using quarlo::DaemonCore;

// A daemon core with its wake-up pair, installed as the process's.
struct LoopWorld {
  LoopWorld() {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    addresses.set("IPV4_ADDRESS", "127.0.0.1");
    quarlo::daemonCore = &core;
    EXPECT_TRUE(core.connectAsyncPipe());
  }
  quarlo_test::AddressWorld addresses;
  DaemonCore core;
};

// Ends the process with 2 should the scenario hang.
void give_up_after(unsigned seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::_Exit(2);
  }).detach();
}

TEST(Driver, ATimerEndsTheProcess) {
  EXPECT_EXIT(
      {
        LoopWorld w;
        w.core.Schedule_Timer(
            0, [] { std::exit(0); }, "exit");
        w.core.Driver();
      },
      testing::ExitedWithCode(0), "");
}

quarlo_test::LogCapture* capture = nullptr;

TEST(Driver, WithNothingRegisteredAThreadsWakeUpEndsTheLongestWait) {
  EXPECT_EXIT(
      {
        LoopWorld w;
        capture = new quarlo_test::LogCapture;
        give_up_after(20);
        std::thread([&w] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          w.core.queuePumpWork(
              [](void*, void*) {
                std::exit(capture->has_line_containing("PERF: entering select. timeout=2147483647")
                              ? 0
                              : 3);
              },
              nullptr, nullptr);
        }).detach();
        w.core.Driver();
      },
      testing::ExitedWithCode(0), "");
}

// Reads what the standard streams' test logged: every channel written,
// the failing two named once each.
int stream_test_verdict() {
  const bool ran = capture->has_line("Testing stdout & stderr") &&
                   capture->has_line("Done with stdout & stderr tests");
  const bool failures_once =
      capture->count_containing("Failed to write to stderr: No space left on device") == 1 &&
      capture->count_containing("Failed to write to fd 2: No space left on device") == 1;
  const bool others_fine = !capture->has_line_containing("Failed to write to stdout") &&
                           !capture->has_line_containing("Failed to write to fd 1");
  return ran && failures_once && others_fine ? 0 : 3;
}

TEST(Driver, StdoutTestingWritesEveryChannelAndLogsEachFailureOnce) {
  EXPECT_EXIT(
      {
        capture = new quarlo_test::LogCapture;
        LoopWorld w;
        w.addresses.set("ENABLE_STDOUT_TESTING", "true");
        // Standard output to a sink, standard error to a full device.
        const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (sink < 0 || full < 0 || ::dup2(sink, 1) < 0 || ::dup2(full, 2) < 0) std::_Exit(4);
        give_up_after(120);
        w.core.Schedule_Timer(
            0, [] { std::exit(stream_test_verdict()); }, "verdict");
        w.core.Driver();
      },
      testing::ExitedWithCode(0), "");
}

int raised = 0;
int raise_again(int) {
  if (++raised == 1) DaemonCore::current()->sendSignalToSelf(20);
  if (raised == 2) std::exit(0);
  return 0;
}

TEST(Driver, APendingSignalMakesTheWaitAPoll) {
  EXPECT_EXIT(
      {
        LoopWorld w;
        w.core.Register_Signal(20, "SIG20", raise_again, "raise_again");
        w.core.Schedule_Timer(
            1000, [] { std::exit(1); }, "too late");
        give_up_after(20);
        w.core.sendSignalToSelf(20);
        w.core.Driver();
      },
      testing::ExitedWithCode(0), "");
}

int terms = 0;
int hups = 0;
int on_term(int) { return ++terms; }
int on_hup(int) {
  ++hups;
  // One more cycle, then count.
  DaemonCore::current()->Schedule_Timer(
      1, [] { std::exit(terms == 1 && hups == 1 ? 0 : 1); }, "count");
  return 0;
}

TEST(Driver, HostTermAndHupCallTheirHandlersOnceNextCycle) {
  EXPECT_EXIT(
      {
        LoopWorld w;
        w.core.Register_Signal(15, "SIGTERM", on_term, "on_term");
        w.core.Register_Signal(1, "SIGHUP", on_hup, "on_hup");
        EXPECT_TRUE(w.core.bridgeHostSignals());
        give_up_after(20);
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          std::raise(SIGTERM);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          std::raise(SIGHUP);
        }).detach();
        w.core.Driver();
      },
      testing::ExitedWithCode(0), "");
}

int skipped = 0;
int skip_count = 0;
void watch(void* data, int delta) {
  *static_cast<int*>(data) = delta;
  ++skip_count;
}

TEST(DaemonCoreChecks, TimeSkipsBeyondTheAllowance) {
  LoopWorld w;
  constexpr int64_t now = 1700000000;
  quarlo_platform::fix_wall_clock(now);
  w.core.checkTimeSkip(now + 5000, 0);  // no watchers: nothing
  ASSERT_TRUE(w.core.addTimeSkipWatcher(watch, &skipped));
  w.core.checkTimeSkip(now + 1201, 10);
  EXPECT_EQ(-1201, skipped);
  skipped = 0;
  w.core.checkTimeSkip(now + 1200, 10);
  EXPECT_EQ(0, skipped);
  // A poll (no allowed wait) followed by 1201 seconds forward.
  w.core.checkTimeSkip(now - 1201, 0);
  EXPECT_EQ(1201, skipped);
  EXPECT_EQ(2, skip_count);
  w.core.removeTimeSkipWatcher(watch, &skipped);
  EXPECT_EXIT(w.core.removeTimeSkipWatcher(watch, &skipped), testing::ExitedWithCode(4),
              "Attempted to remove time skip watcher");
  quarlo_platform::reset_wall_clock();
}

// The safety limit follows the process's descriptor limit as read at a
// reconfiguration, less a reserve (an eighth, at least 32), so that the
// socket table fills before accept runs out of descriptors.
TEST(DaemonCoreChecks, SafetyLimitFollowsTheDescriptorLimit) {
  rlimit own{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &own));
  struct Case {
    rlim_t descriptors;
    const char* configured;  // NETWORK_MAX_PENDING_CONNECTS, null for none
    int safe;
  };
  const Case cases[] = {
      {200, nullptr, 168},    // 200 less 32
      {1024, nullptr, 896},   // 1024 less an eighth
      {4096, nullptr, 1014},  // the selector's capacity binds
      {200, "100", 100},     {200, "500", 168},
  };
  LoopWorld w;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.descriptors) + " descriptors");
    rlimit lowered = own;
    lowered.rlim_cur = std::min(c.descriptors, own.rlim_max);
    ASSERT_EQ(c.descriptors, lowered.rlim_cur) << "the hard limit is too low for the case";
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
    quarlo::insert_config_knob("NETWORK_MAX_PENDING_CONNECTS", c.configured ? c.configured : "0");
    w.core.reloadConfig();
    EXPECT_EQ(c.safe, w.core.fdSafetyLimit());
  }
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &own));
}

TEST(DaemonCoreChecks, SafetyLimitAndDnsRefresh) {
  {
    LoopWorld w;
    EXPECT_EQ(1014, w.core.fdSafetyLimit());
  }
  {
    LoopWorld w;
    quarlo::insert_config_knob("NETWORK_MAX_PENDING_CONNECTS", "50");
    EXPECT_EQ(50, w.core.fdSafetyLimit());
    // Never past the selector's capacity less 10.
    quarlo::insert_config_knob("NETWORK_MAX_PENDING_CONNECTS", "5000");
    w.core.reloadConfig();
    EXPECT_EQ(1014, w.core.fdSafetyLimit());
  }
  LoopWorld w;
  quarlo_platform::fix_wall_clock(1700000000);
  quarlo::insert_config_knob("DNS_CACHE_REFRESH", "600");
  w.core.reloadConfig();
  const int id = w.core.dnsRefreshTimerId();
  ASSERT_GE(id, 0);
  EXPECT_EQ(1700000600, quarlo::TimerManager::Instance().NextRunTime(id));
  // When due, the refresh runs as a member of its core (a sanitizer stops
  // the process if the call lands anywhere else) and comes round again.
  quarlo_platform::fix_wall_clock(1700000600);
  w.core.runOnce(0);
  EXPECT_EQ(1700001200, quarlo::TimerManager::Instance().NextRunTime(id));
  quarlo::insert_config_knob("DNS_CACHE_REFRESH", "0");
  w.core.reloadConfig();
  EXPECT_EQ(-1, w.core.dnsRefreshTimerId());
  EXPECT_EQ(nullptr, quarlo::TimerManager::Instance().GetTimer(id));
  quarlo_platform::reset_wall_clock();
}

TEST(DaemonCoreChecks, DescribeException) {
  EXPECT_STREQ("exception -1073741819 ACCESS_VIOLATION", quarlo::describe_exception(0xC0000005));
  EXPECT_STREQ("exception 4660 ", quarlo::describe_exception(0x1234));
}

}  // namespace
}  // namespace driver_test
