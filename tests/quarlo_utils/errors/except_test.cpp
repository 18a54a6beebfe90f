/*
 * Checks how a fatal error is reported and how the process then ends. The death tests run their
 * statement in a child process and match its exit status and its stderr text against a regular
 * expression. Writer, echo, cleanup and abort settings are therefore made inside that statement:
 * they vanish with the child and do not reach other tests. The last test calls the path-shortening
 * function directly.
 */
#include "quarlo_utils/errors/except.h"

#include <csignal>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_utils/strings/MyString.h"
#include "tests/support/death_text.h"

namespace {

// A POSIX extended regex matching exactly the given text.
std::string exactly(const std::string& text) { return "^" + quarlo_test::regex_quoted(text) + "$"; }

// Messages carry the path from the repository root, whatever prefix the build puts into __FILE__.
// This text must follow the file if it is moved.
const char* const kThisFile = "tests/quarlo_utils/errors/except_test.cpp";

TEST(FatalErrorDeathTest, AssertionBeforeLoggingPrintsOneLineAndExitsWithFour) {
  // The asserting macro must stay on the line directly below, because the expected message
  // contains that line's number.
  const int line = __LINE__ + 1;
  EXPECT_EXIT(ASSERT(1 + 1 == 3), testing::ExitedWithCode(4),
              exactly("ERROR \"Assertion ERROR on (1 + 1 == 3)\" at line " + std::to_string(line) +
                      " in file " + kThisFile + "\n"));
}

TEST(FatalErrorDeathTest, ExceptFormatsItsMessage) {
  const int line = __LINE__ + 1;
  EXPECT_EXIT(EXCEPT("Failed at offset %d: '%s'", 7, "x*y"), testing::ExitedWithCode(4),
              exactly("ERROR \"Failed at offset 7: 'x*y'\" at line " + std::to_string(line) +
                      " in file " + kThisFile + "\n"));
}

TEST(FatalErrorDeathTest, RuntimeAssertionNamesItsSourceUnit) {
  // The failing check sits in another source file, so its line number is matched as any digits,
  // while the condition text and the path are matched literally.
  EXPECT_EXIT(quarlo::MyString("abc").indexOf(nullptr), testing::ExitedWithCode(4),
              "^ERROR \"Assertion ERROR on \\(pszToFind != 0\\)\" at line [0-9]+ in file "
              "quarlo_utils/strings/MyString\\.cpp\n$");
  EXPECT_EXIT(
      quarlo::MyString().readLineFromFile(nullptr), testing::ExitedWithCode(4),
      "Assertion ERROR on \\(fp\\)\" at line [0-9]+ in file quarlo_utils/strings/MyString\\.cpp");
}

TEST(FatalErrorDeathTest, AbortSwitchAbortsInsteadOfExiting) {
  EXPECT_EXIT(
      {
        quarlo::set_fatal_error_abort(1);
        ASSERT(false);
      },
      testing::KilledBySignal(SIGABRT), "Assertion ERROR on \\(false\\)");
}

TEST(FatalErrorDeathTest, LongMessageIsCutToTheMessageBuffer) {
  // The pattern wants the closing quote right after the 519th x, so a cut one character earlier or
  // later fails the match.
  const std::string longText(2000, 'x');
  // 519 characters and the terminating NUL fill the 520-byte buffer.
  EXPECT_EXIT(EXCEPT("%s", longText.c_str()), testing::ExitedWithCode(4),
              "^ERROR \"x{519}\" at line [0-9]+ in file ");
}

// Returning true tells the fatal error code that the line has been written. The usual "ERROR ..."
// line is then left out, which the exact match below proves.
bool writer_that_logs(const char* message, int line, const char* file) {
  fprintf(stderr, "logged <%s> %d %s\n", message, line, file);
  return true;
}

// Returning false declines the line, so it falls back to stderr in the usual form.
bool writer_not_configured(const char*, int, const char*) { return false; }

TEST(FatalErrorDeathTest, InstalledWriterTakesTheLineOverWhenItWritesIt) {
  EXPECT_EXIT(
      {
        quarlo::set_fatal_error_writer(writer_that_logs);
        quarlo::fatal_error_line = 12;
        quarlo::fatal_error_file = "a.cpp";
        quarlo::fatal_error("boom %d", 1);
      },
      testing::ExitedWithCode(4), exactly("logged <boom 1> 12 a.cpp\n"));
  EXPECT_EXIT(
      {
        quarlo::set_fatal_error_writer(writer_not_configured);
        quarlo::fatal_error_line = 12;
        quarlo::fatal_error_file = "a.cpp";
        quarlo::fatal_error("boom %d", 2);
      },
      testing::ExitedWithCode(4), exactly("ERROR \"boom 2\" at line 12 in file a.cpp\n"));
}

void cleanup_that_says_so() { fprintf(stderr, "cleaned up\n"); }

// A daemon in a terminal sees the line the log took, and its files are
// removed on every way out of a fatal error, the abort included.
TEST(FatalErrorDeathTest, EchoAndCleanupComeAfterTheLoggedLine) {
  const auto fail = [](int abort) {
    quarlo::set_fatal_error_writer(writer_that_logs);
    // With echo on, the usual line is printed although the writer has already taken the message.
    quarlo::set_fatal_error_echo(true);
    quarlo::set_fatal_error_cleanup(cleanup_that_says_so);
    quarlo::set_fatal_error_abort(abort);
    quarlo::fatal_error_line = 12;
    quarlo::fatal_error_file = "a.cpp";
    quarlo::fatal_error("boom");
  };
  // One anchored string fixes the order as well as the content: the writer's line, the echoed
  // line, then the cleanup's output.
  const std::string both =
      "logged <boom> 12 a.cpp\nERROR \"boom\" at line 12 in file a.cpp\ncleaned up\n";
  EXPECT_EXIT(fail(0), testing::ExitedWithCode(4), exactly(both));
  EXPECT_EXIT(fail(1), testing::KilledBySignal(SIGABRT), exactly(both));
}

TEST(FatalError, SourcePathIsTakenRelativeToTheRepositoryRoot) {
  EXPECT_STREQ(quarlo::source_path_for_messages(__FILE__), kThisFile);
  // A path outside the repository comes back unchanged, while leading "./" and "../" steps are
  // dropped, as the next two cases show.
  EXPECT_STREQ(quarlo::source_path_for_messages("/elsewhere/x.cpp"), "/elsewhere/x.cpp");
  EXPECT_STREQ(quarlo::source_path_for_messages("../../quarlo_utils/strings/MyString.cpp"),
               "quarlo_utils/strings/MyString.cpp");
  EXPECT_STREQ(quarlo::source_path_for_messages("./jovalin/x.cpp"), "jovalin/x.cpp");
}

}  // namespace
