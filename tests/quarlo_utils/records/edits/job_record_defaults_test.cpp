// The default job record, exit texts and signal settings.
#include "quarlo_utils/records/edits/job_record_defaults.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/literal.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"
#include "quarlo_utils/time/unix_time.h"
#include "quarlo_utils/version/version_stamp.h"
#include "tests/support/log_capture.h"
#include "tests/support/record_text.h"

namespace quarlo {
namespace {

using recordtest::record_of;

// "int 0", "real 0.0", "bool true", "string \"x\"", or "expr <text>" for a
// tree that is not a literal.
std::string typed_text(const jovalin::ExprTree* tree) {
  // The printer appends to its argument, so the text has to start out empty.
  std::string text;
  expr_to_text(tree, text);
  // The kind must be tested before the cast below, which is valid for literal nodes alone.
  if (tree->NodeKind() != jovalin::ExprTree::LiteralNode) return "expr " + text;
  switch (static_cast<const jovalin::Literal*>(tree)->GetValue().GetType()) {
    case jovalin::Value::IntegerValue: return "int " + text;
    case jovalin::Value::RealValue: return "real " + text;
    case jovalin::Value::BooleanValue: return "bool " + text;
    case jovalin::Value::StringValue: return "string " + text;
    case jovalin::Value::UndefinedValue: return "undefined " + text;
    default: return "other " + text;
  }
}

TEST(DefaultJobRecord, GoldenNamesTypesAndValues) {
  // The stamps' own clock: time() reads a coarser one that may still show
  // the previous second.
  int microseconds = 0;
  // Readings taken just before and just after the record is built enclose its time stamps, so they
  // can be checked without knowing their exact value. The microseconds are required by the call
  // but not used.
  const int64_t before = unix_time_usec(microseconds);
  // The function hands over a new record that the caller owns.
  std::unique_ptr<jovalin::Jovalin> job(make_default_job_record("alice", 5, "/bin/true"));
  const int64_t after = unix_time_usec(microseconds);
  ASSERT_TRUE(job);
  // The value is a std::string because the version and platform rows are put together at run time.
  struct Row {
    const char* name;
    std::string value;
  };
  // The type is part of the expected text, so a default that changes from real 0.0 to int 0 fails
  // even though the two compare equal as numbers. A new default attribute needs a row here, or the
  // size check at the end of the test fails.
  const std::vector<Row> golden = {
      {"MyType", "string \"Job\""},
      {"TargetType", "string \"Machine\""},
      {"Owner", "string \"alice\""},
      {"JobUniverse", "int 5"},
      {"Cmd", "string \"/bin/true\""},
      {"CompletionDate", "int 0"},
      {"RemoteWallClockTime", "real 0.0"},
      {"RemoteUserCpu", "real 0.0"},
      {"RemoteSysCpu", "real 0.0"},
      {"CoreSize", "int -1"},
      {"ExitStatus", "int 0"},
      {"ExitBySignal", "bool false"},
      {"NumCkpts", "int 0"},
      {"NumJobStarts", "int 0"},
      {"NumJobCompletions", "int 0"},
      {"NumRestarts", "int 0"},
      {"NumSystemHolds", "int 0"},
      {"CommittedTime", "int 0"},
      {"CumulativeSlotTime", "int 0"},
      {"CommittedSlotTime", "int 0"},
      {"TotalSuspensions", "int 0"},
      {"LastSuspensionTime", "int 0"},
      {"CumulativeSuspensionTime", "int 0"},
      {"CommittedSuspensionTime", "int 0"},
      {"RootDir", "string \"/\""},
      {"MinHosts", "int 1"},
      {"MaxHosts", "int 1"},
      {"CurrentHosts", "int 0"},
      {"WantRemoteSyscalls", "bool false"},
      {"WantCheckpoint", "bool false"},
      {"WantRemoteIO", "bool true"},
      {"JobStatus", "int 1"},
      {"JobPrio", "int 0"},
      {"JobNotification", "int 0"},
      {"ImageSize", "int 100"},
      {"Iwd", "string \"/tmp\""},
      {"In", "string \"NUL\""},
      {"Out", "string \"NUL\""},
      {"Err", "string \"NUL\""},
      {"BufferSize", "int 524288"},
      {"BufferBlockSize", "int 32768"},
      {"ShouldTransferFiles", "string \"YES\""},
      {"WhenToTransferOutput", "string \"ON_EXIT\""},
      {"Requirements", "bool true"},
      {"PeriodicHold", "bool false"},
      {"PeriodicRemove", "bool false"},
      {"PeriodicRelease", "bool false"},
      {"OnExitHold", "bool false"},
      {"OnExitRemove", "bool true"},
      {"Args", "string \"\""},
      {"LeaveJobInQueue", "bool false"},
      {"RequestMemory",
       "expr ifthenelse(MemoryUsage =!= undefined,MemoryUsage,(ImageSize + 1023) / 1024)"},
      {"RequestDisk", "expr DiskUsage"},
      {"DiskUsage", "int 1"},
      {"RequestCpus", "int 1"},
      {"StreamOut", "bool false"},
      {"StreamErr", "bool false"},
      {"QuarloVersion", std::string("string \"") + own_version_string() + "\""},
      {"QuarloPlatform", std::string("string \"") + own_platform_string() + "\""},
  };
  for (const Row& row : golden) {
    const jovalin::ExprTree* tree = job->LookupOwnExpr(row.name);
    // Stops the test before typed_text would dereference a null tree.
    ASSERT_NE(tree, nullptr) << row.name;
    EXPECT_EQ(typed_text(tree), row.value) << row.name;
  }
  // These two hold the time of creation and so cannot be golden rows; they must lie between the
  // two clock readings.
  for (const char* stamp : {"QDate", "EnteredCurrentStatus"}) {
    int64_t t = 0;
    EXPECT_TRUE(job->ComputeAttrInt64Exact(stamp, t)) << stamp;
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
  // The 59 rows plus the two time stamps make 61, so an extra attribute without a row is noticed
  // too.
  EXPECT_EQ(job->size(), golden.size() + 2);
}

TEST(DefaultJobRecord, NoOwnerNoCommand) {
  // The two null arguments are handled differently: without a command Cmd is left out, while
  // without an owner Owner is still bound, to undefined.
  std::unique_ptr<jovalin::Jovalin> job(make_default_job_record(nullptr, 1, nullptr));
  EXPECT_EQ(job->LookupOwnExpr("Cmd"), nullptr);
  jovalin::Value owner;
  EXPECT_TRUE(job->ComputeAttr("Owner", owner));
  EXPECT_TRUE(owner.IsUndefinedValue());
  // Confirms that the undefined value above comes from a real binding and not from a missing
  // attribute.
  ASSERT_NE(job->LookupOwnExpr("Owner"), nullptr);
  // One fewer than the 61 of the full record: Cmd is gone, while the undefined Owner still counts.
  EXPECT_EQ(job->size(), 60u);
}

TEST(ExitText, EveryReasonCode) {
  // Codes 100 and 103 take their text from the record: ExitBySignal selects between the exit code
  // and the signal. An ExitReason replaces the signal text, as "was killed" does for signal 15,
  // but in the 103 row the exception name wins over the reason "r". The remaining codes need no
  // attributes, so their records are empty.
  struct Case {
    int code;
    const char* record;
    const char* text;
  } cases[] = {
      {100, "[ExitBySignal = false; ExitCode = 3]", "exited normally with status 3"},
      {103, "[ExitBySignal = false; ExitCode = 0; ExceptionName = \"x\"]",
       "exited normally with status 0"},
      {100, "[ExitBySignal = true; ExitSignal = 9]", "died on signal 9"},
      {103,
       "[ExitBySignal = true; ExitSignal = 11; ExceptionName = \"ACCESS_VIOLATION\";"
       " ExitReason = \"r\"]",
       "died with exception ACCESS_VIOLATION"},
      {100, "[ExitBySignal = true; ExitSignal = 15; ExitReason = \"was killed\"]", "was killed"},
      {101, "[]", "has a strange exit reason code of 101"},
      {102, "[]", "was removed by the user"},
      {104, "[]", "has a strange exit reason code of 104"},
      {105, "[]", "has a strange exit reason code of 105"},
      {106, "[]", "had incorrect arguments to the quarlo_shadow (internal error)"},
      {107, "[]", "was evicted by quarlo, without a checkpoint"},
      {108, "[]", "was never started"},
      {-1, "[]", "has a strange exit reason code of -1"},
  };
  for (const Case& c : cases) {
    auto job = record_of(c.record);
    std::string out = "Job ";
    // Codes without a text of their own, such as 101 or -1, still succeed with the "strange exit
    // reason" sentence.
    EXPECT_TRUE(printExitString(job.get(), c.code, out)) << c.code;
    EXPECT_EQ(out, std::string("Job ") + c.text);
  }
}

TEST(ExitText, MissingAttributesAppendNothing) {
  // The capture has to exist before the first call so that it receives the messages compared at
  // the end.
  quarlo_test::LogCapture log;
  // In order: no attributes, a signal exit without its signal, a normal exit without its code, and
  // an ExitBySignal that is a string. The last is treated like a missing one although ExitCode is
  // there.
  for (const char* record : {"[]", "[ExitBySignal = true]", "[ExitBySignal = false]",
                             "[ExitBySignal = \"yes\"; ExitCode = 1]"}) {
    auto job = record_of(record);
    std::string out = "kept";
    EXPECT_FALSE(printExitString(job.get(), 100, out)) << record;
    // A failing call must not leave half a sentence behind in the caller's text.
    EXPECT_EQ(out, "kept");
  }
  std::string out;
  // A null record fails without logging: the list below has four messages, one for each record of
  // the loop.
  EXPECT_FALSE(printExitString(nullptr, 103, out));
  const std::vector<std::string> expected = {
      "ERROR in printExitString: ExitBySignal not found in ad",
      "ERROR in printExitString: ExitBySignal is true but ExitSignal not found in ad",
      "ERROR in printExitString: ExitBySignal is false but ExitCode not found in ad",
      "ERROR in printExitString: ExitBySignal not found in ad"};
  EXPECT_EQ(log.lines(), expected);
}

TEST(SignalSettings, NumbersCountNamesAreUnknownHere) {
  // One setting for each kind of value: an integer is taken as it is, the real 2.7 is cut to 2,
  // and a signal name or undefined gives -1.
  auto job = record_of(
      "[KillSig = 15; RemoveKillSig = \"SIGTERM\"; HoldKillSig = 2.7;"
      " CheckpointSig = undefined]");
  EXPECT_EQ(kill_signal_of(job.get()), 15);
  EXPECT_EQ(remove_kill_signal_of(job.get()), -1);
  EXPECT_EQ(hold_kill_signal_of(job.get()), 2);
  EXPECT_EQ(checkpoint_signal_of(job.get()), -1);
  // An absent attribute and a null record also give -1, so callers cannot tell them from a setting
  // that is not a number.
  EXPECT_EQ(signal_of_attr(job.get(), "Absent"), -1);
  EXPECT_EQ(kill_signal_of(nullptr), -1);
}

}  // namespace
}  // namespace quarlo
