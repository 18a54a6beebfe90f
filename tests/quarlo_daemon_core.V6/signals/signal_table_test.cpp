/*
 * Drives the daemon core's signal table through registration, raising, blocking and delivery, with
 * handlers that count their calls. Raising only marks a signal; its handler runs inside a later
 * runOnce, so the tests raise, step the loop by hand and then compare the counters. The counters
 * are shared by the whole test program, so SignalWorld zeroes them and installs its own core as
 * quarlo::daemonCore for the length of a test. Registrations that end the process run in a child
 * process, where the exit code and the message are checked.
 */
#include <gtest/gtest.h>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::DaemonCore;

int calls_15 = 0;
int count_15(int) { return ++calls_15; }
int calls_17 = 0;
int count_17(int) { return ++calls_17; }
int other(int) { return 0; }

struct SignalWorld {
  SignalWorld() {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    calls_15 = calls_17 = 0;
    quarlo::daemonCore = &core;
  }
  // The body runs before core is destroyed, so quarlo::daemonCore is cleared while the object it
  // points at is still alive.
  ~SignalWorld() { quarlo::daemonCore = nullptr; }
  quarlo_test::AddressWorld addresses;
  DaemonCore core;
};

TEST(SignalTable, FatalRegistrations) {
  struct Fatal {
    const char* name;
    int signal_number;
    const char* message;
  };
  const Fatal cases[] = {
      {"SIGKILL", 9, "Trying to Register_Signal for sig 9 which cannot be caught!"},
      {"SIGCONT", 18, "Trying to Register_Signal for sig 18 which cannot be caught!"},
      {"SIGSTOP", 19, "Trying to Register_Signal for sig 19 which cannot be caught!"},
      {"SIGTERM twice", 15, "DaemonCore: Same signal registered twice"},
  };
  for (const Fatal& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement runs in a child process, so its exit does not end the test run. Signal 15 is
    // registered once beforehand there, which makes the second registration the fatal one.
    EXPECT_EXIT(
        {
          DaemonCore core;
          if (c.signal_number == 15) core.Register_Signal(15, "SIGTERM", other, "first");
          core.Register_Signal(c.signal_number, "sig", other, "handler");
        },
        testing::ExitedWithCode(4), c.message);
  }
  // The 2 limits the table to two signals, so the third registration is the fatal one.
  EXPECT_EXIT(
      {
        DaemonCore core(0, 2);
        core.Register_Signal(1, "a", other, "h");
        core.Register_Signal(2, "b", other, "h");
        core.Register_Signal(3, "c", other, "h");
      },
      testing::ExitedWithCode(4), "# of signal handlers exceeded specified maximum");
}

TEST(SignalTable, RegistrationRaisingAndDelivery) {
  SignalWorld w;
  EXPECT_EQ(-1, w.core.Register_Signal(12, "SIGUSR2", static_cast<quarlo::SignalHandler>(nullptr),
                                       "none"));
  // 17 registered twice: the second replaces the first.
  EXPECT_EQ(17, w.core.Register_Signal(17, "SIGCHLD", other, "first"));
  // The handler other counts nothing, so calls_17 reaching 1 below shows that this second handler
  // is the one that ran.
  EXPECT_EQ(17, w.core.Register_Signal(17, "SIGCHLD", count_17, "second"));
  EXPECT_EQ(15, w.core.Register_Signal(15, "SIGTERM", count_15, "count_15"));

  // Two raises before the loop runs: one call.
  EXPECT_EQ(1, w.core.HandleSig(quarlo::SIG_OP_RAISE, 15));
  EXPECT_EQ(1, w.core.HandleSig(quarlo::SIG_OP_RAISE, 15));
  EXPECT_EQ(1, w.core.HandleSig(quarlo::SIG_OP_RAISE, 17));
  w.core.runOnce(0);
  EXPECT_EQ(1, calls_15);
  EXPECT_EQ(1, calls_17);
  w.core.runOnce(0);
  EXPECT_EQ(1, calls_15);

  // Raised while blocked: held; unblocking makes the next wait a poll.
  w.core.HandleSig(quarlo::SIG_OP_BLOCK, 15);
  w.core.HandleSig(quarlo::SIG_OP_RAISE, 15);
  w.core.runOnce(0);
  EXPECT_EQ(1, calls_15);
  // Unblocked by a handler after the signals' turn: the wait of that very
  // cycle is a poll, and the next cycle delivers.
  quarlo_test::LogCapture log;
  w.core.Schedule_Timer(
      0, [] { DaemonCore::current()->HandleSig(quarlo::SIG_OP_UNBLOCK, 15); }, "unblock");
  int64_t before = quarlo::daemon_core_monotonic_ms();
  // The loop may wait up to 10 s here, so a return within 5 s shows that it polled.
  w.core.runOnce(10000);
  EXPECT_LT(quarlo::daemon_core_monotonic_ms() - before, 5000);
  EXPECT_EQ(1, calls_15);
  w.core.runOnce(0);
  EXPECT_EQ(2, calls_15);

  EXPECT_EQ(0, w.core.HandleSig(7, 15));
  EXPECT_EQ(0, w.core.HandleSig(quarlo::SIG_OP_RAISE, 44));
  EXPECT_TRUE(log.has_line_containing("DaemonCore: received request for unregistered Signal 44 !"));
  EXPECT_EQ(0, w.core.Cancel_Signal(44));

  // Sent to the own process on the main thread: raised, and the next wait
  // does not block.
  w.core.Schedule_Timer(
      0, [] { EXPECT_TRUE(DaemonCore::current()->sendSignalToSelf(15)); }, "send");
  before = quarlo::daemon_core_monotonic_ms();
  w.core.runOnce(10000);
  EXPECT_LT(quarlo::daemon_core_monotonic_ms() - before, 5000);
  w.core.runOnce(0);
  EXPECT_EQ(3, calls_15);
}

