// The daemon handle's client commands against the test daemon: token
// requests through their whole life, session tokens used for TOKEN
// authentication, the claim-agent command against the claim-agent role,
// the instance id and the clock offset; and the faults each must survive.
// Tokens are signed with a pool key made in a temporary key directory and
// checked by PyJWT.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_method_hooks.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/quarlo_io/auth/tokens/pyjwt_peer.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/test_command_server.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_client_commands_test {
namespace {

using quarlo::ErrorStack;
using quarlo_test::HandshakeClient;
using quarlo_test::stack_has_error;
using quarlo_test::TempDir;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

constexpr const char* kDomain = "pool.test";

// The daemon's settings: CLAIMTOBE (and TOKEN) with encryption, every
// level granted to everyone but ADMINISTRATOR, which only "admin" holds.
TestDaemonOptions daemon_options(const std::string& release_dir,
                                 std::vector<std::string> more = {}) {
  TestDaemonOptions options;
  options.settings = quarlo_test::claim_server_settings(
      {"SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE,TOKEN", "ALLOW_DAEMON=*",
       "ALLOW_ADMINISTRATOR=admin@" + std::string(kDomain), "RELEASE_DIR=" + release_dir,
       "TRUST_DOMAIN=" + std::string(kDomain), "UID_DOMAIN=" + std::string(kDomain),
       "TESTD_CLAIM_AGENT=true", "SEC_CLAIMTOBE_INCLUDE_DOMAIN=true"});
  // The extras go behind the common settings; the fault tests switch on their TESTD_ faults this
  // way.
  options.settings.insert(options.settings.end(), more.begin(), more.end());
  options.report = false;
  return options;
}

// The handle's client: a user of the pool that claims its name (CLAIMTOBE
// holds only for the command's own level), or the administrator, who
// authenticates with a token of the pool key that carries no limits.
class CommandClient : public HandshakeClient {
 public:
  // The claim comes last, once the domain settings and the method hooks it depends on are in
  // place. A fresh client is therefore bob until a test says otherwise.
  explicit CommandClient(const std::string& release_dir) : release_dir_(release_dir) {
    set("RELEASE_DIR", release_dir.c_str());
    set("UID_DOMAIN", kDomain);
    set("TRUST_DOMAIN", kDomain);
    set("SEC_CLAIMTOBE_INCLUDE_DOMAIN", "true");
    quarlo::install_security_method_hooks(quarlo::built_in_security_method_hooks());
    claim("bob");
  }
  // The hooks belong to the process, not to the object, so two clients must not overlap: the end
  // of one would take the hooks from the other. GarbageReplies makes its second client after
  // expect_failure has destroyed the first.
  ~CommandClient() { quarlo::install_security_method_hooks(nullptr); }

  // A new claimed user: the sessions of the former one are forgotten.
  void claim(const char* user) {
    set("SEC_CLIENT_AUTHENTICATION_METHODS", "CLAIMTOBE");
    set("SEC_CLAIMTOBE_USER", user);
    // A session kept from the former user could carry the next command under the old identity,
    // with no new authentication.
    quarlo::SecMan::forgetAllSessions();
  }
  // Authenticates with TOKEN from now on, with the token given (a fresh
  // administrator's token when empty).
  void use_token(std::string token = "") {
    // The parameter is a copy, so the token issued here is written into it without touching the
    // caller's string.
    if (token.empty()) {
      EXPECT_TRUE(quarlo::issueSignedToken("admin@pool.test", "POOL", {}, 3600, token, 0, nullptr));
    }
    const std::string token_dir = release_dir_ + "/client-tokens";
    // The result is not checked because the directory is already there when a test calls this a
    // second time.
    mkdir(token_dir.c_str(), 0700);
    // Truncating leaves one token in the file, so a former identity cannot be picked up beside the
    // new one. The unnamed stream closes at the end of the statement, which puts the token on disk
    // before the rescan below.
    std::ofstream(token_dir + "/token", std::ios::trunc) << token << "\n";
    set("SEC_TOKEN_DIRECTORY", token_dir.c_str());
    set("SEC_CLIENT_AUTHENTICATION_METHODS", "TOKEN");
    // These three steps follow the file and the settings, so that what is looked up afresh comes
    // from the new ones. Done earlier, they could bring back the former token.
    quarlo::reset_token_utils_for_tests();
    quarlo::Quarlo_Auth_Passwd::request_token_rescan();
    quarlo::SecMan::forgetAllSessions();
  }

