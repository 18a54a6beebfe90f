// A real client running the command handshake against the test daemon,
// which runs as its own process on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarlo_platform/clock/clock.h"

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache.h"
#include "tests/e2e/command_handshake_support.h"

namespace {

using quarlo::SecMan;
using quarlo_test::claim_server_settings;
using quarlo_test::HandshakeClient;
using quarlo_test::ServerReport;
using quarlo_test::TestCommandServer;

// The session the client cached, by the id the server reported.
quarlo::KeyCacheEntry* cached_session(const std::string& sid) {
  // Starting from null lets a miss come back as null, and callers depend on that: most assert the
  // result is not null before reading the entry, while the flood test expects null for a refused
  // session. The lookup's own return value is dropped, so the pointer is the only signal.
  quarlo::KeyCacheEntry* entry = nullptr;
  SecMan::sessionCache()->findById(sid.c_str(), entry);
  return entry;
}

// Both handshakes share one client and one server, and their order matters: the second can only
// resume because the first left a session in the cache and its commands in the command map.
TEST(CommandHandshake, NewSessionWithClaimAndAesThenResume) {
  TestCommandServer server(claim_server_settings());
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  // A daemon with a command socket of its own, so that the request names it.
  quarlo::DaemonCore core;
  // The address set here comes back in the server's report as request.ServerCommandSock, and the
  // same attribute is expected again in the resume request further down.
  core.setOwnCommandAddress("<127.0.0.1:9>");
  quarlo::daemonCore = &core;

  auto sock = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:hello", HandshakeClient::round_trip(*sock, "hello"));
  EXPECT_TRUE(sock->is_encrypting());
  EXPECT_EQ(0, sock->mac_mode_in_use());  // AES-GCM authenticates every packet
  // The session outlives its connection: the socket goes here, and the cached entry is still found
  // by id below and used by a new connection.
  sock.reset();

  ServerReport first = server.next_report();
  ASSERT_TRUE(first.complete);
  // The report's command is the handshake's own number, 60010. The command the caller asked for,
  // 60021, travels inside the request as its Command attribute. In the bare-command test below,
  // 60021 is the reported command itself.
  EXPECT_EQ("60010", first["command"]);
  // Values under request. and reply. are the attribute's expression text, so a string keeps its
  // quotes (\"YES\") while a number stands bare (60021). Plain report fields such as method and
  // encryption carry no quotes.
  EXPECT_EQ("\"YES\"", first["request.NewSession"]);
  EXPECT_EQ("60021", first["request.Command"]);
  EXPECT_FALSE(first.has("request.AuthCommand"));
  EXPECT_EQ("\"CLAIMTOBE\"", first["request.AuthMethods"]);
  EXPECT_TRUE(first.has("request.CryptoMethods"));
  EXPECT_TRUE(first.has("request.OutgoingNegotiation"));
  EXPECT_EQ("CLAIMTOBE", first["method"]);
  EXPECT_EQ("YES", first["encryption"]);
  EXPECT_EQ("\"AUTHORIZED\"", first["reply.ReturnCode"]);
  EXPECT_EQ("hello", first["payload"]);
  EXPECT_EQ("\"<127.0.0.1:9>\"", first["request.ServerCommandSock"]);

  const std::string sid = first["new_session"];
  quarlo::KeyCacheEntry* entry = cached_session(sid);
  ASSERT_NE(nullptr, entry);
  // The size is asserted, not merely expected, because keys()[1] is read below. The order counts:
  // the AES key the session runs on comes first, the fallback for UDP second.
  ASSERT_EQ(2u, entry->keys().size());
  EXPECT_EQ(quarlo::CRYPT_PROTOCOL_AESGCM, entry->keys()[0]->protocol());
  EXPECT_EQ(32, entry->keys()[0]->key_length());
  EXPECT_EQ(quarlo::CRYPT_PROTOCOL_BLOWFISH, entry->keys()[1]->protocol());
  // The comparison below reads 24 bytes through raw pointers, so the length has to hold first. The
  // Blowfish key is no new secret but the first 24 of the 32 AES key bytes.
  ASSERT_EQ(24, entry->keys()[1]->key_length());
  EXPECT_TRUE(std::equal(entry->keys()[1]->key_data(), entry->keys()[1]->key_data() + 24,
                         entry->keys()[0]->key_data()));
  // Every command the server listed maps to the session: those of the
  // command's level and of the levels it implies (WRITE implies READ).
  // The standard reconfiguration and SciToken exchange (WRITE) and the
  // configuration queries (READ) are among them.
  EXPECT_EQ("\"60004,60012,60021,60052,479,60007,457,60020\"", first["reply.ValidCommands"]);
  // The map holds one entry for each pair of server address and command, so all eight listed
  // commands are looked up separately under keys ending in, for example, \",<60021>}\". The order
  // differs from the reply's list, which makes no difference to the lookups.
  for (const char* command : {"60004", "60012", "479", "60021", "60052", "60007", "457", "60020"}) {
    quarlo::MyString mapped;
    // findValue returns 0 when the key is present; only then does mapped hold the session id
    // compared below.
    EXPECT_EQ(
        0, SecMan::commandMap().findValue(
               quarlo::MyString(("{" + server.address() + ",<" + command + ">}").c_str()), mapped));
    EXPECT_STREQ(sid.c_str(), mapped.c_str());
  }

  // The next command resumes: the eight resume attributes, no second
  // authentication, the user from the cached session.
  auto again = client.connect(server);
  // The first handshake did await an answer from the server. Clearing the log keeps its lines from
  // counting against the absence check that follows.
  client.log.clear();
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(again.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_FALSE(client.log.has_line_containing("SECMAN: server responded with"))
      << "no answer is awaited for a resumed session";
  EXPECT_EQ("echo:again", HandshakeClient::round_trip(*again, "again"));
  // No authentication runs on the second connection, so the user on its socket can only come from
  // the policy stored with the session. Comparing the two shows that it was carried over.
  std::string cached_user;
  entry->policyAd()->ComputeAttrString("User", cached_user);
  EXPECT_STREQ(cached_user.c_str(), again->full_user());
  again.reset();

  ServerReport second = server.next_report();
  ASSERT_TRUE(second.complete);
  EXPECT_EQ(sid, second["resumed"]);
  EXPECT_EQ("skipped", second["authenticated"]);
  // Sorting makes the comparison independent of the order in which the attributes were sent. Six
  // names are expected: the eight resume attributes less the two that the message below explains.
  std::vector<std::string> names = second.names("request");
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"Command", "ConnectSinful", "CryptoMethods",
                                      "ServerCommandSock", "Sid", "UseSession"}),
            names)
      << "the resume set, less AuthCommand (a plain command) and Cookie (another daemon)";
  EXPECT_EQ("again", second["payload"]);
}

