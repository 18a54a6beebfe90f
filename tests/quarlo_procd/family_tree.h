// Real process trees for the family tests: the test forks a root, each node
// forks its children, reports {tag, pid} on a pipe and then waits, reaping
// its own children, until it is killed. A node may first burn a little over
// a second of CPU so that its CPU seconds are not 0.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quarlo_test {

// Spends a little over a second of user CPU, so that the process's CPU
// seconds are not 0.
inline void burn_a_second_of_cpu() {
  // The CPU clock is a system call, so it is read rarely.
  timespec used{};
  volatile unsigned long spin = 0;
  do {
    for (int i = 0; i < 1000000; ++i) spin = spin + 1;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  } while (used.tv_sec < 1 || (used.tv_sec == 1 && used.tv_nsec < 150000000));
}

struct TreeNode {
  int tag;
  int parent_tag;  // -1 for the root
  bool burn_cpu = false;
  bool reaps = false;  // waits for its children (else they stay zombies when killed)
};

class FamilyTree {
 public:
  explicit FamilyTree(std::vector<TreeNode> nodes) : nodes_(std::move(nodes)) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    root_ = ::fork();
    if (root_ == 0) {
      ::close(ends[0]);
      run_node(ends[1], nodes_[0]);
    }
    ::close(ends[1]);
    struct Report {
      int tag;
      int pid;
    } report;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      pollfd p{ends[0], POLLIN, 0};
      // Each report comes once its node has forked and, for a burner, used
      // a second of processor time, which a loaded machine may spread over
      // many seconds; a node that dies closes its end, which ends the wait
      // at once. The bound is only a backstop.
      if (::poll(&p, 1, 120000) != 1) break;
      if (::read(ends[0], &report, sizeof report) != sizeof report) break;
      pids_[report.tag] = report.pid;
    }
    ::close(ends[0]);
  }
  ~FamilyTree() {
    for (auto& [tag, pid] : pids_) ::kill(pid, SIGKILL);
    if (root_ > 0) ::waitpid(root_, nullptr, 0);
  }
  FamilyTree(const FamilyTree&) = delete;
  FamilyTree& operator=(const FamilyTree&) = delete;

  bool complete() const { return pids_.size() == nodes_.size(); }
  int pid(int tag) const { return pids_.at(tag); }
  int root() const { return root_; }

  // Waits for the root to end; its wait status, or -1.
  int reap_root() {
    int status = 0;
    if (::waitpid(root_, &status, 0) != root_) return -1;
    pids_.erase(nodes_[0].tag);
    root_ = -1;
    return status;
  }

 private:
  [[noreturn]] void run_node(int fd, const TreeNode& node) {
    for (const TreeNode& child : nodes_) {
      if (child.parent_tag == node.tag && ::fork() == 0) run_node(fd, child);
    }
    if (node.burn_cpu) burn_a_second_of_cpu();
    int report[2] = {node.tag, static_cast<int>(::getpid())};
    if (::write(fd, report, sizeof report) != sizeof report) ::_exit(1);
    ::close(fd);
    for (;;) {
      if (!node.reaps || ::waitpid(-1, nullptr, 0) < 0) ::pause();
    }
  }

  std::vector<TreeNode> nodes_;
  pid_t root_ = -1;
  std::map<int, int> pids_;
};

// The state letter of /proc/<pid>/stat ('T' stopped), or 0 when gone.
inline char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// For a test that is its children's subreaper: waits up to 10 s for one
// member (once it is ours) to end and gives its wait status, or -1.
inline int reap_member(int pid) {
  for (int i = 0; i < 5000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    ::usleep(2000);
  }
  return -1;
}

inline int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  char state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace quarlo_test
