/*
 * Checks process ids from their text form through confirmation to comparison. An id is built from
 * numbers or read from a stream, may then be confirmed at a later time, and is written back or
 * compared with another id. Birthdays and confirmations are measured against a control time, so
 * times from different frames are shifted before they are compared or stored. Confirmation has to
 * come before a confirmation is written, and it lets a comparison answer "same" where an
 * unconfirmed id only answers "uncertain". Most tests check the state of an id through the text it
 * writes.
 */
#include "quarlo_procapi/process_id.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

using quarlo::ProcessId;

// A read-only stream over a text (a signature file another process wrote).
class TextStream {
 public:
  // The text is copied first because fmemopen reads from that storage for as long as the stream is
  // open. An empty text goes through /dev/null, since fmemopen may refuse a buffer of size zero;
  // both give an immediate end of file.
  explicit TextStream(const std::string& text) : text_(text) {
    fp_ = text_.empty() ? fopen("/dev/null", "r") : fmemopen(text_.data(), text_.size(), "r");
  }
  ~TextStream() {
    if (fp_) fclose(fp_);
  }
  FILE* get() const { return fp_; }

 private:
  std::string text_;
  FILE* fp_;
};

// Everything an id writes.
std::string text_of(const ProcessId& id) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* fp = open_memstream(&buffer, &size);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns a string.
  EXPECT_EQ(id.writeAll(fp), ProcessId::ID_DONE);
  fclose(fp);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

// Matches one whole line and ignores the others, so a test can look for its message among further
// log output.
bool logged(const quarlo_test::LogCapture& log, const std::string& line) {
  for (const std::string& l : log.lines()) {
    if (l == line) return true;
  }
  return false;
}

// The text of ProcessId(20, 10, 4, 1.0, 1000, 0). The constructor takes the pid before the parent
// pid, while the text puts the parent first.
constexpr const char* kSixLines =
    "PPID = 10\nPID = 20\nPRECISION = 4\nTIME_UNITS_IN_SECS = 1.000000\nBDAY = 1000\n"
    "CONTROL_TIME = 0\n";

TEST(ProcessIdText, SignatureAndConfirmationAreWrittenByteForByte) {
  ProcessId id(20, 10, 4, 1.0, 1000, 0);
  EXPECT_EQ(text_of(id), kSixLines);
  ASSERT_EQ(id.confirm(1012, 0), ProcessId::ID_DONE);
  EXPECT_EQ(text_of(id), std::string(kSixLines) + "CONFIRM = 1012\nCONTROL_TIME = 0\n");

  // Unset fields and times past 32 bits print as their plain values.
  ProcessId wide(-1, -1, -1, 0.00005, 5000000000LL, -1);
  EXPECT_EQ(text_of(wide),
            "PPID = -1\nPID = -1\nPRECISION = -1\nTIME_UNITS_IN_SECS = 0.000050\n"
            "BDAY = 5000000000\nCONTROL_TIME = -1\n");
}

