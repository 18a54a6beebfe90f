/*
 * Runs real programs, reads and sets environment variables and asks for the running binary's path,
 * then checks the results along with errno. The tests share no fixture and need no order. Where
 * errno is checked for a reading that fails, it is cleared first, so a stale code cannot pass.
 */
#include "quarlo_platform/processes/processes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace quarlo_platform;

TEST(RunProgram, ExitStatusSignalAndStartFailure) {
  struct Case {
    std::vector<const char*> argv;
    int status;
  } cases[] = {
      {{"true", nullptr}, 0},
      {{"sh", "-c", "exit 3", nullptr}, 3},
      {{"sh", "-c", "kill -9 $$", nullptr}, 128 + 9},
      // Arguments reach the program as they are: no interpreter sees them.
      {{"test", "a b;exit 7", "=", "a b;exit 7", nullptr}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    EXPECT_EQ(run_program_and_wait(c.argv.data()), c.status);
  }
  const char* missing[] = {"/no/such/program", nullptr};
  errno = 0;
  EXPECT_EQ(run_program_and_wait(missing), -1);
  EXPECT_EQ(errno, ENOENT);
  const char* empty[] = {nullptr};
  EXPECT_EQ(run_program_and_wait(empty), -1);
}

TEST(ProcessVariables, SizesAsTheRuntimeExpects) {
  setenv("QUARLO_P_VAR", "12345", 1);
  char small[4];
  EXPECT_EQ(get_variable("QUARLO_P_VAR", small, sizeof small), 6);  // needs 6 with the NUL
  char big[16];
  // Success counts the text without its NUL, 5 here, while a buffer that is too small gets the
  // size needed, 6.
  EXPECT_EQ(get_variable("QUARLO_P_VAR", big, sizeof big), 5);
  EXPECT_STREQ(big, "12345");
  unsetenv("QUARLO_P_VAR");
  errno = 0;
  // A missing variable gives 0, and errno holds the reason.
  EXPECT_EQ(get_variable("QUARLO_P_VAR", big, sizeof big), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(set_variable("", "x"));
  EXPECT_EQ(errno, EINVAL);
}

TEST(ExecutablePath, NamesThisProgram) {
  char buffer[4096];
  ASSERT_TRUE(executable_path(buffer, sizeof buffer));
  // Copied, because the later calls write into the same buffer.
  const std::string path = buffer;
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "test_quarlo_platform");
  // A buffer too small for the path and its terminator is refused, not cut.
  errno = 0;
  EXPECT_FALSE(executable_path(buffer, path.size()));
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(executable_path(buffer, path.size() + 1));
  EXPECT_EQ(buffer, path);
}

}  // namespace