// One server cipher list with the client's FIPS setting, and what the client should then hold: the
// protocol of its second key, if there is one, and the log line that tells why.
struct KeyCase {
  const char* name;
  const char* server_ciphers;
  bool fips;
  int second_protocol;  // 0: one key only
  const char* log_line;
};

class NewSessionKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(NewSessionKeys, AesSessionGetsAFallbackKeyOnlyWhereTheListNamesIt) {
  const KeyCase& c = GetParam();
  // The helper puts its own AES,BLOWFISH line first and appends this one, so the server gets the
  // same setting twice. The cases count on the later value winning: otherwise \"AES\" alone would
  // still yield a Blowfish key.
  TestCommandServer server(
      claim_server_settings({std::string("SEC_DEFAULT_CRYPTO_METHODS=") + c.server_ciphers}));
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  // The client offers all three ciphers in every case, so a missing fallback key comes from the
  // server's list or from FIPS, not from a gap in the client's own list.
  client.set("SEC_CLIENT_CRYPTO_METHODS", "AES,BLOWFISH,3DES");
  // FIPS is set at the client alone; the server's settings do not mention it. It changes which
  // fallback the client looks for, from BLOWFISH to 3DES.
  if (c.fips) client.set("FIPS", "true");
  auto sock = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:x", HandshakeClient::round_trip(*sock, "x"));
  ServerReport report = server.next_report();
  quarlo::KeyCacheEntry* entry = cached_session(report["new_session"]);
  ASSERT_NE(nullptr, entry);
  // With FIPS on and the server listing AES,BLOWFISH, the client looks for 3DES, does not find it
  // and keeps one key, though BLOWFISH is on both lists. With AES,3DES it finds 3DES and keeps
  // two.
  ASSERT_EQ(c.second_protocol ? 2u : 1u, entry->keys().size());
  EXPECT_EQ(quarlo::CRYPT_PROTOCOL_AESGCM, entry->keys()[0]->protocol());
  if (c.second_protocol) {
    EXPECT_EQ(c.second_protocol, entry->keys()[1]->protocol());
    // Both fallback ciphers take the same 24-byte prefix of the AES key, so one comparison serves
    // Blowfish and 3DES alike.
    EXPECT_TRUE(std::equal(entry->keys()[1]->key_data(), entry->keys()[1]->key_data() + 24,
                           entry->keys()[0]->key_data()));
  }
  EXPECT_TRUE(client.log.has_line_containing(c.log_line)) << c.log_line;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, NewSessionKeys,
    ::testing::Values(KeyCase{"Blowfish", "AES,BLOWFISH", false, quarlo::CRYPT_PROTOCOL_BLOWFISH,
                              "SESSION: client duplicated AES to BLOWFISH key for UDP."},
                      KeyCase{"AesAlone", "AES", false, 0,
                              "SESSION: BLOWFISH not allowed.  UDP will not work."},
                      KeyCase{"TripleDesUnderFips", "AES,3DES", true, quarlo::CRYPT_PROTOCOL_3DES,
                              "SESSION: client duplicated AES to 3DES key for UDP."},
                      KeyCase{"FipsWithoutTripleDes", "AES,BLOWFISH", true, 0,
                              "SESSION: 3DES not allowed.  UDP will not work."}),
    quarlo_test::case_name<KeyCase>);

