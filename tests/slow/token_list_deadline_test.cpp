// The defaults ending a call, as they stand: a daemon that lists a token
// request every 15 s, each within the 20 s a token command's wait may
// take, is listed from for 20 s from the command's start and no longer
// (before, a thousand such waits: about five and a half hours).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/daemon_types.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/support/process_measures.h"
#include "tests/support/test_daemon_fixture.h"

namespace token_list_deadline_test {
namespace {

TEST(TokenListDeadline, ASlowTrickleEndsAtTheTokenCommandsDeadlineOfTwentySeconds) {
  quarlo_test::HandshakeClient client;
  quarlo_test::TestDaemonOptions options;
  options.settings = quarlo_test::claim_server_settings({"TESTD_TOKEN_FAULT=trickle"});
  options.report = false;
  quarlo_test::TestDaemon daemon(options);
  ASSERT_TRUE(daemon.ok());
  quarlo::Daemon handle(quarlo::DT_ANY, daemon.loopback_address().c_str());
  quarlo::ErrorStack errors;
  std::vector<jovalin::Jovalin> records;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(handle.listTokenRequest("", records, &errors));
  const int64_t took = quarlo_test::ms_since(start);
  // One record at once, the second 15 s later, the third never.
  EXPECT_EQ(2u, records.size());
  EXPECT_TRUE(quarlo_test::stack_has_error(
      errors, 6008,
      "waiting for daemon at " + daemon.loopback_address() +
          " to send the token request list timed out after 20 s, the deadline of the whole call"))
      << errors.fullText();
  EXPECT_GE(took, 19000);
  EXPECT_LT(took, 20000 + 15000);
}

}  // namespace
}  // namespace token_list_deadline_test
