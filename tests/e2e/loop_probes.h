// An honest client's view of a daemon's loop while something else waits on
// it: a cut message, a stalled peer.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/machine_speed.h"

namespace quarlo_test {

// What an honest client saw of a daemon's loop while something else waited
// on it: the probes answered, how many of them before the wait ended, and
// the time until it ended.
struct LoopProbes {
  int probes = 0;
  int answered_while_waiting = 0;
  std::chrono::steady_clock::duration waited{};
};

// A plain echo command to the daemon (pid, port) every 200 ms until ended()
// says the wait is over (or 30 s pass), each expected to be answered at
// once: within 2 s of its own time (WorkTimer: less what this thread and the
// daemon's threads waited for a processor), so that a loaded machine fails
// no probe and a loop held by the wait, asleep, fails it. How many probes
// fit in the wait follows the machine's speed; one answered before the wait
// ended shows that the loop served while it waited.
template <class Ended>
LoopProbes probe_loop_until(pid_t daemon, int port, Ended ended) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begun = Clock::now();
  LoopProbes seen;
  while (!ended() && Clock::now() - begun < std::chrono::seconds(30)) {
    const WorkTimer probe(daemon);
    EXPECT_EQ("echo:probe", plain_tcp_command(port, TESTD_ECHO, "probe"));
    const WorkTimes times = probe.finish();
    EXPECT_LT(times.relayed_net_ms(), 2000) << "probe " << seen.probes << ": " << times.text();
    ++seen.probes;
    if (!ended()) ++seen.answered_while_waiting;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  seen.waited = Clock::now() - begun;
  return seen;
}

}  // namespace quarlo_test
