// The keep-alive between parent and child daemons: its numbers, and the
// parent's handling of DC_CHILDALIVE on a daemon core without sockets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <string>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/keep_alive/daemon_keep_alive.h"
#include "quarlo_daemon_core.V6/keep_alive/keep_alive_arithmetic.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/random/random_numbers.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_stream.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo::keep_alive_announced_hang_time;
using quarlo::keep_alive_message_timeout;
using quarlo::keep_alive_send_period;

TEST(KeepAliveArithmetic, HangTimesPeriodsAndTimeouts) {
  // The announced time of 3600 lies within 3600 +- 180 and its period
  // near 1170, whatever the jitter.
  for (int i = 0; i < 200; ++i) {
    const int hang = keep_alive_announced_hang_time(3600, quarlo::random_period_jitter(3600));
    ASSERT_GE(hang, 3600 - 180);
    ASSERT_LE(hang, 3600 + 180);
    const int period = keep_alive_send_period(hang);
    ASSERT_GE(period, 1110);
    ASSERT_LE(period, 1230);
  }
  struct Case {
    int max_hang_time;
    int period;
  };
  for (const Case& c : {Case{60, 1}, Case{90, 1}, Case{93, 1}, Case{96, 2}, Case{3600, 1170},
                        Case{INT_MAX, INT_MAX / 3 - 30}}) {
    EXPECT_EQ(keep_alive_send_period(c.max_hang_time), c.period) << c.max_hang_time;
  }
  struct Timeout {
    int period;
    int timeout;
  };
  for (const Timeout& c :
       {Timeout{300, 100}, Timeout{90, 60}, Timeout{1, 60}, Timeout{181, 60}, Timeout{183, 61}}) {
    EXPECT_EQ(keep_alive_message_timeout(c.period), c.timeout) << c.period;
  }
  // A timeout near the limit with a positive jitter is held to the
  // largest int32 instead of wrapping below zero.
  EXPECT_EQ(keep_alive_announced_hang_time(INT_MAX, 100000), INT_MAX);
  EXPECT_EQ(keep_alive_announced_hang_time(INT_MAX - 10, 5), INT_MAX - 5);
  for (int i = 0; i < 50; ++i) {
    EXPECT_GT(keep_alive_announced_hang_time(INT_MAX, quarlo::random_period_jitter(INT_MAX)), 0);
  }
}

constexpr int kChild = 424242;

// A daemon core with one child record, a recording mailer and a captured
// log.
struct ParentWorld {
  ParentWorld() {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    const std::string mailer = dir / "mailer";
    quarlo_test::write_file(mailer, "#!/bin/sh\ncat >> \"$(dirname \"$0\")/mail\"\n");
    chmod(mailer.c_str(), 0755);
    addresses.set("SENDMAIL", mailer.c_str());
    addresses.set("QUARLO_ADMIN", "admin@example.org");
    addresses.set("SMTP_SERVER", "smtp.example.org");
    quarlo::daemonCore = &core;
    auto child = std::make_unique<quarlo::PidEntry>();
    child->pid = kChild;
    core.insertPidEntry(child.release());
  }
  ~ParentWorld() { quarlo::daemonCore = nullptr; }

  // DC_CHILDALIVE's handler on a body of pid, hang time and, when given, a
  // ratio.
  int receive(int pid, int hang, const double* ratio) {
    quarlo_test::MemoryStream stream;
    stream.encode();
    stream.code(pid);
    stream.code(hang);
    if (ratio) {
      double value = *ratio;
      stream.code(value);
    }
    stream.end_of_message();
    stream.deliver(stream.sent().front());
    stream.decode();
    return core.keepAlive().HandleChildAliveCommand(quarlo::DC_CHILDALIVE, &stream);
  }
  std::string mail() const { return quarlo_test::read_file(dir / "mail"); }

  quarlo_test::AddressWorld addresses;
  quarlo_test::TempDir dir;
  quarlo_test::LogCapture log;
  quarlo::DaemonCore core;
};