 private:
  // Kept for use_token, which makes the client's token directory under it.
  std::string release_dir_;
};

// One key directory, pool key and daemon serve the whole suite, while the client and the handle
// are new for each test. What a test leaves in the daemon, such as the auto-approval rule, may
// therefore still be there for a later one.
class DaemonClientCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    mkdir((*dir / "tokens.sk").c_str(), 0700);
    // The pool key, made as a collector makes it, and its bytes for PyJWT.
    quarlo::clear_config_knobs();
    // Points the key functions at the temporary directory; the daemon below gets the same one as
    // its RELEASE_DIR.
    quarlo::insert_config_knob("RELEASE_DIR", dir->path().c_str());
    quarlo::replace_mySubSystem("COLLECTOR", quarlo::SUBSYSTEM_TYPE_COLLECTOR);
    quarlo::ensurePoolSigningKey();
    // The collector's role lasts just for the making of the key; from here on the process acts as
    // a tool.
    quarlo::replace_mySubSystem("TOOL", quarlo::SUBSYSTEM_TYPE_TOOL);
    pool_key = new std::string;
    // PyJWT is handed these bytes in verified_claims. A key that could not be read shows as an
    // empty string, which SetUp refuses.
    quarlo::getTokenSigningKey("POOL", *pool_key, nullptr);
    // Drops what the key setup left in this process, so that the tests run on the settings of
    // their own CommandClient.
    quarlo::reset_token_utils_for_tests();
    quarlo::clear_config_knobs();
    // Started last, when the key is already in the directory it is given.
    daemon = new TestDaemon(daemon_options(dir->path()));
  }
  static void TearDownTestSuite() {
    // The daemon goes before the directory it runs on.
    delete daemon;
    delete pool_key;
    delete dir;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests need not check the
    // daemon, the key or the handle again.
    ASSERT_TRUE(daemon->ok());
    ASSERT_FALSE(pool_key->empty());
    // The client is made first, so its settings and hooks are in force when the handle is created;
    // TearDown goes the other way round.
    client = std::make_unique<CommandClient>(dir->path());
    handle = std::make_unique<quarlo::Daemon>(quarlo::DT_ANY, daemon->loopback_address().c_str());
  }
  void TearDown() override {
    handle.reset();
    client.reset();
    // Sessions are kept per process, not per client, and would otherwise reach into the next test.
    quarlo::SecMan::forgetAllSessions();
  }

  // The claims of a token PyJWT verified under the pool key.
  static nlohmann::json verified_claims(const std::string& token) {
    // A good answer has the claims as JSON behind its first newline. An answer without a newline
    // is taken as the error text.
    const std::string verified = quarlo_test::pyjwt_verify_derived(token, *pool_key);
    const size_t newline = verified.find('\n');
    // The nested braces make a JSON object with the key "error". Lookups such as value("sub", "")
    // then give their default, so the expectation fails instead of throwing, and dump() shows the
    // reason.
    if (newline == std::string::npos) return {{"error", verified}};
    return nlohmann::json::parse(verified.substr(newline + 1));
  }

  // Static because SetUpTestSuite and TearDownTestSuite have no fixture object to work on.
  static TempDir* dir;
  static std::string* pool_key;
  static TestDaemon* daemon;
  std::unique_ptr<CommandClient> client;
  std::unique_ptr<quarlo::Daemon> handle;
};

TempDir* DaemonClientCommands::dir = nullptr;
std::string* DaemonClientCommands::pool_key = nullptr;
TestDaemon* DaemonClientCommands::daemon = nullptr;

// ---- token requests ---------------------------------------------------------------------

