// A program copied where another account can run it.
//
// A test that starts a program as another account cannot take it from the
// build tree: the checkout may lie under a folder other accounts cannot
// enter (a clone under /root, a home folder of mode 0700). The copy sits in
// a temporary folder of mode 0755 and goes with the object.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/temp_dir.h"

namespace quarlo_test {

class ProgramForAccount {
 public:
  // Fails the running test when the copy cannot be made.
  explicit ProgramForAccount(const std::string& program);
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

// Whether the account (uid, gid, no supplementary groups) may access path
// with mode (access(2)'s R_OK, W_OK, X_OK), every folder above it included:
// asked by a child process that takes the account's ids. Needs root.
bool account_can_access(uint32_t uid, uint32_t gid, const std::string& path, int mode);

}  // namespace quarlo_test
