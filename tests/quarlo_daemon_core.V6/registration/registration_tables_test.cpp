/*
 * Checks the daemon core's command, signal, socket and reaper tables through the calls that fill,
 * empty and print them. The command tests register and unregister by number and watch results,
 * counts and fatal exits. The socket tests share a SocketWorld, which ties a core to a Handlers
 * object; its reg helper puts streams into the table, and the same object records what a handler
 * sees when the loop calls it. Freed rows are reused, so a table's count tells how far it extends
 * and can be higher than the number of live registrations. The dump test compares the log text of
 * the four tables line by line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/process/thread_pool_tid.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace registration_tables_test {
namespace {

using quarlo::DaemonCore;

// These fill the handler column; no test here dispatches a command, and the one signal raised is
// blocked beforehand.
int plain_command(int, quarlo::Stream*) { return 1; }
int plain_signal(int) { return 0; }

struct Handlers : quarlo::Service {
  int calls = 0;
  int result = quarlo::DaemonCoreInterface::STREAM_KEPT;
  std::function<void(quarlo::Stream*)> inside;
  void* data_seen = nullptr;
  DaemonCore* core = nullptr;
  int Ready(quarlo::Stream* stream) {
    ++calls;
    // Read during the call, because the core gives the handler data out only while a handler runs.
    data_seen = core->Get_HandlerData();
    if (inside) inside(stream);
    return result;
  }
  static quarlo::DaemonCoreInterface::SocketHandler ready() {
    return static_cast<quarlo::DaemonCoreInterface::SocketHandler>(&Handlers::Ready);
  }
};

// One step of a command-table sequence: register (true) or unregister a
// number, the result expected, and commandCount after it.
struct CommandStep {
  bool reg;
  int number;
  int result;
  int count_after;
};

// The count is the extent of the table. After 10, 11 and 12 it is 3; freeing 11 leaves a hole and
// the count at 3, and 13 then takes that hole. Freeing 12, the last row, lowers it to 2, then 13
// and 10 bring it to 1 and 0.
TEST(CommandTable, SequencesReuseRowsAndShrinkToZero) {
  DaemonCore core(4);
  const CommandStep steps[] = {
      {true, 10, 10, 1}, {true, 11, 11, 2}, {true, 12, 12, 3},
      {false, 11, 1, 3},  // a middle row freed: the count stays
      {true, 13, 13, 3},  // ... and the free row is taken
      {false, 99, 0, 3},  // unknown
      {false, 12, 1, 2}, {false, 13, 1, 1}, {false, 10, 1, 0},
      {false, 10, 0, 0},  // the table is empty: count stays at 0
      {true, 20, 20, 1}, {true, 21, 21, 2}, {true, 22, 22, 3},
  };
  for (const CommandStep& step : steps) {
    SCOPED_TRACE(std::string(step.reg ? "register " : "unregister ") + std::to_string(step.number));
    const int result =
        step.reg ? core.Register_CommandHandler(step.number, "cmd", plain_command, "plain_command")
                 : static_cast<int>(core.Unregister_CommandHandler(step.number));
    EXPECT_EQ(step.result, result);
    EXPECT_EQ(step.count_after, core.commandCount());
  }
  // After the table has emptied, the new commands are listed in the order of their rows.
  EXPECT_EQ("20,21,22", core.commandsForPermission(quarlo::ALLOW, false));
  // A command without a handler is refused with -1 and does not end the program.
  EXPECT_EQ(-1, core.Register_CommandHandler(30, "cmd", nullptr, "none"));
}

// Each block runs in a child process with its own core, so no registration carries over to the
// next block. The expected texts are regular expressions, hence the escaped parentheses.
TEST(CommandTable, FatalRegistrations) {
  EXPECT_EXIT(
      {
        DaemonCore core(2);
        core.Register_CommandHandler(1, "a", plain_command, "h");
        core.Register_CommandHandler(2, "b", plain_command, "h");
        core.Unregister_CommandHandler(1);  // a free row, but the count is at the limit
        core.Register_CommandHandler(3, "c", plain_command, "h");
      },
      testing::ExitedWithCode(4), "# of command handlers exceeded specified maximum");
  EXPECT_EXIT(
      {
        DaemonCore core;
        core.Register_CommandHandler(7, "a", plain_command, "h");
        core.Register_CommandHandler(7, "b", plain_command, "h");
      },
      testing::ExitedWithCode(4), "DaemonCore: Same command registered twice \\(id=7\\)");
  EXPECT_EXIT(
      {
        DaemonCore core;
        struct S : quarlo::Service {
          int h(int, quarlo::Stream*) { return 0; }
        } s;
        auto h = static_cast<quarlo::CommandHandlercpp>(&S::h);
        core.Register_FallbackCommandHandler(h, "one", &s, false);
        core.Register_FallbackCommandHandler(h, "two", &s, false);
      },
      testing::ExitedWithCode(4), "DaemonCore: Two unregistered command handlers registered");
  EXPECT_EXIT(DaemonCore core(-1), testing::ExitedWithCode(4),
              "Invalid argument\\(s\\) for DaemonCore constructor");
}

TEST(CommandTable, CommandsForPermissionFollowsTheHierarchy) {
  DaemonCore core;
  const std::vector<quarlo::PermissionLevel> also_daemon = {quarlo::DAEMON};
  core.Register_CommandHandler(1, "read", plain_command, "h", quarlo::READ);
  core.Register_CommandHandler(2, "write", plain_command, "h", quarlo::WRITE);
  // Neither READ nor DAEMON leads to ADMINISTRATOR, so command 3 appears in none of the lists
  // below.
  core.Register_CommandHandler(3, "admin", plain_command, "h", quarlo::ADMINISTRATOR);
  // The closing true sets this command apart: it is at READ like command 1 but is listed only when
  // the second argument of commandsForPermission is true.
  core.Register_CommandHandler(4, "forced", plain_command, "h", quarlo::READ, 0, true);
  // Registered at OWNER with DAEMON as an alternative, which is why the DAEMON list below begins
  // with 5.
  core.Register_CommandHandler(5, "alt", plain_command, "h", quarlo::OWNER, 0, false, 0,
                               &also_daemon);
  EXPECT_EQ("1", core.commandsForPermission(quarlo::READ, false));
  EXPECT_EQ("1,4", core.commandsForPermission(quarlo::READ, true));
  // DAEMON implies WRITE, which implies READ: each level's commands in turn.
  EXPECT_EQ("5,2,1", core.commandsForPermission(quarlo::DAEMON, false));
}

// The handlers need the core's address, because Ready asks it for the data of the running handler.
struct SocketWorld {
  SocketWorld() {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    addresses.set("IPV4_ADDRESS", "127.0.0.1");
    handlers.core = &core;
  }
  quarlo_test::AddressWorld addresses;
  DaemonCore core;
  Handlers handlers;
  // With previous left null a stream already in the table is refused; with a pointer given, its
  // row is lent out and the old contents are handed back through that pointer.
  int reg(quarlo::Stream* s, void** previous = nullptr, const char* what = "h") {
    return core.Register_Socket(s, "stream", Handlers::ready(), what, &handlers, 0, 1, previous);
  }
};

TEST(SocketTable, DuplicatesHolesAndLentRows) {
  SocketWorld w;
  quarlo::ReliSock a, b, c, d;
  ASSERT_TRUE(a.connect_socketpair(b));
  // A successful registration returns its row, so the numbers also show which row was used. The
  // streams c and d are not connected, yet each gets a row of its own.
  EXPECT_EQ(0, w.reg(&a));
  EXPECT_EQ(1, w.reg(&c));
  EXPECT_EQ(2, w.reg(&d));
  EXPECT_EQ(-2, w.reg(&a));
  // Another object on the same descriptor is the same socket.
  quarlo::ReliSock same_fd;
  same_fd.assign_handle(a.get_file_desc());
  EXPECT_EQ(-2, w.reg(&same_fd));
  EXPECT_EQ(3, w.core.registeredSocketCount());

  // A hole in the middle is filled next; the last row lowers the count.
  EXPECT_EQ(1, w.core.Cancel_Socket(&c));
  // Two sockets are registered at this point, but the hole at row 1 still counts because row 2
  // lies beyond it.
  EXPECT_EQ(3, w.core.socketCount());
  EXPECT_EQ(1, w.reg(&c));
  EXPECT_EQ(1, w.core.Cancel_Socket(&d));
  EXPECT_EQ(2, w.core.socketCount());
  EXPECT_EQ(-1, w.core.Cancel_Socket(&d));

  // A previous-row out lends the existing row and gives it back on cancel.
  quarlo_test::LogCapture log;
  void* previous = nullptr;
  // The borrower gets the same row 0, and the core fills previous with what was there. That value
  // has to be passed to Cancel_Socket for the first registration to come back.
  EXPECT_EQ(0, w.reg(&a, &previous, "borrower"));
  ASSERT_NE(nullptr, previous);
  log.clear();
  w.core.LogSocketTable(quarlo::D_ALWAYS);
  EXPECT_TRUE(log.has_line_containing("stream borrower"));
  EXPECT_EQ(1, w.core.Cancel_Socket(&a, previous));
  log.clear();
  w.core.LogSocketTable(quarlo::D_ALWAYS);
  EXPECT_TRUE(log.has_line_containing("stream h"));
  EXPECT_FALSE(log.has_line_containing("borrower"));
  // Lending and returning added no row and lost none: a and c remain.
  EXPECT_EQ(2, w.core.registeredSocketCount());
}

TEST(SocketTable, DescriptorSafetyLimitBindsOnlyPast14Sockets) {
  SocketWorld w;
  // A limit of 5, far below the 14 sockets registered next, shows that the limit alone does not
  // refuse them.
  quarlo::insert_config_knob("NETWORK_MAX_PENDING_CONNECTS", "5");
  EXPECT_EQ(5, w.core.fdSafetyLimit());
  std::vector<std::unique_ptr<quarlo::ReliSock>> plain;
  for (int i = 0; i < 14; ++i) {
    plain.push_back(std::make_unique<quarlo::ReliSock>());
    ASSERT_EQ(i, w.reg(plain.back().get()));
  }
  quarlo::ReliSock pending_14, pending_15;
  pending_14.mark_reverse_connect_pending();
  pending_15.mark_reverse_connect_pending();
  // 14 registered: the limit is ignored.
  EXPECT_EQ(14, w.reg(&pending_14));
  quarlo_test::LogCapture log;
  // The previous socket took row 14 and brought the table to 15, so this one is over the limit and
  // gets -3.
  EXPECT_EQ(-3, w.reg(&pending_15));
  EXPECT_TRUE(log.has_line_containing(
      "file descriptor safety level exceeded:  limit 5,  registered socket count 15,  fd -1"));
  // A refused registration leaves the table as it was.
  EXPECT_EQ(15, w.core.registeredSocketCount());
  // Without a broker client they end their wait themselves.
  pending_14.adopt_reverse_connection(nullptr);
  pending_15.adopt_reverse_connection(nullptr);
}

TEST(HandlerData, NullOutsideRegisteredInsideClearedWithTheRow) {
  SocketWorld w;
  // No handler is running, so there is no data to get and no row for Set_HandlerData to act on.
  EXPECT_EQ(nullptr, w.core.Get_HandlerData());
  EXPECT_FALSE(w.core.Set_HandlerData(&w));
  quarlo::ReliSock a, b;
  ASSERT_TRUE(a.connect_socketpair(b));
  int marker = 0;
  ASSERT_EQ(0, w.reg(&a));
  // Applies to the row registered last, so it has to follow the registration it is meant for.
  EXPECT_TRUE(w.core.Register_HandlerData(&marker));
  b.encode();
  int value = 1;
  ASSERT_TRUE(b.code(value) && b.end_of_message());
  ASSERT_TRUE(w.core.runUntil([&] { return w.handlers.calls == 1; }, 5000));
  // The marker was visible within the call, and is out of reach again once the handler has
  // returned.
  EXPECT_EQ(&marker, w.handlers.data_seen);
  EXPECT_EQ(nullptr, w.core.Get_HandlerData());
  // Cancelling the row forgets it as the row registered last.
  w.core.Cancel_Socket(&a);
  EXPECT_FALSE(w.core.Register_HandlerData(&marker));
}

TEST(TableDumps, GoldenDumpsOfTheFourTables) {
  SocketWorld w;
  quarlo::ReliSock a, b;
  ASSERT_TRUE(a.connect_socketpair(b));
  w.core.Register_CommandHandler(60001, "DC_RECONFIG", plain_command, "handle_reconfig");
  // A missing name and a missing description are accepted and printed as <NULL>.
  w.core.Register_CommandHandler(60002, nullptr, plain_command, nullptr);
  // Signal 15 is registered before 1 and printed before it: the dump follows the rows and does not
  // sort by number.
  w.core.Register_Signal(15, "SIGTERM", plain_signal, "handle_term");
  w.core.Register_Signal(1, "SIGHUP", plain_signal, "handle_hup");
  // The block has to come before the raise; the signal then stays pending, and its row shows
  // Blocked:1 Pending:1.
  w.core.HandleSig(quarlo::SIG_OP_BLOCK, 1);
  w.core.HandleSig(quarlo::SIG_OP_RAISE, 1);
  ASSERT_EQ(0, w.reg(&a, nullptr, "Handlers::Ready"));
  quarlo_test::LogCapture log;
  log.clear();
  w.core.LogCommandTable(quarlo::D_ALWAYS, "> ");
  w.core.LogSignalTable(quarlo::D_ALWAYS, "> ");
  // Takes no prefix from the caller, so its lines carry "DaemonCore--> " where the others carry ">
  // ".
  w.core.LogSocketTable(quarlo::D_ALWAYS);
  // No reaper is registered, so this dump is a heading with no rows.
  w.core.LogReaperTable(quarlo::D_ALWAYS, "> ");
  // The descriptor number differs from run to run, so the expected row is built from the live one.
  const std::string fd = std::to_string(a.get_file_desc());
  const std::vector<std::string> expected = {
      "",
      "> Commands Registered",
      "> ~~~~~~~~~~~~~~~~~~~",
      "> 60001: DC_RECONFIG handle_reconfig",
      "> 60002: <NULL> <NULL>",
      "",
      "",
      "> Signals Registered",
      "> ~~~~~~~~~~~~~~~~~~",
      "> 15: SIGTERM handle_term, Blocked:0 Pending:0",
      "> 1: SIGHUP handle_hup, Blocked:1 Pending:1",
      "",
      "",
      "DaemonCore--> Sockets Registered",
      "DaemonCore--> ~~~~~~~~~~~~~~~~~~~",
      "DaemonCore--> 0: " + fd + " stream Handlers::Ready",
      "",
      "",
      "> Reapers Registered",
      "> ~~~~~~~~~~~~~~~~~~~",
      "",
  };
  // Compares the whole log, so an extra line or another order fails too. Each dump opens and
  // closes with an empty line, which gives two in a row between tables.
  EXPECT_EQ(expected, log.lines());
}

}  // namespace
}  // namespace registration_tables_test