// PPID alone is too little, and PPID with PID is enough; fields after the first mismatch stay at
// -1 and the read still succeeds. The pid 4294967316 is 2^32 + 20, so cutting it to 32 bits would
// wrongly pass as pid 20. With the sixth line absent, CONFIRM stands where CONTROL_TIME is due, so
// reading ends before the confirmations.
TEST(ProcessIdText, ReadingTakesWhatMatchedAndStopsAtTheFirstMismatch) {
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::string written;  // what the id writes back; "" for a failed read
    const char* log_line;
  };
  // The second pair is 1030 at control time 10. Moved to the id's control time 0 it becomes 1030 -
  // 10 = 1020, which is what the id writes back.
  const std::string confirmations =
      "CONFIRM = 1010\nCONTROL_TIME = 0\nCONFIRM = 1030\nCONTROL_TIME = 10\n";
  const Case cases[] = {
      {"empty input", "", ProcessId::ID_FAILED, "",
       "ERROR: Failed to match any entries in ProcessId::extractProcessId(...)"},
      {"only the PPID line", "PPID = 10\n", ProcessId::ID_FAILED, "",
       "ERROR: Failed to match sufficient entries in ProcessId::extractProcessId(...)"},
      {"PPID and PID", "PPID = 10\nPID = 20\n", ProcessId::ID_DONE,
       "PPID = 10\nPID = 20\nPRECISION = -1\nTIME_UNITS_IN_SECS = -1.000000\nBDAY = -1\n"
       "CONTROL_TIME = -1\n",
       nullptr},
      // The second confirmation wins; it is moved into the id's frame.
      {"six lines and two confirmations", kSixLines + confirmations, ProcessId::ID_DONE,
       std::string(kSixLines) + "CONFIRM = 1020\nCONTROL_TIME = 0\n", nullptr},
      {"five lines: no confirmations read",
       "PPID = 10\nPID = 20\nPRECISION = 4\nTIME_UNITS_IN_SECS = 1.0\nBDAY = 1000\n" +
           confirmations,
       ProcessId::ID_DONE,
       "PPID = 10\nPID = 20\nPRECISION = 4\nTIME_UNITS_IN_SECS = 1.000000\nBDAY = 1000\n"
       "CONTROL_TIME = -1\n",
       nullptr},
      // A pid beyond 32 bits is no pid: the reading stops there.
      {"a pid out of range", "PPID = 10\nPID = 4294967316\nPRECISION = 4\n", ProcessId::ID_FAILED,
       "", "ERROR: Failed to match sufficient entries in ProcessId::extractProcessId(...)"},
      {"a birthday out of 64 bits",
       "PPID = 10\nPID = 20\nPRECISION = 4\nTIME_UNITS_IN_SECS = 1\nBDAY = 99999999999999999999\n",
       ProcessId::ID_DONE,
       "PPID = 10\nPID = 20\nPRECISION = 4\nTIME_UNITS_IN_SECS = 1.000000\nBDAY = -1\n"
       "CONTROL_TIME = -1\n",
       nullptr},
      {"garbage", "\x01\x7f PPID = x", ProcessId::ID_FAILED, "",
       "ERROR: Failed to match sufficient entries in ProcessId::extractProcessId(...)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so a message from an earlier case cannot satisfy the checks
    // below.
    quarlo_test::LogCapture log;
    TextStream in(c.text);
    int status = 0;
    ProcessId id(in.get(), status);
    EXPECT_EQ(status, c.status);
    if (c.status == ProcessId::ID_DONE) {
      EXPECT_EQ(text_of(id), c.written);
    } else {
      // A failed read must leave the id unset, even where a PPID line had already matched.
      EXPECT_EQ(id.getPid(), ProcessId::UNDEF);
      EXPECT_FALSE(id.isConfirmed());
      EXPECT_TRUE(logged(log,
                         "ERROR: Failed extract the process id in  "
                         "ProcessId::ProcessId(char*, int&)"));
    }
    // A null log_line means the log is not checked, not that it must be empty.
    if (c.log_line) {
      EXPECT_TRUE(logged(log, c.log_line));
    }
  }
}

