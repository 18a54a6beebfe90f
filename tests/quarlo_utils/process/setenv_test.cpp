/*
 * Checks the wrappers that read, set and unset environment variables, along with what they log.
 * The tests change the real environment of this process, under names starting with QUARLO_T_, and
 * compare against getenv. An empty variable reads as a missing one: both give null without a log
 * line.
 */
#include "quarlo_utils/process/setenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files_test_support.h"

namespace {

using namespace quarlo;
using quarlo_test::TempDir;

TEST(ProcessEnvironment, GetShortLongMissingAndEmpty) {
  setenv("QUARLO_T_SHORT", "value", 1);
  const std::string long_value(5000, 'v');
  setenv("QUARLO_T_LONG", long_value.c_str(), 1);
  setenv("QUARLO_T_EMPTY", "", 1);
  unsetenv("QUARLO_T_MISSING");

  MyString out;
  EXPECT_STREQ(GetEnv("QUARLO_T_SHORT", out), "value");
  EXPECT_STREQ(GetEnv("QUARLO_T_LONG", out), long_value.c_str());
  // Neither a missing nor an empty variable may overwrite the caller's string.
  out = "kept";
  EXPECT_EQ(GetEnv("QUARLO_T_MISSING", out), nullptr);
  EXPECT_EQ(GetEnv("QUARLO_T_EMPTY", out), nullptr);
  EXPECT_STREQ(out.c_str(), "kept");
  EXPECT_STREQ(GetEnv("QUARLO_T_SHORT"), "value");
}

TEST(ProcessEnvironment, UnsetAndEmptyAreSilent) {
  TempDir dir;
  quarlo_test::PlainLogCapture log(dir);
  unsetenv("QUARLO_T_MISSING");
  setenv("QUARLO_T_EMPTY", "", 1);
  EXPECT_EQ(GetEnv("QUARLO_T_MISSING"), nullptr);
  EXPECT_EQ(GetEnv("QUARLO_T_EMPTY"), nullptr);
  EXPECT_EQ(log.text(), "");
}

TEST(ProcessEnvironment, SetFromAssignmentTexts) {
  TempDir dir;
  quarlo_test::PlainLogCapture log(dir);
  // The text is split at the first "=", so the value keeps the second one.
  EXPECT_EQ(SetEnv("QUARLO_T_A=b=c"), 1);
  EXPECT_STREQ(getenv("QUARLO_T_A"), "b=c");
  EXPECT_EQ(SetEnv("QUARLO_T_B="), 1);
  EXPECT_STREQ(getenv("QUARLO_T_B"), "");
  EXPECT_EQ(SetEnv(""), 1);
  EXPECT_EQ(SetEnv(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(SetEnv("NO_EQUALS"), 0);
  EXPECT_EQ(SetEnv("=x"), 0);  // the host refuses an empty name
  // Only the three failing calls log anything, in call order. The empty text counts as a success
  // and adds no line.
  EXPECT_EQ(log.text(),
            "SetEnv, env_var = NULL!\n"
            "SetEnv, env_var has no '='\n"
            "env_var = \"NO_EQUALS\"\n"
            "SetEnv(, x): SetEnvironmentVariable failed, errno=22\n");

  EXPECT_EQ(SetEnv("QUARLO_T_C", "1"), 1);
  bool seen = false;
  for (char** e = process_environ(); *e; ++e) seen |= std::strcmp(*e, "QUARLO_T_C=1") == 0;
  EXPECT_TRUE(seen);
  EXPECT_EQ(UnsetEnv("QUARLO_T_C"), 1);
  EXPECT_EQ(getenv("QUARLO_T_C"), nullptr);
}

// Null is fatal here, whereas SetEnv with a single null text only logs and gives 0.
TEST(ProcessEnvironmentDeathTest, NullNamesAreFatal) {
  EXPECT_EXIT(GetEnv(nullptr), testing::ExitedWithCode(4), "env_var");
  EXPECT_EXIT(SetEnv(nullptr, "v"), testing::ExitedWithCode(4), "key");
  EXPECT_EXIT(SetEnv("k", nullptr), testing::ExitedWithCode(4), "value");
  EXPECT_EXIT(UnsetEnv(nullptr), testing::ExitedWithCode(4), "env_var");
}

}  // namespace
