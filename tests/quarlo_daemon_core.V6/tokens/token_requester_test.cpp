// The automatic token requester on a real daemon core (its timer), with the
// collector's answers and the security layer's actions scripted and
// recorded by a services object of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/tokens/token_requester.h"
#include "quarlo_daemon_core.V6/tokens/token_requester_services.h"
#include "quarlo_daemon_core.V6/tokens/token_requests.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace token_requester_test {
namespace {

using quarlo::CollectorUpdateTokenRequester;
using quarlo::PendingTokenRequest;

// Scripted collector answers; every call of the security layer recorded
// with the session tag current at that moment (read back from SecMan).
class RecordingServices : public quarlo::TokenRequesterServices {
 public:
  bool startTokenRequest(quarlo::DCCollector& collector, const std::string& identity,
                         const std::vector<std::string>& authz, int lifetime,
                         const std::string& client_id, std::string& token, std::string& request_id,
                         quarlo::ErrorStack* errors) override {
    calls.push_back("start " + identity + " " + (authz.size() == 1 ? authz[0] : "?") + " " +
                    std::to_string(lifetime) + " tag=" + collector.securityTag());
    EXPECT_FALSE(client_id.empty());
    if (!start_ok) {
      errors->pushEntry("DAEMON", 1, "no start");
      return false;
    }
    token = start_token;
    request_id = "0000042";
    return true;
  }
  bool finishTokenRequest(quarlo::DCCollector&, const std::string& client_id,
                          const std::string& request_id, std::string& token,
                          quarlo::ErrorStack* errors) override {
    EXPECT_FALSE(client_id.empty());
    calls.push_back("finish " + request_id);
    if (!finish_ok) {
      errors->pushEntry("DAEMON", 3, "Request ID is not known.");
      return false;
    }
    token = finish_token;
    return true;
  }
  int writeOutToken(const std::string& file_name, const std::string& token,
                    const std::string& owner) override {
    calls.push_back("write " + file_name + " " + token + " owner=" + owner);
    return write_result;
  }
  void markTokenDirectoryChanged() override { calls.push_back("rescan"); }
  void reloadSecurityConfig() override { calls.push_back("reload"); }
  void switchSessionCache(const std::string& tag) override {
    quarlo::SecMan::switchSessionCache(tag);
    calls.push_back("switch tag=" + quarlo::SecMan::sessionTag());
  }
  void forgetAllSessions() override {
    calls.push_back("forget tag=" + quarlo::SecMan::sessionTag());
  }

  bool start_ok = true;
  bool finish_ok = true;
  std::string start_token;
  std::string finish_token;
  int write_result = 0;
  std::vector<std::string> calls;
};

// Outcomes the updating code heard, as "<tag>:<success>".
std::vector<std::string> outcomes;
void note_outcome(bool success, void* data) {
  outcomes.push_back(std::string(static_cast<const char*>(data)) + ":" +
                     (success ? "true" : "false"));
}

class TokenRequester : public ::testing::Test {
 protected:
  void SetUp() override {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    quarlo::replace_mySubSystem("SCHEDD", quarlo::SUBSYSTEM_TYPE_SCHEDD);
    core = std::make_unique<quarlo::DaemonCore>();
    quarlo::daemonCore = core.get();
    quarlo::set_token_requester_services(&services);
    quarlo::SecMan::switchSessionCache("");
    outcomes.clear();
  }
  void TearDown() override {
    quarlo::reset_token_requester_for_tests();
    quarlo::set_token_requester_services(nullptr);
    core.reset();
    quarlo::daemonCore = nullptr;
    quarlo::replace_mySubSystem("TOOL", quarlo::SUBSYSTEM_TYPE_TOOL);
  }

  // A failed update to the collector, for want of a token, as the
  // collector client reports it.
  void failUpdate(CollectorUpdateTokenRequester& requester, const std::string& identity,
                  const std::string& domain) {
    void* record = requester.makeCallbackData("127.0.0.1:9618", identity, "ADVERTISE_MASTER");
    quarlo::ReliSock sock;
    requester.completion()(false, &sock, nullptr, domain, true, record);
  }