TEST(KeepAliveHandler, UnknownPidsAreRefusedAndARatioIsOptional) {
  ParentWorld world;
  EXPECT_EQ(world.receive(kChild + 1, 600, nullptr), 0);
  EXPECT_EQ(world.log.count_containing("Received child alive command from unknown pid " +
                                       std::to_string(kChild + 1)),
            1);

  const int64_t before = quarlo_platform::wall_clock_seconds();
  EXPECT_EQ(world.receive(kChild, 600, nullptr), 1);
  const quarlo::PidEntry* child = world.core.findPidEntry(kChild);
  ASSERT_NE(child, nullptr);
  EXPECT_GE(child->hung_past_this_time, before + 600);
  EXPECT_EQ(world.core.Child_Alive_Status(kChild, nullptr), 1);
  EXPECT_EQ(world.log.count_containing("received childalive, pid=" + std::to_string(kChild) +
                                       ", secs=600, dprintf_lock_delay=0.000000"),
            1);

  // A body cut short of its hang time is malformed.
  quarlo_test::MemoryStream stream;
  stream.encode();
  int pid = kChild;
  stream.code(pid);
  stream.end_of_message();
  stream.deliver(stream.sent().front());
  stream.decode();
  EXPECT_EQ(world.core.keepAlive().HandleChildAliveCommand(quarlo::DC_CHILDALIVE, &stream), 0);
  EXPECT_EQ(world.log.count_containing("Failed to read ChildAlive packet (1)"), 1);
  EXPECT_EQ(world.core.Child_Alive_Status(kChild, nullptr), 1);
}

TEST(KeepAliveHandler, HighLockDelaysWarnEachTimeAndMailOncePerMinute) {
  ParentWorld world;
  const double ratio = 0.2;
  EXPECT_EQ(world.receive(kChild, 600, &ratio), 1);
  EXPECT_EQ(world.receive(kChild, 600, &ratio), 1);
  EXPECT_EQ(world.log.count_containing("WARNING: child process " + std::to_string(kChild) +
                                       " reports that it has spent 20.0% of its time waiting"),
            2);
  const std::string mail = world.mail();
  EXPECT_NE(mail.find("Quarlo process reports long locking delays!"), std::string::npos) << mail;
  EXPECT_NE(mail.find("child process with pid " + std::to_string(kChild) +
                      " has spent 20.0% of its time waiting\nfor a lock to its log file."),
            std::string::npos)
      << mail;
  size_t mails = 0;
  for (size_t at = mail.find("long locking delays"); at != std::string::npos;
       at = mail.find("long locking delays", at + 1)) {
    ++mails;
  }
  EXPECT_EQ(mails, 1u);
  EXPECT_EQ(world.core.Child_Alive_Status(kChild, nullptr), 2);
}

// A pid the host never hands out: pids stay below pid_max.
int never_a_pid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  int pid_max = 0;
  in >> pid_max;
  return pid_max > 0 ? pid_max : INT_MAX;
}

// A hung child whose process cannot be ended is tried again at every scan:
// its deadline stays until its exit is handled. A child that never sent a
// keep-alive is left alone.
TEST(KeepAliveScan, AHungChildThatCannotBeEndedIsTriedAgainAtEveryScan) {
  ParentWorld world;
  const int pid = never_a_pid();
  auto hung = std::make_unique<quarlo::PidEntry>();
  hung->pid = pid;
  const int64_t deadline = quarlo_platform::wall_clock_seconds() - 1;
  hung->hung_past_this_time = deadline;
  world.core.insertPidEntry(hung.release());

  const std::string pid_text = std::to_string(pid);
  for (int scan = 1; scan <= 3; ++scan) {
    EXPECT_EQ(world.core.keepAlive().ScanForHungChildren(), 1);
    EXPECT_EQ(world.log.count_containing("ERROR: Child pid " + pid_text +
                                         " appears hung! Killing it hard."),
              scan);
    EXPECT_EQ(world.log.count_containing("windows_hard_kill: OpenProcess error"), scan);
  }
  const quarlo::PidEntry* child = world.core.findPidEntry(pid);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->hung_past_this_time, deadline);
  EXPECT_EQ(world.core.killedAsHung(pid), 1);
  EXPECT_EQ(world.log.count_containing("ERROR: Child pid " + std::to_string(kChild)), 0);
}

}  // namespace