// The daemon runs a bare command only where its policy for the level asks
// for no security at all.
TEST(CommandHandshake, OptionalNegotiationSendsTheBareCommand) {
  // The helper's base settings require encryption and integrity. All four levels have to be
  // lowered here, and negotiation at the client as well, before the client may leave the handshake
  // out.
  TestCommandServer server(claim_server_settings(
      {"SEC_DEFAULT_NEGOTIATION=OPTIONAL", "SEC_DEFAULT_AUTHENTICATION=OPTIONAL",
       "SEC_DEFAULT_ENCRYPTION=OPTIONAL", "SEC_DEFAULT_INTEGRITY=OPTIONAL"}));
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  client.set("SEC_CLIENT_NEGOTIATION", "OPTIONAL");
  auto sock = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE));
  EXPECT_EQ("echo:raw", HandshakeClient::round_trip(*sock, "raw"));
  ServerReport report = server.next_report();
  EXPECT_EQ("60021", report["command"]);
  // No request attributes were reported, so the client sent the command number and went straight
  // on to the payload. With no negotiation there is no session either, hence the empty cache
  // below.
  EXPECT_FALSE(report.has("request_names"));
  EXPECT_EQ(0, SecMan::sessionCache()->sessionCount());
}

// The three commands build on each other through the command map: the first maps a session, the
// second must pass over it and replaces the mapping, and the third finds the replacement expired.
// Reordering them would change what each one proves.
TEST(CommandHandshake, SessionChoice) {
  TestCommandServer server(claim_server_settings());
  ASSERT_TRUE(server.ok());
  HandshakeClient client;

  // A requested id that is not cached is ignored; a new session is made.
  auto sock = client.connect(server);
  quarlo::StartCommandRequest req = client.request(sock.get(), quarlo::DC_NOP_WRITE);
  req.m_sec_session_id = "no-such-session";
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.sec_man.startCommand(req));
  EXPECT_TRUE(client.log.has_line_containing(
      "Ignoring requested session, because it does not exist: no-such-session"));
  EXPECT_EQ("echo:1", HandshakeClient::round_trip(*sock, "1"));
  const std::string first_sid = server.next_report()["new_session"];
  ASSERT_NE(nullptr, cached_session(first_sid));

  // "USE_TMP_SEC_SESSION": a 60-second session, and the mapped one unused.
  sock = client.connect(server);
  req = client.request(sock.get(), quarlo::DC_NOP_WRITE);
  // This value is a request for a short-lived session, not an id to look up. The session mapped by
  // the first command is still valid at this point and would otherwise be resumed.
  req.m_sec_session_id = "USE_TMP_SEC_SESSION";
  client.log.clear();
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.sec_man.startCommand(req));
  EXPECT_EQ("echo:2", HandshakeClient::round_trip(*sock, "2"));
  ServerReport temporary = server.next_report();
  EXPECT_EQ("\"60\"", temporary["request.SessionDuration"]);
  const std::string temporary_sid = temporary["new_session"];
  EXPECT_NE(first_sid, temporary_sid);
  ASSERT_NE(nullptr, cached_session(temporary_sid));
  // This absence check covers the second command only, because the log was cleared just before it
  // started.
  EXPECT_FALSE(client.log.has_line_containing("SECMAN: using session"));
  EXPECT_TRUE(client.log.has_line_containing("SECMAN: using temporary security session for"));

  // The mapped session (the temporary one now) expired: the map entry goes
  // before a new session is made.
  quarlo_platform::shift_wall_clock(120);
  sock = client.connect(server);
  client.log.clear();
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:3", HandshakeClient::round_trip(*sock, "3"));
  // The line names the temporary id, not the first one, which shows that the second handshake had
  // taken over the map entry for this command.
  EXPECT_TRUE(client.log.has_line_containing("SECMAN: session id " + temporary_sid +
                                             " not found, removed"));
  ServerReport renewed = server.next_report();
  EXPECT_TRUE(renewed.has("new_session"));
  EXPECT_NE(temporary_sid, renewed["new_session"]);
}

