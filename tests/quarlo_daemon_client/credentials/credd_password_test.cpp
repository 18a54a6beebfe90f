// The credential-daemon fetch of the job-user logon, with no credential
// daemon to be found.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_utils/accounts/credd_password_hooks.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace credd_password_test {
namespace {

TEST(CreddPassword, NoCredentialDaemonGivesFalseItsTwoLinesAndAnEmptyText) {
  quarlo_test::AddressWorld world;
  world.set("NETWORK_HOSTNAME", "node7");
  world.set("NETWORK_INTERFACE", "10.1.2.3");
  // Neither the logon's own call nor the registered hook finds a daemon.
  for (bool through_hook : {false, true}) {
    quarlo_test::LogCapture log;
    char password[quarlo::kJobUserPasswordBufferSize];
    std::memset(password, 'x', sizeof(password));
    const bool fetched = through_hook
                             ? quarlo::fetch_password_through_hook(
                                   "<10.0.0.7:9620>", "alice", "LAB", password, sizeof(password))
                             : quarlo::fetch_password_from_credd("<10.0.0.7:9620>", "alice", "LAB",
                                                                 password, sizeof(password));
    EXPECT_FALSE(fetched);
    EXPECT_EQ('\0', password[0]);
    EXPECT_EQ(1, log.count_containing("trying to fetch password from credd: <10.0.0.7:9620>"));
    EXPECT_TRUE(
        log.has_line("Failed to contact credd <10.0.0.7:9620>: Can't find address for credd node7"))
        << testing::PrintToString(log.lines());
  }
}

}  // namespace
}  // namespace credd_password_test
