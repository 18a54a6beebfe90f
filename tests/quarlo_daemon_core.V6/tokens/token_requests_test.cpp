// The token commands' bodies on the process-wide table and rules, with the
// wall clock fixed and shifted, a pool signing key in a temporary key
// directory, and the log captured.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/tokens/token_requests.h"
#include "quarlo_io/auth/tokens/jwt.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/quarlo_io/auth/tokens/token_world.h"
#include "tests/support/log_capture.h"

namespace token_requests_test {
namespace {

using namespace quarlo;

// SetUp fixes the wall clock at this second. Some expected texts spell out sums of it, such as
// 1700000600 for a 600 second token and 1700000101 in an expiry message, so a change here must be
// carried into those literals.
constexpr int64_t kNow = 1700000000;

// "Name=value" pairs of a record's attributes in text form, for short
// requests: string values quoted, numbers bare.
jovalin::Jovalin record_of(const std::vector<std::string>& assignments) {
  jovalin::Jovalin record;
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so
  // cannot stand in a function that returns a record. A line that does not parse is reported and
  // the remaining ones still go in.
  for (const std::string& line : assignments)
    EXPECT_TRUE(record.InsertAssignmentText(line)) << line;
  return record;
}

std::string text_of(const jovalin::Jovalin& record, const char* name) {
  // The marker stays in place when the attribute is missing, which keeps absence apart from an
  // empty text. Finish needs the difference: a pending request answers with a Token that is
  // present but empty.
  std::string value = "<absent>";
  record.ComputeAttrString(name, value);
  return value;
}

int code_of(const jovalin::Jovalin& record) {
  // -999 stands for a reply without ErrorCode, so a missing code cannot pass for the explicit 0 of
  // a successful approval.
  int32_t code = -999;
  record.ComputeAttrInt("ErrorCode", code);
  return code;
}

// Fixture around one peer, which the helpers hand to the command bodies and the tests alter in
// place between calls. The table, the rules and the finish limiter outlive a test, so both SetUp
// and TearDown reset them.
class TokenRequests : public quarlo_test::TokenWorld {
 protected:
  void SetUp() override {
    TokenWorld::SetUp();
    // Approvals and session tokens are signed, so a key has to exist before a test runs. Tests of
    // a missing key point SEC_TOKEN_ISSUER_KEY at the name MISSING instead.
    write_key("POOL", "pool key bytes");
    insert_config_knob("TRUST_DOMAIN", "pool.example");
    quarlo_platform::fix_wall_clock(kNow);
    reset_token_requests_for_tests();
    peer.identity = "alice@example";
    peer.user = "alice";
    peer.authenticated = true;
    peer.mapped = true;
    peer.address = "127.0.0.1";
    peer.encrypted = true;
    peer.method = "CLAIMTOBE";
    // The lambda reads the member at the time of the call, so a test switches the privilege by
    // assigning administrator and need not rebuild the peer. The level asked for is ignored.
    peer.grants_administrator = [this](const char*) { return administrator; };
  }
  void TearDown() override {
    reset_token_requests_for_tests();
    TokenWorld::TearDown();
  }

  // A start for User with the client id "c1" and more attributes.
  jovalin::Jovalin start(const std::string& user, std::vector<std::string> more = {}) {
    // The list is taken by value, so these additions do not reach the caller's vector. The user
    // goes into quoted text without escaping and must therefore contain no quote.
    more.push_back("ClientId = \"c1\"");
    more.push_back("User = \"" + user + "\"");
    return start_token_request_reply(record_of(more), peer);
  }
  // Sends the request number as quoted text, the form in which start returned it. The default
  // client id matches the one start uses; another one exercises the mismatch.
  jovalin::Jovalin finish(const std::string& request_id, const std::string& client_id = "c1") {
    return finish_token_request_reply(
        record_of({"ClientId = \"" + client_id + "\"", "RequestId = \"" + request_id + "\""}),
        peer);
  }
  // Approves as the fixture's peer. That peer is alice@example while most tests request bob@x, so
  // success normally rests on the administrator privilege and not on owning the request.
  jovalin::Jovalin approve(const std::string& request_id, const std::string& client_id = "c1") {
    return approve_token_request_reply(
        record_of({"ClientId = \"" + client_id + "\"", "RequestId = \"" + request_id + "\""}),
        peer);
  }
  // Lifetime is written bare and becomes a number in the record, whereas Subnet is quoted text.
  // Adding a rule also runs it over the requests already pending.
  jovalin::Jovalin auto_approve(const std::string& subnet, int64_t lifetime) {
    return auto_approve_token_request_reply(
        record_of({"Subnet = \"" + subnet + "\"", "Lifetime = " + std::to_string(lifetime)}), peer);
  }
  // The one request of the table.
  TokenRequest& only_request() {
    // A wrong count is reported but does not stop the function, so callers must have a request in
    // the table. The reference must not be used after a reset or after a finish that removes the
    // entry.
    EXPECT_EQ(1u, token_request_table().size());
    return *token_request_table().begin()->second;
  }
  // The claims of a token, decoded.
  std::string payload_of(const std::string& token) {
    // Returns the claims as JSON text. Callers search it for fragments such as "exp":1700000600,
    // so their checks depend on the JSON having no blanks around the colon.
    JwtToken decoded;
    EXPECT_TRUE(JwtToken::decode(token, decoded)) << token;
    return decoded.payload_json();
  }

