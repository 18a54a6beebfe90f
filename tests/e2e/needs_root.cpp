// The end-to-end tests start vsftpd and nginx, mount file systems and trust
// a test certificate authority inside a private mount namespace: all of that
// needs root, as CI runs. Without it every test is skipped with the reason,
// instead of failing in ways that look like faults of the program.
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class NeedsRoot : public testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the end-to-end tests need root: they start FTP and HTTP servers, mount "
                      "file systems and trust a test certificate authority in a private mount "
                      "namespace; run them as root (CI does)";
    }
  }
};

[[maybe_unused]] testing::Environment* const needs_root =
    testing::AddGlobalTestEnvironment(new NeedsRoot);

}  // namespace