// The server refuses the command: the handshake fails with 2010 and tells
// whether a token might help.
struct RefusalCase {
  const char* name;
  const char* methods;  // both ends; "" for no authentication at all
  const char* expected;
  // Whether the socket should report that it ran out of authentication methods: true where a
  // method was used and the server still refused, false where authentication was never attempted.
  bool ran_out;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, ServerReturnCodeFailsTheCommand) {
  const RefusalCase& c = GetParam();
  // The helper allows WRITE to anyone; this later line narrows it to a user that no client here
  // can be. The connection and the handshake therefore work, and only the authorization fails.
  std::vector<std::string> settings = claim_server_settings({"ALLOW_WRITE=someone@elsewhere"});
  HandshakeClient client;
  if (*c.methods) {
    settings.push_back(std::string("SEC_DEFAULT_AUTHENTICATION_METHODS=") + c.methods);
    client.set("SEC_CLIENT_AUTHENTICATION_METHODS", c.methods);
  } else {
    // Authentication alone cannot be switched off, since the base settings require encryption and
    // integrity and both need a key. All three go to NEVER together.
    settings.push_back("SEC_DEFAULT_AUTHENTICATION=NEVER");
    settings.push_back("SEC_DEFAULT_ENCRYPTION=NEVER");
    settings.push_back("SEC_DEFAULT_INTEGRITY=NEVER");
  }
  TestCommandServer server(settings);
  ASSERT_TRUE(server.ok());
  auto sock = client.connect(server);
  EXPECT_EQ(quarlo::StartCommandFailed, client.start(sock.get(), quarlo::DC_NOP_WRITE));
  EXPECT_TRUE(client.has_error(2010, c.expected)) << client.errors.fullText();
  EXPECT_EQ(c.ran_out, sock->get_ran_out_of_auth_methods());
  // The denial arrived as a proper reply from the server, not as a dropped connection. Even so,
  // the client must not keep a session from it.
  EXPECT_EQ("\"DENIED\"", server.next_report()["reply.ReturnCode"]);
  EXPECT_EQ(0, SecMan::sessionCache()->sessionCount());
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Refusal,
    ::testing::Values(
        RefusalCase{"Claim", "CLAIMTOBE", "using method CLAIMTOBE.", true},
        RefusalCase{"Anonymous", "ANONYMOUS", "using method ANONYMOUS.", true},
        RefusalCase{"NoMethod", "",
                    "using no authentication method, which may imply host-based security.  Our "
                    "address was '127.0.0.1', and server's address was '127.0.0.1'.",
                    false}),
    quarlo_test::case_name<RefusalCase>);

