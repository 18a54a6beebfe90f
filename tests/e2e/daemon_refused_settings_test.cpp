// A bad value of a setting, whatever its kind (a count, a size, a deadline, a
// boolean, a list, an interface, a name built from the subsystem, one read
// during the load itself, an expression), through
// the real test daemon: at a start it ends the start (status 4) with the
// line that names the setting, its value, the file and line and why, never a
// source-code location; at a SIGHUP the daemon runs on with the settings it
// had and the log says the same.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/admin_command_clients.h"
#include "tests/support/files_test_support.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_refused_settings_test {
namespace {

using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

struct RefusedSetting {
  const char* name;
  const char* value;
  const char* why;  // a fragment of the reason the line gives
};

// Each setting once, with a value its row refuses.
const RefusedSetting kRefused[] = {
    {"TCP_MAX_UNAUTHENTICATED_MESSAGE_SIZE", "big", "Invalid result (not an integer)"},
    {"TCP_MAX_UNAUTHENTICATED_BYTES", "-1", "is too low (-1)"},
    {"TCP_MAX_UNAUTHENTICATED_CONNECTIONS_PER_PEER", "lots", "in the range 1 to 2147483647"},
    {"SEC_MAX_INCOMING_SESSIONS_PER_PEER", "0", "is too low (0)"},
    {"SEC_MAX_INCOMING_SESSIONS", "0", "in the range 1 to 2147483647"},
    {"SEC_DEFAULT_SESSION_DURATION", "forever", "in the range 1 to 2147483647"},
    {"SEC_TCP_SESSION_DEADLINE", "-1", "is too low (-1)"},
    {"SEC_READ_SESSION_DURATION", "-5", "is too low (-5)"},
    {"SEC_TOKEN_REQUEST_LIFETIME", "0", "is too low (0)"},
    {"TCP_MAX_MESSAGE_SIZE", "1000", "is too low (1000)"},
    {"SOCKET_LISTEN_BACKLOG", "0", "is too low (0)"},
    {"MAX_ACCEPTS_PER_CYCLE", "many", "Invalid result (not an integer)"},
    {"UDP_NETWORK_FRAGMENT_SIZE", "tiny", "Invalid result (not an integer)"},
    {"THREAD_WORKER_POOL_SIZE", "-1", "is too low (-1)"},
    {"RLB_POLLING_TIMESLICE", "2.5", "is too high (2.5)"},
    {"ALWAYS_REUSEADDR", "perhaps", "is not a valid boolean"},
    {"FIPS", "sometimes", "is not a valid boolean"},
    {"USE_UDP_FOR_DC_SIGNALS", "maybe", "is not a valid boolean"},
    {"MAX_TESTD_LOG", "huge", "must be an integer literal >= 0"},
    {"MAX_NUM_TESTD_LOG", "-3", "is too low (-3)"},
    {"TESTD_NOT_RESPONDING_TIMEOUT", "0", "is too low (0)"},
    {"ENABLE_IPV4", "maybe", "must be 'true', 'false', or 'auto'"},
    {"NETWORK_INTERFACE", "999.1.1.1", "Failed to determine my IP address using NETWORK_INTERFACE"},
    {"SEC_DEFAULT_AUTHENTICATION", "SOMETIMES", "SEC_DEFAULT_AUTHENTICATION=SOMETIMES is invalid"},
    // Read during the load itself, and still refused in this form.
    {"QUARLO_FSYNC", "sometimes", "is not a valid boolean"},
    {"ABORT_ON_EXCEPTION", "perhaps", "is not a valid boolean"},
    // The test daemon's own settings are rows like any other.
    {"TESTD_FAST_EXIT_STATUS", "abc", "Invalid result (not an integer)"},
    // An expression is parsed as its use parses it.
    {"SEC_TOKEN_REVOCATION_EXPR", "(((", "does not parse as an expression"},
};

std::string refusal_head(const RefusedSetting& c, const std::string& conf) {
  return std::string("DaemonCore: ERROR: the setting ") + c.name + " = " + c.value + " (" + conf +
         ", line ";
}

size_t count_of(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
    ++count;
  return count;
}

TEST(DaemonRefusedSettings, EachEndsTheStartNamingTheSettingAndTheFile) {
  for (const RefusedSetting& c : kRefused) {
    SCOPED_TRACE(c.name);
    TestDaemonOptions options = quarlo_test::admin_daemon_options();
    options.settings.push_back(std::string(c.name) + "=" + c.value);
    options.wait_for_address = false;
    options.report = false;
    TestDaemon daemon(options);
    EXPECT_EQ(daemon.wait_for_exit(60000), 4);
    const std::string errors = daemon.errors();
    const size_t head = errors.find(refusal_head(c, daemon.config_file()));
    ASSERT_NE(head, std::string::npos) << errors;
    const std::string line = errors.substr(head, errors.find('\n', head) - head);
    EXPECT_NE(line.find(") is refused: "), std::string::npos) << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_EQ(errors.find(" in file "), std::string::npos) << errors;
    EXPECT_NE(errors.find("the configuration cannot be used; the daemon does not start"),
              std::string::npos)
        << errors;
    EXPECT_NE(::access(daemon.pid_file().c_str(), F_OK), 0);
    EXPECT_NE(::access(daemon.address_file().c_str(), F_OK), 0);
  }
}

TEST(DaemonRefusedSettings, EachAtReloadKeepsTheRunningConfiguration) {
  const std::string kept =
      "DaemonCore: ERROR: the configuration cannot be loaded; reconfiguration skipped, the "
      "running configuration is kept";
  TestDaemon daemon(quarlo_test::admin_daemon_options({"TESTD_MARK=first"}));
  ASSERT_TRUE(daemon.ok());
  const std::string conf = daemon.config_file();
  const std::string good = quarlo_test::read_file(conf);
  size_t refusals = 0;
  for (const RefusedSetting& c : kRefused) {
    SCOPED_TRACE(c.name);
    quarlo_test::write_file(conf, good + "TESTD_MARK = bad\n" + c.name + " = " + c.value + "\n");
    ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
    ++refusals;
    std::string log;
    for (int i = 0; i < 600 && count_of(log, kept) < refusals; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      log = daemon.log();
    }
    ASSERT_EQ(count_of(log, kept), refusals) << log;
    const size_t head = log.rfind(refusal_head(c, conf));
    ASSERT_NE(head, std::string::npos) << log;
    const std::string line = log.substr(head, log.find('\n', head) - head);
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_EQ(line.find(" in file "), std::string::npos) << line;
    ASSERT_TRUE(daemon.running());
  }
  EXPECT_EQ(count_of(daemon.log(), "dc_main_config TESTD_MARK="), 0u);
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace daemon_refused_settings_test