  TokenPeer peer;
  bool administrator = true;
  // Collects over the whole test, across the rounds of a case loop, so a has_line check after the
  // loop can match a line logged by an earlier round.
  quarlo_test::LogCapture log;
};

// ---- start ----------------------------------------------------------------------------

TEST_F(TokenRequests, StartRefusalsAndWhatTheyLeaveInTheTable) {
  struct Case {
    const char* name;
    std::vector<std::string> request;
    // Either empty or exactly two entries, the name of a setting and its value.
    std::vector<std::string> settings;
    bool encrypted;
    const char* method;
    std::string error;
    int code;
  } cases[] = {
      {"no client id", {"User = \"bob@x\""}, {}, true, "CLAIMTOBE", "No client ID provided.", 2},
      {"no user", {"ClientId = \"c1\""}, {}, true, "CLAIMTOBE", "No identity request.", 2},
      {"neither: the later check's text", {}, {}, true, "CLAIMTOBE", "No identity request.", 2},
      {"limits eliminate all",
       {"ClientId = \"c1\"", "User = \"bob@x\"", "LimitAuthorization = \"ADVERTISE_MASTER\""},
       {"SEC_TOKEN_REQUEST_LIMITS", "READ, WRITE"},
       true,
       "CLAIMTOBE",
       "All requested authorizations were eliminated by the SEC_TOKEN_REQUEST_LIMITS setting",
       3},
      {"unencrypted",
       {"ClientId = \"c1\"", "User = \"bob@x\""},
       {},
       false,
       "CLAIMTOBE",
       "Request to server was not encrypted.",
       7},
      {"anonymous",
       {"ClientId = \"c1\"", "User = \"bob@x\""},
       {},
       true,
       "anonymous",
       "Request to server was made using ANONYMOUS authentication.",
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start each case from an empty table, so that the check for an empty table below speaks of
    // this case alone.
    reset_token_requests_for_tests();
    if (!c.settings.empty()) insert_config_knob(c.settings[0].c_str(), c.settings[1].c_str());
    // The peer is shared by all rounds, so both transport properties are assigned each time;
    // otherwise the unencrypted case would leak into the anonymous one.
    peer.encrypted = c.encrypted;
    peer.method = c.method;
    const jovalin::Jovalin reply = start_token_request_reply(record_of(c.request), peer);
    EXPECT_EQ(c.error, text_of(reply, "ErrorString"));
    EXPECT_EQ(c.code, code_of(reply));
    // The refused start keeps nothing, and its answer is the error alone.
    EXPECT_EQ(2u, reply.size());
    EXPECT_TRUE(token_request_table().empty());
    // Take the limit back, or it would still apply to the cases that follow.
    if (!c.settings.empty()) insert_config_knob(c.settings[0].c_str(), "");
  }
}

TEST_F(TokenRequests, AStartWaitsWithASevenDigitNumberAndItsLimitsAndLifetime) {
  set_token_request_number_source([] { return 10000042u; });  // 42 after the modulo
  // The value mixes a comma with blanks on purpose: both separate the names, giving the three
  // levels READ, WRITE and ADVERTISE_STARTD.
  insert_config_knob("SEC_TOKEN_REQUEST_LIMITS", "READ, WRITE ADVERTISE_STARTD");
  insert_config_knob("SEC_ISSUED_TOKEN_EXPIRATION", "600");
  // Both asks are cut down. WRITE,DAEMON against the configured three leaves WRITE, since DAEMON
  // is not among them, and 7200 seconds shrink to the configured 600.
  const jovalin::Jovalin reply =
      start("bob@x", {"LimitAuthorization = \"WRITE,DAEMON\"", "TokenLifetime = 7200"});
  // The drawn 10000042 is reduced to 42 and padded with zeros to seven digits. The reply to a
  // waiting start holds this one attribute, as the size check shows.
  EXPECT_EQ("0000042", text_of(reply, "RequestId"));
  EXPECT_EQ(1u, reply.size());
  const TokenRequest& waiting = only_request();
  EXPECT_EQ(TOKEN_REQUEST_PENDING, waiting.state);
  EXPECT_EQ(std::vector<std::string>{"WRITE"}, waiting.authz_bounding_set);
  EXPECT_EQ(600, waiting.lifetime);
  EXPECT_EQ(kNow, waiting.requested_at);
  EXPECT_EQ("alice@example", waiting.requester_identity);
  EXPECT_EQ(
      "[requested_id = bob@x; requester_id = alice@example; peer_location = 127.0.0.1; "
      "m_authz_bounding_set = WRITE]",
      waiting.description());

  // Without LimitAuthorization the bounding set is the configured one,
  // sorted; a negative lifetime is capped too.
  reset_token_requests_for_tests();
  start("bob@x", {"TokenLifetime = -5"});
  EXPECT_EQ((std::vector<std::string>{"ADVERTISE_STARTD", "READ", "WRITE"}),
            only_request().authz_bounding_set);
  EXPECT_EQ(600, only_request().lifetime);
  EXPECT_EQ(
      "[requested_id = bob@x; requester_id = alice@example; peer_location = 127.0.0.1; "
      "m_authz_bounding_set = ADVERTISE_STARTD,READ,WRITE]",
      only_request().description());
  reset_token_requests_for_tests();
  insert_config_knob("SEC_TOKEN_REQUEST_LIMITS", "");
  start("bob@x");
  EXPECT_EQ(
      "[requested_id = bob@x; requester_id = alice@example; peer_location = 127.0.0.1; "
      "m_authz_bounding_set = <none>]",
      only_request().description());
}

// SEC_ISSUED_TOKEN_EXPIRATION caps every issued token, the ones whose
// request asked no lifetime included: those would otherwise never expire.
TEST_F(TokenRequests, IssuedLifetimesAreCappedAskedOrNot) {
  // With -1 or 0 there is no cap: the ask stands, even -5, and a negative lifetime gives a token
  // without an expiry. With 600, an absent or negative ask becomes 600, 7200 is cut to 600, and
  // 100 stays because it is already shorter.
  const struct {
    const char* most;   // SEC_ISSUED_TOKEN_EXPIRATION
    const char* asked;  // TokenLifetime, "" absent
    int64_t lifetime;   // the request's lifetime, -1 for none
  } cases[] = {
      {"-1", "", -1},   {"-1", "7200", 7200}, {"0", "", -1},        {"0", "-5", -5},
      {"600", "", 600}, {"600", "-5", 600},   {"600", "7200", 600}, {"600", "100", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("expiration ") + c.most + ", asked " + c.asked);
    reset_token_requests_for_tests();
    insert_config_knob("SEC_ISSUED_TOKEN_EXPIRATION", c.most);
    std::vector<std::string> asked;
    // An absent ask must leave the attribute out of the record altogether, since a request without
    // TokenLifetime is what the case is about.
    if (*c.asked) asked.push_back(std::string("TokenLifetime = ") + c.asked);

    start("quarlo@pool", asked);
    EXPECT_EQ(c.lifetime, only_request().lifetime);

    // The tokens issued on approval and for a session carry it as expiry.
    const std::string expiry = c.lifetime < 0 ? "" : "\"exp\":" + std::to_string(kNow + c.lifetime);
    // Read the number now: the finish below hands out the token and removes the entry.
    const std::string request_id = token_request_table().begin()->second->request_id;
    // A failed approval has to stop here, because finish would then answer with an empty Token and
    // the claims checks would report misleading errors.
    ASSERT_EQ(0, code_of(approve(request_id)));
    const std::string approved = text_of(finish(request_id), "Token");
    // The same ask goes through the other way of issuing a token, which uses no table entry, to
    // show that the cap applies there as well.
    const std::string session = text_of(session_token_reply(record_of(asked), peer), "Token");
    for (const std::string& token : {approved, session}) {
      if (c.lifetime < 0)
        EXPECT_EQ(std::string::npos, payload_of(token).find("\"exp\""));
      else
        EXPECT_NE(std::string::npos, payload_of(token).find(expiry)) << payload_of(token);
    }
  }
}

TEST_F(TokenRequests, TheTableIsBoundedAndCollidingNumbersGiveUpAfterSixDraws) {
  int draws = 0;
  // Counting up from 0 gives each start a number of its own, so no collision can disturb the
  // count.
  set_token_request_number_source([&draws] { return static_cast<uint32_t>(draws++); });
  // The limit is checked before the insert: a start that finds 1000 requests held is still taken
  // and becomes the 1001st, while the next one finds 1001 and is refused. A reply of size 1 is the
  // number alone, without an error.
  for (int i = 0; i < 1001; ++i) ASSERT_EQ(1u, start("bob@x").size()) << i;
  const jovalin::Jovalin full = start("bob@x");
  EXPECT_EQ("Too many requests in the system.", text_of(full, "ErrorString"));
  EXPECT_EQ(1001u, token_request_table().size());

  reset_token_requests_for_tests();
  draws = 0;
  // Each draw now yields 7 after the modulo, so the first start takes the number and the second
  // can find no free one.
  set_token_request_number_source([&draws] {
    ++draws;
    return 10000007u;
  });
  start("bob@x");
  // Count afresh, leaving out the draw of the start that succeeded.
  draws = 0;
  const jovalin::Jovalin collided = start("bob@x");
  EXPECT_EQ("Unable to generate new request ID", text_of(collided, "ErrorString"));
  EXPECT_EQ(4, code_of(collided));
  // Six draws, all colliding, end the search, which would otherwise loop forever on a source like
  // this one. The request already held under the number is left as it was.
  EXPECT_EQ(6, draws);
  EXPECT_EQ(1u, token_request_table().size());
}

// A request's texts are bounded only by the message size: a peer that may
// start requests (often anyone) must not park a megabyte in each of the
// thousand places. The bytes held stop the table before its count does;
// small requests still fit beside the large ones held.
TEST_F(TokenRequests, TheTableIsBoundedInBytesToo) {
  const std::string large_id(1000000, 'c');
  size_t held = 0;
  int refused = 0;
  // Each request holds at least a megabyte through its client id. Four fit and the other four are
  // refused, so the byte limit lies between the size of four and of five such requests, far below
  // the limit on their count.
  for (int i = 0; i < 8; ++i) {
    jovalin::Jovalin request;
    request.InsertString("ClientId", large_id);
    request.InsertString("User", "bob@x");
    const jovalin::Jovalin reply = start_token_request_reply(request, peer);
    if (text_of(reply, "ErrorString") == "Too many requests in the system.") {
      ++refused;
      EXPECT_EQ("<absent>", text_of(reply, "RequestId"));
    }
  }
  // Add up what the entries themselves report, so the limit is compared with the table's content
  // and not with a separately kept total.
  for (const auto& entry : token_request_table()) held += entry.second->heldBytes();
  EXPECT_EQ(4, refused);
  EXPECT_EQ(4u, token_request_table().size());
  EXPECT_LE(held, kMostPendingTokenRequestBytes);
  // A refusal does not close the table: the size of the newcomer counts, and a small request still
  // fits in the room that a large one could not use.
  EXPECT_NE("<absent>", text_of(start("bob@x"), "RequestId"));
  EXPECT_EQ(5u, token_request_table().size());
  // The refusals cost the log a line in ten seconds, not one each.
  EXPECT_LE(log.count_containing("Token requests: "), 1);
}

TEST_F(TokenRequests, WithoutASigningKeyAStartStaysPendingAndSaysWhy) {
  insert_config_knob("SEC_TOKEN_ISSUER_KEY", "MISSING");
  peer.encrypted = false;  // judged only once a key is there
  // Unlike the refusals that keep nothing, this reply carries a number and an error together, and
  // the number is valid because the request stays in the table. Code 4 instead of 7 shows that the
  // missing key is noticed before the lack of encryption.
  const jovalin::Jovalin reply = start("bob@x");
  EXPECT_NE("<absent>", text_of(reply, "RequestId"));
  EXPECT_EQ(4, code_of(reply));
  EXPECT_NE(std::string::npos,
            text_of(reply, "ErrorString").find("TOKEN_UTILS:4:Server does not have a signing key"));
  EXPECT_EQ(TOKEN_REQUEST_PENDING, only_request().state);
}

// ---- finish and approve ----------------------------------------------------------------

TEST_F(TokenRequests, FinishAnswersByStateAndHandsTheTokenOutOnce) {
  const std::string id = text_of(start("bob@x", {"LimitAuthorization = \"READ\""}), "RequestId");
  // A pending request answers with an empty Token and no removal, so a client can ask again with
  // the same number until someone approves.
  EXPECT_EQ("", text_of(finish(id), "Token"));
  EXPECT_EQ(1u, token_request_table().size());

  // A wrong client id is refused without touching the entry. Were it removed, anyone guessing a
  // number could cancel another client's request.
  const jovalin::Jovalin wrong = finish(id, "c2");
  EXPECT_EQ("Client ID is incorrect.", text_of(wrong, "ErrorString"));
  EXPECT_EQ(3, code_of(wrong));
  EXPECT_EQ(1u, token_request_table().size());

  EXPECT_EQ(0, code_of(approve(id)));
  EXPECT_EQ(TOKEN_REQUEST_SUCCESSFUL, only_request().state);
  // This finish both returns the token and drops the entry, which is why the same call further
  // down no longer knows the number.
  const std::string token = text_of(finish(id), "Token");
  EXPECT_NE(std::string::npos, payload_of(token).find("\"sub\":\"bob@x\"")) << payload_of(token);
  EXPECT_NE(std::string::npos, payload_of(token).find("\"scope\":\"quarlo:/READ\""));
  EXPECT_TRUE(token_request_table().empty());
  const jovalin::Jovalin again = finish(id);
  EXPECT_EQ("Request ID is not known.", text_of(again, "ErrorString"));
  EXPECT_EQ(3, code_of(again));
}

TEST_F(TokenRequests, FinishOfFailedAndExpiredRequestsAnswersAndRemoves) {
  const struct {
    TokenRequestState state;
    const char* error;
    int code;
  } cases[] = {
      {TOKEN_REQUEST_FAILED, "Request failed.", 4},
      {TOKEN_REQUEST_EXPIRED, "Request has expired.", 5},
      {TOKEN_REQUEST_SUCCESSFUL, "Internal state error.", 6},  // with no token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    reset_token_requests_for_tests();
    const std::string id = text_of(start("bob@x"), "RequestId");
    // Set the state directly, skipping the clock and the sweep. For the successful state this also
    // produces a request that has no token, a combination that approval does not leave behind.
    only_request().state = c.state;
    const jovalin::Jovalin reply = finish(id);
    EXPECT_EQ(c.error, text_of(reply, "ErrorString"));
    EXPECT_EQ(c.code, code_of(reply));
    // All three answers are final, so the entry goes with them; a second finish would not find it.
    EXPECT_TRUE(token_request_table().empty());
  }
}

TEST_F(TokenRequests, FinishChecksItsRequestBeforeTheTable) {
  // The table is empty throughout, so "not known" means that the id passed the number check. "
  // +12abc" does: leading blanks, a sign and trailing text are accepted and it reads as 12. "x12"
  // has no leading digits, and 99999999999 does not fit in 32 bits. With both ids missing, the
  // text about the request id wins.
  const struct {
    std::vector<std::string> request;
    const char* error;
  } cases[] = {
      {{"RequestId = \"1\""}, "No client ID provided."},
      {{"ClientId = \"c1\""}, "No request ID provided."},
      {{}, "No request ID provided."},
      {{"ClientId = \"c1\"", "RequestId = \"x12\""}, "Unable to convert request ID to integer."},
      {{"ClientId = \"c1\"", "RequestId = \"99999999999\""},
       "Unable to convert request ID to integer."},
      {{"ClientId = \"c1\"", "RequestId = \"  +12abc\""}, "Request ID is not known."},
  };
  for (const auto& c : cases) {
    const jovalin::Jovalin reply = finish_token_request_reply(record_of(c.request), peer);
    EXPECT_EQ(c.error, text_of(reply, "ErrorString"));
  }
}

TEST_F(TokenRequests, ApproveRefusalsInTheirOrder) {
  // A fixed 12 lets the cases write the id as "12" or "0000012"; the id is compared as a number,
  // so both find the request.
  set_token_request_number_source([] { return 12u; });
  start("bob@x");
  // An unknown number is reported even when the key is missing too, while a missing key outranks a
  // missing client id. A wrong client id gets the same text and code as an unknown number, so the
  // reply does not reveal that the number exists. Privilege is judged after the ids and the key.
  const struct {
    const char* name;
    std::vector<std::string> request;
    bool administrator;
    const char* key;
    std::string error;
    int code;
  } cases[] = {
      {"no id", {"ClientId = \"c1\""}, true, "", "Request ID not provided.", 1},
      {"empty id",
       {"RequestId = \"\"", "ClientId = \"c1\""},
       true,
       "",
       "Request ID not provided.",
       1},
      {"not a number",
       {"RequestId = \"x\"", "ClientId = \"c1\""},
       true,
       "",
       "Unable to convert request ID to integer.",
       2},
      {"unknown", {"RequestId = \"13\"", "ClientId = \"c1\""}, true, "", "Request unknown.", 5},
      {"unknown, no key either",
       {"RequestId = \"13\"", "ClientId = \"c1\""},
       true,
       "MISSING",
       "Request unknown.",
       5},
      {"no client id", {"RequestId = \"12\""}, true, "", "Client ID not provided.", 1},
      {"no client id and no key: the key's error",
       {"RequestId = \"12\""},
       true,
       "MISSING",
       "TOKEN_UTILS:4:Server does not have a signing key configured.",
       4},
      {"wrong client",
       {"RequestId = \"0000012\"", "ClientId = \"c2\""},
       true,
       "",
       "Request unknown.",
       5},
      {"someone else's, not an administrator",
       {"RequestId = \"12\"", "ClientId = \"c1\""},
       false,
       "",
       "Insufficient privilege to approve request.",
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    administrator = c.administrator;
    // Set in each round, also back to POOL, so that a case with the missing key does not spoil the
    // next one.
    insert_config_knob("SEC_TOKEN_ISSUER_KEY", *c.key ? c.key : "POOL");
    const jovalin::Jovalin reply = approve_token_request_reply(record_of(c.request), peer);
    EXPECT_EQ(c.code, code_of(reply));
    // A substring search, since the error about the key can carry more text around the part
    // compared.
    EXPECT_NE(std::string::npos, text_of(reply, "ErrorString").find(c.error))
        << text_of(reply, "ErrorString");
    // A refused approval must leave the request pending; otherwise the later cases, and the
    // approval after the loop, would meet a different state.
    EXPECT_EQ(TOKEN_REQUEST_PENDING, only_request().state);
  }
  EXPECT_TRUE(log.has_line("Request ID (13) unknown."));
  // The log tells apart what the reply merges, and it quotes the id as the caller wrote it, zeros
  // included.
  EXPECT_TRUE(log.has_line("Request ID (0000012) correct but client ID (c2) incorrect."));

  // A non-administrator may approve a request for its own identity; a
  // second approval finds the request no longer pending.
  insert_config_knob("SEC_TOKEN_ISSUER_KEY", "POOL");
  administrator = false;
  // The comparison is with the identity requested, bob@x, and not with alice@example, who made the
  // request.
  peer.identity = "bob@x";
  EXPECT_EQ(0, code_of(approve("12")));
  const jovalin::Jovalin twice = approve("12");
  EXPECT_EQ("Request in incorrect state.", text_of(twice, "ErrorString"));
  EXPECT_EQ(5, code_of(twice));
}

TEST_F(TokenRequests, ASessionLimitedAwayFromAdministratorIsNoAdministrator) {
  start("bob@x");
  jovalin::Jovalin policy;
  policy.InsertString("LimitAuthorization", "READ");
  // The peer holds a pointer, so the record must outlive the calls that use it, and the change
  // made to it further down takes effect without another assignment.
  peer.policy = &policy;
  // The administrator flag is still true here, so the refusal comes from the session's limit
  // alone.
  EXPECT_EQ(6, code_of(approve(only_request().request_id)));
  // A list ends with a closing record, so 1 means that no request was shown and 2 means that one
  // was.
  EXPECT_EQ(1u, list_token_requests_reply(record_of({}), peer).size());
  policy.InsertString("LimitAuthorization", "READ,ADMINISTRATOR");
  EXPECT_EQ(2u, list_token_requests_reply(record_of({}), peer).size());
}

// ---- list ------------------------------------------------------------------------------

TEST_F(TokenRequests, ListShowsPendingRequestsToAdministratorsAndOwnersAndEndsWithOwnerZero) {
  start("bob@x", {"LimitAuthorization = \"READ,WRITE\"", "TokenLifetime = 60"});
  start("carol@x");
  start("dave@x");
  // Which of the three comes first depends on the numbers drawn, so the test fails whichever it is
  // and remembers its owner for the checks below.
  token_request_table().begin()->second->state = TOKEN_REQUEST_FAILED;
  const std::string failed_owner = token_request_table().begin()->second->requested_identity;

  std::vector<jovalin::Jovalin> all = list_token_requests_reply(record_of({}), peer);
  // Two requests still pending plus the closing record.
  ASSERT_EQ(3u, all.size());
  // Stops before the closing record, which has none of these attributes. Writing i + 1 on the left
  // avoids the wrap of size() - 1 on an empty vector.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_NE(failed_owner, text_of(all[i], "RequestedIdentity"));
    EXPECT_EQ("c1", text_of(all[i], "ClientId"));
    EXPECT_EQ("alice@example", text_of(all[i], "AuthenticatedIdentity"));
    EXPECT_EQ("127.0.0.1", text_of(all[i], "PeerLocation"));
    if (text_of(all[i], "RequestedIdentity") == "bob@x") {
      EXPECT_EQ("READ,WRITE", text_of(all[i], "LimitAuthorization"));
      int64_t lifetime = 0;
      EXPECT_TRUE(all[i].ComputeAttrInt64Exact("TokenLifetime", lifetime));
      EXPECT_EQ(60, lifetime);
    } else {
      // A request without limits or lifetime omits the attributes, so a reader need not know a
      // special value for "none".
      EXPECT_FALSE(all[i].LookupExpr("LimitAuthorization"));
      EXPECT_FALSE(all[i].LookupExpr("TokenLifetime"));
    }
  }
  int32_t owner = -1;
  // Owner 0 as an integer marks the end of the list. It comes with ErrorCode 0 and no ErrorString,
  // so success is stated and not merely implied.
  EXPECT_TRUE(all.back().ComputeAttrIntExact("Owner", owner));
  EXPECT_EQ(0, owner);
  EXPECT_EQ(0, code_of(all.back()));
  EXPECT_FALSE(all.back().LookupExpr("ErrorString"));

  // One by its id text; the owner sees only its own.
  const std::string carol_id = [&] {
    for (auto& entry : token_request_table()) {
      if (entry.second->requested_identity == "carol@x") return entry.second->request_id;
    }
    return std::string();
  }();
  // If carol's request is the failed one, asking for it by id would not show it, so the check
  // would not apply.
  if (failed_owner != "carol@x") {
    std::vector<jovalin::Jovalin> one =
        list_token_requests_reply(record_of({"RequestId = \"" + carol_id + "\""}), peer);
    ASSERT_EQ(2u, one.size());
    EXPECT_EQ(carol_id, text_of(one[0], "RequestId"));
  }
  administrator = false;
  peer.identity = "dave@x";
  std::vector<jovalin::Jovalin> own = list_token_requests_reply(record_of({}), peer);
  // All three requests were made by alice, so dave sees his by the identity requested. It is the
  // closing record alone if his was the one that failed.
  EXPECT_EQ(failed_owner == "dave@x" ? 1u : 2u, own.size());

  const std::vector<jovalin::Jovalin> bad =
      list_token_requests_reply(record_of({"RequestId = \"abc\""}), peer);
  ASSERT_EQ(1u, bad.size());
  EXPECT_EQ(2, code_of(bad[0]));
  EXPECT_EQ("Unable to convert request ID to integer.", text_of(bad[0], "ErrorString"));
}

// ---- auto-approval ---------------------------------------------------------------------

TEST_F(TokenRequests, AutoApprovalBoundsAndItsTokenInTheStartReply) {
  const struct {
    const char* name;
    std::string user;
    // Every level asked must be one of the advertise levels: a single READ beside them spoils the
    // request, and naming no limits at all does not qualify either.
    const char* limits;
    // A negative value puts the rule after the start: with -60 it is made at 1700000060 and still
    // covers the request, with -61 it does not. With 100 and a lifetime of 99 the rule ended at
    // 1699999999, one second before the start.
    int64_t rule_shift;  // the rule was made this long before the start
    int64_t rule_lifetime;
    bool approved;
  } cases[] = {
      {"a daemon identity advertising", "quarlo@pool", "ADVERTISE_STARTD", 0, 3600, true},
      {"all three advertise levels", "quarlo@pool",
       "ADVERTISE_STARTD,ADVERTISE_SCHEDD,ADVERTISE_MASTER", 0, 3600, true},
      {"READ beside it", "quarlo@pool", "ADVERTISE_STARTD,READ", 0, 3600, false},
      {"no limits", "quarlo@pool", "", 0, 3600, false},
      {"another identity", "alice@pool", "ADVERTISE_STARTD", 0, 3600, false},
      {"made 60 s before the rule", "quarlo@pool", "ADVERTISE_STARTD", -60, 3600, true},
      {"made 61 s before the rule", "quarlo@pool", "ADVERTISE_STARTD", -61, 3600, false},
      {"the rule expired", "quarlo@pool", "ADVERTISE_STARTD", 100, 99, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_token_requests_for_tests();
    // The rule takes its time from the clock when it is added, so the clock is moved for that call
    // and put back before the request is made.
    quarlo_platform::fix_wall_clock(kNow - c.rule_shift);
    ASSERT_TRUE(add_auto_approval_rule("127.0.0.0/8", c.rule_lifetime, nullptr));
    quarlo_platform::fix_wall_clock(kNow);
    // A start that no rule approves therefore falls through to the encryption check and ends with
    // code 7, which the code comparison below relies on.
    peer.encrypted = false;  // auto-approval comes first
    std::vector<std::string> more;
    if (*c.limits) more.push_back(std::string("LimitAuthorization = \"") + c.limits + "\"");
    const jovalin::Jovalin reply = start(c.user, more);
    EXPECT_EQ(c.approved, text_of(reply, "Token") != "<absent>") << text_of(reply, "ErrorString");
    // An approved reply has no ErrorCode, so the -999 of code_of is read as 0 here.
    EXPECT_EQ(c.approved ? 0 : 7, code_of(reply) == -999 ? 0 : code_of(reply));
    // Empty in both outcomes: an approved start gets its token in the reply and needs no finish,
    // and a refused one is not kept.
    EXPECT_TRUE(token_request_table().empty());
  }
  EXPECT_TRUE(
      log.has_line("Token request [requested_id = quarlo@pool; requester_id = "
                   "alice@example; peer_location = 127.0.0.1; m_authz_bounding_set = "
                   "ADVERTISE_STARTD] approved via auto-approval rule [netblock = "
                   "127.0.0.0/8; lifetime_left = 3600]."));
  // A peer outside the netblock.
  reset_token_requests_for_tests();
  ASSERT_TRUE(add_auto_approval_rule("10.0.0.0/8", 3600, nullptr));
  EXPECT_EQ("<absent>",
            text_of(start("quarlo@pool", {"LimitAuthorization = \"ADVERTISE_STARTD\""}), "Token"));
  EXPECT_TRUE(
      log.has_line("Cannot auto-approve request; peer 127.0.0.1 does not match netblock "
                   "10.0.0.0/8."));
}

TEST_F(TokenRequests, AnExpiredRequestIsNotAutoApproved) {
  // The asked lifetime counts from the moment of the request, not of the approval, so at 101
  // seconds a token of 100 would be born expired.
  start("quarlo@pool", {"LimitAuthorization = \"ADVERTISE_STARTD\"", "TokenLifetime = 100"});
  quarlo_platform::fix_wall_clock(kNow + 101);
  // Code 0 says that the rule was accepted. That a pending request was passed over shows up in its
  // state and in the log, not in this reply.
  EXPECT_EQ(0, code_of(auto_approve("127.0.0.1/32", 600)));
  EXPECT_EQ(TOKEN_REQUEST_PENDING, only_request().state);
  EXPECT_TRUE(
      log.has_line("Cannot auto-approve request because it is expired (token was "
                   "requested at 1700000000; lifetime is 100; now is 1700000101)."));
}

TEST_F(TokenRequests, AutoApproveRulesApprovePendingRequestsAndAreBounded) {
  start("quarlo@pool", {"LimitAuthorization = \"ADVERTISE_MASTER\""});
  start("bob@x");
  EXPECT_EQ(0, code_of(auto_approve("127.0.0.1", 7200)));
  ASSERT_EQ(1u, auto_approval_rules().size());
  // The 7200 seconds asked are cut to one hour, so the rule ends at 1700003600.
  EXPECT_EQ(kNow + 3600, auto_approval_rules()[0].expires);
  int successful = 0;
  for (auto& entry : token_request_table()) {
    const bool daemon = entry.second->requested_identity == "quarlo@pool";
    // The rule is applied at once to what is waiting. The peer's address matches for both
    // requests, but bob@x is not the daemon identity and names no limits, so it still needs an
    // approval by hand.
    EXPECT_EQ(daemon ? TOKEN_REQUEST_SUCCESSFUL : TOKEN_REQUEST_PENDING, entry.second->state);
    successful += daemon;
  }
  EXPECT_EQ(1, successful);
  EXPECT_TRUE(
      log.has_line("Token request [requested_id = quarlo@pool; requester_id = "
                   "alice@example; peer_location = 127.0.0.1; m_authz_bounding_set = "
                   "ADVERTISE_MASTER] passed via auto-approval rule [netblock = 127.0.0.1; "
                   "lifetime_left = 3600]."));

  // Zero counts as invalid, like a negative lifetime. A netblock is a single one: two addresses
  // joined by a comma are refused although each would do by itself.
  const struct {
    const char* subnet;
    int64_t lifetime;
    int code;
    const char* text;
  } refusals[] = {
      {"127.0.0.1", 0, -1, "DAEMON:-1:Auto-approval rule lifetimes must be greater than zero."},
      {"127.0.0.1", -5, -1, "DAEMON:-1:Auto-approval rule lifetimes must be greater than zero."},
      {"not a net", 60, -2, "DAEMON:-2:Auto-approval rule netblock invalid."},
      {"127.0.0.1,10.0.0.1", 60, -2, "DAEMON:-2:Auto-approval rule netblock invalid."},
  };
  for (const auto& r : refusals) {
    const jovalin::Jovalin reply = auto_approve(r.subnet, r.lifetime);
    EXPECT_EQ(r.code, code_of(reply));
    EXPECT_EQ(r.text, text_of(reply, "ErrorString"));
  }
  // The accepted rule is still the sole one; none of the refused ones was stored.
  EXPECT_EQ(1u, auto_approval_rules().size());
  // Without a Lifetime the rule's lifetime is -1.
  EXPECT_EQ(-1, code_of(auto_approve_token_request_reply(record_of({"Subnet = \"*\""}), peer)));
}

// ---- the rate limiter ------------------------------------------------------------------

TEST_F(TokenRequests, FinishesAreRefusedOnlyOnceTheTenSecondAverageExceedsTheLimit) {
  const std::string id = text_of(start("bob@x"), "RequestId");
  // Within one second every finish is judged by the last refresh's rate.
  for (int i = 0; i < 200; ++i) ASSERT_EQ("", text_of(finish(id), "Token")) << i;
  // The next second folds 201 finishes into the average: about 19 a second.
  quarlo_platform::shift_wall_clock(1);
  // The limiter refreshes its rate when the second changes, so this call is the first to be judged
  // by the burst. It counts itself as well, hence 201 and not 200.
  const jovalin::Jovalin refused = finish(id);
  EXPECT_EQ("Request rate limit hit.", text_of(refused, "ErrorString"));
  EXPECT_EQ(5, code_of(refused));
  EXPECT_GT(finish_rate_limiter().rate(), 10);

  // Fifty in a second stay under the limit.
  reset_token_requests_for_tests();
  const std::string next = text_of(start("bob@x"), "RequestId");
  // With the finish after the clock shift this makes 51. At the weight that turns 201 into about
  // 19, they average roughly 5 a second, below the limit of 10.
  for (int i = 0; i < 50; ++i) finish(next);
  quarlo_platform::shift_wall_clock(1);
  EXPECT_EQ("", text_of(finish(next), "Token"));
  EXPECT_GT(finish_rate_limiter().rate(), 0);
  EXPECT_LE(finish_rate_limiter().rate(), 10);
}

// ---- the sweep and the reconfiguration ---------------------------------------------------

TEST_F(TokenRequests, TheSweepExpiresOldRequestsAndRemovesThemAnHourLater) {
  // A fixed number, because the log lines checked below name the request by it, without the
  // padding of the id text.
  set_token_request_number_source([] { return 5u; });
  start("bob@x");
  // Set after the start and still effective: the sweep reads the setting when it runs and does not
  // take it from the request.
  insert_config_knob("SEC_TOKEN_REQUEST_LIFETIME", "100");
  // The comparison is strict. At an age of exactly 100 the request is still pending, and one
  // second later it has expired.
  quarlo_platform::fix_wall_clock(kNow + 100);
  cleanup_request_map();
  EXPECT_EQ(TOKEN_REQUEST_PENDING, only_request().state);
  quarlo_platform::fix_wall_clock(kNow + 101);
  cleanup_request_map();
  EXPECT_EQ(TOKEN_REQUEST_EXPIRED, only_request().state);
  EXPECT_TRUE(log.has_line("Request 5 has expired."));
  // An expired request stays for another 3600 seconds, so that its client can still be told that
  // it expired. At 100 + 3600 = 3700 it is kept, at 3701 it goes.
  quarlo_platform::fix_wall_clock(kNow + 3700);
  cleanup_request_map();
  EXPECT_EQ(1u, token_request_table().size());
  quarlo_platform::fix_wall_clock(kNow + 3701);
  cleanup_request_map();
  EXPECT_TRUE(token_request_table().empty());
  EXPECT_TRUE(log.has_line("Cleaning up request 5."));
}

TEST_F(TokenRequests, TheSweepDropsExpiredRulesKeepingTheOrderOfTheRest) {
  // The lifetimes are out of order, so the expired rules, those of 50 and 10 seconds, stand
  // between ones that stay. Removal that skipped an element or swapped in the last one would show
  // in the result.
  for (const auto& [net, lifetime] : std::vector<std::pair<std::string, int64_t>>{
           {"10.0.0.1", 50}, {"10.0.0.2", 500}, {"10.0.0.3", 10}, {"10.0.0.4", 300}}) {
    ASSERT_TRUE(add_auto_approval_rule(net, lifetime, nullptr));
  }
  quarlo_platform::fix_wall_clock(kNow + 51);
  cleanup_request_map();
  std::vector<std::string> left;
  for (const AutoApprovalRule& rule : auto_approval_rules()) left.push_back(rule.netblock[0]);
  EXPECT_EQ((std::vector<std::string>{"10.0.0.2", "10.0.0.4"}), left);
}

TEST_F(TokenRequests, AfterAReconfigurationAPendingRequestHasFailed) {
  const std::string id = text_of(start("bob@x"), "RequestId");
  // Gives the reconfiguration a rule to drop, so that the empty list below proves something.
  ASSERT_TRUE(add_auto_approval_rule("*", 60, nullptr));
  drop_token_approval_rules_and_fail_requests();
  EXPECT_TRUE(auto_approval_rules().empty());
  // The request was marked as failed and not erased, so its client gets a definite answer instead
  // of an unknown number.
  const jovalin::Jovalin reply = finish(id);
  EXPECT_EQ("Request failed.", text_of(reply, "ErrorString"));
  EXPECT_EQ(4, code_of(reply));
}

// ---- session tokens and the rest ----------------------------------------------------------

TEST_F(TokenRequests, SessionTokensFollowTheSession) {
  jovalin::Jovalin policy;
  peer.policy = &policy;
  // Without limits: the asked list, the lifetime asked.
  std::string token =
      text_of(session_token_reply(
                  record_of({"LimitAuthorization = \"READ WRITE\"", "TokenLifetime = 600"}), peer),
              "Token");
  // The asked list was separated by a blank, and the scopes come out in the same order, each with
  // its prefix. The subject is the peer's own identity, since a session token cannot name another
  // user.
  EXPECT_NE(std::string::npos, payload_of(token).find("\"scope\":\"quarlo:/READ quarlo:/WRITE\""));
  EXPECT_NE(std::string::npos, payload_of(token).find("\"exp\":1700000600"));
  EXPECT_NE(std::string::npos, payload_of(token).find("\"sub\":\"alice@example\""));

  // Capped by the session's expiry; none asked takes what is left.
  policy.InsertInt64("TokenExpirationTime", kNow + 100);
  // The earlier of the two ends wins: 600 seconds were asked but the session has 100 left, so the
  // expiry is 1700000100.
  token = text_of(session_token_reply(record_of({"TokenLifetime = 600"}), peer), "Token");
  EXPECT_NE(std::string::npos, payload_of(token).find("\"exp\":1700000100"));
  token = text_of(session_token_reply(record_of({}), peer), "Token");
  EXPECT_NE(std::string::npos, payload_of(token).find("\"exp\":1700000100"));
  quarlo_platform::fix_wall_clock(kNow + 101);
  // Once the session's end has passed there is no lifetime left to give, and the call is refused
  // instead of issuing a token that is already expired.
  jovalin::Jovalin expired = session_token_reply(record_of({}), peer);
  EXPECT_EQ("Cannot create new session as original one expired.", text_of(expired, "ErrorString"));
  EXPECT_EQ(3, code_of(expired));
  // Bring the clock back and remove the expiry, so that the checks of the limits below are not cut
  // short by it.
  quarlo_platform::fix_wall_clock(kNow);
  policy.DeleteAttr("TokenExpirationTime");

  // A limited session never widens: what it does not admit is dropped, an
  // empty ask takes its list, nothing left is refused.
  policy.InsertString("LimitAuthorization", "READ");
  token = text_of(session_token_reply(record_of({"LimitAuthorization = \"READ,WRITE\""}), peer),
                  "Token");
  EXPECT_NE(std::string::npos, payload_of(token).find("\"scope\":\"quarlo:/READ\""));
  token = text_of(session_token_reply(record_of({}), peer), "Token");
  EXPECT_NE(std::string::npos, payload_of(token).find("\"scope\":\"quarlo:/READ\""));
  // Neither level is admitted by READ, so the list becomes empty. That must not be treated like an
  // empty ask, which would take the session's list and hide the refusal.
  const jovalin::Jovalin widened =
      session_token_reply(record_of({"LimitAuthorization = \"WRITE,ADMINISTRATOR\""}), peer);
  EXPECT_EQ("Requested authorizations are not permitted by this session.",
            text_of(widened, "ErrorString"));
  EXPECT_EQ(3, code_of(widened));
  EXPECT_EQ("<absent>", text_of(widened, "Token"));
}

TEST_F(TokenRequests, SessionTokenRefusals) {
  // The peer stays authenticated; a missing mapping by itself is enough for the refusal.
  peer.mapped = false;
  jovalin::Jovalin reply = session_token_reply(record_of({}), peer);
  EXPECT_EQ("Server did not successfully authenticate session.", text_of(reply, "ErrorString"));
  EXPECT_EQ(2, code_of(reply));
  // Restored, so that the next call gets past this check and reaches the one for the key.
  peer.mapped = true;
  insert_config_knob("SEC_TOKEN_ISSUER_KEY", "MISSING");
  reply = session_token_reply(record_of({}), peer);
  EXPECT_EQ("Server does not have access to requested key.", text_of(reply, "ErrorString"));
  EXPECT_EQ(1, code_of(reply));
  // The name of the missing key goes to the log, while the reply speaks just of the requested key.
  EXPECT_TRUE(
      log.has_line("Daemon configured to sign with key named MISSING; this is not "
                   "available."));

  // The exchange answers with a fixed refusal even though a token is supplied and the peer is
  // mapped.
  reply = exchange_scitoken_reply(record_of({"Token = \"t\""}), peer);
  EXPECT_EQ("Server not built with SciTokens support", text_of(reply, "ErrorString"));
  EXPECT_EQ(2, code_of(reply));
}

}  // namespace
}  // namespace token_requests_test
