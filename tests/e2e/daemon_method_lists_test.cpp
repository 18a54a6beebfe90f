// Security method lists as an operator writes them, each a real run of the
// test daemon: a list that leaves a required feature no method this build
// knows is refused at start and at reconfiguration, names the build does
// not know beside ones it does are logged with their file and line, and a
// client this daemon cannot authenticate for want of a method is told so.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "tests/e2e/admin_command_clients.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_method_lists_test {
namespace {

using quarlo_test::HandshakeClient;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

const char kNoMethod[] = ") is refused: it names no authentication method this build knows, and ";

struct ListCase {
  const char* what;
  std::vector<std::string> settings;  // after the fixture's and CLAIMTOBE for all
  std::string setting;                // "NAME = VALUE" the line names
  std::string why;                    // a fragment of the reason, "" when the list is taken
};

// Lists that leave a required feature no method, and lists that do not.
const ListCase kCases[] = {
    {"authentication required, no method known",
     {"SEC_DEFAULT_AUTHENTICATION=REQUIRED", "SEC_DEFAULT_AUTHENTICATION_METHODS=NOSUCHMETHOD"},
     "SEC_DEFAULT_AUTHENTICATION_METHODS = NOSUCHMETHOD",
     kNoMethod + std::string("authentication is REQUIRED at the ")},
    // Encryption needs authentication, so it too is required.
    {"encryption required, no method known",
     {"SEC_DEFAULT_AUTHENTICATION=OPTIONAL", "SEC_DEFAULT_AUTHENTICATION_METHODS=NOSUCH, OTHER"},
     "SEC_DEFAULT_AUTHENTICATION_METHODS = NOSUCH, OTHER",
     kNoMethod},
    {"one level's list, of methods left out of this build",
     {"SEC_WRITE_AUTHENTICATION=REQUIRED", "SEC_WRITE_AUTHENTICATION_METHODS=GSI, MUNGE"},
     "SEC_WRITE_AUTHENTICATION_METHODS = GSI, MUNGE",
     kNoMethod},
    {"the daemon's own list as a client",
     {"SEC_CLIENT_AUTHENTICATION=REQUIRED", "SEC_CLIENT_AUTHENTICATION_METHODS=NOSUCHMETHOD"},
     "SEC_CLIENT_AUTHENTICATION_METHODS = NOSUCHMETHOD",
     kNoMethod + std::string("authentication is REQUIRED at the CLIENT level")},
    // Ciphers are named in capitals: "aes" is none of them.
    {"encryption required, no cipher known",
     {"SEC_DEFAULT_CRYPTO_METHODS=aes"},
     "SEC_DEFAULT_CRYPTO_METHODS = aes",
     ") is refused: it names no crypto method this build knows, and encryption is REQUIRED"},
    // Not required: the daemon switches authentication off, and says why.
    {"authentication preferred, no method known",
     {"SEC_DEFAULT_ENCRYPTION=OPTIONAL", "SEC_DEFAULT_INTEGRITY=OPTIONAL",
      "SEC_DEFAULT_AUTHENTICATION=PREFERRED", "SEC_DEFAULT_AUTHENTICATION_METHODS=NOSUCHMETHOD"},
     "SEC_DEFAULT_AUTHENTICATION_METHODS = NOSUCHMETHOD",
     ""},
    {"an unknown name beside a known one",
     {"SEC_DEFAULT_AUTHENTICATION=REQUIRED",
      "SEC_DEFAULT_AUTHENTICATION_METHODS=NOSUCHMETHOD, CLAIMTOBE"},
     "SEC_DEFAULT_AUTHENTICATION_METHODS = NOSUCHMETHOD, CLAIMTOBE",
     ""},
};

// The warning a taken list with unknown names leaves in the log.
std::string warning_for(const ListCase& c) {
  return c.setting.find(',') == std::string::npos
             ? " names NOSUCHMETHOD, which this build does not know as authentication methods; "
               "none is used"
             : " names NOSUCHMETHOD, which this build does not know as authentication methods; "
               "the others are used";
}

std::string refusal_for(const ListCase& c, const std::string& conf) {
  return "DaemonCore: ERROR: the setting " + c.setting + " (" + conf + ", line ";
}

TEST(DaemonMethodLists, AStartRefusesAListThatLeavesARequiredFeatureNoMethod) {
  const std::string not_started =
      "DaemonCore: ERROR: the configuration cannot be used; the daemon does not start";
  for (const ListCase& c : kCases) {
    SCOPED_TRACE(c.what);
    TestDaemonOptions options = quarlo_test::admin_daemon_options(c.settings);
    options.wait_for_address = c.why.empty();
    options.report = false;
    TestDaemon daemon(options);
    if (c.why.empty()) {
      ASSERT_TRUE(daemon.ok());
      EXPECT_TRUE(daemon.log_has("DaemonCore: WARNING: the setting " + c.setting + " (" +
                                 daemon.config_file() + ", line "))
          << daemon.log();
      EXPECT_TRUE(daemon.log_has(warning_for(c))) << daemon.log();
      EXPECT_EQ(0, daemon.stop());
      continue;
    }
    EXPECT_EQ(4, daemon.wait_for_exit(60000));
    const std::string errors = daemon.errors();
    for (const std::string& fragment : {refusal_for(c, daemon.config_file()), c.why, not_started}) {
      EXPECT_NE(std::string::npos, errors.find(fragment)) << fragment << "\nstderr:\n" << errors;
      EXPECT_TRUE(daemon.log_has(fragment)) << fragment;
    }
    EXPECT_FALSE(quarlo_test::file_exists(daemon.pid_file()));
    EXPECT_FALSE(quarlo_test::file_exists(daemon.address_file()));
  }
}

// The same lists sent by SIGHUP to one running daemon: a refused one keeps
// the running configuration (the daemon still answers with CLAIMTOBE); a
// taken one is logged as at start.
TEST(DaemonMethodLists, AReconfigurationRefusesTheSameListsAndKeepsRunning) {
  TestDaemon daemon(quarlo_test::admin_daemon_options());
  ASSERT_TRUE(daemon.ok());
  const std::string conf = daemon.config_file();
  const std::string good = quarlo_test::read_file(conf);
  const std::string kept =
      "DaemonCore: ERROR: the configuration cannot be loaded; reconfiguration skipped, the "
      "running configuration is kept";
  for (const ListCase& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string appended;
    for (const std::string& setting : c.settings) {
      appended += setting.substr(0, setting.find('=')) + " = " +
                  setting.substr(setting.find('=') + 1) + "\n";
    }
    const std::string log_before = daemon.log();
    quarlo_test::write_file(conf, good + appended);
    ASSERT_EQ(0, kill(daemon.pid(), SIGHUP));
    const std::string outcome = c.why.empty() ? "test daemon: dc_main_config" : kept;
    for (int i = 0; i < 600 && daemon.log().find(outcome, log_before.size()) == std::string::npos;
         ++i) {
      usleep(100 * 1000);
    }
    const std::string log = daemon.log().substr(log_before.size());
    ASSERT_NE(std::string::npos, log.find(outcome)) << log;
    if (c.why.empty()) {
      EXPECT_NE(std::string::npos,
                log.find("DaemonCore: WARNING: the setting " + c.setting + " (" + conf + ", line "))
          << log;
      EXPECT_NE(std::string::npos, log.find(warning_for(c))) << log;
    } else {
      EXPECT_NE(std::string::npos, log.find(refusal_for(c, conf))) << log;
      EXPECT_NE(std::string::npos, log.find(c.why)) << log;
    }
    // Back to the working file, which a command proves in force.
    quarlo_test::write_file(conf, good);
    const std::string before_good = daemon.log();
    ASSERT_EQ(0, kill(daemon.pid(), SIGHUP));
    for (int i = 0; i < 600 && daemon.log().find("test daemon: dc_main_config",
                                                 before_good.size()) == std::string::npos;
         ++i) {
      usleep(100 * 1000);
    }
    HandshakeClient client;
    EXPECT_TRUE(quarlo_test::send_empty_command(client, daemon, quarlo::DC_NOP))
        << client.errors.fullText();
  }
  EXPECT_EQ(0, daemon.stop());
}

// A client that requires authentication, of a daemon that has no method to
// offer it: told SECMAN:2005 with the methods it offered, as when both ends
// list methods and share none, not a connection closed without a word.
TEST(DaemonMethodLists, AClientRefusedForWantOfAMethodIsToldSo) {
  const struct {
    const char* what;
    std::vector<std::string> settings;
  } rows[] = {
      // Authentication switched off for want of a known method.
      {"a daemon that prefers authentication and knows none of its methods",
       {"SEC_DEFAULT_ENCRYPTION=OPTIONAL", "SEC_DEFAULT_INTEGRITY=OPTIONAL",
        "SEC_DEFAULT_AUTHENTICATION=PREFERRED", "SEC_DEFAULT_AUTHENTICATION_METHODS=NOSUCHMETHOD"}},
      // A known method the host cannot serve: no certificate for SSL.
      {"a daemon that requires SSL without a certificate",
       {"SEC_DEFAULT_AUTHENTICATION=REQUIRED", "SEC_DEFAULT_AUTHENTICATION_METHODS=SSL"}},
      // Both list methods, and share none.
      {"a daemon whose methods the client does not offer",
       {"SEC_DEFAULT_AUTHENTICATION=REQUIRED", "SEC_DEFAULT_AUTHENTICATION_METHODS=PASSWORD"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TestDaemon daemon(quarlo_test::admin_daemon_options(row.settings));
    ASSERT_TRUE(daemon.ok());
    HandshakeClient client;
    client.set("SEC_CLIENT_AUTHENTICATION", "REQUIRED");
    EXPECT_FALSE(quarlo_test::send_empty_command(client, daemon, quarlo::DC_NOP));
    EXPECT_TRUE(quarlo_test::stack_has_error(
        client.errors, 2005,
        "Protocol Error: No auth methods. The daemon at " + daemon.loopback_address()))
        << client.errors.fullText();
    EXPECT_TRUE(quarlo_test::stack_has_error(client.errors, 2005, "\"CLAIMTOBE\""))
        << client.errors.fullText();
    EXPECT_TRUE(daemon.running());
  }
}

}  // namespace
}  // namespace daemon_method_lists_test