TEST_F(DaemonClientCommands, ARequestIsStartedListedApprovedAndFinishedWithAVerifiedToken) {
  ErrorStack errors;
  // The marker tells an output left alone from one set to empty: a pending start keeps "unset",
  // whereas finishTokenRequest on a pending request writes "".
  std::string token = "unset";
  std::string request_id;
  const std::string client_id = quarlo::compose_client_id();
  ASSERT_TRUE(handle->startTokenRequest("bob", {"READ", "WRITE"}, 600, client_id, token, request_id,
                                        &errors))
      << errors.fullText();
  EXPECT_EQ("unset", token) << "pending, no token yet";
  // regex_match takes the whole string, so six or eight digits fail as well.
  EXPECT_TRUE(std::regex_match(request_id, std::regex("[0-9]{7}"))) << request_id;

  // Its owner sees it; another user does not; the administrator does.
  std::vector<jovalin::Jovalin> records;
  // An empty request id lists what the caller may see; the administrator's call below names one
  // request instead.
  ASSERT_TRUE(handle->listTokenRequest("", records, &errors)) << errors.fullText();
  ASSERT_EQ(1u, records.size());
  std::string text;
  records[0].ComputeAttrString("RequestedIdentity", text);
  EXPECT_EQ("bob@pool.test", text);
  records[0].ComputeAttrString("LimitAuthorization", text);
  EXPECT_EQ("READ,WRITE", text);
  client->claim("carol");
  // Without this, bob's record from the first listing could pass for one shown to carol.
  records.clear();
  ASSERT_TRUE(handle->listTokenRequest("", records, &errors)) << errors.fullText();
  EXPECT_TRUE(records.empty());
  client->use_token();
  ASSERT_TRUE(handle->listTokenRequest(request_id, records, &errors)) << errors.fullText();
  ASSERT_EQ(1u, records.size());
  records[0].ComputeAttrString("ClientId", text);
  EXPECT_EQ(client_id, text);

  // Not approved yet: an empty token.
  client->claim("bob");
  std::string finished = "unset";
  // A pending request is a success with an empty token, so a caller has to look at the token and
  // not just at the result.
  ASSERT_TRUE(handle->finishTokenRequest(client_id, request_id, finished, &errors));
  EXPECT_EQ("", finished);

  // The approval needs the administrator and the collection is done as bob again; both switches
  // drop the sessions, so the daemon sees the new identity.
  client->use_token();
  ASSERT_TRUE(handle->approveTokenRequest(client_id, request_id, &errors)) << errors.fullText();
  client->claim("bob");
  ASSERT_TRUE(handle->finishTokenRequest(client_id, request_id, finished, &errors))
      << errors.fullText();
  const nlohmann::json claims = verified_claims(finished);
  EXPECT_EQ("bob@pool.test", claims.value("sub", "")) << claims.dump();
  EXPECT_EQ("pool.test", claims.value("iss", ""));
  // Each authorization becomes a scope with the prefix "quarlo:/", joined by a space where the
  // record had a comma.
  EXPECT_EQ("quarlo:/READ quarlo:/WRITE", claims.value("scope", ""));
  // With iat 1000 the token must carry exp 1600, the 600 asked for at the start. A token lacking
  // both claims gives 600 against 0 and fails too.
  EXPECT_EQ(claims.value("iat", 0) + 600, claims.value("exp", 0));

  // Handed out once.
  EXPECT_FALSE(handle->finishTokenRequest(client_id, request_id, finished, &errors));
  EXPECT_TRUE(stack_has_error(errors, 3, "Request ID is not known."));
  // The pointer is tested first, since comparing a std::string with a null one is undefined.
  EXPECT_TRUE(errors.subsystemAt(0) && std::string("DAEMON") == errors.subsystemAt(0));
}

TEST_F(DaemonClientCommands, ApprovalRefusalsComeBackWithTheDaemonsCodes) {
  ErrorStack errors;
  std::string token;
  std::string request_id;
  ASSERT_TRUE(handle->startTokenRequest("bob@pool.test", {}, -1, "c1", token, request_id, &errors));
  client->claim("carol");
  EXPECT_FALSE(handle->approveTokenRequest("c1", request_id, &errors));
  EXPECT_TRUE(stack_has_error(errors, 6, "Insufficient privilege to approve request."))
      << errors.fullText();
  // Takes the first refusal off the stack, so that the next check cannot find it.
  errors.removeAll();
  // Carol has no more privilege than before, yet the answer is 5 and not 6: with the wrong client
  // id the request counts as unknown, whoever asks.
  EXPECT_FALSE(handle->approveTokenRequest("c2", request_id, &errors));
  EXPECT_TRUE(stack_has_error(errors, 5, "Request unknown.")) << errors.fullText();
  // The owner approves its own.
  client->claim("bob");
  EXPECT_TRUE(handle->approveTokenRequest("c1", request_id, &errors)) << errors.fullText();
  ASSERT_TRUE(handle->finishTokenRequest("c1", request_id, token, &errors));
  EXPECT_EQ("bob@pool.test", verified_claims(token).value("sub", ""));
}

