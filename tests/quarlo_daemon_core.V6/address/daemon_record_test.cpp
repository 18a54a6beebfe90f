// The daemon's own record: published attributes, the record file, the
// shutdown expressions and the cookie.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/quarlo_daemon_core.V6/command_sockets/command_socket_world.h"
#include "tests/support/log_test_helpers.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo::DaemonCore;
using quarlo_test::CommandSocketWorld;

// Exercises a DaemonCore's own record: the attributes it publishes, the file it is written to and
// removed from, the expressions that shut the daemon down, and the cookie check. Except for the
// cookie test, a CommandSocketWorld comes before the core, because it carries the settings and the
// captured log that the checks rely on. Results are read back from the record, the disk, the log
// or signal counters. string_attr gives "(none)" both for a missing attribute and for one that is
// not a string, so a comparison fails with readable text.
std::string string_attr(const jovalin::Jovalin& record, const char* name) {
  std::string value;
  jovalin::Value v;
  if (record.ComputeAttr(name, v) && v.IsStringValue(value)) return value;
  return "(none)";
}

TEST(DaemonRecord, PublishedAttributesComeLastOverConfiguredOnes) {
  CommandSocketWorld world(false);
  const std::string prefix = quarlo::get_mySubSystem()->configName();
  world.set((prefix + "_ATTRS").c_str(), "Machine, Site");
  // The inner quotes belong to the setting: the value is an expression, and a string literal is
  // what string_attr can read back as configured or north.
  world.set("Machine", "\"configured\"");
  world.set("Site", "\"north\"");
  world.set("PRIVATE_NETWORK_NAME", "inner.example");
  DaemonCore core;
  jovalin::Jovalin bare;
  // Without command sockets there is no address to publish, so the record must lack MyAddress
  // rather than hold an empty one.
  core.publishDaemonAttributes(bare);
  EXPECT_EQ("(none)", string_attr(bare, "MyAddress"));

  core.SetupCommandSockets(-1);
  jovalin::Jovalin record;
  // The published time cannot be known exactly, so it is bracketed between this reading and one
  // taken after publishing.
  const int64_t before = quarlo_platform::wall_clock_seconds();
  core.publishDaemonAttributes(record);
  EXPECT_EQ("north", string_attr(record, "Site"));
  // Machine was configured too, but the daemon's own value replaces it; Site has no published
  // counterpart and keeps its configured value.
  EXPECT_EQ(quarlo::local_host_name().c_str(), string_attr(record, "Machine"));
  EXPECT_EQ("inner.example", string_attr(record, "PrivateNetworkName"));
  EXPECT_EQ(core.publicCommandAddress(), string_attr(record, "MyAddress"));
  EXPECT_EQ(quarlo::Sinful(core.publicCommandAddress()).routeListText(),
            string_attr(record, "AddressV1"));
  jovalin::Value now;
  int64_t seconds = 0;
  ASSERT_TRUE(record.ComputeAttr("MyCurrentTime", now) && now.IsIntegerValue(seconds));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, quarlo_platform::wall_clock_seconds());
}

