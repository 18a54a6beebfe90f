// The SIGPIPE guard: a write to a pipe without a reader fails with EPIPE,
// leaves no SIGPIPE pending, and puts the thread's mask back; a SIGPIPE
// pending from before stays pending.
#include "quarlo_platform/transmit/sigpipe_guard.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "quarlo_platform/pipes/pipe_ends.h"
#include "quarlo_platform/processes/processes.h"

namespace sigpipe_guard_test {
namespace {

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// A write end whose reader has gone.
int broken_write_end() {
  int ends[2];
  EXPECT_TRUE(quarlo_platform::make_pipe(ends));
  close(ends[0]);
  return ends[1];
}

TEST(SigpipeGuard, AWriteToAGonePipeFailsWithEpipeAndLeavesNothingBehind) {
  const int fd = broken_write_end();
  errno = 0;
  EXPECT_EQ(quarlo_platform::write_pipe_end(fd, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(sigpipe_pending());
  EXPECT_FALSE(sigpipe_blocked());
  struct sigaction action {};
  sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
  close(fd);
}

TEST(SigpipeGuard, ASigpipePendingFromBeforeStaysWithTheThread) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &only, nullptr);
  pthread_kill(pthread_self(), SIGPIPE);
  ASSERT_TRUE(sigpipe_pending());
  const int fd = broken_write_end();
  EXPECT_EQ(quarlo_platform::write_pipe_end(fd, "x", 1), -1);
  EXPECT_TRUE(sigpipe_pending());
  EXPECT_TRUE(sigpipe_blocked());
  // Taken here, so the process does not end when the mask is lifted.
  const timespec no_wait{};
  EXPECT_EQ(sigtimedwait(&only, nullptr, &no_wait), SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  close(fd);
}

}  // namespace
}  // namespace sigpipe_guard_test
