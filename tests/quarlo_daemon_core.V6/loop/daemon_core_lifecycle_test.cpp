#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/threads/thread_context.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/config/param_lookup.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::DaemonCore;

int releases = 0;
int pumped = 0;
int plain_command(int, quarlo::Stream*) { return 1; }
int plain_signal(int) { return 0; }

TEST(DaemonCoreLifecycle, DestructorFreesEveryPendingRegistrationOnce) {
  quarlo_test::AddressWorld addresses;
  addresses.set("NETWORK_INTERFACE", "127.0.0.1");
  addresses.set("IPV4_ADDRESS", "127.0.0.1");
  quarlo::ReliSock a, b;
  {
    DaemonCore core;
    ASSERT_TRUE(core.connectAsyncPipe());
    ASSERT_TRUE(a.connect_socketpair(b));
    const std::vector<quarlo::PermissionLevel> also = {quarlo::DAEMON};
    core.Register_CommandHandler(1, "one", plain_command, "h", quarlo::READ, 0, false, 0, &also);
    core.Register_CommandHandler(2, "two", plain_command, "h");
    core.Unregister_CommandHandler(1);
    core.Register_Signal(15, "SIGTERM", plain_signal, "h");
    core.Register_Signal(16, "SIG16", plain_signal, "h");
    core.Cancel_Signal(16);
    struct S : quarlo::Service {
      int ready(quarlo::Stream*) { return 0; }
    } s;
    core.Register_Socket(&a, "a", static_cast<quarlo::DaemonCoreInterface::SocketHandler>(&S::ready),
                         "ready", &s);
    void* lent = nullptr;
    core.Register_Socket(&a, "a again",
                         static_cast<quarlo::DaemonCoreInterface::SocketHandler>(&S::ready),
                         "ready", &s, 0, 1, &lent);
    DaemonCore::freePreviousRow(lent);
    core.Schedule_TimerWithRelease(100, [] {}, [](void*) { ++releases; }, "released");
    core.queuePumpWork([](void*, void*) { ++pumped; }, nullptr, nullptr);
    auto* child = new quarlo::PidEntry;
    child->pid = 4242;
    child->child_session_id = strdup("session");
    child->pipe_buf[1] = new std::string("out");
    core.insertPidEntry(child);
    EXPECT_EQ(child, core.findPidEntry(4242));
    core.bridgeHostSignals();
  }
  EXPECT_EQ(1, releases);
  EXPECT_EQ(0, pumped);
  EXPECT_EQ(0, quarlo::daemonCoreLock.depth());
}

int thread_main(void* arg, quarlo::Stream* sock) {
  EXPECT_NE(nullptr, sock);
  return *static_cast<int*>(arg) + 1;
}

TEST(DaemonCoreLifecycle, ThreadStartRecordRunsAndIsFreed) {
  auto* record = new quarlo::ThreadStartRecord;
  record->start = thread_main;
  record->arg = std::malloc(sizeof(int));
  *static_cast<int*>(record->arg) = 41;
  record->sock = new quarlo::ReliSock;
  record->priv = quarlo::PRIV_QUARLO;
  quarlo_test::LogCapture log;
  EXPECT_EQ(42, quarlo::win32_thread_start_func(record));
  EXPECT_TRUE(log.has_line_containing("In win32_thread_start_func"));
  EXPECT_EQ(quarlo::PRIV_QUARLO, quarlo::current_priv_state());
}

TEST(DaemonCoreLifecycle, AHandlerLeftInRootIsReported) {
  quarlo_test::AddressWorld addresses;
  addresses.set("NETWORK_INTERFACE", "127.0.0.1");
  {
    DaemonCore core;
    quarlo::daemonCore = &core;
    quarlo_test::LogCapture log;
    core.Schedule_Timer(0, [] { set_priv_here(quarlo::PRIV_ROOT); }, "leaves root");
    core.runOnce(0);
    EXPECT_TRUE(log.has_line_containing("DaemonCore ERROR: Handler returned with priv state 1"));
    EXPECT_TRUE(log.has_line_containing("History of priv-state changes:"));
    quarlo::daemonCore = nullptr;
  }
  quarlo::insert_config_knob("EXCEPT_ON_ERROR", "true");
  EXPECT_EXIT(
      {
        DaemonCore core;
        quarlo::daemonCore = &core;
        core.Schedule_Timer(0, [] { set_priv_here(quarlo::PRIV_ROOT); }, "leaves root");
        core.runOnce(0);
      },
      testing::ExitedWithCode(4), "Priv-state error found by DaemonCore");
}

}  // namespace