TEST(DaemonRecord, RecordFileIsReplacedWholeOrNotAtAll) {
  CommandSocketWorld world(false);
  quarlo_test::TempDir dir;
  const std::string file = dir / "daemon.record";
  DaemonCore core;
  jovalin::Jovalin record;
  record.InsertInt("Zeta", 1);
  record.InsertString("alpha", "a");
  record.InsertString("Capability", "secret");  // private: never written
  record.InsertInt("Beta", 2);

  // Through the configured name.
  const std::string knob = std::string(quarlo::get_mySubSystem()->configName()) + "_DAEMON_AD_FILE";
  // A null file name means the name comes from the setting, while the later calls with a path
  // bypass it.
  core.WriteDaemonRecordFile(record, nullptr);  // unset: nothing happens
  world.set(knob.c_str(), file.c_str());
  core.WriteDaemonRecordFile(record, nullptr);
  const std::string written = quarlo_test::read_file(file);
  // Names come out in byte order, not insertion order: capitals sort before small letters, so Zeta
  // precedes alpha although B, Z and a were not inserted that way. Strings are quoted, integers
  // are not.
  EXPECT_EQ("Beta = 2\nZeta = 1\nalpha = \"a\"\n", written);
  // The text is first made under the ".new" name, and nothing may remain there after a successful
  // write.
  EXPECT_NE(0, ::access((file + ".new").c_str(), F_OK));
  struct stat st {};
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);

  // A ".new" that cannot be made leaves the old file.
  ASSERT_EQ(0, ::mkdir((file + ".new").c_str(), 0755));
  // The new value makes a write that got through visible. A directory holds the ".new" name, so
  // opening it for writing fails and the file must still say Beta = 2.
  record.InsertInt("Beta", 3);
  core.WriteDaemonRecordFile(record, file.c_str());
  EXPECT_EQ(written, quarlo_test::read_file(file));
  EXPECT_TRUE(world.log.has_line_containing("DaemonCore: ERROR: Can't open daemon address file " +
                                            file + " ("));
  // The name has to be free again, or the symlink below could not be made.
  ASSERT_EQ(0, ::rmdir((file + ".new").c_str()));

  // A link planted at the copy's name is replaced, never written through.
  ASSERT_EQ(0, ::symlink("/dev/full", (file + ".new").c_str()));
  // Writes to /dev/full fail for lack of space, so a write that followed the link could not
  // succeed. Finding Beta = 3 in the file shows that the link itself was replaced.
  core.WriteDaemonRecordFile(record, file.c_str());
  EXPECT_EQ("Beta = 3\nZeta = 1\nalpha = \"a\"\n", quarlo_test::read_file(file));
  EXPECT_NE(0, ::access((file + ".new").c_str(), F_OK));
}

// The exit path removes the record file the daemon wrote last, once.
TEST(DaemonRecord, ExitRemovesTheRecordFileWrittenLast) {
  CommandSocketWorld world(false);
  quarlo_test::TempDir dir;
  const std::string file = dir / "daemon.record";
  DaemonCore core;
  jovalin::Jovalin record;
  record.InsertInt("Beta", 2);
  const std::string knob = std::string(quarlo::get_mySubSystem()->configName()) + "_DAEMON_AD_FILE";
  world.set(knob.c_str(), file.c_str());
  core.WriteDaemonRecordFile(record, nullptr);
  ASSERT_EQ(0, ::access(file.c_str(), F_OK));
  // The core remembers which file it wrote; the removal below depends on that, not on the setting.
  ASSERT_TRUE(core.daemonRecordFile());

  quarlo::daemonCore = &core;  // the exit path works on the process's core
  quarlo::remove_daemon_files();
  EXPECT_NE(0, ::access(file.c_str(), F_OK));
  EXPECT_FALSE(core.daemonRecordFile()) << "forgotten, so a second exit path removes nothing";
  quarlo::remove_daemon_files();
  // The core is a local object, so the global pointer must be cleared before it goes out of scope.
  quarlo::daemonCore = nullptr;
  // The second removal must be silent as well: trying to delete the missing file again would leave
  // this line in the log.
  EXPECT_FALSE(world.log.has_line_containing("Can't delete jovalin file"));
}

