// Sessions on the server end of the command protocol: made, resumed,
// refused, and what they allow, one row per behaviour. Clients are the
// security layer's own (in a forked process) or raw handshake records.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/commands/command_exchange_observer.h"
#include "quarlo_io/command_handshake/command_names.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_io/sessions/key_cache_entry.h"
#include "quarlo_platform/clock/clock.h"
#include "tests/quarlo_daemon_core.V6/commands/command_exchange_world.h"

namespace command_sessions_test {
namespace {

using quarlo_test::ExchangeWorld;
using quarlo_test::kEcho;

// The numbers given to these commands are spelled out in expected log lines further down, such as
// "(1011 test command 1011)" and "for command 1013". A changed number here has to be changed there
// too. The permission level of each command is set where the test body registers it.
constexpr int kAdministrator = 1010;
constexpr int kDaemon = 1011;
constexpr int kForced = 1012;
constexpr int kAlternates = 1013;

// What the daemon told its watcher about the exchanges.
struct Recorder : quarlo::CommandExchangeObserver {
  // One entry per finished exchange, in the order they finish. Rows compare the whole vector, so
  // an extra exchange or a changed order fails just like a wrong outcome.
  std::vector<std::string> outcomes;
  std::vector<std::string> datagram_keys;
  std::vector<std::string> methods;
  std::vector<bool> authorizations;
  std::vector<bool> encrypted;
  // The latest reply record, copied before a lie is inserted, so it holds the daemon's own values
  // even while the peer is sent others.
  jovalin::Jovalin reply;
  int replies = 0;
  // Tells lies in the records about to be sent.
  bool lie = false;