TEST(CommandHandshake, ClientDeniesTheServer) {
  TestCommandServer server(claim_server_settings());
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  // HandshakeClient's constructor already sets ALLOW_CLIENT to \"*\", so both lists match the
  // server and the denial has to win. The server itself would have run the command.
  client.set("DENY_CLIENT", "*");
  auto sock = client.connect(server);
  EXPECT_EQ(quarlo::StartCommandFailed, client.start(sock.get(), quarlo::DC_NOP_WRITE));
  EXPECT_TRUE(client.has_error(2009,
                               "DENIED authorization of server 'unauthenticated@unmapped/"
                               "127.0.0.1' (I am acting as the client): reason:"))
      << client.errors.fullText();
}

// Authentication that cannot succeed (a method neither end can run here).
TEST(CommandHandshake, FailedAuthenticationAbortsOnlyWhenRequired) {
  {
    // Both blocks end in StartCommandFailed, so the result alone does not tell them apart. Here
    // the client stops at the failed authentication, and the missing 2006 shows it never got as
    // far as needing a key.
    TestCommandServer server(claim_server_settings(
        {"SEC_DEFAULT_AUTHENTICATION_METHODS=FS", "SEC_DEFAULT_AUTHENTICATION=REQUIRED"}));
    ASSERT_TRUE(server.ok());
    HandshakeClient client;
    client.set("SEC_CLIENT_AUTHENTICATION_METHODS", "FS");
    auto sock = client.connect(server);
    EXPECT_EQ(quarlo::StartCommandFailed, client.start(sock.get(), quarlo::DC_NOP_WRITE));
    EXPECT_TRUE(client.log.has_line_containing("SECMAN: required authentication with"));
    EXPECT_FALSE(client.has_error(2006, "Failed to establish a crypto key."));
  }
  {
    // With everything merely preferred, the client goes on past the failed authentication. It then
    // has no key for the negotiated encryption, and the command fails one step later with 2006.
    TestCommandServer server(claim_server_settings(
        {"SEC_DEFAULT_AUTHENTICATION_METHODS=FS", "SEC_DEFAULT_AUTHENTICATION=PREFERRED",
         "SEC_DEFAULT_ENCRYPTION=PREFERRED", "SEC_DEFAULT_INTEGRITY=PREFERRED"}));
    ASSERT_TRUE(server.ok());
    HandshakeClient client;
    client.set("SEC_CLIENT_AUTHENTICATION_METHODS", "FS");
    // The server's PREFERRED is not enough by itself; the client's own level is lowered too.
    client.set("SEC_CLIENT_AUTHENTICATION", "PREFERRED");
    auto sock = client.connect(server);
    EXPECT_EQ(quarlo::StartCommandFailed, client.start(sock.get(), quarlo::DC_NOP_WRITE));
    EXPECT_TRUE(client.log.has_line_containing("failed but was not required, so continuing."));
    EXPECT_TRUE(client.has_error(2006, "Failed to establish a crypto key."))
        << client.errors.fullText();
  }
}