TEST_F(DaemonClientCommands, AnAutoApprovalRuleAnswersADaemonsRequestAtOnce) {
  ErrorStack errors;
  client->use_token();
  // The handle talks to the daemon's loopback address, so its own request below comes from inside
  // this netblock.
  ASSERT_TRUE(handle->autoApproveTokenRequest("127.0.0.0/8", 600, &errors)) << errors.fullText();
  std::string token;
  std::string request_id;
  ASSERT_TRUE(
      handle->startTokenRequest("", {"ADVERTISE_STARTD"}, -1, "c9", token, request_id, &errors))
      << errors.fullText();
  EXPECT_EQ("quarlo@pool.test", verified_claims(token).value("sub", ""));
  EXPECT_EQ("quarlo:/ADVERTISE_STARTD", verified_claims(token).value("scope", ""));
}

TEST_F(DaemonClientCommands, RequestsThatCannotBeMadeFailBeforeAnyConnection) {
  // Nobody listens there: reaching it would fail differently.
  quarlo::Daemon nowhere(quarlo::DT_ANY, "<127.0.0.1:1>");
  ErrorStack errors;
  // Zero is the nearest lifetime that must be refused.
  EXPECT_FALSE(nowhere.autoApproveTokenRequest("127.0.0.1", 0, &errors));
  EXPECT_EQ(2, errors.codeAt(0));
  EXPECT_STREQ("Auto-approval rule lifetimes must be greater than zero.", errors.messageAt(0));
  EXPECT_FALSE(nowhere.autoApproveTokenRequest("no net", 60, &errors));
  // The stack was not cleared, so index 0 has to be the newest error: it held the lifetime message
  // before and holds the netblock message now.
  EXPECT_EQ(2, errors.codeAt(0));
  EXPECT_STREQ("Auto-approval rule netblock invalid.", errors.messageAt(0));
  // Takes away the client's UID_DOMAIN along with its other settings, so this part has to come
  // last.
  quarlo::clear_config_knobs();
  std::string token;
  std::string request_id;
  EXPECT_FALSE(nowhere.startTokenRequest("bob", {}, -1, "c1", token, request_id, &errors));
  EXPECT_STREQ("No UID_DOMAIN set!", errors.messageAt(0));
  EXPECT_TRUE(client->log.has_line("No UID_DOMAIN set!"));
  // The failure alone would not show that no connection was tried; the missing log line does.
  EXPECT_FALSE(client->log.has_line_containing("failed to connect"));
}

TEST_F(DaemonClientCommands, ASessionTokenAuthenticatesTheNextCommandWithToken) {
  ErrorStack errors;
  std::string token;
  ASSERT_TRUE(handle->getSessionToken({"WRITE", "DAEMON"}, 600, token, &errors))
      << errors.fullText();
  EXPECT_EQ("bob@pool.test", verified_claims(token).value("sub", ""));

  // From here the handle authenticates with the token it has just been given, in place of the
  // claim as bob.
  client->use_token(token);

  // The token's session is limited to its scopes: a wider token is refused,
  // a narrower one comes.
  EXPECT_FALSE(handle->getSessionToken({"ADMINISTRATOR"}, -1, token, &errors));
  EXPECT_TRUE(
      stack_has_error(errors, 3, "Requested authorizations are not permitted by this session."))
      << errors.fullText();
  // WRITE and ADMINISTRATOR against a session of WRITE and DAEMON leave WRITE. The call succeeds
  // with less than was asked, so a caller has to read the scope to know what it holds.
  ASSERT_TRUE(handle->getSessionToken({"WRITE", "ADMINISTRATOR"}, -1, token, &errors))
      << errors.fullText();
  EXPECT_EQ("quarlo:/WRITE", verified_claims(token).value("scope", "")) << daemon->log();
}

TEST_F(DaemonClientCommands, SciTokensAreRefused) {
  ErrorStack errors;
  std::string token;
  // The refusal is about SciTokens support as a whole, so a string that is no real token is enough
  // here.
  EXPECT_FALSE(handle->exchangeSciToken("a.b.c", token, errors));
  EXPECT_TRUE(stack_has_error(errors, 2, "Server not built with SciTokens support"))
      << errors.fullText();
}

