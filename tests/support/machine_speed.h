// Time bounds that follow the machine's speed.
//
// A bound holds as written where a yardstick (the same work against an
// unloaded peer, measured just before and after) takes its quiet time, and
// grows in proportion where the yardstick takes longer. A peer held up for
// good still fails it.
//
// On a loaded machine most of a slow answer is time its processes waited
// their turn for a processor, and a peer kept busy by a flood waits far more
// than an idle peer (the scheduler serves a process that wakes from a wait
// at once, one that is always ready only its share). So work is timed less
// the longest of what the calling thread and the peers' main threads waited
// for a processor meanwhile (the scheduler's run-queue delay): what is left
// is the work itself, and whatever it spent asleep when it should have
// worked.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace quarlo_test {

inline int64_t bound_on_this_machine_ms(int64_t bound_ms, int64_t quiet_yardstick_ms,
                                        int64_t yardstick_before_ms,
                                        int64_t yardstick_after_ms) {
  const int64_t yardstick =
      std::max({quiet_yardstick_ms, yardstick_before_ms, yardstick_after_ms});
  return bound_ms * yardstick / quiet_yardstick_ms;
}

// The time a thread has waited, in all, ready to run while the processors
// ran others, in milliseconds, from its schedstat file
// (/proc/PID/schedstat for a process's main thread); 0 where the kernel
// does not keep it.
inline int64_t processor_wait_ms(const std::string& schedstat) {
  std::ifstream stats(schedstat);
  long long running_ns = 0;
  long long waiting_ns = 0;
  if (!(stats >> running_ns >> waiting_ns)) return 0;
  return waiting_ns / 1000000;
}

// What a stretch of work took, what the calling thread waited meanwhile
// for a processor, and the longest such wait of its peers' main threads.
struct WorkTimes {
  int64_t took_ms = 0;
  int64_t own_wait_ms = 0;
  int64_t peer_wait_ms = 0;
  // The work's own time: what it took less the longer of the two waits.
  // The threads may wait at the same time, so the machine held the work up
  // at least that long but perhaps not for the sum: taking off only the
  // longer never takes off more than the machine's share.
  int64_t waited_ms() const { return std::max(own_wait_ms, peer_wait_ms); }
  int64_t net_ms() const { return std::max<int64_t>(0, took_ms - waited_ms()); }
};

// Times a stretch of work between the calling thread and peer processes,
// from its construction to finish().
class WorkTimer {
 public:
  explicit WorkTimer(pid_t peer) : WorkTimer({peer}) {}
  explicit WorkTimer(std::initializer_list<pid_t> peers) {
    for (pid_t peer : peers) {
      peers_.push_back("/proc/" + std::to_string(peer) + "/schedstat");
      peer_waits_before_.push_back(processor_wait_ms(peers_.back()));
    }
    own_wait_before_ = processor_wait_ms(kOwn);
    start_ = std::chrono::steady_clock::now();
  }

  WorkTimes finish() const {
    WorkTimes times;
    times.took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    times.own_wait_ms = processor_wait_ms(kOwn) - own_wait_before_;
    for (size_t i = 0; i < peers_.size(); ++i) {
      times.peer_wait_ms =
          std::max(times.peer_wait_ms, processor_wait_ms(peers_[i]) - peer_waits_before_[i]);
    }
    return times;
  }

 private:
  static constexpr const char* kOwn = "/proc/thread-self/schedstat";

  std::vector<std::string> peers_;
  std::vector<int64_t> peer_waits_before_;
  int64_t own_wait_before_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quarlo_test