TEST(CommandHandshake, ServerCipherTheClientCannotUse) {
  // The first case sends the attribute with an empty value. In the second, AES is on the list and
  // the client supports it, yet the command fails over TWOFISH: the first entry is what counts,
  // with no search for a usable one further on.
  struct Case {
    const char* answer;
    const char* expected;
  } cases[] = {
      {"--answer=CryptoMethods=",
       "Remote server requires encryption but provided no crypto method to use;"},
      {"--answer=CryptoMethods=TWOFISH,AES",
       "Remote server suggested a crypto method (TWOFISH) we don't support"},
  };
  for (const Case& c : cases) {
    TestCommandServer server(claim_server_settings({c.answer}));
    ASSERT_TRUE(server.ok());
    HandshakeClient client;
    auto sock = client.connect(server);
    EXPECT_EQ(quarlo::StartCommandFailed, client.start(sock.get(), quarlo::DC_NOP_WRITE));
    EXPECT_TRUE(client.has_error(2002, c.expected)) << client.errors.fullText();
  }
}

// A server that answers an SSL-only client with methods of its own choosing
// (and would authenticate with them): the client keeps to its own list.
TEST(CommandHandshake, ServerMethodsBeyondTheClientsListFailTheCommand) {
  for (const char* method : {"CLAIMTOBE", "ANONYMOUS"}) {
    SCOPED_TRACE(method);
    TestCommandServer server(
        claim_server_settings({"SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE,ANONYMOUS",
                               std::string("--answer=AuthMethodsList=") + method,
                               std::string("--answer=AuthMethods=") + method}));
    ASSERT_TRUE(server.ok());
    HandshakeClient client;
    // This replaces the CLAIMTOBE set by HandshakeClient's constructor. Without it, the first
    // method in the loop would be one the client allows and the command would have no reason to
    // fail.
    client.set("SEC_CLIENT_AUTHENTICATION_METHODS", "SSL");
    auto sock = client.connect(server);
    EXPECT_EQ(quarlo::StartCommandFailed, client.start(sock.get(), quarlo::DC_NOP_WRITE));
    // The server's choice, say CLAIMTOBE, shares nothing with the client's SSL, so no method is
    // left to try. The client must fail here and not go on unauthenticated.
    EXPECT_TRUE(client.has_error(2005, "Protocol Error: No auth methods."))
        << client.errors.fullText();
    EXPECT_EQ(nullptr, sock->auth_method_used());
    EXPECT_TRUE(client.log.has_line_containing("beyond this client's \"SSL\""));
    sock.reset();
    const ServerReport report = server.next_report();
    EXPECT_EQ("\"SSL\"", report["request.AuthMethods"]);
    EXPECT_EQ("0", report["authenticated"]) << "the client never authenticated";
  }
}

// ---- what a hostile server can make the client keep ------------------------------------

// The command map's entry for a command at a server, or "<none>".
std::string mapped_session(const TestCommandServer& server, const char* command) {
  quarlo::MyString mapped;
  if (SecMan::commandMap().findValue(
          quarlo::MyString(("{" + server.address() + ",<" + command + ">}").c_str()), mapped) !=
      0) {
    return "<none>";
  }
  return mapped.c_str();
}

// Sids cross the wire in clear: a second server naming the first one's
// session gets its command refused, and the first keeps its commands.
TEST(CommandHandshake, ASessionIdTheClientAlreadyHoldsFailsTheCommand) {
  TestCommandServer first(claim_server_settings({"--reply=Sid=taken:1"}));
  TestCommandServer second(claim_server_settings({"--reply=Sid=taken:1"}));
  ASSERT_TRUE(first.ok() && second.ok());
  HandshakeClient client;
  auto sock = client.connect(first);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:one", HandshakeClient::round_trip(*sock, "one"));
  // The count is taken after the first server's commands are mapped, so any entry added or dropped
  // by the second handshake shows as a difference.
  const int mapped = SecMan::commandMap().getNumElements();
  ASSERT_NE(nullptr, cached_session("taken:1"));

  auto other = client.connect(second);
  EXPECT_EQ(quarlo::StartCommandFailed, client.start(other.get(), quarlo::DC_NOP_WRITE));
  EXPECT_TRUE(client.has_error(2005, "Session id taken:1 from")) << client.errors.fullText();
  EXPECT_EQ(mapped, SecMan::commandMap().getNumElements());
  // An equal count would not reveal one entry lost and another gained. Looking up the command at
  // each server shows that the first still has its mapping and the second got none.
  EXPECT_EQ("taken:1", mapped_session(first, "60021"));
  EXPECT_EQ("<none>", mapped_session(second, "60021"));
}

