// The credential monitor's files. The monitor is played by the tests: they
// write its "pid" and "CREDMON_COMPLETE" files and age the mark files.
#include "quarlo_utils/secrets/credmon_interface.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/secrets/cred_name.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;
using quarlo_test::file_exists;
using quarlo_test::TempDir;
using quarlo_test::write_file;

// The fixture fixes the wall clock at this value, so ages worked out from it, such as kNow -
// kSweepDelay, are exact to the second however long a test runs.
constexpr int64_t kNow = 1800000000;
constexpr int kSweepDelay = 3600;  // SEC_CREDENTIAL_SWEEP_DELAY's default

// Sets access and modification time alike, on a link itself and not its target. A failed ASSERT
// returns only from this helper; the calling test is marked failed but goes on.
void set_mtime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
int count_containing(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// The lines of the code under test, without the privilege switch records
// and the configuration's notes on defaults.
std::vector<std::string> own_lines(const quarlo_test::LogCapture& log) {
  std::vector<std::string> lines;
  // Tests that expect silence, or exactly one line, compare against this filtered list, since the
  // skipped lines would otherwise upset the count.
  for (const std::string& line : log.lines()) {
    if (line.find(" --> ") == std::string::npos &&
        line.find("using default value") == std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Remembered pids, configuration knobs and the wall clock outlive a single test, so they are reset
// both before and after each one. The directory and the log capture are members, and gtest builds
// a new fixture object per test, so these start fresh too.
class Credmon : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_credmon_for_tests();
    clear_config_knobs();
    quarlo_platform::fix_wall_clock(kNow);
  }
  void TearDown() override {
    reset_credmon_for_tests();
    clear_config_knobs();
    quarlo_platform::reset_wall_clock();
  }
  TempDir dir_;
  quarlo_test::LogCapture log_;
};

TEST_F(Credmon, TypeNames) {
  // The values just outside 0 to 2, on both sides, give the "!error" name.
  const std::vector<std::pair<int, std::string>> table = {
      {0, "Password"}, {1, "Kerberos"}, {2, "OAuth"}, {3, "!error"}, {-1, "!error"}};
  for (const auto& [type, name] : table) EXPECT_EQ(credmon_type_name(type), name) << type;
}

TEST_F(Credmon, UserFileNameCutsTheUserBeforeTheDomain) {
  struct Case {
    const char* user;
    const char* extension;
    const char* expected;  // nullptr: refused
  };
  // The user is cut at the first '@', so "c.d-e_f+g=h@x@y" becomes "c.d-e_f+g=h". A null extension
  // adds nothing. What remains must pass the name check, which refuses slashes, blanks and tabs.
  const Case cases[] = {
      {"alice@example.org", ".mark", "/creds/alice.mark"},
      {"bob", nullptr, "/creds/bob"},
      {"c.d-e_f+g=h@x@y", ".cc", "/creds/c.d-e_f+g=h.cc"},
      {"../etc/passwd", ".mark", nullptr},
      {"a b@example.org", ".mark", nullptr},
      {"tab\there", ".cred", nullptr},
  };
  for (const Case& c : cases) {
    // Filled beforehand to show that a refusal empties the path, so a caller that ignores the
    // result does not go on with an old name.
    std::string path = "left over";
    EXPECT_EQ(credmon_user_file_name(path, "/creds", c.user, c.extension), c.expected != nullptr)
        << c.user;
    EXPECT_EQ(path, c.expected ? c.expected : "") << c.user;
  }
  EXPECT_EQ(
      count_containing(log_.lines(), "ERROR: encountered bad char '/' in string \"../etc/passwd\""),
      1);
}

TEST_F(Credmon, ValidCredNamesAreLettersDigitsAndFewMarks) {
  // The empty name passes while a null pointer does not. '@' is refused here, so a user with a
  // domain is only accepted by credmon_user_file_name because the domain is cut off before the
  // check.
  for (const char* good : {"alice", "A.b-c_d+e=f", "0", ""})
    EXPECT_TRUE(is_valid_cred_name(good)) << good;
  for (const char* bad : {"a/b", "a b", "a@b", "a\\b", "caf\xc3\xa9", "x\n"}) {
    EXPECT_FALSE(is_valid_cred_name(bad)) << bad;
  }
  EXPECT_FALSE(is_valid_cred_name(nullptr));
}

TEST_F(Credmon, GeneralPidIsTrustedForTwentySeconds) {
  insert_config_knob("SEC_CREDENTIAL_DIRECTORY", dir_.path().c_str());
  const std::string pid_file = dir_.file("pid");
  EXPECT_EQ(get_credmon_pid(), -1);
  EXPECT_EQ(count_containing(log_.lines(), "CREDMON: unable to open " + pid_file + " (2)"), 1);

  // The clock has not moved since the failed read, yet the new file is seen at once: a failure is
  // not remembered, only a pid that was read.
  write_file(pid_file, "1234\n");
  EXPECT_EQ(get_credmon_pid(), 1234);
  EXPECT_EQ(count_containing(log_.lines(), "CREDMON: get_credmon_pid " + pid_file + " == 1234"), 1);
  write_file(pid_file, "999\n");
  // The pid was read at kNow. At 20 seconds the remembered 1234 is still returned though the file
  // says 999; at 21 the file is read again.
  quarlo_platform::shift_wall_clock(20);
  EXPECT_EQ(get_credmon_pid(), 1234);
  quarlo_platform::shift_wall_clock(1);
  EXPECT_EQ(get_credmon_pid(), 999);

  // The period runs from the last read, so another 21 seconds are needed before the changed file
  // is looked at.
  quarlo_platform::shift_wall_clock(21);
  write_file(pid_file, "not a pid");
  EXPECT_EQ(get_credmon_pid(), -1);
  EXPECT_EQ(count_containing(log_.lines(), "CREDMON: contents of " + pid_file + " unreadable"), 1);
}

TEST_F(Credmon, SignalReadsTheTypesPidFileAndTrustsItTwentySeconds) {
  insert_config_knob("SEC_CREDENTIAL_DIRECTORY_KRB", dir_.path().c_str());
  insert_config_knob("SEC_CREDENTIAL_DIRECTORY", dir_.path().c_str());
  write_file(dir_.file("pid"), "4321\n");

  // Password has no monitor: nothing is read or logged.
  EXPECT_FALSE(credmon_signal(credmon_type_PWD));
  EXPECT_TRUE(own_lines(log_).empty()) << joined(own_lines(log_));
  // The general directory is set and holds a valid pid file, yet OAuth does not fall back on it:
  // each type needs its own directory knob.
  EXPECT_FALSE(credmon_signal(credmon_type_OAUTH));  // no directory for it

  EXPECT_TRUE(credmon_signal(credmon_type_KRB));
  EXPECT_EQ(
      count_containing(log_.lines(), "Windows Kerberos credmon: handle=4321 (can't send signal)"),
      1);
  // Within the trust period the file is not read again.
  write_file(dir_.file("pid"), "77\n");
  // Still within the limit, so the second signal goes to 4321 although the file now says 77, and
  // the count of matching lines rises to 2.
  quarlo_platform::shift_wall_clock(20);
  EXPECT_TRUE(credmon_signal(credmon_type_KRB));
  EXPECT_EQ(count_containing(log_.lines(), "handle=4321"), 2);
  // After it, a pid file that is gone leaves the pid unknown.
  ASSERT_EQ(unlink(dir_.file("pid").c_str()), 0);
  // One second more ends the period. The read now fails, and the old pid is dropped instead of
  // being used again.
  quarlo_platform::shift_wall_clock(1);
  EXPECT_FALSE(credmon_signal(credmon_type_KRB));
}

TEST_F(Credmon, SignalIgnoresPidFilesWithoutAPositiveNumber) {
  insert_config_knob("SEC_CREDENTIAL_DIRECTORY_OAUTH", dir_.path().c_str());
  const std::string huge_leading_digits = std::string(300, '7');
  // Empty text, zero, a negative number, letters, a number above what a 32-bit int holds, and 300
  // digits in a row: none of them gives a usable pid.
  for (const std::string& text :
       {std::string(""), std::string("0\n"), std::string("-5\n"), std::string("abc"),
        std::string("99999999999"), huge_leading_digits}) {
    // Forgets any pid left from the round before, so each text is really read from the file.
    reset_credmon_for_tests();
    write_file(dir_.file("pid"), text);
    EXPECT_FALSE(credmon_signal(credmon_type_OAUTH)) << text;
  }
  reset_credmon_for_tests();
  // Leading blanks and text after the number are accepted; the pid is 42.
  write_file(dir_.file("pid"), " 42 trailing words");
  EXPECT_TRUE(credmon_signal(credmon_type_OAUTH));
  EXPECT_EQ(count_containing(log_.lines(), "Windows OAuth credmon: handle=42 (can't send signal)"),
            1);
}

TEST_F(Credmon, WaitWithZeroSecondsTestsTwiceLogsOnceSleepsOnce) {
  // The probe counts the steps of the wait. With zero seconds allowed, the file is tested, the
  // message logged, one sleep taken and the file tested once more before giving up: 2 tests and 1
  // sleep.
  CredmonWaitProbe probe;
  set_credmon_wait_probe(&probe);
  EXPECT_FALSE(credmon_wait_for_completion(credmon_type_KRB, dir_.path().c_str(), 0));
  EXPECT_EQ(probe.file_tests, 2);
  EXPECT_EQ(probe.sleeps, 1);
  EXPECT_EQ(count_containing(
                log_.lines(),
                "Kerberos User credentials not up-to-date.  Will wait up to 0 more seconds."),
            1);
  EXPECT_EQ(own_lines(log_).size(), 1u) << joined(own_lines(log_));

  // Assigning a fresh value zeroes the counters while the installed address stays the same. With
  // the file in place, the first test succeeds and there is no sleep.
  probe = CredmonWaitProbe{};
  write_file(dir_.file("CREDMON_COMPLETE"), "");
  EXPECT_TRUE(credmon_wait_for_completion(credmon_type_OAUTH, dir_.path().c_str(), 0));
  EXPECT_EQ(probe.file_tests, 1);
  EXPECT_EQ(probe.sleeps, 0);
  // No directory is configured for OAuth here, and a null one counts as complete instead of
  // failing.
  EXPECT_TRUE(credmon_wait_for_completion(credmon_type_OAUTH, nullptr, 0));

  credmon_clear_completion(dir_.path().c_str());
  EXPECT_FALSE(file_exists(dir_.file("CREDMON_COMPLETE")));
  EXPECT_EQ(
      count_containing(log_.lines(), "CREDMON: removing " + dir_.file("CREDMON_COMPLETE") + "."),
      1);
}

TEST_F(Credmon, WaitForFileSignalsFirst) {
  insert_config_knob("SEC_CREDENTIAL_DIRECTORY_KRB", dir_.path().c_str());
  write_file(dir_.file("pid"), "55");
  // The file is there before the wait begins, so the single "handle=55" line shows that the signal
  // is sent even when there is nothing to wait for.
  write_file(dir_.file("alice.cc"), "");
  EXPECT_TRUE(credmon_wait_for_file(credmon_type_KRB, dir_.file("alice.cc").c_str(), 0));
  EXPECT_EQ(count_containing(log_.lines(), "handle=55"), 1);
}

TEST_F(Credmon, MarksAreCreatedOwnerOnlyAndCleared) {
  const std::string mark = dir_.file("alice.mark");
  // An older mark with content and wider permissions is already there. Marking has to leave it
  // empty and at mode 0600, not merely find that it exists.
  write_file(mark, "stale");
  ASSERT_EQ(chmod(mark.c_str(), 0644), 0);
  EXPECT_TRUE(credmon_mark_for_sweep(dir_.path().c_str(), "alice@example.org"));
  struct stat st {};
  ASSERT_EQ(stat(mark.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  EXPECT_TRUE(credmon_clear_mark(dir_.path().c_str(), "alice@example.org"));
  EXPECT_FALSE(file_exists(mark));
  EXPECT_EQ(count_containing(log_.lines(), "CREDMON: cleared mark file " + mark), 1);
  // Clearing a mark that is not there is no failure and no warning.
  EXPECT_TRUE(credmon_clear_mark(dir_.path().c_str(), "alice"));
  EXPECT_EQ(count_containing(log_.lines(), "warning!"), 0);

  EXPECT_FALSE(credmon_mark_for_sweep(nullptr, "alice"));
  EXPECT_FALSE(credmon_clear_mark(nullptr, "alice"));
}

TEST_F(Credmon, UnsafeUserNamesChangeNoFile) {
  // A directory "a b" and a file "a b.mark" that look like a marked user.
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.file("a b").c_str(), 0700), 0);
  write_file(dir_.file("a b.mark"), "");
  write_file(dir_.file("a b.cred"), "");
  // Twice the delay old, so age alone would let a sweep take it; only the name check keeps these
  // files in place.
  set_mtime(dir_.file("a b.mark"), kNow - 2 * kSweepDelay);
  const std::vector<std::string> before = quarlo_test::list_dir(dir_.path());

  for (const char* user : {"sub/../x", "a b", "a b@example.org"}) {
    EXPECT_FALSE(credmon_mark_for_sweep(dir_.path().c_str(), user)) << user;
    EXPECT_FALSE(credmon_clear_mark(dir_.path().c_str(), user)) << user;
  }
  credmon_sweep_user_directory(dir_.path().c_str(), "a b.mark");
  credmon_sweep_mark_file(dir_.file("a b.mark").c_str());
  // Comparing the whole listing catches files created as well as files removed.
  EXPECT_EQ(quarlo_test::list_dir(dir_.path()), before);
  EXPECT_TRUE(file_exists(dir_.file("a b.mark")));
}

TEST_F(Credmon, OAuthSweepTakesAMarkExactlyAsOldAsTheDelay) {
  write_file(dir_.file("alice.mark"), "");
  ASSERT_EQ(mkdir(dir_.file("alice").c_str(), 0700), 0);
  write_file(dir_.file("alice/token.use"), "t");
  write_file(dir_.file("bob.mark"), "");
  // alice's mark is exactly 3600 seconds old and is swept; bob's, at 3599, is skipped. The
  // Kerberos sweep draws the line one second later.
  set_mtime(dir_.file("alice.mark"), kNow - kSweepDelay);
  set_mtime(dir_.file("bob.mark"), kNow - kSweepDelay + 1);

  credmon_sweep_user_directory(dir_.path().c_str(), "bob.mark");
  EXPECT_TRUE(file_exists(dir_.file("bob.mark")));
  EXPECT_EQ(count_containing(log_.lines(), "which is less than 3600 seconds old. Skipping..."), 1);

  credmon_sweep_user_directory(dir_.path().c_str(), "alice.mark");
  EXPECT_FALSE(file_exists(dir_.file("alice.mark")));
  // The user's directory goes together with the token file inside it.
  EXPECT_FALSE(file_exists(dir_.file("alice")));
  EXPECT_EQ(count_containing(log_.lines(), "which is at least 3600 seconds old. Sweeping..."), 1);
  // This path also begins alice.mark and alice/token.use, so the count covers log lines for any of
  // them.
  EXPECT_EQ(count_containing(log_.lines(), "Removing " + dir_.file("alice")), 2);

  credmon_sweep_user_directory(dir_.path().c_str(), "carol.mark");
  EXPECT_EQ(
      count_containing(log_.lines(), "CREDMON: Couldn't find dir \"carol.mark\" in " + dir_.path()),
      1);
  credmon_sweep_user_directory(nullptr, "alice.mark");
  EXPECT_EQ(count_containing(log_.lines(), "SEC_CREDENTIAL_DIRECTORY_OAUTH not defined!"), 1);
}

TEST_F(Credmon, KerberosSweepNeedsAMarkOlderThanTheDelay) {
  for (const char* ext : {".cred", ".cc", ".mark"})
    write_file(dir_.file(std::string("alice") + ext), "");
  const std::string mark = dir_.file("alice.mark");
  // Exactly 3600 seconds is not enough for this sweep: all three files stay and nothing is logged.
  // One second more, set below, removes them.
  set_mtime(mark, kNow - kSweepDelay);
  credmon_sweep_mark_file(mark.c_str());
  for (const char* ext : {".cred", ".cc", ".mark"}) {
    EXPECT_TRUE(file_exists(dir_.file(std::string("alice") + ext))) << ext;
  }
  EXPECT_TRUE(own_lines(log_).empty()) << joined(own_lines(log_));

  set_mtime(mark, kNow - kSweepDelay - 1);
  credmon_sweep_mark_file(mark.c_str());
  for (const char* ext : {".cred", ".cc", ".mark"}) {
    EXPECT_FALSE(file_exists(dir_.file(std::string("alice") + ext))) << ext;
  }
  std::vector<std::string> unlinks;
  for (const std::string& line : log_.lines()) {
    const size_t at = line.find(" UNLINK ");
    if (at != std::string::npos) {
      EXPECT_NE(line.find("CREDMON: " + std::to_string(kNow) + ": FOUND " + mark),
                std::string::npos);
      // " UNLINK " is 8 characters long, so the rest of the line is the path removed.
      unlinks.push_back(line.substr(at + 8));
    }
  }
  // The order matters: the mark goes last, so a sweep that stops halfway leaves it for a later one
  // to find.
  EXPECT_EQ(unlinks,
            (std::vector<std::string>{dir_.file("alice.cred"), dir_.file("alice.cc"), mark}));

  // Cleared so that the count covers only the next call. The mark is gone by now, and error 2 is
  // ENOENT.
  log_.clear();
  credmon_sweep_mark_file(mark.c_str());
  EXPECT_EQ(count_containing(log_.lines(), "CREDMON: Error 2 trying to stat " + mark), 1);
}

}  // namespace
