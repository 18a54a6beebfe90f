// Children that a test forks and holds: each runs an optional body and then
// blocks until the test lets it go. Every child dies with the process that
// forked it (PR_SET_PDEATHSIG), so a test that crashes leaves none behind,
// and the holder kills and reaps its children when it goes, waiting a
// bounded time for each.
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

namespace quarlo_test {

class HeldChildren {
 public:
  HeldChildren();
  ~HeldChildren();
  HeldChildren(const HeldChildren&) = delete;
  HeldChildren& operator=(const HeldChildren&) = delete;

  // Forks a child that runs `body` (when given), then waits for release.
  // The pid, or -1 (with a test failure) when fork failed.
  pid_t spawn(const std::function<void()>& body = {});

  // Inside a held child (or its body): forks a grandchild held the same
  // way, which dies with its own parent. The caller reaps it.
  static pid_t spawn_nested(const std::function<void()>& body = {});

  // Lets every child go and kills the ones still there; reaps them all.
  void release_all();

  const std::vector<pid_t>& pids() const { return children_; }

 private:
  std::vector<pid_t> children_;
};

// A pipe that carries pids from children back to the test.
class PidReport {
 public:
  PidReport();
  ~PidReport();
  void send(pid_t pid) const;  // in a child
  pid_t receive() const;       // in the test; -1 when nothing came in 10 s
 private:
  int fds_[2] = {-1, -1};
};

}  // namespace quarlo_test
