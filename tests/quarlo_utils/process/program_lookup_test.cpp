/*
 * Checks how a program name is resolved against PATH, extra directories and, for a library name,
 * the current directory, and how the running executable finds its own path. The lookup tests build
 * their directories with SearchPath, which also replaces PATH for the whole process. A name that
 * is not found comes back as an empty string.
 */
#include "quarlo_utils/process/program_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;
using quarlo_test::TempDir;

// Puts "tool" in both second and extra, so a test can tell which one wins. Only first and second
// are on PATH. The scratch member must stay declared first, because the paths after it are built
// from it.
struct SearchPath {
  TempDir scratch;
  std::string first = scratch / "first";
  std::string second = scratch / "second";
  std::string extra = scratch / "extra";
  SearchPath() {
    for (const std::string& d : {first, second, extra}) mkdir(d.c_str(), 0755);
    quarlo_test::write_file(second + "/tool", "");
    quarlo_test::write_file(first + "/other", "");
    quarlo_test::write_file(extra + "/bonus", "");
    quarlo_test::write_file(extra + "/tool", "");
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
  TempDir dir;
  // The result alone cannot show a repeated search, so the test counts the "Checking dir" lines in
  // the log.
  quarlo_test::PlainLogCapture log(dir);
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
  quarlo_test::write_file(s.first + "/lib.DLL", "");
  quarlo_test::write_file(s.extra + "/lib.DLL", "");
  char* saved = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(s.extra.c_str()), 0);
  EXPECT_STREQ(find_in_path("lib.DLL", nullptr).c_str(), (s.extra + "/lib.DLL").c_str());
  quarlo_test::write_file(s.extra + "/plain", "");
  EXPECT_STREQ(find_in_path("plain", nullptr).c_str(), "");  // other names: PATH only
  // Go back before the SearchPath is destroyed, since the current directory lies inside its tree.
  ASSERT_EQ(chdir(saved), 0);
  std::free(saved);
}

TEST(ProgramLookup, ExecutablePathIsThisProgram) {
  char* path = getExecPath();
  ASSERT_NE(path, nullptr);
  char* expected = realpath("/proc/self/exe", nullptr);
  EXPECT_STREQ(path, expected);
  // Ties the test to the name of its binary, so renaming that means changing this text.
  EXPECT_EQ(std::string(path).substr(std::string(path).rfind('/') + 1), "test_quarlo_utils");
  std::free(expected);
  // The returned path is heap memory that the caller frees.
  std::free(path);
  path = get_exec_path();
  EXPECT_NE(path, nullptr);
  std::free(path);
}

}  // namespace