// Each case sets at most one of the two setting names and evaluates it against a record whose
// MyCurrentTime is 1700000000. "MyCurrentTime > 0" is thus true, gives true and is logged;
// "MyCurrentTime < 0" gives false without a log line but still stays in the record; an unparsable
// text gives false, is logged and is not stored.
TEST(DaemonRecord, ShutdownExpressions) {
  struct Case {
    const char* name;
    const char* knob;       // DAEMON_SHUTDOWN, null: unset
    const char* attr_knob;  // DaemonShutdown, null: unset
    bool result;
    const char* line;
    bool stays;  // the attribute is in the record afterwards
  };
  const Case cases[] = {
      {"unset", nullptr, nullptr, false, nullptr, false},
      {"true", "MyCurrentTime > 0", nullptr, true,
       "The DaemonShutdown expression \"MyCurrentTime > 0\" evaluated to TRUE: starting graceful "
       "shutdown",
       true},
      {"false", "MyCurrentTime < 0", nullptr, false, nullptr, true},
      {"named like the attribute", nullptr, "MyCurrentTime > 0", true,
       "evaluated to TRUE: starting graceful shutdown", true},
      {"not parsable", "MyCurrentTime >", nullptr, false,
       "ERROR: Failed to parse DaemonShutdown expression \"MyCurrentTime >\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world and core for each case keep one case's settings and log lines from reaching the
    // next.
    CommandSocketWorld world(false);
    if (c.knob) world.set("DAEMON_SHUTDOWN", c.knob);
    if (c.attr_knob) world.set("DaemonShutdown", c.attr_knob);
    DaemonCore core;
    jovalin::Jovalin record;
    record.InsertInt64("MyCurrentTime", 1700000000);
    EXPECT_EQ(c.result, core.evaluateShutdownExpression(record, "DAEMON_SHUTDOWN", "DaemonShutdown",
                                                        "starting graceful shutdown"));
    if (c.line) {
      EXPECT_TRUE(world.log.has_line_containing(c.line));
    } else {
      // Both the success line and the parse error contain these words, so their absence rules out
      // either one.
      EXPECT_FALSE(world.log.has_line_containing("DaemonShutdown expression"));
    }
    // A parsed expression stays in the record and travels with it.
    EXPECT_EQ(c.stays, record.LookupExpr("DaemonShutdown") != nullptr);
  }
}

// The signal handlers below are lambdas without captures, so they count in variables at namespace
// scope. Nothing resets them; the expected values are totals since the process started.
int terms = 0;
int quits = 0;

TEST(DaemonRecord, EachShutdownSignalGoesOnce) {
  CommandSocketWorld world(false);
  DaemonCore core;
  core.Register_Signal(
      quarlo::DC_SIGTERM, "SIGTERM", [](int) { return ++terms; }, "term");
  core.Register_Signal(
      quarlo::DC_SIGQUIT, "SIGQUIT", [](int) { return ++quits; }, "quit");
  // Collector updates, each checking the expressions and giving the loop a turn.
  const auto updates = [&core](int count) {
    for (int update = 0; update < count; ++update) {
      jovalin::Jovalin record;
      // The check only raises the signal; the handler gets its turn in runOnce, so counting
      // without the loop turn would miss it.
      core.checkShutdownExpressions(record);
      core.runOnce(0);
    }
  };
  world.set("DAEMON_SHUTDOWN", "true");
  updates(3);
  EXPECT_EQ(1, terms);
  EXPECT_EQ(0, quits);
  EXPECT_FALSE(core.wantsRestart());

  // DAEMON_SHUTDOWN is still true, so both expressions hold from here on. Two more updates must
  // raise quits to 1 once and leave terms at 1.
  world.set("DAEMON_SHUTDOWN_FAST", "true");
  updates(2);
  EXPECT_EQ(1, terms);
  EXPECT_EQ(1, quits);
  // A graceful shutdown does not follow a fast one.
  core.beginDaemonShutdown(false, true);
  // A signal wrongly raised by the call above would be delivered in this turn, so the unchanged
  // count is not just read too early.
  core.runOnce(0);
  EXPECT_EQ(1, terms);
}

TEST(DaemonRecord, CookieMatchesTheCurrentAndThePreviousCookieExactly) {
  DaemonCore core;
  const unsigned char first[] = "first-cookie";
  const unsigned char second[] = "second";
  // The lengths leave out the terminating zero: "first-cookie" has 12 characters and "second" 6.
  // The second call turns the first cookie into the previous one, which still matches.
  core.setCookie(12, first);
  core.setCookie(6, second);
  struct Case {
    const char* text;
    bool matches;
  };
  // One character too many or too few is refused, so neither text may be a mere prefix of the
  // other; a null text matches nothing.
  const Case cases[] = {
      {"second", true},   {"first-cookie", true},   {nullptr, false},
      {"secondX", false}, {"first-cookieX", false}, {"secon", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.matches, core.cookieMatches(c.text)) << (c.text ? c.text : "(null)");
  }
}

}  // namespace