TEST(ProcessIdText, WritingToAFullDeviceFails) {
  // Opening /dev/full works, but writes to it fail with "no space left". So short a text would
  // normally wait in the stream's buffer, so the failure has to surface before the write call
  // returns, not at fclose.
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  quarlo_test::LogCapture log;
  ProcessId id(20, 10, 4, 1.0, 1000, 0);
  EXPECT_EQ(id.writeSignature(full), ProcessId::ID_FAILED);
  // Confirming first gets appendConfirmation past the question of whether there is a confirmation,
  // so that the failure comes from the device.
  ASSERT_EQ(id.confirm(1012, 0), ProcessId::ID_DONE);
  EXPECT_EQ(id.appendConfirmation(full), ProcessId::ID_FAILED);
  EXPECT_EQ(id.writeAll(full), ProcessId::ID_FAILED);
  fclose(full);
  // The lines carry no line end of their own, so they run together.
  std::string text;
  for (const std::string& line : log.lines()) text += line;
  EXPECT_NE(text.find("ERROR: Could not write the process signature: No space left on device"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ERROR: Could not write the confirmation: No space left on device"),
            std::string::npos)
      << text;
}

TEST(ProcessIdText, AnUnconfirmedIdWritesNoConfirmation) {
  quarlo_test::LogCapture log;
  ProcessId id(20, 10, 4, 1.0, 1000, 0);
  EXPECT_EQ(id.appendConfirmationIfConfirmed(stdout), ProcessId::ID_FAILED);
  EXPECT_TRUE(logged(log,
                     "ERROR: Attempted to write a confirmation for a process id that was "
                     "not confirmed"));
}

TEST(ProcessIdConfirm, AnIncompleteIdCannotBeConfirmed) {
  quarlo_test::LogCapture log;
  // Time units of 0.00005 count as unset.
  ProcessId tiny_units(20, 10, 4, 0.00005, 1000, 0);
  EXPECT_EQ(tiny_units.confirm(1012, 0), ProcessId::ID_FAILED);
  EXPECT_FALSE(tiny_units.isConfirmed());
  EXPECT_TRUE(logged(log, "ProcessId: Cannot confirm a partially filled process id: 20"));
  // The parent pid is required as well: with -1 there, an otherwise complete id is refused.
  ProcessId no_parent(20, -1, 4, 1.0, 1000, 0);
  EXPECT_EQ(no_parent.confirm(1012, 0), ProcessId::ID_FAILED);
  // The bound itself counts as set when confirming.
  ProcessId bound_units(20, 10, 4, 0.0001, 1000, 0);
  EXPECT_EQ(bound_units.confirm(1012, 0), ProcessId::ID_DONE);
}

// A confirmed id accepts a birthday up to the confirmation minus twice the precision: 1012 - 2 * 4
// = 1004. An unconfirmed one accepts a difference up to the precision, 1004 - 1000 = 4, but can
// then only say "uncertain". The other birthday is first moved into this id's frame, so 1014 at
// control time 10 counts as 1004 and 1015 as 1005, one too late.
TEST(ProcessIdCompare, ComparisonTable) {
  ProcessId confirmed(20, 10, 4, 1.0, 1000, 0);
  ASSERT_EQ(confirmed.confirm(1012, 0), ProcessId::ID_DONE);
  const ProcessId unconfirmed(20, 10, 4, 1.0, 1000, 0);
  // Units below 0.0001 count as unset, so birthdays are left out of the comparison: one of 5000
  // against 1000 still gives "uncertain" when both pids match.
  const ProcessId tiny_units(20, 10, 4, 0.00005, 1000, 0);
  const ProcessId no_pid(-1, 10, 4, 1.0, 1000, 0);
  const ProcessId pid_only(20, -1, -1, 1.0, -1, -1);

  struct Case {
    const char* name;
    // A reference to one of the ids above, which must outlive the table. The confirmation that
    // decides a row belongs to this side; the other ids are unconfirmed.
    const ProcessId& self;
    ProcessId other;
    int expected;
  };
  const Case cases[] = {
      // Confirmed at 1012 with precision 4: born by 1004 is the same process.
      {"born at confirmation minus twice the precision",
       confirmed,
       {20, 10, 4, 1.0, 1004, 0},
       ProcessId::SAME_PROCESS},
      {"one unit later", confirmed, {20, 10, 4, 1.0, 1005, 0}, ProcessId::DIFFERENT_PROCESS},
      {"another parent", confirmed, {20, 11, 4, 1.0, 1000, 0}, ProcessId::DIFFERENT_PROCESS},
      // A birthday 10 units later against a control time 10 units later.
      {"a frame shifted by 10", confirmed, {20, 10, 4, 1.0, 1014, 10}, ProcessId::SAME_PROCESS},
      {"shifted by 10, one unit late",
       confirmed,
       {20, 10, 4, 1.0, 1015, 10},
       ProcessId::DIFFERENT_PROCESS},
      {"unconfirmed, birthday within the precision",
       unconfirmed,
       {20, 10, 4, 1.0, 1004, 0},
       ProcessId::UNCERTAIN_PROCESS},
      {"unconfirmed, born later",
       unconfirmed,
       {20, 10, 4, 1.0, 1005, 0},
       ProcessId::DIFFERENT_PROCESS},
      {"unconfirmed, shifted frame",
       unconfirmed,
       {20, 10, 4, 1.0, 1014, 10},
       ProcessId::UNCERTAIN_PROCESS},
      {"this pid unset", no_pid, {20, 10, 4, 1.0, 1000, 0}, ProcessId::UNCERTAIN_PROCESS},
      // Incomplete ids compare by pid and parent, then by pid alone.
      {"tiny units, same pids",
       tiny_units,
       {20, 10, 4, 1.0, 5000, 0},
       ProcessId::UNCERTAIN_PROCESS},
      {"tiny units, other parent",
       tiny_units,
       {20, 11, 4, 1.0, 1000, 0},
       ProcessId::DIFFERENT_PROCESS},
      {"other pid unset", pid_only, {-1, 10, 4, 1.0, 1000, 0}, ProcessId::UNCERTAIN_PROCESS},
      {"pid alone, equal", pid_only, {20, 10, 4, 1.0, 1000, 0}, ProcessId::UNCERTAIN_PROCESS},
      {"pid alone, different", pid_only, {21, 10, 4, 1.0, 1000, 0}, ProcessId::DIFFERENT_PROCESS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.self.isSameProcess(c.other), c.expected) << c.name;
  }
}

TEST(ProcessIdCompare, ShiftingMovesBirthdayAndConfirmationIntoTheNewFrame) {
  ProcessId id(20, 10, 4, 1.0, 1000, 0);
  ASSERT_EQ(id.confirm(1030, 10), ProcessId::ID_DONE);  // 1020 in the id's frame
  // The shift adds 100 - 0 to both times: birthday 1000 becomes 1100 and confirmation 1020 becomes
  // 1120. The confirmation is stored in the id's frame, so one offset serves both.
  id.shiftToControlTime(100);
  EXPECT_EQ(text_of(id),
            "PPID = 10\nPID = 20\nPRECISION = 4\nTIME_UNITS_IN_SECS = 1.000000\nBDAY = 1100\n"
            "CONTROL_TIME = 100\nCONFIRM = 1120\nCONTROL_TIME = 100\n");
  // Times near the ends of 64 bits stay within them.
  ProcessId far(20, 10, 4, 1.0, INT64_MAX - 5, 0);
  // INT64_MAX - 5 + 1000 would overflow a signed 64-bit value, which is undefined in C++, so the
  // birthday is held at the maximum.
  far.shiftToControlTime(1000);
  EXPECT_NE(text_of(far).find("BDAY = 9223372036854775807\n"), std::string::npos);
}

TEST(ProcessIdCompare, WaitBeforeConfirming) {
  struct Case {
    int precision;
    double units;
    int expected;
  };
  const Case cases[] = {
      {4, 1.0, 12},
      {0, 1.0, 1},
      {1, 0.5, 6},
      // Unset precision or time units: nothing to wait for, no division.
      {-1, 1.0, 1},
      {4, 0.0, 1},
      {4, 0.00005, 1},
      {4, -1.0, 1},
      // A range beyond an int saturates.
      {2000000000, 0.001, INT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessId(20, 10, c.precision, c.units, 1000, 0).waitSecondsBeforeConfirm(),
              c.expected)
        << c.precision << " / " << c.units;
  }
}

TEST(ProcessIdCopy, CopiesCarryTheConfirmation) {
  ProcessId id(20, 10, 4, 1.0, 1000, 0);
  ASSERT_EQ(id.confirm(1012, 0), ProcessId::ID_DONE);
  const ProcessId copy(id);
  // Starts with different values in every field, so one that assignment failed to carry over would
  // show in the text.
  ProcessId assigned(1, 1, 1, 1.0, 1, 1);
  assigned = id;
  // Assigning an id to itself must keep its fields and its confirmation; the text comparison below
  // covers both.
  assigned = assigned;
  EXPECT_TRUE(copy.isConfirmed());
  EXPECT_EQ(text_of(copy), text_of(id));
  EXPECT_EQ(text_of(assigned), text_of(id));
}

}  // namespace
