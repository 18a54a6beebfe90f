// An honest client's view of a daemon's loop while something else waits on
// it: a cut message, a stalled peer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/test_daemon_clients.h"

namespace quarlo_test {

// What an honest client saw of a daemon's loop while something else waited
// on it: the probes answered and the time until the wait ended.
struct LoopProbes {
  int probes = 0;
  std::chrono::steady_clock::duration waited{};
};

// A plain echo command every 200 ms until ended() says the wait is over (or
// 30 s pass), each expected to be answered within 2 s.
template <class Ended>
LoopProbes probe_loop_until(int port, Ended ended) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begun = Clock::now();
  LoopProbes seen;
  while (!ended() && Clock::now() - begun < std::chrono::seconds(30)) {
    const Clock::time_point start = Clock::now();
    EXPECT_EQ("echo:probe", plain_tcp_command(port, TESTD_ECHO, "probe"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "probe " << seen.probes;
    ++seen.probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  seen.waited = Clock::now() - begun;
  return seen;
}

}  // namespace quarlo_test