// ---- the claim-agent command ----------------------------------------------------------------

TEST_F(DaemonClientCommands, ClaimAgentRepliesBecomeTheHandlesResult) {
  // Each case scripts the daemon's answer through Reply_ attributes in the request: Reply_Result
  // comes back as Result, Reply_ErrorString as ErrorString. A null error means that the handle's
  // text is not checked.
  const struct {
    const char* name;
    std::vector<std::string> reply;
    bool result;
    int code;
    const char* error;
  } cases[] = {
      {"success with an error text",
       {"Reply_Result = \"Success\"", "Reply_ErrorString = \"x\""},
       true,
       quarlo::CA_SUCCESS,
       nullptr},
      {"not authorized, no text",
       {"Reply_Result = \"NotAuthorized\""},
       false,
       4,
       "Reply Jovalin returned 'NotAuthorized' but does not have the ErrorString attribute"},
      {"an unknown result",
       {"Reply_Result = \"Bogus\"", "Reply_ErrorString = \"odd\""},
       false,
       -1,
       "odd"},
      {"no result", {}, false, 7, "Reply Jovalin does not have Result attribute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handle for each case, so that the code and text of the former one cannot be mistaken
    // for this one's.
    quarlo::Daemon agent(quarlo::DT_ANY, daemon->loopback_address().c_str());
    jovalin::Jovalin request;
    for (const std::string& line : c.reply) ASSERT_TRUE(request.InsertAssignmentText(line));
    jovalin::Jovalin reply;
    EXPECT_EQ(c.result, agent.sendCACmdOnNewSocket(&request, &reply, false, 10));
    EXPECT_EQ(c.code, agent.errorCode());
    if (c.error) {
      EXPECT_STREQ(c.error, agent.error());
    }
    int32_t command = 0;
    // The reply is filled in even when the call returns false, so a caller can still look into a
    // refusal.
    EXPECT_TRUE(reply.ComputeAttrInt("Command", command));
    EXPECT_EQ(quarlo::CA_CMD, command);
    std::string text;
    // The request was built without a type, so the "Command" the daemon saw was added on the way
    // out.
    reply.ComputeAttrString("RequestMyType", text);
    EXPECT_EQ("Command", text);
  }
  // Forced authentication goes as CA_AUTH_CMD.
  jovalin::Jovalin request;
  request.InsertString("Reply_Result", "Success");
  jovalin::Jovalin reply;
  EXPECT_TRUE(handle->sendCACmdOnNewSocket(&request, &reply, true, 10)) << handle->error();
  int32_t command = 0;
  reply.ComputeAttrInt("Command", command);
  EXPECT_EQ(quarlo::CA_AUTH_CMD, command);
  // Arguments missing.
  EXPECT_FALSE(handle->sendCACmd(nullptr, &reply, nullptr, false));
  EXPECT_EQ(5, handle->errorCode());
  EXPECT_STREQ("sendCACmd() called with no request Jovalin", handle->error());
  EXPECT_FALSE(handle->sendCACmd(&request, &reply, nullptr, false));
  EXPECT_STREQ("sendCACmd() called with no socket to use", handle->error());
}

// ---- instance id and clock offset -------------------------------------------------------------

TEST_F(DaemonClientCommands, InstanceIdIsTheSixteenBytesTheDaemonAnswers) {
  std::string id;
  ASSERT_TRUE(handle->getInstanceID(id));
  EXPECT_EQ(16u, id.size());
  // The same question asked by hand over a raw command. Equal answers show that the id holds for
  // the daemon's life and that the handle passes its bytes on unchanged.
  std::unique_ptr<quarlo::Sock> sock(
      handle->startCommand(quarlo::DC_QUERY_INSTANCE, quarlo::Stream::reli_sock, 10));
  ASSERT_TRUE(sock);
  sock->encode();
  // The command carries no data, but its empty message must be ended before the stream is turned
  // round to read.
  ASSERT_TRUE(sock->end_of_message());
  sock->decode();
  char bytes[16];
  ASSERT_EQ(16, sock->get_bytes(bytes, 16));
  // Built with an explicit length, because the bytes may include zeros.
  EXPECT_EQ(std::string(bytes, 16), id);
}

TEST_F(DaemonClientCommands, ClockOffsetIsWithinASecond) {
  // 99 lies outside the accepted range, so a call that succeeds without writing the offset fails
  // the test.
  int offset = 99;
  ASSERT_TRUE(handle->getTimeOffset(offset));
  EXPECT_LE(std::abs(offset), 1);
  // Started the wrong way round, so a pair left unwritten fails the check that low is not above
  // high. Both processes read the same machine's clock, and the one second allows for a tick
  // between the readings.
  int low = 99;
  int high = -99;
  ASSERT_TRUE(handle->getTimeOffsetRange(low, high));
  EXPECT_LE(low, high);
  EXPECT_GE(low, -1);
  EXPECT_LE(high, 1);
}

// ---- faults ------------------------------------------------------------------------------------

// Each fault: the operation fails with its texts on the stack and in the
// log, and leaves no descriptor behind.
class DaemonClientFaults : public ::testing::Test {
 protected:
  void expect_failure(quarlo::Daemon& target, const std::string& pushed,
                      const std::string& logged) {
    // Made before the descriptors are counted, so that what the client itself opens is not taken
    // for a leak.
    CommandClient client(dir.path());
    const int before = quarlo_test::open_descriptor_count();
    ErrorStack errors;
    std::string token;
    std::string request_id;
    EXPECT_FALSE(target.startTokenRequest("bob", {}, -1, "c1", token, request_id, &errors));
    EXPECT_TRUE(stack_has_error(errors, 1, pushed)) << errors.fullText();
    EXPECT_TRUE(client.log.has_line_containing(logged)) << logged;
    // Done before the second count, so that nothing held for a cached session is counted.
    quarlo::SecMan::forgetAllSessions();
    EXPECT_EQ(before, quarlo_test::open_descriptor_count());
  }
  TempDir dir;
};

TEST_F(DaemonClientFaults, ADaemonKilledAfterReadingTheRequest) {
  // Each fault test has a daemon of its own, since the fault is one of the settings it is started
  // with.
  TestDaemon daemon(daemon_options(dir.path(), {"TESTD_TOKEN_FAULT=die"}));
  ASSERT_TRUE(daemon.ok());
  quarlo::Daemon target(quarlo::DT_ANY, daemon.loopback_address().c_str());
  expect_failure(
      target,
      "Failed to receive response from remote daemon at '" + daemon.loopback_address() + "'",
      "Daemon::startTokenRequest() failed to receive response from remote daemon");
  // The exit status follows the shell's convention for a death by signal: 128 + 9 = 137.
  EXPECT_EQ(128 + SIGKILL, daemon.wait_for_exit(10000));
}

TEST_F(DaemonClientFaults, GarbageReplies) {
  TestDaemon daemon(
      daemon_options(dir.path(), {"TESTD_TOKEN_FAULT=garbage", "TESTD_INSTANCE_BYTES=8"}));
  ASSERT_TRUE(daemon.ok());
  quarlo::Daemon target(quarlo::DT_ANY, daemon.loopback_address().c_str());
  // The text stops before the address, so the match is on a part of the message.
  expect_failure(target, "Failed to receive response from remote daemon at '",
                 "Daemon::startTokenRequest() failed to receive response from remote daemon");
  // An instance id of 8 bytes is no instance id.
  CommandClient client(dir.path());
  // A failed getInstanceID leaves the caller's string as it was.
  std::string id = "kept";
  EXPECT_FALSE(target.getInstanceID(id));
  EXPECT_EQ("kept", id);
  EXPECT_TRUE(client.log.has_line_containing("Daemon::getInstanceID() failed to read instance ID"));
}

TEST_F(DaemonClientFaults, APortNobodyListensOn) {
  quarlo::Daemon target(quarlo::DT_ANY, "<127.0.0.1:1>");
  expect_failure(target, "Failed to connect to remote daemon at '<127.0.0.1:1>'",
                 "Daemon::startTokenRequest() failed to connect to remote daemon at "
                 "'<127.0.0.1:1>'");
  CommandClient client(dir.path());
  int offset = 5;
  EXPECT_FALSE(target.getTimeOffset(offset));
  // Unlike getInstanceID, a failed getTimeOffset does write its output: the 5 becomes 0. A caller
  // that ignores the result sees two clocks in step.
  EXPECT_EQ(0, offset);
  EXPECT_TRUE(client.log.has_line_containing("Daemon::getTimeOffset() failed to connect"));
}

}  // namespace
}  // namespace daemon_client_commands_test