  void exchangeStarted(const void*, quarlo::Sock&, bool, const char*, const char*) override {}
  void datagramKey(const void*, const char* cipher) override { datagram_keys.push_back(cipher); }
  void commandRead(const void*, int) override {}
  void handshakeRecord(const void*, const jovalin::Jovalin&) override {}
  void sessionLookedUp(const void*, const char*, bool) override {}
  void sessionNegotiated(const void*, const char*, jovalin::Jovalin* policy) override {
    // The insertion goes through the pointer into the record about to be sent, so the peer reads 7
    // in place of the negotiated duration. The pointer may be null, hence the test.
    if (lie && policy) policy->InsertString("SessionDuration", "7");
  }
  void authenticated(const void*, bool skipped, int, const char* method, const char*) override {
    // A skipped authentication is noted as a word of its own, whatever method came with it. A null
    // method becomes "(none)", because a std::string cannot be built from a null pointer.
    methods.push_back(skipped ? "skipped" : method ? method : "(none)");
  }
  void channelProtected(const void*, bool encryption, bool) override {
    encrypted.push_back(encryption);
  }
  void authorized(const void*, bool granted) override { authorizations.push_back(granted); }
  void replyRecord(const void*, jovalin::Jovalin& record) override {
    // The copy has to come before the insertion below. The other way round, the recorder would
    // hold the false ValidCommands.
    reply = record;
    ++replies;
    if (lie) record.InsertString("ValidCommands", "0");
  }
  void exchangeFinished(const void*, const char* outcome) override { outcomes.push_back(outcome); }
};

// Gives a marker text instead of failing when the record is null or has no such string. A
// comparison with an expected value then fails readably, and a row can test for presence by
// comparing against "<absent>".
std::string attr(const jovalin::Jovalin* record, const char* name) {
  std::string value;
  if (record && record->ComputeAttrString(name, value)) return value;
  return "<absent>";
}

// The sessions the exchanges made: the family session every daemon makes
// for itself at start-up is left out.
std::vector<const quarlo::KeyCacheEntry*> server_sessions() {
  std::vector<const quarlo::KeyCacheEntry*> out;
  // The cache is the one in this process; a forked client keeps its own sessions in the child. The
  // pointers collected refer to entries the cache owns, so they are good only while those entries
  // stay in it. Copy what must outlast later commands.
  quarlo::SecMan::sessionCache()->forEachSession([&](const quarlo::KeyCacheEntry& entry) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "family:ab" gives 0 and is left out, while "x:family:" gives npos and is kept.
    if (std::string(entry.sessionId()).rfind("family:", 0) != 0) out.push_back(&entry);
  });
  return out;
}

// Keeps the order in which the entry holds its keys; the rows compare that order as well as the
// set of protocols.
std::vector<int> key_protocols(const quarlo::KeyCacheEntry& entry) {
  std::vector<int> out;
  for (const auto& key : entry.keys()) out.push_back(key->protocol());
  return out;
}

// A raw handshake: DC_AUTHENTICATE and the record, one message.
std::unique_ptr<quarlo::ReliSock> send_handshake(const ExchangeWorld& world,
                                                 const jovalin::Jovalin& record) {
  // The connection is handed back open and the caller decides its life: letting the pointer go
  // closes the socket. A failed send is recorded as a test failure, but the row carries on, since
  // EXPECT does not return.
  auto sock = world.connect();
  sock->encode();
  int command = quarlo::DC_AUTHENTICATE_COMMAND;
  EXPECT_TRUE(sock->code(command) && quarlo::emitJovalin(*sock, record) == 1 &&
              sock->end_of_message());
  return sock;
}

// The handshake record of a client that wants no security at all.
jovalin::Jovalin plain_handshake(int command) {
  // A neutral starting point: rows insert an attribute again under the same name to make it
  // stricter, as the failed-authentication row does with Encryption, or add ones such as Sid and
  // NewSession.
  jovalin::Jovalin record;
  record.InsertInt("Command", command);
  for (const char* feature : {"Authentication", "Encryption", "Integrity"}) {
    record.InsertString(feature, "OPTIONAL");
  }
  record.InsertString("AuthMethods", "CLAIMTOBE");
  record.InsertString("CryptoMethods", "AES,BLOWFISH");
  record.InsertString("SessionDuration", "3600");
  return record;
}

// Runs one command from a client with a fresh SecMan in a process of its own. Nothing is
// remembered from one call to the next, so two calls make two sessions. The result is 0 on
// success; the client's text is copied out only if the caller gave a place for it.
int one_command(ExchangeWorld& world, int command, std::string* out = nullptr,
                const char* body = "hi") {
  const auto run = quarlo_test::run_client(world, [&](std::string& text) {
    quarlo::SecMan sec_man;
    return quarlo_test::start_command(sec_man, world.address, command, body, text);
  });
  if (out) *out = run.out;
  return run.status;
}

// A server that wants CLAIMTOBE, encryption and integrity.
const std::vector<std::string> kSecure = {
    "SEC_DEFAULT_AUTHENTICATION=REQUIRED",    "SEC_DEFAULT_ENCRYPTION=REQUIRED",
    "SEC_DEFAULT_INTEGRITY=REQUIRED",         "SEC_DEFAULT_CRYPTO_METHODS=AES,BLOWFISH",
    "SEC_CLIENT_CRYPTO_METHODS=AES,BLOWFISH", "SEC_DEFAULT_SESSION_DURATION=3600"};
// A server that needs nothing.
const std::vector<std::string> kOpen = {
    "SEC_DEFAULT_AUTHENTICATION=OPTIONAL", "SEC_DEFAULT_ENCRYPTION=OPTIONAL",
    "SEC_DEFAULT_INTEGRITY=OPTIONAL", "SEC_DEFAULT_NEGOTIATION=OPTIONAL"};

// The additions go after the base, and the AES-only row depends on that order:
// SEC_DEFAULT_CRYPTO_METHODS then appears twice, first as "AES,BLOWFISH" and later as "AES", and
// the later line has to win. The base is taken by value, so the shared lists stay unchanged.
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// A session made over TCP carries a datagram; the daemon reads it with the
// session's older cipher, never AES-GCM.
void datagram_in_aes_session(ExchangeWorld& world, Recorder& recorder, const std::string& cipher) {
  // The client does its work in another process, so each step that can fail returns its own
  // number: 2 for the connection, 3 for starting the command, 4 for sending the body. The status
  // check below then shows how far it came.
  const auto run = quarlo_test::run_client(world, [&](std::string&) {
    quarlo::SecMan sec_man;
    quarlo::SafeSock sock;
    if (sock.connect(world.address.c_str(), 0, false, nullptr) != 1) return 2;
    quarlo::ErrorStack errors;
    quarlo::StartCommandRequest request;
    request.m_cmd = kEcho;
    request.m_sock = &sock;
    request.m_errstack = &errors;
    if (sec_man.startCommand(request) != quarlo::StartCommandSucceeded) return 3;
    std::string body = "datagram";
    sock.encode();
    return sock.code(body) && sock.end_of_message() ? 0 : 4;
  });
  EXPECT_EQ(0, run.status);
  // A datagram can be sent before the daemon has read it, so the client's success proves nothing
  // about delivery. The handler's call count does. On failure this returns from the helper alone,
  // not from the row that called it.
  ASSERT_TRUE(world.runUntil([&] { return world.counter.calls == 1; }));
  EXPECT_EQ(std::vector<std::string>{"datagram"}, world.counter.payloads);
  // Comparing the whole vector also shows that one datagram led to just one key report.
  EXPECT_EQ(std::vector<std::string>{cipher}, recorder.datagram_keys);
  EXPECT_TRUE(world.log->has_line_containing("UDP: SWITCHING FROM AES TO " + cipher + "."));
}

// One test case. The settings are given to the world before it starts, then run drives the
// exchanges and checks them. Names must still differ once row_case_name has removed spaces and
// punctuation, because the test framework wants unique case names.
struct Row {
  const char* name;
  std::vector<std::string> settings;
  std::function<void(ExchangeWorld& world, Recorder& recorder)> run;
};

// Several rows copy kSecure or kOpen while this array is being built. Objects in one source file
// are initialised in the order they are defined, so both lists must stay above it.
const Row kRows[] = {
    {"a new CLAIMTOBE session with AES and Blowfish", kSecure,
     [](ExchangeWorld& world, Recorder& recorder) {
       // Taken before the session exists, to bracket its expiry. The creation time lies between
       // this reading and the one made in the later check, so the expiry must lie between each of
       // them plus 3620. If this reads 1000 and the session is made at 1001, the expiry is 4621,
       // not below 4620.
       const int64_t before = quarlo_platform::wall_clock_seconds();
       std::string out;
       EXPECT_EQ(0, one_command(world, kEcho, &out));
       EXPECT_EQ("echo:hi\n", out);
       EXPECT_EQ(1, recorder.replies);
       EXPECT_EQ("AUTHORIZED", attr(&recorder.reply, "ReturnCode"));
       // An absent User would pass this check, because attr returns "<absent>" and that differs
       // too. The next check closes that gap.
       EXPECT_NE("unauthenticated@unmapped", attr(&recorder.reply, "User"));
       EXPECT_NE("<absent>", attr(&recorder.reply, "User"));
       EXPECT_NE("<absent>", attr(&recorder.reply, "Sid"));
       // A substring search for kEcho's number, so the other commands in the list and their order
       // do not matter.
       EXPECT_NE(std::string::npos, attr(&recorder.reply, "ValidCommands").find("1000"));
       bool tried = false;
       // Two things are asked at once: the attribute can be read as a boolean, and its value is
       // true. A failed look-up leaves tried false.
       EXPECT_TRUE(recorder.reply.ComputeAttrBoolExact("TriedAuthentication", tried) && tried);
       EXPECT_EQ(std::vector<std::string>{"CLAIMTOBE"}, recorder.methods);
       const auto sessions = server_sessions();
       ASSERT_EQ(1u, sessions.size());
       EXPECT_EQ(attr(&recorder.reply, "Sid"), sessions[0]->sessionId());
       // The order counts: the AES key comes first and the Blowfish copy made for datagrams
       // second.
       EXPECT_EQ((std::vector<int>{quarlo::CRYPT_PROTOCOL_AESGCM, quarlo::CRYPT_PROTOCOL_BLOWFISH}),
                 key_protocols(*sessions[0]));
       EXPECT_GE(sessions[0]->expiration(), before + 3620);
       EXPECT_LE(sessions[0]->expiration(), quarlo_platform::wall_clock_seconds() + 3620);
       EXPECT_EQ("READ", attr(sessions[0]->policyAd(), "LimitAuthorization"));
       EXPECT_TRUE(world.log->has_line_containing(
           "SESSION: server duplicated AES to BLOWFISH key for UDP."));
       EXPECT_TRUE(
           world.log->has_line_containing("SECMAN: because protocal is AES, not using other MAC."));
       EXPECT_TRUE(world.log->has_line_containing(" to cache for 3620 seconds (lease is "));
     }},
    {"AES alone: one key, and UDP will not work",
     with(kSecure, {"SEC_DEFAULT_CRYPTO_METHODS=AES", "SEC_CLIENT_CRYPTO_METHODS=AES"}),
     [](ExchangeWorld& world, Recorder&) {
       EXPECT_EQ(0, one_command(world, kEcho));
       const auto sessions = server_sessions();
       ASSERT_EQ(1u, sessions.size());
       EXPECT_EQ(std::vector<int>{quarlo::CRYPT_PROTOCOL_AESGCM}, key_protocols(*sessions[0]));
       EXPECT_TRUE(
           world.log->has_line_containing("SESSION: BLOWFISH not allowed.  UDP will not work."));
     }},
    {"a resumed session does not authenticate again", kSecure,
     [](ExchangeWorld& world, Recorder& recorder) {
       const auto run = quarlo_test::run_client(world, [&](std::string& out) {
         // Both commands use this one SecMan, so the second can find the session the first one
         // made. Two calls of one_command would each start empty and the daemon would authenticate
         // twice.
         quarlo::SecMan sec_man;
         const int first = quarlo_test::start_command(sec_man, world.address, kEcho, "one", out);
         const int second = quarlo_test::start_command(sec_man, world.address, kEcho, "two", out);
         // Puts both results in one status: 3 means the second command failed with 3, 30 means the
         // first one did.
         return first * 10 + second;
       });
       EXPECT_EQ(0, run.status);
       EXPECT_EQ("echo:one\necho:two\n", run.out);
       EXPECT_EQ(1u, server_sessions().size());
       // The counts carry the point of the row: two commands, one authentication, one resumption.
       // A mere search for the lines would also pass if the second command had authenticated
       // again.
       EXPECT_EQ(1, world.log->count_containing("DC_AUTHENTICATE: authenticating RIGHT NOW."));
       EXPECT_EQ(1, world.log->count_containing("DC_AUTHENTICATE: resuming session id "));
       EXPECT_EQ(1, world.log->count_containing(", NOT reauthenticating."));
       EXPECT_EQ((std::vector<std::string>{"ok", "ok"}), recorder.outcomes);
     }},
    {"a reconfigured policy reaches new sessions, a resumed session keeps its own", kSecure,
     [](ExchangeWorld& world, Recorder& recorder) {
       EXPECT_EQ(0, one_command(world, kEcho));
       ASSERT_EQ(1u, server_sessions().size());
       // A copy of the id, not a pointer to the entry, because it is needed after the
       // reconfiguration and after further exchanges have touched the cache.
       const std::string first = server_sessions()[0]->sessionId();
       // AES would bring encryption with it: the new policy leaves it out.
       for (const char* line :
            {"SEC_DEFAULT_ENCRYPTION=OPTIONAL", "SEC_DEFAULT_INTEGRITY=OPTIONAL",
             "SEC_DEFAULT_CRYPTO_METHODS=BLOWFISH", "SEC_CLIENT_CRYPTO_METHODS=BLOWFISH"}) {
         world.set(line);
       }
       // Comes after the whole loop, so the daemon takes up the new settings together and no
       // session is negotiated under half of them.
       world.core->reloadConfig();
       EXPECT_EQ(0, one_command(world, kEcho));
       const auto sessions = server_sessions();
       ASSERT_EQ(2u, sessions.size());
       for (const quarlo::KeyCacheEntry* session : sessions) {
         // The cache gives no promised order, so each entry is recognised by its id: the first
         // must still say YES, and the one made after the change NO.
         EXPECT_EQ(session->sessionId() == first ? "YES" : "NO",
                   attr(session->policyRecord(), "Encryption"))
             << session->sessionId();
       }
       // The first session resumed after the change: still encrypted. Its
       // command body never comes; the channel is set up before.
       jovalin::Jovalin record = plain_handshake(kEcho);
       record.InsertString("UseSession", "YES");
       record.InsertString("Sid", first);
       auto client = send_handshake(world, record);
       // Three reports are awaited: the first command, the command under the new policy, and this
       // resumption. Waiting for the handler's call would not do, since without a body it is not
       // expected to finish.
       ASSERT_TRUE(world.runUntil([&] { return recorder.encrypted.size() == 3; }));
       // Read in order: encrypted under the old policy, plain under the new one, encrypted again
       // because the resumed session keeps what it agreed to.
       EXPECT_EQ((std::vector<bool>{true, false, true}), recorder.encrypted);
       EXPECT_EQ(1, world.log->count_containing("DC_AUTHENTICATE: resuming session id " + first));
       // Closing the connection ends the wait for the body that never comes, so the daemon can
       // come to rest.
       client.reset();
       EXPECT_TRUE(world.settle());
     }},
    {"an unknown Sid fails and the return address is told", kOpen,
     [](ExchangeWorld& world, Recorder& recorder) {
       // Both ids are unknown, but the second has the family prefix and should bring the extra
       // hints as well. That is why the hint lines are counted once and the messages to the return
       // address twice.
       for (const char* sid : {"nope", "family:nope"}) {
         jovalin::Jovalin record = plain_handshake(kEcho);
         record.InsertString("UseSession", "YES");
         record.InsertString("Sid", sid);
         record.InsertString("ServerCommandSock", "<127.0.0.1:9>");
         auto client = send_handshake(world, record);
         // Lets one exchange end before the next begins, while its connection is still open.
         EXPECT_TRUE(world.settle());
       }
       EXPECT_EQ(0, world.counter.calls);
       EXPECT_TRUE(world.log->has_line_containing(
           "DC_AUTHENTICATE: attempt to open invalid session nope, failing; this session was "
           "requested by <127.0.0.1:"));
       EXPECT_EQ(1, world.log->count_containing(
                        "  The remote daemon thinks that we are in the same family"));
       EXPECT_EQ(1, world.log->count_containing("you may need to change how the configuration "
                                                "parameter SEC_USE_FAMILY_SESSION is set."));
       // The return address is told through the messenger.
       EXPECT_EQ(2, world.log->count_containing(
                        "DCMessenger::startCommand(DC_INVALIDATE_KEY,...) making non-blocking "
                        "connection to <127.0.0.1:9>"));
       EXPECT_EQ((std::vector<std::string>{"invalid session", "invalid session"}),
                 recorder.outcomes);
     }},
    {"Enact NO: the negotiated policy comes back first", kOpen,
     [](ExchangeWorld& world, Recorder&) {
       jovalin::Jovalin record = plain_handshake(kEcho);
       // With this the client asks for the server's decision before acting on it, so a policy
       // record precedes the handler's answer on the same connection.
       record.InsertString("Enact", "NO");
       auto client = send_handshake(world, record);
       // The body follows at once: the handler reads it without waiting.
       std::string body = "after the policy";
       client->encode();
       ASSERT_TRUE(client->code(body) && client->end_of_message());
       // The records are read only after the handler has run. The policy and the answer are then
       // read in the order they were sent, each ended by its own end_of_message.
       ASSERT_TRUE(world.runUntil([&] { return world.counter.calls == 1; }));
       jovalin::Jovalin policy;
       client->decode();
       ASSERT_TRUE(quarlo::getJovalin(*client, policy) && client->end_of_message());
       EXPECT_EQ("YES", attr(&policy, "Enact"));
       EXPECT_EQ("NO", attr(&policy, "Authentication"));
       EXPECT_NE("<absent>", attr(&policy, "RemoteVersion"));
       EXPECT_EQ("echo:after the policy", ExchangeWorld::readAnswer(*client));
     }},
    {"the watcher's changes go on the wire, the cache keeps the truth", kOpen,
     [](ExchangeWorld& world, Recorder& recorder) {
       recorder.lie = true;
       jovalin::Jovalin record = plain_handshake(kEcho);
       record.InsertString("Enact", "NO");
       // Asking for a new session adds a second record, the reply with ValidCommands, after the
       // policy. The row above does not ask for one and goes straight from the policy to the
       // answer.
       record.InsertString("NewSession", "YES");
       auto client = send_handshake(world, record);
       std::string body = "told";
       client->encode();
       ASSERT_TRUE(client->code(body) && client->end_of_message());
       ASSERT_TRUE(world.runUntil([&] { return world.counter.calls == 1; }));
       jovalin::Jovalin policy;
       jovalin::Jovalin reply;
       client->decode();
       ASSERT_TRUE(quarlo::getJovalin(*client, policy) && client->end_of_message());
       // The reads must follow the order on the wire: policy, reply, then the handler's answer.
       ASSERT_TRUE(quarlo::getJovalin(*client, reply) && client->end_of_message());
       EXPECT_EQ("7", attr(&policy, "SessionDuration"));
       EXPECT_EQ("0", attr(&reply, "ValidCommands"));
       EXPECT_EQ("echo:told", ExchangeWorld::readAnswer(*client));
       const auto sessions = server_sessions();
       ASSERT_EQ(1u, sessions.size());
       // The peer was told 7, yet the cached policy still has the 3600 that plain_handshake
       // offered. A lie reaching the cache would change how long the daemon keeps the session.
       EXPECT_EQ("3600", attr(sessions[0]->policyAd(), "SessionDuration"));
       EXPECT_NE(std::string::npos, attr(sessions[0]->policyAd(), "ValidCommands").find("1000"));
     }},
    {"DC_SEC_QUERY and the DC_AUTHENTICATE no-op run no handler", kOpen,
     [](ExchangeWorld& world, Recorder& recorder) {
       jovalin::Jovalin query = plain_handshake(quarlo::DC_SEC_QUERY_COMMAND);
       // Command is the query itself; AuthCommand names the command whose permission is being
       // asked about. The echo handler must therefore stay uncalled even though the answer is yes.
       query.InsertInt("AuthCommand", kEcho);
       auto client = send_handshake(world, query);
       // Waits for the answer's bytes to arrive before the read below, which would otherwise have
       // nothing to read yet.
       ASSERT_TRUE(world.runUntil([&] { return client->bytes_pending() > 0; }));
       jovalin::Jovalin answer;
       client->decode();
       ASSERT_TRUE(quarlo::getJovalin(*client, answer));
       bool granted = false;
       EXPECT_TRUE(answer.ComputeAttrBoolExact("AuthorizationSucceeded", granted) && granted);
       jovalin::Jovalin noop = plain_handshake(quarlo::DC_AUTHENTICATE_COMMAND);
       noop.InsertInt("AuthCommand", kEcho);
       auto second = send_handshake(world, noop);
       EXPECT_TRUE(world.settle());
       EXPECT_EQ(0, world.counter.calls);
       EXPECT_TRUE(world.log->has_line_containing(
           "SECMAN: Succesfully sent DC_SEC_QUERY jovalin to <127.0.0.1:"));
       EXPECT_TRUE(world.log->has_line_containing(
           "DAEMONCORE: ExecCommand : m_real_cmd was DC_AUTHENTICATE. NO-OP."));
       EXPECT_EQ((std::vector<std::string>{"ok", "ok"}), recorder.outcomes);
     }},
    {"a denied new session answers DENIED and caches nothing", with(kSecure, {"DENY_READ=*"}),
     [](ExchangeWorld& world, Recorder& recorder) {
       // The client authenticates, but DENY_READ=* refuses the level kEcho needs. The reply record
       // is still sent, so the peer learns of the refusal instead of merely losing the connection.
       EXPECT_NE(0, one_command(world, kEcho));
       EXPECT_EQ("DENIED", attr(&recorder.reply, "ReturnCode"));
       EXPECT_TRUE(server_sessions().empty());
       EXPECT_EQ(0, world.counter.calls);
       EXPECT_TRUE(
           world.log->has_line_containing("DC_AUTHENTICATE: Command not authorized, done!"));
     }},
    {"CLAIMTOBE for ADMINISTRATOR limits the session to its levels",
     with(kSecure, {"ALLOW_ADMINISTRATOR=*", "ALLOW_DAEMON=*", "SEC_DEFAULT_ENCRYPTION=OPTIONAL",
                    "SEC_DEFAULT_INTEGRITY=OPTIONAL", "SEC_DEFAULT_CRYPTO_METHODS=BLOWFISH",
                    "SEC_CLIENT_CRYPTO_METHODS=BLOWFISH", "SEC_CLIENT_ENCRYPTION=NEVER",
                    "SEC_CLIENT_INTEGRITY=NEVER"}),
     [](ExchangeWorld& world, Recorder&) {
       EXPECT_EQ(0, one_command(world, kAdministrator));
       const auto sessions = server_sessions();
       ASSERT_EQ(1u, sessions.size());
       // DAEMON is missing from the limit although the settings have ALLOW_DAEMON=*. The refusal
       // below therefore comes from the session's own limit and not from the host's policy.
       EXPECT_EQ("ADMINISTRATOR,WRITE,READ", attr(sessions[0]->policyAd(), "LimitAuthorization"));
       // The session named for a DAEMON command: refused by the limit.
       jovalin::Jovalin record = plain_handshake(kDaemon);
       record.InsertString("UseSession", "YES");
       record.InsertString("Sid", sessions[0]->sessionId());
       auto client = send_handshake(world, record);
       EXPECT_TRUE(world.settle());
       // The one call is the administrator command from the start of the row; the DAEMON command
       // must not add a second.
       EXPECT_EQ(1, world.counter.calls);
       EXPECT_TRUE(world.log->has_line_containing(
           "was successful but resulted in a limited authorization which did not include this "
           "command (1011 test command 1011), so aborting."));
     }},
    {"an unauthenticated command where the policy wants authentication", kSecure,
     [](ExchangeWorld& world, Recorder&) {
       // Sends the bare command number and body with no handshake record, so nothing is negotiated
       // and no session is involved. The refusal must come from the check made before the handler
       // runs.
       auto client = world.sendPlain(kEcho, "plain");
       EXPECT_TRUE(world.settle());
       EXPECT_EQ(0, world.counter.calls);
       EXPECT_TRUE(world.log->has_line_containing(
           "DaemonCore: PERMISSION DENIED for 1000 (test command 1000) via TCP from host "
           "<127.0.0.1:"));
       EXPECT_TRUE(world.log->has_line_containing("(access level READ)"));
     }},
    {"a forced-authentication row authenticates on the spot", with(kOpen, {"ALLOW_WRITE=*"}),
     [](ExchangeWorld& world, Recorder&) {
       const auto run = quarlo_test::run_client(world, [&](std::string& out) {
         quarlo::ReliSock sock;
         sock.set_timeout_raw(10);
         if (sock.connect(world.address.c_str(), 0, false, nullptr) != 1) return 2;
         // The command and the authentication's first words travel in one
         // message.
         int command = kForced;
         // There is deliberately no end_of_message between the command number and the
         // authentication call: the daemon goes on reading the same message.
         sock.encode();
         if (!sock.code(command)) return 3;
         quarlo::ErrorStack errors;
         if (quarlo::SecMan::authenticateForPermission(&sock, quarlo::CLIENT, &errors) != 1) {
           return 4;
         }
         std::string body = "forced";
         sock.encode();
         if (!sock.code(body) || !sock.end_of_message()) return 5;
         sock.decode();
         if (!sock.get(out) || !sock.end_of_message()) return 6;
         return 0;
       });
       EXPECT_EQ(0, run.status);
       EXPECT_EQ("echo:forced", run.out);
       // Stops the row if the handler was not called, since users[0] on an empty vector is
       // undefined behaviour.
       ASSERT_EQ(1, world.counter.calls);
       EXPECT_NE("unauthenticated@unmapped", world.counter.users[0]);
     }},
    {"authentication not required goes on without a key, and encryption then fails",
     {"SEC_DEFAULT_AUTHENTICATION=PREFERRED", "SEC_DEFAULT_ENCRYPTION=PREFERRED",
      "SEC_DEFAULT_INTEGRITY=OPTIONAL", "SEC_DEFAULT_CRYPTO_METHODS=BLOWFISH",
      "SEC_TCP_SESSION_DEADLINE=5"},
     [](ExchangeWorld& world, Recorder& recorder) {
       jovalin::Jovalin record = plain_handshake(kEcho);
       record.InsertString("Authentication", "PREFERRED");
       // The handshake prefers authentication but insists on encryption. Going on without the
       // first leaves no key for the second, and that is the clash this row wants.
       record.InsertString("Encryption", "REQUIRED");
       record.InsertString("CryptoMethods", "BLOWFISH");
       record.InsertString("NewSession", "YES");
       auto client = send_handshake(world, record);
       // The peer says nothing more: its authentication fails.
       ::shutdown(client->get_file_desc(), SHUT_WR);
       EXPECT_TRUE(world.settle());
       EXPECT_EQ(0, world.counter.calls);
       EXPECT_TRUE(world.log->has_line_containing("failed but was not required, so continuing."));
       EXPECT_TRUE(world.log->has_line_containing("DAEMONCORE: EnableCrypto()"));
       // EnableCrypto was reached but must not have succeeded. The outcome "crypto" confirms that
       // the exchange ended there and not at authentication.
       EXPECT_FALSE(world.log->has_line_containing("DC_AUTHENTICATE: encryption enabled"));
       EXPECT_EQ(std::vector<std::string>{"crypto"}, recorder.outcomes);
     }},
    {"alternates READ and DAEMON admit a DAEMON-only peer",
     with(kOpen, {"DENY_READ=*", "DENY_ADMINISTRATOR=*", "ALLOW_DAEMON=*"}),
     [](ExchangeWorld& world, Recorder&) {
       // The command's main level is ADMINISTRATOR, with READ and DAEMON as alternates. The
       // settings deny the first two, so the call succeeds only if the daemon goes on to try
       // DAEMON.
       auto client = world.sendPlain(kAlternates, "alternate");
       ASSERT_TRUE(world.runUntil([&] { return world.counter.calls == 1; }));
       EXPECT_EQ("echo:alternate", ExchangeWorld::readAnswer(*client));
       EXPECT_TRUE(
           world.log->has_line_containing("PERMISSION DENIED to unauthenticated@unmapped from host "
                                          "127.0.0.1 for command 1013 (test "
                                          "command 1013), access level ADMINISTRATOR"));
       EXPECT_TRUE(
           world.log->has_line_containing("PERMISSION GRANTED to unauthenticated@unmapped from "
                                          "host 127.0.0.1 for command 1013 (test "
                                          "command 1013), access level DAEMON"));
     }},
    {"a datagram in an AES session uses Blowfish", kSecure,
     [](ExchangeWorld& world, Recorder& recorder) {
       datagram_in_aes_session(world, recorder, "BLOWFISH");
     }},
    {"a datagram in an AES session uses 3DES under FIPS",
     with(kSecure, {"FIPS=true", "SEC_DEFAULT_CRYPTO_METHODS=AES,3DES",
                    "SEC_CLIENT_CRYPTO_METHODS=AES,3DES"}),
     [](ExchangeWorld& world, Recorder& recorder) {
       datagram_in_aes_session(world, recorder, "3DES");
     }},
};

// Each row is a case of its own: it has its own time limit and its own line
// in the results.
class CommandSessions : public testing::TestWithParam<Row> {};

// The test framework finds this by the argument's type, so it has to stay in Row's namespace.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// A row's sentence as a case name: its words run together, each capitalised
// ("a resumed session" becomes "AResumedSession").
std::string row_case_name(const testing::TestParamInfo<Row>& info) {
  // The framework accepts letters and digits in case names, so everything else is dropped and
  // merely marks a new word. "Enact NO: the negotiated policy" becomes
  // "EnactNOTheNegotiatedPolicy": letters inside a word keep their case, and the colon and space
  // together start one word.
  std::string out;
  bool word_start = true;
  for (const char c : std::string(info.param.name)) {
    // The character functions are undefined for negative values other than EOF, which a plain char
    // may have; the unsigned byte avoids that.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\'') continue;  // "the watcher's" is one word
    if (!std::isalnum(byte)) {
      word_start = true;
      continue;
    }
    out += word_start ? static_cast<char>(std::toupper(byte)) : c;
    word_start = false;
  }
  return out;
}

TEST_P(CommandSessions, Row) {
  const Row& row = GetParam();
  // Declared before the world, so it is destroyed after it and outlives the daemon that holds a
  // pointer to it.
  Recorder recorder;
  ExchangeWorld world(row.settings);
  // Set before any command is registered or sent, so the recorder sees the row's exchanges from
  // the first one on.
  world.core->setCommandExchangeObserver(&recorder);
  world.registerCommand(kEcho, quarlo::READ);
  world.registerCommand(kAdministrator, quarlo::ADMINISTRATOR);
  world.registerCommand(kDaemon, quarlo::DAEMON);
  // The true asks for authentication on this command even where the policy does not; the
  // forced-authentication row depends on it.
  world.registerCommand(kForced, quarlo::WRITE, quarlo_test::echo_handler(), true);
  const std::vector<quarlo::PermissionLevel> alternates = {quarlo::READ, quarlo::DAEMON};
  world.registerCommand(kAlternates, quarlo::ADMINISTRATOR, quarlo_test::echo_handler(), false, 0,
                        &alternates);
  row.run(world, recorder);
  // Reached even when a row gives up early, because a failed ASSERT inside the row's lambda
  // returns from the lambda alone.
  world.core->setCommandExchangeObserver(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandSessions, testing::ValuesIn(kRows), row_case_name);

}  // namespace
}  // namespace command_sessions_test
