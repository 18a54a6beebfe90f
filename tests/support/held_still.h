// Holds a process still (SIGSTOP) until the end of the scope, so that its
// timers come due while it waits and run as soon as it is let go: a test
// makes a peer ready first, whatever the machine's load, without racing the
// held process's clock.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace quarlo_test {

class HeldStill {
 public:
  explicit HeldStill(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~HeldStill() { ::kill(pid_, SIGCONT); }
  HeldStill(const HeldStill&) = delete;
  HeldStill& operator=(const HeldStill&) = delete;

 private:
  pid_t pid_;
};

}  // namespace quarlo_test
