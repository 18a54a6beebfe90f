/*
 * Drives a DaemonCore through construction, single passes of its loop and destruction, and checks
 * what is left afterwards in counters, log lines and exit codes. Plain functions and
 * namespace-scope integers serve as handlers and results, so a test can read what a callback did
 * after the core is gone. Scenarios that run the loop first publish their core through
 * quarlo::daemonCore; those staying in the test process set it back to null. Scenarios that end
 * the process run inside EXPECT_EXIT, in a child whose changes to globals never reach the parent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include <unistd.h>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/threads/thread_context.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::DaemonCore;

int releases = 0;
int pumped = 0;
int plain_command(int, quarlo::Stream*) { return 1; }
int plain_signal(int) { return 0; }
int plain_socket(quarlo::Stream*) { return 100; }

TEST(DaemonCoreLifecycle, DestructorFreesEveryPendingRegistrationOnce) {
  quarlo_test::AddressWorld addresses;
  addresses.set("NETWORK_INTERFACE", "127.0.0.1");
  addresses.set("IPV4_ADDRESS", "127.0.0.1");
  quarlo::ReliSock a, b;
  {
    // The inner block ends the core's life before the counters are read, while the socket pair
    // declared outside is still alive for the rows that point at it.
    DaemonCore core;
    ASSERT_TRUE(core.connectAsyncPipe());
    ASSERT_TRUE(a.connect_socketpair(b));
    const std::vector<quarlo::PermissionLevel> also = {quarlo::DAEMON};
    core.Register_CommandHandler(1, "one", plain_command, "h", quarlo::READ, 0, false, 0, &also);
    core.Register_CommandHandler(2, "two", plain_command, "h");
    // One command and one signal are withdrawn and one of each stays, so the destructor meets
    // emptied rows as well as live ones.
    core.Unregister_CommandHandler(1);
    core.Register_Signal(15, "SIGTERM", plain_signal, "h");
    core.Register_Signal(16, "SIG16", plain_signal, "h");
    core.Cancel_Signal(16);
    struct S : quarlo::Service {
      int ready(quarlo::Stream*) { return 0; }
    } s;
    core.Register_Socket(
        &a, "a", static_cast<quarlo::DaemonCoreInterface::SocketHandler>(&S::ready), "ready", &s);
    void* lent = nullptr;
    // The same socket is registered a second time, with lent as an out parameter. What it receives
    // is handed to freePreviousRow here instead of being left to the destructor.
    core.Register_Socket(&a, "a again",
                         static_cast<quarlo::DaemonCoreInterface::SocketHandler>(&S::ready),
                         "ready", &s, 0, 1, &lent);
    DaemonCore::freePreviousRow(lent);
    // The loop never runs in this test, so the timer cannot fire. The single release counted below
    // therefore comes from the core's teardown.
    core.Schedule_TimerWithRelease(
        100, [] {}, [](void*) { ++releases; }, "released");
    // Work still queued at destruction must be dropped without being called, which is why pumped
    // stays 0.
    core.queuePumpWork([](void*, void*) { ++pumped; }, nullptr, nullptr);
    // The entry is heap allocated and never deleted here: insertPidEntry passes it, with its
    // session id and pipe buffer, to the core.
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
  // Called directly on this thread, so the result is at hand: thread_main gets 41 and returns 42.
  // The test frees neither the record nor its argument and socket, since the call takes them over.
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
    // A delay of 0 makes the timer due at once, so one pass of runOnce reaches it.
    core.Schedule_Timer(
        0, [] { set_priv_here(quarlo::PRIV_ROOT); }, "leaves root");
    core.runOnce(0);
    EXPECT_TRUE(log.has_line_containing("DaemonCore ERROR: Handler returned with priv state 1"));
    EXPECT_TRUE(log.has_line_containing("History of priv-state changes:"));
    quarlo::daemonCore = nullptr;
  }
  // Set only after the first half, which has to survive its handler. With the knob on, the same
  // handler ends the process with status 4 instead of just being logged.
  quarlo::insert_config_knob("EXCEPT_ON_ERROR", "true");
  EXPECT_EXIT(
      {
        DaemonCore core;
        quarlo::daemonCore = &core;
        core.Schedule_Timer(
            0, [] { set_priv_here(quarlo::PRIV_ROOT); }, "leaves root");
        core.runOnce(0);
      },
      testing::ExitedWithCode(4), "Priv-state error found by DaemonCore");
}

int taken_message_value = 0;
int read_taken_message(quarlo::Stream* stream) {
  stream->decode();
  // A failed read stores -1, distinct from 0 for a handler that never ran and from the expected 2.
  if (!stream->code(taken_message_value) || !stream->end_of_message()) taken_message_value = -1;
  return 100;
}

// A socket that took a message with the one before it holds input its
// descriptor no longer shows: the loop serves it without waiting for more.
TEST(DaemonCoreLifecycle, InputTakenAheadIsServedWithoutAWait) {
  quarlo_test::AddressWorld addresses;
  addresses.set("NETWORK_INTERFACE", "127.0.0.1");
  addresses.set("IPV4_ADDRESS", "127.0.0.1");
  DaemonCore core;
  quarlo::daemonCore = &core;
  ASSERT_TRUE(core.connectAsyncPipe());
  quarlo::ReliSock ours, peer;
  ASSERT_TRUE(ours.connect_socketpair(peer));
  peer.set_timeout_raw(10);
  ours.set_timeout_raw(10);
  int first = 1, second = 2;
  peer.encode();
  ASSERT_TRUE(peer.code(first) && peer.end_of_message());
  ASSERT_TRUE(peer.code(second) && peer.end_of_message());
  // Both messages on the wire, then taken with one look.
  int taken = 0;
  // Arrival is polled up to 1000 times, 10 ms apart, so the test gives up after about ten seconds.
  for (int i = 0; i < 1000 && (taken = ours.take_arrived_messages(2)) < 2; ++i) usleep(10000);
  ASSERT_EQ(2, taken);
  int value = 0;
  ours.decode();
  // Reading the first message leaves the second held inside the socket, the state the loop must
  // notice.
  ASSERT_TRUE(ours.code(value) && ours.end_of_message());
  EXPECT_EQ(1, value);
  ASSERT_TRUE(ours.has_taken_input());
  ASSERT_GE(core.Register_Socket(&ours, "ours", read_taken_message, "reads the taken message"), 0);
  // Unserved, this would wait the whole minute: nothing more ever arrives.
  core.runOnce(60000);
  EXPECT_EQ(2, taken_message_value);
  EXPECT_FALSE(ours.has_taken_input());
  // ours is declared after core and is destroyed first, so its row has to go before it does.
  core.Cancel_Socket(&ours);
  quarlo::daemonCore = nullptr;
}

// The fatal errors of the loop and its checks that no other table shows:
// each ends the process with status 4 and its text.
TEST(DaemonCoreLifecycle, FatalErrorsEndWithStatus4) {
  quarlo_test::AddressWorld addresses;
  addresses.set("NETWORK_INTERFACE", "127.0.0.1");
  addresses.set("IPV4_ADDRESS", "127.0.0.1");
  struct Fatal {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  // Each core is built inside its lambda, hence only in the child process. The messages are
  // regular expressions matched against standard error, so literal parentheses are escaped.
  const Fatal cases[] = {
      {"a negative table size", [] { DaemonCore core(0, 0, -1); },
       "Invalid argument\\(s\\) for DaemonCore constructor"},
      {"a time-skip watcher without a function",
       [] {
         DaemonCore core;
         core.addTimeSkipWatcher(nullptr, nullptr);
       },
       "Assertion ERROR on \\(fnc\\)"},
      {"the loop without its wake-up pair",
       [] {
         DaemonCore core;
         quarlo::daemonCore = &core;
         core.Driver();
       },
       "DaemonCore:: async_pipe has been unexpectedly closed!"},
      {"the lock held twice when the loop would wait",
       [] {
         DaemonCore core;
         quarlo::daemonCore = &core;
         ASSERT_TRUE(core.connectAsyncPipe());
         // This extra hold makes the depth 2 where the loop asserts exactly 1.
         quarlo::daemonCoreLock.lock();
         core.runOnce(0);
       },
       "Assertion ERROR on \\(daemonCoreLock.depth\\(\\) == 1\\)"},
      {"a registered socket closed behind the table's back",
       [] {
         DaemonCore core;
         quarlo::daemonCore = &core;
         ASSERT_TRUE(core.connectAsyncPipe());
         quarlo::ReliSock ours, peer;
         ASSERT_TRUE(ours.connect_socketpair(peer));
         // Closing the raw descriptor bypasses Cancel_Socket, so the row still names it and select
         // fails with error 9, EBADF on Linux.
         ASSERT_GE(core.Register_Socket(&ours, "ours", plain_socket, "plain"), 0);
         ::close(ours.get_file_desc());
         core.runOnce(0);
       },
       "select, error # = 9"},
  };
  for (const Fatal& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.run(), testing::ExitedWithCode(4), c.message);
  }
}

}  // namespace
