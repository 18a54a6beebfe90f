// The measure the flood and stall tests hold an honest answer to: the work's time
// less what its threads waited for a processor. A peer that others keep from
// the processor has that wait taken off; a peer held still, as a stalled
// daemon is, waits for nothing and counts in full.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/machine_speed.h"

namespace work_timer_test {
namespace {

// Children that each spin on one core until they are killed, with the
// test or without it; all spinning there once constructed. Each spins on a
// thread of its own while its main thread waits on it, as a daemon's
// listener thread works while its loop sleeps.
class Spinners {
 public:
  Spinners(int count, int core) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        const char moved = ::sched_setaffinity(0, sizeof one, &one) == 0 ? 'y' : 'n';
        std::thread([&] {
          (void)!::write(ready[1], &moved, 1);
          volatile unsigned long spins = 0;
          for (;;) spins = spins + 1;
        }).join();
      }
      if (pid > 0) pids.push_back(pid);
    }
    ::close(ready[1]);
    char moved = 0;
    for (size_t i = 0; i < pids.size() && ::read(ready[0], &moved, 1) == 1; ++i) {
      if (moved == 'y') ++on_the_core;
    }
    ::close(ready[0]);
  }
  ~Spinners() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }

  std::vector<pid_t> pids;
  size_t on_the_core = 0;
};

// The time a process's threads have run on a processor, in all, in
// milliseconds, from their schedstat files.
int64_t processor_run_ms(pid_t pid) {
  long long running_ns = 0;
  for (const std::string& thread : quarlo_test::thread_schedstats(pid)) {
    std::ifstream stats(thread);
    long long thread_ns = 0;
    if (stats >> thread_ns) running_ns += thread_ns;
  }
  return running_ns / 1000000;
}

// Stops or continues a child and waits until it has.
bool signal_child(pid_t child, int signal) {
  int status = 0;
  if (::kill(child, signal) != 0) return false;
  return ::waitpid(child, &status, signal == SIGSTOP ? WUNTRACED : WCONTINUED) == child;
}

TEST(WorkTimer, WaitsForAProcessorAreTakenOffAndAPeerHeldStillCountsInFull) {
  if (!std::ifstream("/proc/self/schedstat")) {
    GTEST_SKIP() << "this kernel keeps no scheduler statistics";
  }
  // Four spinners share one core, so the peer waits for it most of the
  // time, and longer on a loaded machine. The kernel counts a wait when the
  // thread next runs or leaves the run queue: the peer is stopped at both
  // ends of the stretch, so that each wait it had falls wholly inside or
  // outside. Between them it is always ready to run, so what it ran and what
  // the timer says it waited make up the whole stretch, however busy the
  // rest of the machine is; what is left once the wait is taken off is what
  // it ran, a share of the core.
  const Spinners spinners(4, quarlo_test::first_allowed_core());
  ASSERT_EQ(4u, spinners.on_the_core);
  const pid_t peer = spinners.pids.front();

  ASSERT_TRUE(signal_child(peer, SIGSTOP));
  const int64_t ran_before = processor_run_ms(peer);
  const quarlo_test::WorkTimer shared(peer);
  ASSERT_TRUE(signal_child(peer, SIGCONT));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(signal_child(peer, SIGSTOP));
  const quarlo_test::WorkTimes kept_waiting = shared.finish();
  const int64_t ran = processor_run_ms(peer) - ran_before;
  // The stretch also holds the signals' round trips, in which this thread
  // may wait for a processor too.
  const int64_t slack_ms = 100 + kept_waiting.own_wait_ms;
  EXPECT_GE(ran + kept_waiting.peer_wait_ms, kept_waiting.took_ms - slack_ms)
      << "ran " << ran << " ms; " << kept_waiting.text();
  EXPECT_LE(ran + kept_waiting.peer_wait_ms, kept_waiting.took_ms + 10)
      << "ran " << ran << " ms; " << kept_waiting.text();
  EXPECT_LE(ran, kept_waiting.took_ms / 2) << kept_waiting.text();
  EXPECT_LE(kept_waiting.net_ms(), ran + slack_ms)
      << "ran " << ran << " ms; " << kept_waiting.text();

  // Still stopped: it waits for nothing while held still.
  const quarlo_test::WorkTimer held(peer);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const quarlo_test::WorkTimes held_still = held.finish();
  EXPECT_EQ(0, held_still.peer_waits_in_all_ms);
  EXPECT_GE(held_still.relayed_net_ms(), 1000 - held_still.own_wait_ms);
}

}  // namespace
}  // namespace work_timer_test
