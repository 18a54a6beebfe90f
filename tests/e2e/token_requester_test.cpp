// Automatic token requests between two test daemons on loopback: a
// collector (the collector role, whose updates need TOKEN authentication,
// and the daemon's own token commands) and a publisher whose updates fail
// for want of a token until its requester has obtained one. Each daemon has
// its own token directory and pool signing key. The test acts as the pool's
// administrator (with a token of the collector's key) through the daemon
// handle's commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_method_hooks.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/held_still.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_daemon/test_daemon_commands.h"
#include "tests/support/test_daemon_fixture.h"

namespace token_requester_test {
namespace {

using quarlo_test::TempDir;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

constexpr const char* kDomain = "pool.test";
constexpr const char* kTokenFile = "TESTD_auto_generated_token";

// How often a text occurs in a log.
int occurrences(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Waits until the daemon's log holds the text at least n times, or
// kLogWaitMs have passed: a backstop a busy machine's slow start-ups and
// handshakes stay within, not a bound on the daemon.
constexpr int kLogWaitMs = 60000;

bool log_reaches(const TestDaemon& daemon, const std::string& text, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogWaitMs);
  while (occurrences(daemon.log(), text) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The collector role's state record.
jovalin::Jovalin collector_state(const TestDaemon& collector) {
  return quarlo_test::role_record(collector.loopback_address(), quarlo_test::TESTD_COLLECTOR,
                                  "state");
}

// Waits (bounded) until the collector has taken at least n updates.
bool updates_reach(const TestDaemon& collector, int64_t n, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (quarlo_test::record_count(collector_state(collector), "Updates") < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Seconds of the day at which the first log line holding the text was
// written (its "MM/DD/YY HH:MM:SS " header); -1 when there is none.
int logged_at(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  const size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  int hours = 0, minutes = 0, seconds = 0;
  if (std::sscanf(log.c_str() + line, "%*d/%*d/%*d %d:%d:%d", &hours, &minutes, &seconds) != 3) {
    return -1;
  }
  return hours * 3600 + minutes * 60 + seconds;
}

// The pool: key and token directories for each daemon, and the settings
// that make them.
class TokenPool : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"collector-keys", "collector-tokens", "publisher-keys"}) {
      ASSERT_EQ(0, mkdir((dir / sub).c_str(), 0700));
    }
    client.set("UID_DOMAIN", kDomain);
    client.set("TRUST_DOMAIN", kDomain);
    quarlo::install_security_method_hooks(quarlo::built_in_security_method_hooks());
  }
  void TearDown() override {
    quarlo::install_security_method_hooks(nullptr);
    quarlo::SecMan::forgetAllSessions();
  }

  // A collector in the trust domain: updates are admitted only from the
  // identity a token of the pool carries ("quarlo@<domain>"), so a claimed
  // name is refused and the publisher learns that a token may help; token
  // commands and the administrator's commands take CLAIMTOBE. It makes its pool key at
  // start, as a collector does.
  TestDaemonOptions collectorOptions(const std::string& domain = kDomain,
                                     const std::string& keys = "collector-keys",
                                     std::vector<std::string> more = {}) {
    TestDaemonOptions options;
    options.settings = quarlo_test::claim_server_settings(
        {"SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE,TOKEN", "TESTD_COLLECTOR=true",
         "TESTD_COLLECTOR_UPDATE_LEVEL=ADVERTISE_MASTER",
         "SEC_ADVERTISE_MASTER_AUTHENTICATION_METHODS=TOKEN,CLAIMTOBE",
         "SEC_ADVERTISE_MASTER_AUTHENTICATION=REQUIRED", "ALLOW_ADVERTISE_MASTER=quarlo@" + domain,
         "ALLOW_DAEMON=*", "ALLOW_ADMINISTRATOR=admin@" + domain, "TRUST_DOMAIN=" + domain,
         "UID_DOMAIN=" + domain, "SEC_CLAIMTOBE_INCLUDE_DOMAIN=true",
         "SEC_PASSWORD_DIRECTORY=" + dir / keys,
         "SEC_TOKEN_POOL_SIGNING_KEY_FILE=" + dir / keys + "/POOL",
         "SEC_TOKEN_DIRECTORY=" + dir / "collector-tokens", "SEC_USE_FAMILY_SESSION=false",
         // As a client it tells peers of sessions it does not know.
         "ALLOW_CLIENT=*"});
    options.settings.insert(options.settings.end(), more.begin(), more.end());
    options.environment = {std::string(quarlo_test::kSubsystemTypeVariable) + "=COLLECTOR"};
    options.report = false;
    return options;
  }

  // A publisher of the trust domain that sends its record to the
  // collectors once a second, count times, with automatic token requests.
  TestDaemonOptions publisherOptions(const std::string& collectors, const std::string& tokens,
                                     int count, std::vector<std::string> more = {}) {
    TestDaemonOptions options;
    options.settings = quarlo_test::claim_server_settings(
        {"SEC_DEFAULT_AUTHENTICATION_METHODS=TOKEN,CLAIMTOBE", "COLLECTOR_HOST=" + collectors,
         "TESTD_PUBLISH_COUNT=" + std::to_string(count), "TESTD_PUBLISH_TOKEN_REQUESTS=true",
         "SEC_USE_FAMILY_SESSION=false", "ALLOW_CLIENT=*", "TRUST_DOMAIN=" + std::string(kDomain),
         "UID_DOMAIN=" + std::string(kDomain), "SEC_CLAIMTOBE_INCLUDE_DOMAIN=true",
         "SEC_CLAIMTOBE_USER=publisher", "SEC_PASSWORD_DIRECTORY=" + dir / "publisher-keys",
         "SEC_TOKEN_POOL_SIGNING_KEY_FILE=" + dir / "publisher-keys/POOL",
         "SEC_TOKEN_DIRECTORY=" + tokens});
    options.settings.insert(options.settings.end(), more.begin(), more.end());
    options.report = false;
    return options;
  }

  // "127.0.0.1:<port>" of a daemon, for COLLECTOR_HOST.
  static std::string hostPort(const TestDaemon& daemon) {
    return "127.0.0.1:" + std::to_string(daemon.port());
  }

  // The request ids the publisher's log asks the administrator to approve.
  static std::vector<std::string> requestIds(const std::string& log) {
    static const std::regex asked("admin to approve request ID ([0-9]+)\\.");
    std::vector<std::string> ids;
    for (std::sregex_iterator it(log.begin(), log.end(), asked), end; it != end; ++it) {
      ids.push_back((*it)[1]);
    }
    return ids;
  }

  // From now on the test authenticates as the pool's administrator, with a
  // token the collector's pool key signs (the key is read as root).
  void actAsAdministrator() {
    client.set("SEC_PASSWORD_DIRECTORY", (dir / "collector-keys").c_str());
    client.set("SEC_TOKEN_POOL_SIGNING_KEY_FILE", (dir / "collector-keys/POOL").c_str());
    std::string token;
    ASSERT_TRUE(quarlo::issueSignedToken("admin@pool.test", "POOL", {}, 3600, token, 0, nullptr));
    const std::string tokens = dir / "admin-tokens";
    mkdir(tokens.c_str(), 0700);
    std::ofstream(tokens + "/token", std::ios::trunc) << token << "\n";
    client.set("SEC_TOKEN_DIRECTORY", tokens.c_str());
    client.set("SEC_CLIENT_AUTHENTICATION_METHODS", "TOKEN");
    quarlo::reset_token_utils_for_tests();
    quarlo::Quarlo_Auth_Passwd::request_token_rescan();
    quarlo::SecMan::forgetAllSessions();
  }

  // Approves the pending request with that id, as the administrator.
  void approve(const TestDaemon& collector, const std::string& request_id) {
    actAsAdministrator();
    quarlo::Daemon handle(quarlo::DT_ANY, collector.loopback_address().c_str());
    quarlo::ErrorStack errors;
    std::vector<jovalin::Jovalin> records;
    ASSERT_TRUE(handle.listTokenRequest(request_id, records, &errors)) << errors.fullText();
    ASSERT_EQ(1u, records.size());
    std::string client_id;
    ASSERT_TRUE(records[0].ComputeAttrString("ClientId", client_id));
    ASSERT_TRUE(handle.approveTokenRequest(client_id, request_id, &errors)) << errors.fullText();
  }

  // An auto-approval rule for loopback on the collector.
  void autoApproveLoopback(const TestDaemon& collector) {
    actAsAdministrator();
    quarlo::Daemon handle(quarlo::DT_ANY, collector.loopback_address().c_str());
    quarlo::ErrorStack errors;
    ASSERT_TRUE(handle.autoApproveTokenRequest("127.0.0.0/8", 600, &errors)) << errors.fullText();
  }

  TempDir dir;
  quarlo_test::HandshakeClient client;
};

constexpr const char* kQueued =
    "Collector update failed; will try to get a token request for trust domain pool.test, "
    "identity (default).";

// Without a rule: the request waits, polled every 5 seconds, until the
// administrator approves it; the next poll stores the token and forgets the
// cached sessions, and the updates after it pass with TOKEN.
TEST_F(TokenPool, AToolApprovesAWaitingRequest) {
  TestDaemon collector(collectorOptions());
  ASSERT_TRUE(collector.ok());
  const std::string tokens = dir / "publisher-tokens";
  // The one collector twice, under two names: two failed updates to one
  // trust domain for one identity.
  TestDaemon publisher(publisherOptions(
      hostPort(collector) + ", localhost:" + std::to_string(collector.port()), tokens, 30));
  ASSERT_TRUE(publisher.ok());

  ASSERT_TRUE(log_reaches(publisher, "Token requested not yet approved; please ask collector", 1))
      << publisher.log();
  std::string log = publisher.log();
  EXPECT_EQ(1, occurrences(log, kQueued)) << log;
  const std::vector<std::string> ids = requestIds(log);
  ASSERT_GE(ids.size(), 2u) << log;
  EXPECT_EQ(ids.front(), ids.back());
  EXPECT_EQ(0, occurrences(log, "test daemon: token request callback"));
  // The poll comes about 5 seconds after the request (a loaded machine may
  // fire the timer late, never early).
  const int asked = logged_at(log, "Token requested; please ask collector");
  const int polled = logged_at(log, "Token requested not yet approved");
  ASSERT_GE(asked, 0);
  EXPECT_GE((polled - asked + 86400) % 86400, 4) << log;

  approve(collector, ids.front());
  ASSERT_TRUE(log_reaches(publisher, "test daemon: token request callback", 1)) << publisher.log();
  log = publisher.log();
  EXPECT_EQ(1, occurrences(log, "Token request approved."));
  EXPECT_EQ(1, occurrences(log, "test daemon: token request callback true, 0 cached sessions"))
      << log;
  struct stat status {};
  ASSERT_EQ(0, stat((tokens + "/" + kTokenFile).c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 0777);

  const int64_t before = quarlo_test::record_count(collector_state(collector), "Updates");
  EXPECT_TRUE(updates_reach(collector, before + 2, 10000)) << collector.log();
}

// With an auto-approval rule the first attempt brings the token: it is
// stored, the sender hears true, and nothing further is tried. A token
// that cannot be stored (a file where the token directory should be) is a
// failure, and the entry goes, so the next failed update asks again.
TEST_F(TokenPool, AnAutoApprovedTokenIsStoredOnlyWhereItCanBe) {
  TestDaemon collector(collectorOptions());
  ASSERT_TRUE(collector.ok());
  autoApproveLoopback(collector);
  const std::string tokens = dir / "publisher-tokens";
  {
    TestDaemon publisher(publisherOptions(hostPort(collector), tokens, 30));
    ASSERT_TRUE(publisher.ok());
    ASSERT_TRUE(log_reaches(publisher, "test daemon: token request callback", 1))
        << publisher.log();
    const int64_t before = quarlo_test::record_count(collector_state(collector), "Updates");
    EXPECT_TRUE(updates_reach(collector, before + 2, 10000)) << collector.log();
    // Each entry is done in its first attempt, and nothing polls after it.
    // (An update already under way when the token came may queue one more.)
    const std::string log = publisher.log();
    const int approved = occurrences(log, "Token request auto-approved.");
    EXPECT_LE(1, approved) << log;
    EXPECT_EQ(approved, occurrences(log, kQueued)) << log;
    EXPECT_EQ(approved, occurrences(log, "test daemon: token request callback true"));
    EXPECT_EQ(approved, occurrences(log, "Trying token request to remote host"));
    EXPECT_EQ(0, occurrences(log, "not yet approved"));
    struct stat status {};
    ASSERT_EQ(0, stat((tokens + "/" + kTokenFile).c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777);
  }

  const std::string blocked = dir / "blocked-tokens";
  std::ofstream(blocked) << "a file, not a directory\n";
  TestDaemon publisher(publisherOptions(hostPort(collector), blocked, 30));
  ASSERT_TRUE(publisher.ok());
  ASSERT_TRUE(log_reaches(publisher, kQueued, 2)) << publisher.log();
  const std::string log = publisher.log();
  EXPECT_LE(1, occurrences(log, "test daemon: token request callback false")) << log;
  EXPECT_EQ(0, occurrences(log, "test daemon: token request callback true")) << log;
  struct stat status {};
  ASSERT_EQ(0, stat(blocked.c_str(), &status));
  EXPECT_TRUE(S_ISREG(status.st_mode));
}

// A collector restarted while a request waits has forgotten it: the next
// poll fails, the sender hears false, and the next failed update starts a
// new request with the new collector. Sessions last 3 seconds, so that the
// poll, 5 seconds on, opens a new one and reaches the collector's answer.
// The publisher is held still while the collector restarts, which took
// longer than those 5 seconds on a loaded machine: its poll then found no
// collector at all instead of one that had forgotten the request.
TEST_F(TokenPool, ARestartedCollectorHasForgottenTheRequest) {
  const std::vector<std::string> short_sessions = {"SEC_DEFAULT_SESSION_DURATION=3"};
  auto collector =
      std::make_unique<TestDaemon>(collectorOptions(kDomain, "collector-keys", short_sessions));
  ASSERT_TRUE(collector->ok());
  const int port = collector->port();
  TestDaemon publisher(publisherOptions(hostPort(*collector), dir / "publisher-tokens", 30));
  ASSERT_TRUE(publisher.ok());
  const char* asked = "Token requested; please ask collector";
  ASSERT_TRUE(log_reaches(publisher, asked, 1)) << publisher.log();

  {
    const quarlo_test::HeldStill held(publisher.pid());
    collector->stop();
    TestDaemonOptions again = collectorOptions(kDomain, "collector-keys", short_sessions);
    again.arguments = {"-p", std::to_string(port)};
    collector = std::make_unique<TestDaemon>(again);
    ASSERT_TRUE(collector->ok());
    ASSERT_EQ(port, collector->port());
  }

  ASSERT_TRUE(log_reaches(publisher, "test daemon: token request callback", 1)) << publisher.log();
  std::string log = publisher.log();
  EXPECT_EQ(1, occurrences(log, "Failed to retrieve a new token: "));
  EXPECT_EQ(1, occurrences(log, "Request ID is not known.")) << log;
  EXPECT_EQ(1, occurrences(log, "test daemon: token request callback false"));
  ASSERT_TRUE(log_reaches(publisher, asked, 2)) << publisher.log();
  log = publisher.log();
  EXPECT_EQ(2, occurrences(log, kQueued));
  const std::vector<std::string> ids = requestIds(log);
  EXPECT_NE(ids.front(), ids.back());
}

// A reconfiguration with requests waiting for two trust domains: both
// senders hear false, and the timer, firing once more, finds the queue
// empty and goes (a timer left behind would fire every second).
// The publisher sends one update, to both collectors: a later one, failing
// after the reconfiguration (a loaded machine can take more than the
// second between updates to get the requests out), would queue requests
// anew, rightly, and the timer would never find the queue empty.
TEST_F(TokenPool, AReconfigurationTellsEveryWaitingSender) {
  ASSERT_EQ(0, mkdir((dir / "other-keys").c_str(), 0700));
  TestDaemon pool(collectorOptions());
  TestDaemon other(collectorOptions("other.test", "other-keys"));
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE(other.ok());
  TestDaemon publisher(publisherOptions(hostPort(pool) + ", " + hostPort(other),
                                        dir / "publisher-tokens", 1,
                                        {"TESTD_DEBUG=D_COMMAND D_SECURITY:2"}));
  ASSERT_TRUE(publisher.ok());
  ASSERT_TRUE(log_reaches(publisher, "Token requested; please ask collector", 2))
      << publisher.log();
  std::string log = publisher.log();
  EXPECT_EQ(1, occurrences(log, "test daemon: published update 1 to 2 collectors")) << log;
  EXPECT_EQ(1, occurrences(log, kQueued));
  EXPECT_EQ(1, occurrences(log,
                           "will try to get a token request for trust domain other.test, "
                           "identity (default)."));

  // Answered once the daemon has read its configuration again, which a
  // loaded machine can take longer than the usual 10 s to do.
  EXPECT_EQ("reconfigured",
            quarlo_test::plain_tcp_command(publisher.port(), quarlo_test::TESTD_RECONFIG, "", 60));
  ASSERT_TRUE(log_reaches(publisher, "There are 0 token requests remaining.", 1))
      << publisher.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  log = publisher.log();
  EXPECT_EQ(2, occurrences(log, "test daemon: token request callback false, ")) << log;
  EXPECT_EQ(0, occurrences(log, "test daemon: token request callback true"));
  EXPECT_EQ(1, occurrences(log, "There are 0 token requests remaining."));
}

}  // namespace
}  // namespace token_requester_test
