/*
 * Forks processes that block on one shared pipe until the test kills them or closes its write end.
 * fork_held does the work for both spawn, which records the pid, and spawn_nested, which leaves it
 * to the caller. release_all kills, reaps and then closes the pipe, and the next holder
 * constructed opens a new one. PidReport is a separate pipe that hands pids from a child to the
 * test.
 */
#include "tests/support/held_children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace quarlo_test {
namespace {

// The read end every held process waits on; the write end stays with the
// test alone, so closing it releases them all.
int release_read = -1;
int release_write = -1;

pid_t fork_held(const std::function<void()>& body) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);  // the parent died before the line above
  // A copy of the write end kept here would hold the pipe open, and the child would wait for an
  // end of input that it blocks itself.
  if (release_write >= 0) {
    close(release_write);
    release_write = -1;
  }
  if (body) body();
  wait_for_end_of_input(release_read);
  _exit(0);
}

// Reaps one child, waiting at most `limit`; true when it was reaped.
bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t got = waitpid(pid, nullptr, WNOHANG);
    // ECHILD means that the child has already been reaped elsewhere, so nothing is left to wait
    // for.
    if (got == pid || (got < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

HeldChildren::HeldChildren() {
  if (release_read < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      release_read = fds[0];
      release_write = fds[1];
    } else {
      ADD_FAILURE() << "pipe2 failed";
    }
  }
}

HeldChildren::~HeldChildren() { release_all(); }

pid_t HeldChildren::spawn(const std::function<void()>& body) {
  const pid_t pid = fork_held(body);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << strerror(errno);
    return -1;
  }
  children_.push_back(pid);
  return pid;
}

pid_t HeldChildren::spawn_nested(const std::function<void()>& body) { return fork_held(body); }

void HeldChildren::release_all() {
  // Signalling all the children before reaping any lets them die together, so the waits below do
  // not add up.
  for (const pid_t pid : children_) kill(pid, SIGKILL);
  for (const pid_t pid : children_) {
    EXPECT_TRUE(reap_within(pid, std::chrono::seconds(10))) << "child " << pid << " not reaped";
  }
  children_.clear();
  if (release_write >= 0) {
    close(release_write);
    close(release_read);
    release_write = release_read = -1;
  }
}

PidReport::PidReport() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }

PidReport::~PidReport() {
  close(fds_[0]);
  close(fds_[1]);
}

void PidReport::send(pid_t pid) const {
  // A pid is far below PIPE_BUF, so each write is atomic and several children can report without
  // mixing bytes.
  if (write(fds_[1], &pid, sizeof pid) != sizeof pid) _exit(2);
}

pid_t PidReport::receive() const {
  pollfd ready{fds_[0], POLLIN, 0};
  if (poll(&ready, 1, 10000) != 1) return -1;
  pid_t pid = -1;
  if (read(fds_[0], &pid, sizeof pid) != sizeof pid) return -1;
  return pid;
}

}  // namespace quarlo_test
