// A blocking read of a daemon-core pipe gives up daemonCoreLock while it
// waits: a watcher thread hands a child's exit over meanwhile.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/processes/child_exits.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "tests/support/address_world.h"

namespace blocking_pipe_read_test {
namespace {

using quarlo::DaemonCore;

int reaped_pid = 0;
int record_exit(int pid, int) {
  reaped_pid = pid;
  return 0;
}

TEST(BlockingPipeRead, ReleasesTheCoreLockWhileItWaits) {
  quarlo_test::AddressWorld addresses;
  addresses.set("NETWORK_INTERFACE", "127.0.0.1");
  addresses.set("IPV4_ADDRESS", "127.0.0.1");
  DaemonCore core;
  quarlo::daemonCore = &core;
  ASSERT_TRUE(core.connectAsyncPipe());
  core.Register_Signal(quarlo::DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS",
                       quarlo::handle_dc_servicewaitpids, "HandleDC_SERVICEWAITPIDS()");
  const int reaper = core.Register_FunctionReaperHandler("exit", record_exit, "record_exit");

  int ends[2];
  ASSERT_TRUE(core.Create_Pipe(ends, false, false, false, false, 4096));
  const int writer_fd = core.pipeEndDescriptor(ends[1]);
  quarlo::ArgList args;
  args.AddArg("true");
  const int pid = core.Create_Process("/bin/true", args, quarlo::PRIV_UNKNOWN, reaper, 0, 0,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                      nullptr, 0, nullptr, nullptr, nullptr);
  ASSERT_GT(pid, 0);

  // Once the child has ended, wait (taking the lock, which only a waiting
  // reader gives up) until its exit was handed over; then write the byte
  // the reader waits for.
  bool handed_over = false;
  std::thread writer([&] {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (quarlo::daemonCoreLock.try_lock()) {
        handed_over = core.exitsWaiting() > 0;
        quarlo::daemonCoreLock.unlock();
        if (handed_over) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(write(writer_fd, "!", 1), 1);
  });
  char byte = 0;
  EXPECT_EQ(core.Read_Pipe(ends[0], &byte, 1), 1);
  writer.join();
  EXPECT_TRUE(handed_over);
  EXPECT_EQ(byte, '!');
  ASSERT_TRUE(core.runUntil([&] { return reaped_pid == pid; }, 60000));
  core.Close_Pipe(ends[0]);
  core.Close_Pipe(ends[1]);
  quarlo::daemonCore = nullptr;
}

}  // namespace
}  // namespace blocking_pipe_read_test