  // Whether the timer table holds the requester's timer (the log is
  // cleared to read the table's dump).
  bool timerScheduled() {
    log.clear();
    core->dumpTables(quarlo::D_ALWAYS);
    const bool listed = log.has_line_containing("TokenRequest::tryTokenRequests");
    log.clear();
    return listed && quarlo::token_request_timer_id() != -1;
  }

  quarlo_test::AddressWorld addresses;
  quarlo_test::LogCapture log;
  std::unique_ptr<quarlo::DaemonCore> core;
  RecordingServices services;
};

TEST_F(TokenRequester, OtherIdentityUsesItsOwnSessionCacheAndComesBack) {
  static char tag[] = "alice";
  CollectorUpdateTokenRequester requester(&note_outcome, tag);
  failUpdate(requester, "alice@pool", "pool.example");
  failUpdate(requester, "alice@pool", "pool.example");  // one request at a time
  failUpdate(requester, "", "pool.example");            // a second identity queues its own
  ASSERT_EQ(2u, quarlo::pending_token_requests().size());
  EXPECT_TRUE(log.has_line_containing(
      "Collector update failed; will try to get a token request for trust domain pool.example, "
      "identity alice@pool."));
  EXPECT_TRUE(timerScheduled());
  quarlo::DCCollector& handle = *quarlo::pending_token_requests()[0]->collector;
  EXPECT_EQ("alice@pool", handle.securityTag());
  EXPECT_EQ((std::vector<std::string>{"SSL", "TOKEN"}), handle.authenticationMethods());
  EXPECT_TRUE(quarlo::pending_token_requests()[1]->collector->authenticationMethods().empty());

  // The first round: both requests wait for an administrator.
  quarlo::TokenRequest::tryTokenRequests();
  EXPECT_EQ(2, log.count_containing(
                   "Token requested; please ask collector 127.0.0.1:9618 admin to approve "
                   "request ID 0000042."));
  EXPECT_TRUE(timerScheduled());
  EXPECT_TRUE(outcomes.empty());

  // Approved: the token is stored, and the identity's cached sessions go,
  // in its own cache, before the default cache is current again.
  services.finish_token = "the.token";
  services.calls.clear();
  quarlo::TokenRequest::tryTokenRequests();
  EXPECT_EQ((std::vector<std::string>{
                "finish 0000042", "write SCHEDD_auto_generated_token the.token owner=alice@pool",
                "rescan", "reload", "switch tag=alice@pool", "forget tag=alice@pool", "switch tag=",
                "finish 0000042", "write SCHEDD_auto_generated_token the.token owner=", "rescan",
                "reload", "forget tag="}),
            services.calls);
  EXPECT_EQ("", quarlo::SecMan::sessionTag());
  EXPECT_EQ((std::vector<std::string>{"alice:true", "alice:true"}), outcomes);
  EXPECT_TRUE(quarlo::pending_token_requests().empty());
  EXPECT_FALSE(timerScheduled());
}

TEST_F(TokenRequester, EntryWithoutCollectorHandleFails) {
  static char tag[] = "orphan";
  auto entry = std::make_unique<PendingTokenRequest>();
  entry->callback = &note_outcome;
  entry->callback_data = tag;
  quarlo::pending_token_requests().push_back(std::move(entry));
  quarlo::TokenRequest::tryTokenRequests();
  EXPECT_TRUE(log.has_line_containing("Logic error!  Token request without associated daemon."));
  EXPECT_EQ((std::vector<std::string>{"orphan:false"}), outcomes);
  EXPECT_TRUE(quarlo::pending_token_requests().empty());
  EXPECT_TRUE(services.calls.empty());
}

// A token that cannot be stored is no success: nothing is reloaded and the
// entry goes, so that the next failed update asks again.
TEST_F(TokenRequester, UnwrittenTokenIsAFailure) {
  static char tag[] = "w";
  CollectorUpdateTokenRequester requester(&note_outcome, tag);
  failUpdate(requester, "", "pool.example");
  services.start_token = "auto.token";
  services.write_result = 1;
  quarlo::TokenRequest::tryTokenRequests();
  EXPECT_TRUE(log.has_line_containing("Token request auto-approved."));
  EXPECT_EQ((std::vector<std::string>{"start  ADVERTISE_MASTER -1 tag=",
                                      "write SCHEDD_auto_generated_token auto.token owner="}),
            services.calls);
  EXPECT_EQ((std::vector<std::string>{"w:false"}), outcomes);
  EXPECT_TRUE(quarlo::pending_token_requests().empty());
  EXPECT_EQ(-1, quarlo::token_request_timer_id());
}

// A reconfiguration tells every queued entry's sender; the timer still
// scheduled then finds nothing and goes.
TEST_F(TokenRequester, EmptyingTheQueueTellsEverySender) {
  static char tag[] = "r";
  CollectorUpdateTokenRequester requester(&note_outcome, tag);
  failUpdate(requester, "", "one.example");
  failUpdate(requester, "", "two.example");
  ASSERT_EQ(2u, quarlo::pending_token_requests().size());
  quarlo::empty_token_requester_queue();
  EXPECT_EQ((std::vector<std::string>{"r:false", "r:false"}), outcomes);
  EXPECT_EQ((std::vector<std::string>{"rescan"}), services.calls);
  EXPECT_TRUE(timerScheduled());
  quarlo::TokenRequest::tryTokenRequests();
  EXPECT_FALSE(timerScheduled());
  EXPECT_EQ(2u, outcomes.size());
}

// Updates that a token cannot help queue nothing.
TEST_F(TokenRequester, OnlyTokenCurableFailuresQueue) {
  static char tag[] = "n";
  CollectorUpdateTokenRequester requester(&note_outcome, tag);
  quarlo::ReliSock sock;
  struct Case {
    bool success;
    bool with_socket;
    bool should_try;
  };
  for (const Case& c :
       {Case{true, true, true}, Case{false, true, false}, Case{false, false, true}}) {
    void* record = requester.makeCallbackData("127.0.0.1:9618", "", "ADVERTISE_MASTER");
    requester.completion()(c.success, c.with_socket ? &sock : nullptr, nullptr, "d", c.should_try,
                           record);
  }
  requester.completion()(false, &sock, nullptr, "d", true, nullptr);
  EXPECT_TRUE(quarlo::pending_token_requests().empty());
  EXPECT_EQ(-1, quarlo::token_request_timer_id());
  EXPECT_TRUE(outcomes.empty());
}

// A collector that refuses the start or the finish ends the entry with
// false; the next failed update queues it anew.
TEST_F(TokenRequester, RefusedExchangesEndTheEntry) {
  static char tag[] = "x";
  CollectorUpdateTokenRequester requester(&note_outcome, tag);
  failUpdate(requester, "", "pool.example");
  services.start_ok = false;
  quarlo::TokenRequest::tryTokenRequests();
  EXPECT_TRUE(log.has_line_containing("Failed to request a new token: DAEMON:1:no start"));
  EXPECT_EQ((std::vector<std::string>{"x:false"}), outcomes);
  EXPECT_TRUE(quarlo::pending_token_requests().empty());

  failUpdate(requester, "", "pool.example");
  services.start_ok = true;
  quarlo::TokenRequest::tryTokenRequests();  // waits for approval
  services.finish_ok = false;
  quarlo::TokenRequest::tryTokenRequests();
  EXPECT_TRUE(
      log.has_line_containing("Failed to retrieve a new token: DAEMON:3:Request ID is not known."));
  EXPECT_EQ((std::vector<std::string>{"x:false", "x:false"}), outcomes);
  EXPECT_TRUE(quarlo::pending_token_requests().empty());
  EXPECT_FALSE(timerScheduled());
}

}  // namespace
}  // namespace token_requester_test