// A post-authentication answer listing 30,000 commands, seven times the
// bound: the session is refused and the command map does not grow. (Ten
// times as many made the server's answer, logged whole, take the sanitizer
// build seconds of processor time, past the client's 10-s wait on a loaded
// machine.)
TEST(CommandHandshake, AFloodOfValidCommandsIsRefused) {
  TestCommandServer server(claim_server_settings({"--valid-commands=30000"}));
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  // Growth is measured against the count before the handshake, so the check does not depend on the
  // map starting empty.
  const int mapped = SecMan::commandMap().getNumElements();
  auto sock = client.connect(server);
  EXPECT_EQ(quarlo::StartCommandFailed, client.start(sock.get(), quarlo::DC_NOP_WRITE));
  EXPECT_TRUE(client.has_error(2005, "listed 30000 valid commands, more than 4096"))
      << client.errors.fullText();
  EXPECT_EQ(mapped, SecMan::commandMap().getNumElements());
  sock.reset();
  const ServerReport report = server.next_report();
  // The server did create and report a session at its end. The client must have no entry under
  // that id, since the refusal covers the session as well as its command list.
  EXPECT_EQ(nullptr, cached_session(report["new_session"]));
  EXPECT_TRUE(client.log.has_line_containing("refusing the session"));
}

// The server may ask for a shorter session, never a longer one than the
// client's bound (a day by default, SEC_MAX_SESSION_DURATION).
TEST(CommandHandshake, SessionDurationAndLeaseAreClampedToTheClientsBound) {
  // What the server answers, the client's own bound, and the expected outcome in seconds. The
  // clamped flag says whether the log should mention the bound.
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    const char* bound;  // null: the default
    int64_t duration;
    int lease;
    bool clamped;
  };
  // Ten years is 3650 * 86400 = 315360000 seconds and comes down to 86400. In own_bound the
  // server's lease is left as it is, yet it too must come down to 600. In shorter_asked, 300 and
  // 60 lie under the bound and stay.
  const Case cases[] = {
      {"ten_years",
       {"--answer=SessionDuration=315360000", "--answer=SessionLease=315360000"},
       nullptr,
       86400,
       86400,
       true},
      {"own_bound", {"--answer=SessionDuration=315360000"}, "600", 600, 600, true},
      {"shorter_asked",
       {"--answer=SessionDuration=300", "--answer=SessionLease=60"},
       nullptr,
       300,
       60,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCommandServer server(claim_server_settings(c.answers));
    ASSERT_TRUE(server.ok());
    HandshakeClient client;
    if (c.bound) client.set("SEC_MAX_SESSION_DURATION", c.bound);
    auto sock = client.connect(server);
    // The session's expiry is set at some moment during the handshake, so the clock is read on
    // both sides. If it runs from second 100 to 102 with a duration of 300, the expiry must lie
    // between 400 and 402.
    const int64_t before = quarlo_platform::wall_clock_seconds();
    ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
        << client.errors.fullText();
    const int64_t after = quarlo_platform::wall_clock_seconds();
    sock.reset();
    const ServerReport report = server.next_report();
    quarlo::KeyCacheEntry* entry = cached_session(report["new_session"]);
    ASSERT_NE(nullptr, entry);
    EXPECT_GE(entry->expiration(), before + c.duration);
    EXPECT_LE(entry->expiration(), after + c.duration);
    // The lease is stored as an interval and not as a point in time, so it can be compared
    // exactly.
    EXPECT_EQ(c.lease, entry->leaseInterval());
    // This checks both directions: a clamp must name the setting in the log, and a shorter request
    // must not. Each case has its own client, so no earlier case's lines are in this log.
    EXPECT_EQ(c.clamped, client.log.has_line_containing("SEC_MAX_SESSION_DURATION"))
        << "a clamp is logged";
  }
}

}  // namespace
