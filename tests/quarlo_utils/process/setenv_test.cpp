#include "quarlo_utils/process/setenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files_test_support.h"
#include "quarlo_utils/process/program_lookup.h"

namespace {

using namespace quarlo;
using filetest::ScratchDir;

TEST(ProcessEnvironment, GetShortLongMissingAndEmpty) {
  setenv("QUARLO_T_SHORT", "value", 1);
  const std::string long_value(5000, 'v');
  setenv("QUARLO_T_LONG", long_value.c_str(), 1);
  setenv("QUARLO_T_EMPTY", "", 1);
  unsetenv("QUARLO_T_MISSING");

  MyString out;
  EXPECT_STREQ(GetEnv("QUARLO_T_SHORT", out), "value");
  EXPECT_STREQ(GetEnv("QUARLO_T_LONG", out), long_value.c_str());
  out = "kept";
  EXPECT_EQ(GetEnv("QUARLO_T_MISSING", out), nullptr);
  EXPECT_EQ(GetEnv("QUARLO_T_EMPTY", out), nullptr);
  EXPECT_STREQ(out.c_str(), "kept");
  EXPECT_STREQ(GetEnv("QUARLO_T_SHORT"), "value");
}

TEST(ProcessEnvironment, UnsetAndEmptyAreSilent) {
  ScratchDir dir;
  filetest::LogCapture log(dir);
  unsetenv("QUARLO_T_MISSING");
  setenv("QUARLO_T_EMPTY", "", 1);
  EXPECT_EQ(GetEnv("QUARLO_T_MISSING"), nullptr);
  EXPECT_EQ(GetEnv("QUARLO_T_EMPTY"), nullptr);
  EXPECT_EQ(log.text(), "");
}

TEST(ProcessEnvironment, SetFromAssignmentTexts) {
  ScratchDir dir;
  filetest::LogCapture log(dir);
  EXPECT_EQ(SetEnv("QUARLO_T_A=b=c"), 1);
  EXPECT_STREQ(getenv("QUARLO_T_A"), "b=c");
  EXPECT_EQ(SetEnv("QUARLO_T_B="), 1);
  EXPECT_STREQ(getenv("QUARLO_T_B"), "");
  EXPECT_EQ(SetEnv(""), 1);
  EXPECT_EQ(SetEnv(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(SetEnv("NO_EQUALS"), 0);
  EXPECT_EQ(SetEnv("=x"), 0);  // the host refuses an empty name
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

TEST(ProcessEnvironmentDeathTest, NullNamesAreFatal) {
  EXPECT_EXIT(GetEnv(nullptr), testing::ExitedWithCode(4), "env_var");
  EXPECT_EXIT(SetEnv(nullptr, "v"), testing::ExitedWithCode(4), "key");
  EXPECT_EXIT(SetEnv("k", nullptr), testing::ExitedWithCode(4), "value");
  EXPECT_EXIT(UnsetEnv(nullptr), testing::ExitedWithCode(4), "env_var");
}

struct SearchPath {
  ScratchDir scratch;
  std::string first = scratch / "first";
  std::string second = scratch / "second";
  std::string extra = scratch / "extra";
  SearchPath() {
    for (const std::string& d : {first, second, extra}) mkdir(d.c_str(), 0755);
    filetest::write_file(second + "/tool", "");
    filetest::write_file(first + "/other", "");
    filetest::write_file(extra + "/bonus", "");
    filetest::write_file(extra + "/tool", "");
    setenv("PATH", (first + ":" + second).c_str(), 1);
  }
};

TEST(ProgramLookup, FirstDirectoryOfPathThenExtraDirectories) {
  SearchPath s;
  EXPECT_STREQ(find_in_path("tool", nullptr).c_str(), (s.second + "/tool").c_str());
  EXPECT_STREQ(find_in_path("other", "").c_str(), (s.first + "/other").c_str());
  EXPECT_STREQ(find_in_path("bonus", s.extra.c_str()).c_str(), (s.extra + "/bonus").c_str());
  EXPECT_STREQ(find_in_path("tool", s.extra.c_str()).c_str(), (s.second + "/tool").c_str());
  EXPECT_STREQ(find_in_path("absent", s.extra.c_str()).c_str(), "");
}

TEST(ProgramLookup, ExtraDirectoryAlreadyOnPathIsSearchedOnce) {
  SearchPath s;
  ScratchDir dir;
  filetest::LogCapture log(dir);
  find_in_path("absent", (s.first + ":" + s.extra).c_str());
  const std::string text = log.text();
  const std::string line = "Checking dir: " + s.first + "\n";
  const size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos);
  EXPECT_NE(text.find("Checking dir: " + s.extra + "\n"), std::string::npos);
}

TEST(ProgramLookup, LibrariesAreLookedForInTheCurrentDirectoryFirst) {
  SearchPath s;
  filetest::write_file(s.first + "/lib.DLL", "");
  filetest::write_file(s.extra + "/lib.DLL", "");
  char* saved = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(s.extra.c_str()), 0);
  EXPECT_STREQ(find_in_path("lib.DLL", nullptr).c_str(), (s.extra + "/lib.DLL").c_str());
  filetest::write_file(s.extra + "/plain", "");
  EXPECT_STREQ(find_in_path("plain", nullptr).c_str(), "");  // other names: PATH only
  ASSERT_EQ(chdir(saved), 0);
  std::free(saved);
}

TEST(ProgramLookup, ExecutablePathIsThisProgram) {
  char* path = getExecPath();
  ASSERT_NE(path, nullptr);
  char* expected = realpath("/proc/self/exe", nullptr);
  EXPECT_STREQ(path, expected);
  EXPECT_EQ(std::string(path).substr(std::string(path).rfind('/') + 1), "test_quarlo_utils");
  std::free(expected);
  std::free(path);
  path = get_exec_path();
  EXPECT_NE(path, nullptr);
  std::free(path);
}

}  // namespace
