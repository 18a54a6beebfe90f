/*
 * Copies a program into the object's temporary folder with modes that let other accounts run it,
 * and asks through a forked child whether a given account can reach a path.
 */
#include "tests/support/program_for_account.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quarlo_test {

ProgramForAccount::ProgramForAccount(const std::string& program) {
  const std::string copy = dir_ / std::filesystem::path(program).filename().string();
  std::error_code error;
  std::filesystem::copy_file(program, copy, error);
  if (error) {
    ADD_FAILURE() << "cannot copy " << program << " to " << copy << ": " << error.message();
    return;
  }
  if (chmod(dir_.path().c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
    ADD_FAILURE() << "cannot open " << copy << " to other accounts: " << std::strerror(errno);
    return;
  }
  // Set last, so path() stays empty when a step above failed.
  path_ = copy;
}

bool account_can_access(uint32_t uid, uint32_t gid, const std::string& path, int mode) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // The user id goes last: once root is given up, the process may no longer change its groups.
    // The real ids change too, because access() checks those.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(2);
    }
    _exit(access(path.c_str(), mode) == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quarlo_test
