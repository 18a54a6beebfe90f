/*
 * Checks the logger from the first queued line to the last words of a dying process. Messages
 * logged before set-up wait in memory, and installing outputs writes them through the category
 * masks; later messages go straight to the installed files. Further cases fix the exact header
 * texts, the behaviour under threads, the exit codes and reports of fatal errors, and the buffer
 * that tools show on failure. Logger state is shared by the whole process, and several cases rely
 * on finding it untouched, so each needs a process of its own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/thread_pool_tid.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/log_test_helpers.h"

namespace {

using namespace quarlo;
using quarlo_test::lines_of;
using quarlo_test::read_file;

// The header flags keep their default here; callers that compare whole lines set D_NOHEADER
// themselves.
DebugOutputConfig file_row(const std::string& path, uint32_t categories) {
  DebugOutputConfig row;
  row.path = path;
  row.categories = categories;
  return row;
}

// Installs one file output with no header, so lines read back as logged.
void log_plainly_to(const std::string& path, uint32_t categories = 3) {
  // The mask has one bit per category, and the default 3 takes D_ALWAYS and D_ERROR but not
  // D_SECURITY.
  DebugOutputConfig row = file_row(path, categories);
  row.header_flags = D_NOHEADER;
  dprintf_install_outputs(&row, 1);
}

TEST(LogCore, EarlyLinesAppearInOrderOnceOutputsExistFilteredByTheMasks) {
  quarlo_test::TempDir dir;
  dprintf(D_ALWAYS, "first %d\n", 1);
  dprintf(D_SECURITY, "not wanted\n");
  // Logging must leave errno alone, even for a queued line, so that a caller can log between a
  // failed call and its look at the error.
  errno = EPERM;
  dprintf(D_SECURITY | D_FAILURE, "wanted as a failure\n");
  EXPECT_EQ(errno, EPERM);
  // D_FULLDEBUG is D_ALWAYS at verbosity 2, as the header cases show, so having the category in
  // the mask is not enough to let it in.
  dprintf(D_FULLDEBUG, "verbose and not wanted\n");
  dprintf(D_ERROR, "last\n");
  EXPECT_FALSE(quarlo_test::file_exists(dir / "log"));  // nothing is written before set-up
  log_plainly_to(dir / "log");
  EXPECT_EQ(read_file(dir / "log"), "first 1\nwanted as a failure\nlast\n");
  // Queued lines are written once only.
  log_plainly_to(dir / "log");
  EXPECT_EQ(lines_of(read_file(dir / "log")).size(), 3u);
}

TEST(LogCore, EarlyLinesFillingManyBlocksComeOutWholeAndInOrder) {
  // Queued lines are packed into blocks of 64 KiB; a longer line has one of
  // its own. Lines of every length, the empty one and one longer than a
  // block, all come out once, whole and in order.
  quarlo_test::TempDir dir;
  std::string expected;
  const std::string long_line(100000, 'L');
  for (int i = 0; i < 6000; ++i) {
    const std::string text(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
    if (i == 3000) {
      dprintf(D_ALWAYS, "%s\n", long_line.c_str());
      expected += long_line + "\n";
    }
    dprintf(D_ALWAYS, "%d:%s\n", i, text.c_str());
    // Unwanted lines sit between the wanted ones in the queue, so skipping them must not upset the
    // order or the block boundaries.
    dprintf(D_SECURITY, "filtered %d\n", i);
    expected += std::to_string(i) + ":" + text + "\n";
  }
  log_plainly_to(dir / "log");
  EXPECT_EQ(read_file(dir / "log"), expected);
}

TEST(LogCore, APrecedingFloodKeepsTheFirstBytesAndSaysHowManyLinesWereDropped) {
  // A process that logs for ever before it sets logging up holds only the
  // first 16 MiB of it; the rest is a count, written after the kept lines.
  quarlo_test::TempDir dir;
  const std::string filler(8000, 'f');
  constexpr int kLines = 2500;  // about 20 MB
  for (int i = 0; i < kLines; ++i) dprintf(D_ALWAYS, "%d %s\n", i, filler.c_str());
  log_plainly_to(dir / "log");
  const std::vector<std::string> lines = lines_of(read_file(dir / "log"));
  ASSERT_GT(lines.size(), 1000u);
  // The last line is the notice about the dropped ones, not a kept message.
  const size_t kept = lines.size() - 1;
  // Each message held its text with the newline, a NUL and eight bytes; the
  // first one that did not fit was dropped.
  const auto cost = [](const std::string& line) { return line.size() + 1 + 1 + 8; };
  size_t bytes = 0;
  for (size_t i = 0; i < kept; ++i) {
    // The kept lines must be an unbroken run from 0. A shorter message that would still fit after
    // the first drop is not let in.
    ASSERT_EQ(lines[i], std::to_string(i) + " " + filler);
    bytes += cost(lines[i]);
  }
  const size_t limit = size_t{16} * 1024 * 1024;
  EXPECT_LE(bytes, limit);
  // One more line would have passed the limit, so nothing was dropped too early.
  EXPECT_GT(bytes + cost(std::to_string(kept) + " " + filler), limit);
  EXPECT_EQ(lines.back(), std::to_string(kLines - kept) +
                              " messages logged before logging was set up were dropped, past "
                              "the first 16777216 bytes");
}

TEST(LogCore, ConfiguredWithoutOutputsWritesToStandardError) {
  // Marks logging as set up without installing any output. Lines then go to standard error, under
  // the global header flags and category mask set next instead of those of a row.
  dprintf_mark_configured();
  dprintf_header_flags = D_NOHEADER;
  dprintf_basic_categories = 1;
  testing::internal::CaptureStderr();
  dprintf(D_ALWAYS, "to the terminal\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to the terminal\n");
}

TEST(LogCore, EachOutputTakesItsCategoriesAndFailures) {
  quarlo_test::TempDir dir;
  DebugOutputConfig rows[2] = {file_row(dir / "main", 3), file_row(dir / "errors", 1u << D_ERROR)};
  rows[0].header_flags = D_NOHEADER;
  rows[1].header_flags = D_NOHEADER;
  dprintf_install_outputs(rows, 2);
  dprintf(D_ALWAYS, "always\n");
  dprintf(D_ERROR, "error\n");
  // D_FAILURE takes a message to the output for D_ERROR as well, whatever its own category, so
  // this line lands in both files.
  dprintf(D_ALWAYS | D_FAILURE, "failure\n");
  dprintf(D_STATUS, "status\n");  // basic 3 + error row's bits: D_STATUS not wanted
  EXPECT_EQ(read_file(dir / "main"), "always\nerror\nfailure\n");
  EXPECT_EQ(read_file(dir / "errors"), "error\nfailure\n");
}

TEST(LogCore, ThreadInFinalUserStateLogsNothing) {
  quarlo_test::TempDir dir;
  log_plainly_to(dir / "log");
  std::thread([] {
    // The state belongs to the thread that sets it. Its line is dropped rather than queued, and
    // the main thread's logging is unaffected.
    set_priv(PRIV_USER_FINAL, __FILE__, __LINE__, 0);
    dprintf(D_ALWAYS, "from the job's user\n");
  }).join();
  dprintf(D_ALWAYS, "from the daemon\n");
  EXPECT_EQ(read_file(dir / "log"), "from the daemon\n");
  EXPECT_EQ(current_priv_state(), PRIV_UNKNOWN);  // the write switched back
}

// One header to format: the flags of the message, those of the output, the fraction of the second,
// the id shown under D_IDENT, and the exact text expected.
struct HeaderCase {
  uint32_t msg_flags;
  uint32_t header_flags;
  int32_t microseconds;
  uint64_t ident;
  const char* expected;
};

TEST(LogHeader, GoldenTextsAtAFixedTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Fractions are rounded to whole milliseconds: 123456 gives .123 and 999499 still gives .999. In
  // the D_CAT cases the number after the colon is the verbosity, so D_VERBOSE prints as 2.
  const HeaderCase cases[] = {
      {D_ALWAYS, 0, 0, 0, "11/14/23 22:13:20 "},
      {D_ALWAYS, D_SUB_SECOND, 123456, 0, "11/14/23 22:13:20.123 "},
      // 999,600 microseconds round into the next second.
      {D_ALWAYS, D_SUB_SECOND, 999600, 0, "11/14/23 22:13:21.000 "},
      {D_ALWAYS, D_TIMESTAMP, 0, 0, "1700000000 "},
      {D_ALWAYS, D_TIMESTAMP | D_SUB_SECOND, 999499, 0, "1700000000.999 "},
      {D_ALWAYS | D_TIMESTAMP, 0, 0, 0, "1700000000 "},  // options in the message word count too
      {D_AUDIT, D_TIMESTAMP | D_IDENT, 0, 42, "1700000000 (cid:42) "},
      {D_SECURITY | D_VERBOSE | D_FAILURE, D_TIMESTAMP | D_CAT, 0, 0,
       "1700000000 (D_SECURITY:2|D_FAILURE) "},
      {D_COMMAND | 0x200, D_TIMESTAMP | D_CAT, 0, 0, "1700000000 (D_COMMAND:3) "},
      {D_FULLDEBUG, D_TIMESTAMP | D_CAT, 0, 0, "1700000000 (D_ALWAYS:2) "},
  };
  for (const HeaderCase& c : cases) {
    DebugHeaderInfo info;
    info.seconds = 1700000000;
    info.microseconds = c.microseconds;
    info.ident = c.ident;
    struct tm calendar {};
    const time_t t = 1700000000;
    // The date form reads this broken-down time, while D_TIMESTAMP prints the seconds. Both
    // describe the same moment, so a rounding carry has to show in either form.
    info.calendar = gmtime_r(&t, &calendar);
    const char* header = dprintf_format_header(c.msg_flags, c.header_flags, info);
    ASSERT_NE(header, nullptr);
    EXPECT_STREQ(header, c.expected);
  }

  // No calendar is set from here on, which is enough because the remaining headers are either
  // absent or plain seconds.
  DebugHeaderInfo info;
  info.seconds = 1700000000;
  // No header at all is a null pointer, not an empty string, so callers must check before printing
  // it.
  EXPECT_EQ(dprintf_format_header(D_ALWAYS, D_NOHEADER, info), nullptr);
  const std::string pid = "1700000000 (pid:" + std::to_string(getpid()) + ") ";
  EXPECT_EQ(dprintf_format_header(D_ALWAYS, D_TIMESTAMP | D_PID, info), pid);
  // Past 2038 the seconds stay whole.
  info.seconds = 4102444800LL;
  // The value is beyond 2147483647, the largest a signed 32-bit number can hold.
  EXPECT_STREQ(dprintf_format_header(D_ALWAYS, D_TIMESTAMP, info), "4102444800 ");
  // Worker threads of a started pool carry their id.
  thread_pool_set_current_tid(3);
  // The id stays set for this thread and would show up in later headers, so this check comes last.
  info.seconds = 1700000000;
  EXPECT_STREQ(dprintf_format_header(D_ALWAYS, D_TIMESTAMP, info), "1700000000 (tid:3) ");
}

TEST(LogHeader, BacktraceIsExpandedOncePerCallSite) {
  quarlo_test::TempDir dir;
  DebugOutputConfig row = file_row(dir / "log", 3);
  row.header_flags = D_TIMESTAMP;
  dprintf_install_outputs(&row, 1);
  // The same call site twice, whatever the optimiser does with the code
  // around it: one function run by two threads has the same return
  // addresses in every frame (a loop here may be unrolled into two sites).
  const auto log_traced = [] { dprintf(D_ALWAYS | D_BACKTRACE, "traced\n"); };
  // Joining each thread before starting the next keeps the order fixed: the first line is followed
  // by its expansion, the second carries the tag alone.
  for (int i = 0; i < 2; ++i) std::thread(log_traced).join();
  const std::vector<std::string> lines = lines_of(read_file(dir / "log"));
  // Two traced lines, the heading of the expansion and at least one frame.
  ASSERT_GE(lines.size(), 4u);
  const size_t bt = lines[0].find("(bt:");
  ASSERT_NE(bt, std::string::npos);
  // Cuts out what lies between "(bt:" and the closing bracket. In "(bt:ab12)" the bracket is 8
  // past the start, and 8 - 4 leaves the four characters of the tag.
  const std::string tag = lines[0].substr(bt + 4, lines[0].find(')', bt) - bt - 4);
  EXPECT_EQ(lines[1], "\tBacktrace bt:" + tag + " is");
  int traced = 0;
  int expansions = 0;
  for (const std::string& line : lines) {
    if (line.find("traced") != std::string::npos) {
      ++traced;
      EXPECT_NE(line.find("(bt:" + tag + ") "), std::string::npos);
    }
    if (line.find("\tBacktrace") == 0) ++expansions;
  }
  EXPECT_EQ(traced, 2);
  EXPECT_EQ(expansions, 1);
}

TEST(LogCore, ManyThreadsLoseAndTearNoLine) {
  quarlo_test::TempDir dir;
  log_plainly_to(dir / "log");
  constexpr int threads = 8;
  constexpr int per_thread = 400;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        dprintf(D_ALWAYS, "thread %d line %d %s\n", t, i, "payload-payload-payload-payload");
      }
    });
  }
  for (std::thread& th : pool) th.join();
  std::set<std::string> seen;
  for (const std::string& line : lines_of(read_file(dir / "log"))) {
    int t = -1, i = -1;
    char payload[64] = "";
    // A line torn or mixed with another does not yield all three fields, or fails the payload
    // check below. The width 63 leaves room for the NUL in payload.
    ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d %63s", &t, &i, payload), 3) << line;
    EXPECT_STREQ(payload, "payload-payload-payload-payload");
    EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
  // 8 threads of 400 lines make 3200, and the counter must match exactly, so nothing else may have
  // been logged in this process.
  EXPECT_EQ(dprintf_message_count(), threads * per_thread);
}

TEST(LogCoreDeathTest, LoggingFailureWritesTheReportAndExits44) {
  quarlo_test::TempDir dir;
  insert_config_knob("LOG", dir.path().c_str());
  insert_config_knob("TOOL_LOG", (dir / "ToolLog").c_str());
  dprintf_setup_from_params("TOOL", nullptr, 0);
  // The statement runs in a child process and ends it; the parent then reads the report the child
  // left in the shared directory. The report is named after the subsystem given at set-up, here
  // TOOL.
  EXPECT_EXIT(dprintf_fatal(EINVAL, "Can't do it\n"), testing::ExitedWithCode(44), "");
  const std::string report = read_file(dir / "dprintf_failure.TOOL");
  EXPECT_NE(report.find("dprintf() had a fatal error in pid "), std::string::npos) << report;
  EXPECT_NE(report.find("\nCan't do it\n errno: 22 (Invalid argument)\n"), std::string::npos)
      << report;
}

TEST(LogCoreDeathTest, UnopenableLogFileEndsTheProcessWith44) {
  quarlo_test::TempDir dir;
  insert_config_knob("LOG", dir.path().c_str());
  insert_config_knob("TOOL_LOCK", (dir / "lock").c_str());  // files are reopened per line
  dprintf_setup_from_params("TOOL", nullptr, 0);
  // Comes after the set-up so that this file replaces the outputs made from the knobs. The first
  // open must succeed, as only a failure during writing is wanted here.
  log_plainly_to(dir / "log");
  // A directory where the log was: every open fails while writing.
  unlink((dir / "log").c_str());
  // Opening a directory for writing fails even for root, which taking permissions away would not
  // ensure.
  mkdir((dir / "log").c_str(), 0755);
  EXPECT_EXIT(dprintf(D_ALWAYS, "lost\n"), testing::ExitedWithCode(44), "Can't open");
  EXPECT_NE(read_file(dir / "dprintf_failure.TOOL").find("Can't open \"" + dir / "log" + "\""),
            std::string::npos);
}

TEST(LogCoreDeathTest, FatalErrorsGoToTheLogOnceConfigured) {
  quarlo_test::TempDir dir;
  log_plainly_to(dir / "log");
  // EXCEPT ends the process with 4, not with the 44 of a logging failure, and its message must
  // reach the file before the exit.
  EXPECT_EXIT(EXCEPT("broken %d", 7), testing::ExitedWithCode(4), "");
  EXPECT_NE(read_file(dir / "log").find("ERROR \"broken 7\" at line "), std::string::npos);
}

TEST(LogCore, ErrorBufferCollectsForTools) {
  EXPECT_EQ(dprintf_setup_error_buffer(0), 0);  // TOOL_DEBUG_ON_ERROR unset: nothing changes
  EXPECT_EQ(dprintf_setup_error_buffer(D_ALWAYS | D_NOHEADER), 1);
  dprintf(D_ALWAYS, "kept for later\n");
  dprintf(D_SECURITY, "not kept\n");
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  // The result is the number of bytes written: "kept for later" and its newline make 15.
  EXPECT_EQ(dprintf_write_error_buffer(out, true), 15);
  dprintf(D_ALWAYS, "more\n");
  // The same stream was just written to, so it must be repositioned before it can be read.
  rewind(out);
  char text[64] = "";
  // Still 15 bytes: "more", logged after the buffer was written out, does not follow it into the
  // file.
  EXPECT_EQ(fread(text, 1, sizeof text - 1, out), 15u);
  EXPECT_STREQ(text, "kept for later\n");
  fclose(out);
  EXPECT_FALSE(dprintf_logs_to_stderr());
}

TEST(LogCore, RawCrashOutputUsesOnlyDescriptors) {
  quarlo_test::TempDir dir;
  log_plainly_to(dir / "log");
  const char* name = "name";
  // The last value is a pointer carried as an integer, which %s3 turns back into text.
  const uint64_t values[4] = {1234, 0xBEEF, 0x7f0012345678ULL, reinterpret_cast<uintptr_t>(name)};
  // A digit picks the value: %0 prints it in decimal, %x1 in short hex and %X2 in hex padded to 16
  // digits. A percent sign with no index gives " INVALID! ".
  dprintf_raw_write_main_log("a %0 %x1 %X2 %s3 %", values, 4);
  // Index 9 is past the four values. Output stops at that point, so the " c" and the newline never
  // reach the file.
  dprintf_raw_write_main_log(" b %9 c\n", values, 4);
  EXPECT_EQ(read_file(dir / "log"), "a 1234 BEEF 00007F0012345678 name  INVALID!  b  INVALID! ");
}

TEST(LogCore, ScopeTraceAndHexDump) {
  quarlo_test::TempDir dir;
  log_plainly_to(dir / "log");
  { DprintfScopeTrace trace(true, D_ALWAYS, "work %d\n", 1); }
  { DprintfScopeTrace trace(false, D_ALWAYS, "quiet\n"); }
  // The inner braces end each trace's life, and the leaving line is written then, with the text
  // formatted from the arguments given at the start. The flag false drops only the entering line.
  EXPECT_EQ(read_file(dir / "log"), "entering work 1\nleaving  work 1\nleaving  quiet\n");
  const unsigned char bytes[] = {0x00, 0xAB, 0x7f};
  // Three bytes with spaces need 8 characters and a NUL, so 9 of the 10 are used; a null buffer
  // yields an empty string rather than null.
  char buffer[10];
  EXPECT_STREQ(hex_dump_bytes(buffer, bytes, 3, false), "00 ab 7f");
  EXPECT_STREQ(hex_dump_bytes(buffer, bytes, 3, true), "00ab7f");
  EXPECT_STREQ(hex_dump_bytes(nullptr, bytes, 3, true), "");
}

}  // namespace

namespace {

TEST(LogCoreDeathTest, ErrorBufferIsShownAtExit) {
  // The buffer gets a target but is not written out by hand; its text must still appear between
  // the two marker lines by the time the child has ended. It leaves through exit, since _exit
  // would skip the work done at normal termination.
  EXPECT_EXIT(
      {
        quarlo::dprintf_setup_error_buffer(quarlo::D_ALWAYS | quarlo::D_NOHEADER);
        quarlo::dprintf(quarlo::D_ALWAYS, "what happened\n");
        quarlo::dprintf_set_error_buffer_target(stderr);
        exit(0);
      },
      testing::ExitedWithCode(0),
      "\n---------------- TOOL_DEBUG_ON_ERROR output -----------------\nwhat happened\n"
      "---------------- TOOL_DEBUG_ON_ERROR ends -------------------\n");
}

}  // namespace
