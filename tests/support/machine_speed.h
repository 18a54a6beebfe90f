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
// what the calling thread and every thread of the peers waited for a
// processor meanwhile (the scheduler's run-queue delay): the longest wait
// where they work side by side, all of them where the work goes from one to
// the next. What is left is the work itself, and whatever it spent asleep
// when it should have worked. Every thread of a peer counts, not only its
// main one: a daemon may take a connection on a thread of its own (a
// shared-port endpoint's listener) before its loop sees it.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace quarlo_test {

inline int64_t bound_on_this_machine_ms(int64_t bound_ms, int64_t quiet_yardstick_ms,
                                        int64_t yardstick_before_ms, int64_t yardstick_after_ms) {
  const int64_t yardstick = std::max({quiet_yardstick_ms, yardstick_before_ms, yardstick_after_ms});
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

// The schedstat files of every thread a process has now, by path.
inline std::vector<std::string> thread_schedstats(pid_t pid) {
  std::vector<std::string> files;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end;
       it.increment(error)) {
    files.push_back((it->path() / "schedstat").string());
  }
  return files;
}

// What a stretch of work took, what the calling thread waited meanwhile
// for a processor, the longest such wait of a thread of its peers and the
// peers' threads' waits in all.
struct WorkTimes {
  int64_t took_ms = 0;
  int64_t own_wait_ms = 0;
  int64_t peer_wait_ms = 0;
  int64_t peer_waits_in_all_ms = 0;
  // The work's own time where the threads work side by side (a flood keeps
  // a daemon busy while its client waits): what it took less the longer of
  // the two waits. The threads may wait at the same time, so the machine
  // held the work up at least that long but perhaps not for the sum: taking
  // off only the longer never takes off more than the machine's share.
  int64_t waited_ms() const { return std::max(own_wait_ms, peer_wait_ms); }
  int64_t net_ms() const { return std::max<int64_t>(0, took_ms - waited_ms()); }
  // The work's own time where it is handed on from thread to thread, each
  // idle but for its part (a command through a daemon's port to a daemon
  // behind it and back): each waited for a processor while the others
  // waited on it, one after another, so all the waits are the machine's.
  // Threads that wait at once make it take off more than that; a part held
  // up asleep (on a silent peer) still counts in full.
  int64_t relayed_net_ms() const {
    return std::max<int64_t>(0, took_ms - own_wait_ms - peer_waits_in_all_ms);
  }
  // For a failure's message.
  std::string text() const {
    return "took " + std::to_string(took_ms) + " ms, of which this thread waited " +
           std::to_string(own_wait_ms) + " ms for a processor and the peers' threads " +
           std::to_string(peer_waits_in_all_ms) + " ms in all (the longest " +
           std::to_string(peer_wait_ms) + " ms)";
  }
};

// Times a stretch of work between the calling thread and peer processes,
// from its construction to finish(). A thread a peer starts meanwhile
// counts from its start.
class WorkTimer {
 public:
  explicit WorkTimer(pid_t peer) : WorkTimer({peer}) {}
  explicit WorkTimer(std::initializer_list<pid_t> peers) : WorkTimer(std::vector<pid_t>(peers)) {}
  explicit WorkTimer(const std::vector<pid_t>& peers) : peers_(peers) {
    for (pid_t peer : peers_) {
      for (const std::string& thread : thread_schedstats(peer)) {
        peer_waits_before_[thread] = processor_wait_ms(thread);
      }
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
    for (pid_t peer : peers_) {
      for (const std::string& thread : thread_schedstats(peer)) {
        const auto before = peer_waits_before_.find(thread);
        const int64_t waited =
            processor_wait_ms(thread) - (before == peer_waits_before_.end() ? 0 : before->second);
        times.peer_wait_ms = std::max(times.peer_wait_ms, waited);
        times.peer_waits_in_all_ms += waited;
      }
    }
    return times;
  }

 private:
  static constexpr const char* kOwn = "/proc/thread-self/schedstat";

  std::vector<pid_t> peers_;
  std::map<std::string, int64_t> peer_waits_before_;
  int64_t own_wait_before_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// The first core this process may run on, for tests that crowd one core.
inline int first_allowed_core() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &allowed)) return core;
  }
  return 0;
}

// What /proc/PID/stat says after the process's name ("state ppid ..."),
// the name being free to hold anything: nothing once the process is gone,
// "" where the line is not of that form.
inline std::optional<std::string> proc_stat_after_name(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 > line.size() ? "" : line.substr(close + 2);
}

// The processes whose parent is this one (the test's daemons, servers and
// clients), read from /proc.
inline std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  const pid_t self = getpid();
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid[0] < '0' || pid[0] > '9') continue;
    std::istringstream rest(proc_stat_after_name(pid).value_or(""));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == self) children.push_back(std::atoi(pid.c_str()));
  }
  return children;
}

// A limit on what peer processes take, counted in their own time: what
// passes less the longest processor wait of the calling thread and of the
// peers meanwhile, as WorkTimer counts it. The peers are by default every
// child of the test: one waiting on another, which waits for a processor,
// is held up by the machine too. A peer that hangs waits for no
// processor, so it meets the limit as on a quiet machine; a peer a loaded
// machine leaves unrun is not blamed for that. A peer that has gone keeps
// the waits last read, so the count never jumps.
class PeerDeadline {
 public:
  explicit PeerDeadline(int64_t limit_ms) : PeerDeadline(child_processes(), limit_ms) {}
  PeerDeadline(const std::vector<pid_t>& peers, int64_t limit_ms)
      : timer_(peers), limit_ms_(limit_ms) {}

  // What is left of the limit, never below 0.
  int64_t remaining_ms() {
    const WorkTimes times = timer_.finish();
    waited_ms_ = std::max(waited_ms_, times.waited_ms());
    took_ms_ = times.took_ms;
    return std::max<int64_t>(0, limit_ms_ - (took_ms_ - waited_ms_));
  }
  bool passed() { return remaining_ms() == 0; }
  // What passed in all at the last reading, waits included.
  int64_t took_ms() const { return took_ms_; }

 private:
  WorkTimer timer_;
  int64_t limit_ms_;
  int64_t waited_ms_ = 0;
  int64_t took_ms_ = 0;
};

}  // namespace quarlo_test