// DC_RAISESIGNAL's handler reads the number a peer sent over a connection
// and raises it; the handler of the signal runs in the loop's next cycle.
TEST(SignalTable, HandleSigCommandRaisesWhatThePeerSent) {
  SignalWorld w;
  w.addresses.set("IPV4_ADDRESS", "127.0.0.1");
  w.core.Register_Signal(15, "SIGTERM", count_15, "count_15");
  struct Case {
    const char* name;
    bool peer_sends;
    int number;
    int result;
    // A running total, since calls_15 is not reset between cases: the first case brings it to 1
    // and the other two leave it there.
    int calls_after_next_cycle;
  };
  const Case cases[] = {
      {"a registered signal", true, 15, 1, 1},
      {"an unregistered signal", true, 44, 0, 1},
      {"the peer hangs up before sending a number", false, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarlo::ReliSock ours, peer;
    ASSERT_TRUE(ours.connect_socketpair(peer));
    ours.set_io_timeout(10);
    if (c.peer_sends) {
      peer.encode();
      int number = c.number;
      ASSERT_TRUE(peer.code(number));
      // The whole message is in the socket before the handler reads it, so one thread can play
      // both ends.
      ASSERT_TRUE(peer.end_of_message());
    } else {
      peer.close_socket();
    }
    ours.decode();
    const int calls_before = calls_15;
    EXPECT_EQ(c.result, w.core.HandleSigCommand(quarlo::DC_RAISESIGNAL, &ours));
    EXPECT_EQ(calls_before, calls_15);
    w.core.runOnce(0);
    EXPECT_EQ(c.calls_after_next_cycle, calls_15);
  }
  // The expected text names the check of the command number, so that check ends the process before
  // the null stream matters. Its parentheses and plus are escaped because the text is a pattern.
  EXPECT_EXIT(w.core.HandleSigCommand(quarlo::DC_RAISESIGNAL + 1, nullptr),
              testing::ExitedWithCode(4), "Assertion ERROR on \\(command == \\(60000\\+0\\)\\)");
}

TEST(SignalTable, ACancelledSlotIsReusedWhenTheTableIsFull) {
  // With both slots taken, each cancel has to free one for the next registration, or the child
  // would exit with 4. The child turns signalCount into its own exit code.
  EXPECT_EXIT(
      {
        DaemonCore full(0, 2);
        full.Register_Signal(1, "a", other, "h");
        full.Register_Signal(2, "b", other, "h");
        full.Cancel_Signal(1);
        full.Register_Signal(3, "c", other, "h");
        full.Cancel_Signal(2);
        full.Register_Signal(4, "d", other, "h");
        std::exit(full.signalCount() == 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
