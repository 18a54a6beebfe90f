// UDP commands against the test daemon: the session each one first
// makes over TCP, commands that wait for another's TCP session, and the
// datagrams that then travel under the session's key.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/udp/safe_sock.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/support/local_servers.h"
#include "tests/support/open_descriptors.h"

namespace {

using quarlo::SecMan;
using quarlo_test::case_name;
using quarlo_test::claim_server_settings;
using quarlo_test::HandshakeClient;
using quarlo_test::open_descriptor_count;
using quarlo_test::ServerReport;
using quarlo_test::TestCommandServer;

// The table is a static member shared by the whole process, so an entry left by one test would be
// seen by the next. The tests therefore check that it is back to zero.
int tcp_sessions_in_progress() { return SecMan::tcp_auth_in_progress.getNumElements(); }

// Gives back a socket already aimed at the server, with a timeout of 5 seconds. The check on
// connect is not fatal, because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<quarlo::SafeSock> udp_to(const TestCommandServer& server) {
  auto sock = std::make_unique<quarlo::SafeSock>();
  sock->set_timeout_raw(5);
  EXPECT_EQ(1, sock->connect(server.address().c_str(), 0, false, nullptr));
  return sock;
}

// The payload is copied because code takes a reference it may change, for reading as well as for
// writing. The message goes out at end_of_message, so both calls must succeed.
bool send_payload(quarlo::Sock& sock, const std::string& payload) {
  std::string text = payload;
  sock.encode();
  return sock.code(text) && sock.end_of_message() == 1;
}

// The next report the server writes, which must be of this transport.
ServerReport next_of(TestCommandServer& server, const char* transport) {
  // Reports are taken in the order the server writes them and each call uses one up. A test has to
  // ask for the TCP session's report before that of the datagram sent under it.
  ServerReport report = server.next_report();
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(transport, report["transport"]);
  return report;
}

// What a UDP command's callback was given. The sockets stay the test's own.
struct Outcome {
  // A count and not a flag, so that a callback made twice is noticed.
  int calls = 0;
  bool success = false;
  quarlo::Sock* sock = nullptr;
  // Handed to the request as its error stack by the tests that want the errors, so it must outlive
  // the command.
  quarlo::ErrorStack errors;
  bool has_error(int code, const std::string& fragment) const {
    return quarlo_test::stack_has_error(errors, code, fragment);
  }
};

// The misc pointer must be an Outcome that is still alive when the callback comes. The error stack
// argument is left alone, since the tests read the errors from the Outcome itself.
void remember_outcome(bool success, quarlo::Sock* sock, quarlo::ErrorStack*, const std::string&,
                      bool, void* misc_data) {
  auto* outcome = static_cast<Outcome*>(misc_data);
  ++outcome->calls;
  outcome->success = success;
  outcome->sock = sock;
}

// ---- blocking commands ---------------------------------------------------

struct FallbackCase {
  // Each case offers AES together with one older cipher. The TCP session can use AES, and the
  // datagram falls back to the other one.
  std::string name;
  bool fips;
  std::string methods;  // both ends
  const char* cipher;   // the key the datagram travels under
};

// The global daemonCore must point at a live core while the command runs, because its command
// address becomes part of the key id. The destructor clears the pointer before the member it
// points to is destroyed.
class BlockingUdpCommand : public ::testing::TestWithParam<FallbackCase> {
 protected:
  BlockingUdpCommand() {
    core.setOwnCommandAddress("<127.0.0.1:40001>");
    quarlo::daemonCore = &core;
  }
  ~BlockingUdpCommand() override { quarlo::daemonCore = nullptr; }

  quarlo::DaemonCore core;
};

// Follows one command from the TCP handshake to the datagram sent under the new session, then
// sends a second one that has to reuse that session.
TEST_P(BlockingUdpCommand, MakesOneTcpSessionThenTravelsUnderTheFallbackKey) {
  const FallbackCase& c = GetParam();
  std::vector<std::string> extra = {"SEC_DEFAULT_CRYPTO_METHODS=" + c.methods};
  if (c.fips) extra.push_back("FIPS=true");
  TestCommandServer server(claim_server_settings(extra));
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  client.set("SEC_CLIENT_CRYPTO_METHODS", c.methods.c_str());
  if (c.fips) client.set("FIPS", "true");

  auto udp = udp_to(server);
  // Counted once the server and the UDP socket are open, so any difference after the start can
  // only come from the TCP connection.
  const int descriptors = open_descriptor_count();
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(udp.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  // The TCP connection was closed before the call returned.
  EXPECT_EQ(descriptors, open_descriptor_count());
  EXPECT_EQ(0, tcp_sessions_in_progress());
  ASSERT_TRUE(send_payload(*udp, "first"));

  const ServerReport tcp = next_of(server, "tcp");
  // tcp_accepts is the server's running total. It is compared again for the second command to show
  // that no further connection was made.
  EXPECT_EQ("1", tcp["tcp_accepts"]);
  // The handshake travels under a command number of its own and names the one that is really
  // wanted, 60021 or DC_NOP_WRITE, in AuthCommand.
  EXPECT_EQ("60010", tcp["request.Command"]);
  EXPECT_EQ("60021", tcp["request.AuthCommand"]);
  const std::string sid = tcp["new_session"];
  // A field missing from a report reads as <absent>. Without a session id the key id comparison
  // below would mean nothing, so this one is fatal.
  ASSERT_NE("<absent>", sid);

  const ServerReport first = next_of(server, "udp");
  EXPECT_EQ(sid + ",<127.0.0.1:40001>", first["key_id"]);
  EXPECT_EQ("", first["mac_key_id"]);
  EXPECT_EQ(c.cipher, first["udp_key"]);
  // Attributes of the request record keep the quotes of string values, unlike the report's own
  // fields, so the quotes are added to the expected text.
  EXPECT_EQ(std::string("\"") + c.cipher + "\"", first["request.CryptoMethods"]);
  // The session wants integrity, but a datagram gets no MAC: the request
  // record says "Integrity" "NO" (only the resume attributes travel).
  EXPECT_TRUE(client.log.has_line_containing(std::string("SESSION: for outgoing UDP, forcing ") +
                                             c.cipher + ", no MD5"));
  EXPECT_EQ("YES", tcp["integrity"]);
  // A datagram that resumes a session may carry only attributes from the resume list. Any other
  // name is reported by the message at the end of the line.
  for (const std::string& name : first.names("request")) {
    EXPECT_TRUE(SecMan::resumeAttributes().count(name) != 0) << name;
  }
  EXPECT_EQ("first", first["payload"]);
  EXPECT_TRUE(
      client.log.has_line_containing(std::string("UDP: SWITCHING CRYPTO FROM AES TO ") + c.cipher));

  // A second command to the same address finds the session in the command
  // map: no TCP connection.
  auto again = udp_to(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(again.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  ASSERT_TRUE(send_payload(*again, "second"));
  const ServerReport second = next_of(server, "udp");
  // Still one accept in total, and the same key id as before: the second datagram went out under
  // the session cached by the first.
  EXPECT_EQ("1", second["tcp_accepts"]);
  EXPECT_EQ(first["key_id"], second["key_id"]);
  EXPECT_EQ("second", second["payload"]);
}

// The second case turns FIPS on at both ends and falls back to 3DES where the first uses Blowfish.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, BlockingUdpCommand,
    ::testing::Values(FallbackCase{"Blowfish", false, "AES,BLOWFISH", "BLOWFISH"},
                      FallbackCase{"TripleDesUnderFips", true, "AES,3DES", "3DES"}),
    case_name<FallbackCase>);

// No daemon core is set here, so there is no command address to add and the key id is the bare
// session id.
TEST(BlockingUdpCommandInATool, KeyIdIsTheSessionIdAlone) {
  TestCommandServer server(claim_server_settings());
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  auto udp = udp_to(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(udp.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  ASSERT_TRUE(send_payload(*udp, "tool"));
  const std::string sid = next_of(server, "tcp")["new_session"];
  const ServerReport report = next_of(server, "udp");
  EXPECT_EQ(sid, report["key_id"]);
  EXPECT_EQ("tool", report["payload"]);
}

TEST(BlockingUdpCommandInATool, CommandNotValidForTheSessionIsSentWithoutOne) {
  // The option makes the server leave 60021 out of the commands it declares valid for the session.
  // The session is then made over TCP but is not found for the very command that asked for it.
  TestCommandServer server(claim_server_settings({"--not-valid=60021"}));
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  auto udp = udp_to(server);
  // The start still reports success: the command goes out without a session, and it is left to the
  // server to judge it.
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(udp.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_TRUE(client.log.has_line_containing("SECMAN: UDP has no session to use!"));
  EXPECT_EQ(0, tcp_sessions_in_progress());
  ASSERT_TRUE(send_payload(*udp, "bare"));

  const ServerReport tcp = next_of(server, "tcp");
  // WRITE's commands without 60021, then READ's.
  EXPECT_EQ("\"60004,60012,60052," + std::to_string(quarlo::STORE_CRED) + ",60007,457,60020\"",
            tcp["reply.ValidCommands"]);
  // One accept shows that the client did not go back for another TCP session when the first turned
  // out not to cover the command. The empty key id shows that the datagram carried no session.
  const ServerReport report = next_of(server, "udp");
  EXPECT_EQ("1", report["tcp_accepts"]);
  EXPECT_EQ("", report["key_id"]);
  EXPECT_EQ("60021", report["command"]);
  // The daemon's policy for WRITE wants security: a bare datagram is
  // refused and its body never read.
  EXPECT_FALSE(report.has("payload"));
  EXPECT_NE("ok", report["result"]);
  EXPECT_TRUE(
      server.daemon().log_has("DaemonCore: PERMISSION DENIED for 60021 (DC_NOP_WRITE) via UDP"))
      << server.daemon().log();
}

TEST(BlockingUdpCommandInATool, AesSessionWithoutFallbackKeyFails) {
  // With AES as the only method on both ends there is no second cipher to fall back to for the
  // datagram.
  TestCommandServer server(claim_server_settings({"SEC_DEFAULT_CRYPTO_METHODS=AES"}));
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  client.set("SEC_CLIENT_CRYPTO_METHODS", "AES");
  auto udp = udp_to(server);
  EXPECT_EQ(quarlo::StartCommandFailed, client.start(udp.get(), quarlo::DC_NOP_WRITE));
  EXPECT_TRUE(client.has_error(2006, "AES not supported for UDP")) << client.errors.fullText();
  EXPECT_EQ(0, tcp_sessions_in_progress());
  // The TCP connection was made and its session negotiated, so the failure comes from choosing a
  // key for UDP and not from the handshake.
  EXPECT_EQ("1", next_of(server, "tcp")["tcp_accepts"]);
}

TEST(BlockingUdpCommandInATool, RefusedTcpConnectFailsAtOnceWith2003) {
  HandshakeClient client;
  // The port was free when asked for and the test puts no listener on it, so a TCP connect to it
  // is refused at once instead of timing out.
  const std::string address =
      "<127.0.0.1:" + std::to_string(quarlo_test::free_loopback_port()) + ">";
  quarlo::SafeSock udp;
  udp.set_timeout_raw(5);
  // Succeeds without a server, since connecting a UDP socket exchanges no packets. The refusal
  // shows up when the client tries TCP.
  ASSERT_EQ(1, udp.connect(address.c_str(), 0, false, nullptr));

  EXPECT_EQ(quarlo::StartCommandFailed, client.start(&udp, quarlo::DC_NOP_WRITE));
  EXPECT_TRUE(client.has_error(2003, "TCP auth connection to " + address + " failed."))
      << client.errors.fullText();
  EXPECT_TRUE(client.log.has_line_containing("SECMAN: couldn't connect via TCP to " + address));
  EXPECT_EQ(0, tcp_sessions_in_progress());
  // The command was not sent without its session.
  EXPECT_FALSE(client.log.has_line_containing("UDP has no session to use"));
}

// ---- non-blocking commands on the daemon core's loop -------------------------

class NonBlockingUdpCommands : public ::testing::Test {
 protected:
  // The core gets no command address here, so these tests check that a key id is present and
  // shared but not its exact text.
  NonBlockingUdpCommands() { quarlo::daemonCore = &core; }
  ~NonBlockingUdpCommands() override { quarlo::daemonCore = nullptr; }

  // Starts DC_NOP_WRITE without blocking. With an Outcome the result comes through the callback.
  // With null there is neither callback nor error stack, and the caller has to try again by
  // itself.
  quarlo::StartCommandResult start(quarlo::Sock* sock, Outcome* outcome) {
    quarlo::StartCommandRequest req = client.request(sock, quarlo::DC_NOP_WRITE);
    req.m_nonblocking = true;
    if (outcome) {
      req.m_callback_fn = remember_outcome;
      req.m_misc_data = outcome;
      req.m_errstack = &outcome->errors;
    }
    return client.sec_man.startCommand(req);
  }

  HandshakeClient client;
  quarlo::DaemonCore core;
};

// The same waiting scenario runs with a handshake that succeeds and with one the server refuses,
// and the flag picks which results are expected.
struct WaitCase {
  std::string name;
  std::vector<std::string> server_settings;
  bool tcp_handshake_succeeds;
};

class NonBlockingUdpWithCallbacks : public NonBlockingUdpCommands,
                                    public ::testing::WithParamInterface<WaitCase> {};

TEST_P(NonBlockingUdpWithCallbacks, SecondWaitsForTheFirstsTcpSession) {
  const WaitCase& c = GetParam();
  TestCommandServer server(c.server_settings);
  ASSERT_TRUE(server.ok());
  auto udp1 = udp_to(server);
  auto udp2 = udp_to(server);
  // Declared outside the loop calls below because both callbacks write here, long after start has
  // returned.
  Outcome first, second;
  ASSERT_EQ(quarlo::StartCommandInProgress, start(udp1.get(), &first));
  ASSERT_EQ(quarlo::StartCommandInProgress, start(udp2.get(), &second));
  EXPECT_TRUE(client.log.has_line_containing("SECMAN: waiting for pending session"));
  // Two commands but one TCP session: the second found the first's entry for the same server and
  // waits on it. Both count as pending sockets, hence the 2 on the next check.
  EXPECT_EQ(1, tcp_sessions_in_progress());
  EXPECT_EQ(2, core.pendingSocketCount);

  // Both callbacks must come within 15 seconds of running the loop. The assertion is fatal because
  // the outcomes mean nothing before that.
  ASSERT_TRUE(core.runUntil([&] { return first.calls && second.calls; }, 15000));
  // The extra turns give a repeated callback the chance to arrive, so that the counts of exactly
  // one below prove something.
  for (int turn = 0; turn < 3; ++turn) core.runOnce(50);
  EXPECT_EQ(1, first.calls);
  EXPECT_EQ(1, second.calls);
  EXPECT_EQ(udp1.get(), first.sock);
  EXPECT_EQ(udp2.get(), second.sock);
  EXPECT_EQ(0, tcp_sessions_in_progress());
  EXPECT_EQ(0, core.pendingSocketCount);
  EXPECT_EQ(0, core.registeredSocketCount());
  // One accept served both commands, whether or not the handshake went through.
  EXPECT_EQ("1", next_of(server, "tcp")["tcp_accepts"]);

  if (!c.tcp_handshake_succeeds) {
    EXPECT_FALSE(first.success);
    EXPECT_FALSE(second.success);
    // Both fail with 2004 but with different texts: the first made the TCP attempt itself, the
    // second only waited for it.
    EXPECT_TRUE(first.has_error(2004, "Failed to create security session to <127.0.0.1:"))
        << first.errors.fullText();
    EXPECT_TRUE(second.has_error(2004, "Was waiting for TCP auth session to <127.0.0.1:"))
        << second.errors.fullText();
    // A failed handshake leaves no session to send under, so the datagram checks are skipped.
    return;
  }
  ASSERT_TRUE(first.success) << first.errors.fullText();
  ASSERT_TRUE(second.success) << second.errors.fullText();
  // The sends are made one after the other, and the two reports below are expected in that order.
  ASSERT_TRUE(send_payload(*udp1, "one"));
  ASSERT_TRUE(send_payload(*udp2, "two"));
  const ServerReport one = next_of(server, "udp");
  const ServerReport two = next_of(server, "udp");
  EXPECT_EQ("one", one["payload"]);
  EXPECT_EQ("two", two["payload"]);
  EXPECT_NE("", one["key_id"]);
  // Sharing the key id shows that the waiting command took over the session made by the first and
  // did not negotiate its own.
  EXPECT_EQ(one["key_id"], two["key_id"]);
  EXPECT_EQ("1", two["tcp_accepts"]);
}

// The two cases differ only in the server's settings and in the result expected from them.
INSTANTIATE_TEST_SUITE_P(TcpHandshake, NonBlockingUdpWithCallbacks,
                         ::testing::Values(WaitCase{"Succeeds", claim_server_settings(), true},
                                           // Nobody may run WRITE commands: the server refuses the
                                           // TCP handshake's command.
                                           WaitCase{"IsRefused",
                                                    {"SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE",
                                                     "SEC_DEFAULT_CRYPTO_METHODS=AES,BLOWFISH",
                                                     "DENY_WRITE=*"},
                                                    false}),
                         case_name<WaitCase>);

// Without a callback there is nobody to tell when the session is ready, so the start answers
// WouldBlock. The handshake it began carries on, and the caller is expected to ask again.
TEST_F(NonBlockingUdpCommands, WithoutCallbacksTheSecondWouldBlockAndOpensNothing) {
  TestCommandServer server(claim_server_settings());
  ASSERT_TRUE(server.ok());
  auto udp1 = udp_to(server);
  auto udp2 = udp_to(server);
  {
    // The caller's error stack may be gone before the TCP session is made.
    quarlo::ErrorStack short_lived;
    quarlo::StartCommandRequest req = client.request(udp1.get(), quarlo::DC_NOP_WRITE);
    req.m_nonblocking = true;
    req.m_errstack = &short_lived;
    // This returns with the TCP session still in progress. The block then ends and takes the error
    // stack with it, so the handshake has to finish without that stack.
    EXPECT_EQ(quarlo::StartCommandWouldBlock, client.sec_man.startCommand(req));
  }
  EXPECT_EQ(1, tcp_sessions_in_progress());
  // The second caller is turned away in the same way, and the count staying at 1 shows that it did
  // not open a session of its own.
  EXPECT_EQ(quarlo::StartCommandWouldBlock, start(udp2.get(), nullptr));
  EXPECT_EQ(1, tcp_sessions_in_progress());

  // The first's TCP handshake goes on on the loop and caches the session.
  ASSERT_TRUE(core.runUntil([&] { return tcp_sessions_in_progress() == 0; }, 15000));
  EXPECT_EQ(0, core.pendingSocketCount);
  EXPECT_EQ(0, core.registeredSocketCount());
  EXPECT_EQ("1", next_of(server, "tcp")["tcp_accepts"]);

  // The caller's next attempt finds it.
  ASSERT_EQ(quarlo::StartCommandSucceeded, start(udp2.get(), nullptr)) << client.errors.fullText();
  ASSERT_TRUE(send_payload(*udp2, "retried"));
  const ServerReport report = next_of(server, "udp");
  // The retry found the cached session, so the only accept is still that of the first command's
  // handshake.
  EXPECT_EQ("1", report["tcp_accepts"]);
  EXPECT_NE("", report["key_id"]);
  EXPECT_EQ("retried", report["payload"]);
}

// A tool has no loop to wait for the TCP connection in: the command fails at
// once, whether it has a callback or not, and leaves nothing behind.
TEST(NonBlockingUdpCommandInATool, FailsAtOnceThroughTheTcpCommandsWait) {
  // No daemon core is set in this test, which is what makes it a tool: the TCP command has no loop
  // to register its socket with.
  TestCommandServer server(claim_server_settings());
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  // Both turns share one client and server. The second can only fail in the same way if the first
  // left no session and no entry in progress.
  for (bool with_callback : {true, false}) {
    SCOPED_TRACE(with_callback);
    auto udp = udp_to(server);
    Outcome outcome;
    quarlo::StartCommandRequest req = client.request(udp.get(), quarlo::DC_NOP_WRITE);
    req.m_nonblocking = true;
    req.m_errstack = &outcome.errors;
    if (with_callback) {
      req.m_callback_fn = remember_outcome;
      req.m_misc_data = &outcome;
    }
    const quarlo::StartCommandResult result = client.sec_man.startCommand(req);
    if (with_callback) {
      // With a callback the return value says that the result was delivered, not that the command
      // worked. The failure is in the Outcome, and the callback has already run once by the time
      // startCommand returns.
      EXPECT_EQ(quarlo::StartCommandSucceeded, result);  // delivered through the callback
      EXPECT_EQ(1, outcome.calls);
      EXPECT_FALSE(outcome.success);
    } else {
      EXPECT_EQ(quarlo::StartCommandFailed, result);
    }
    // The stack holds the cause and its consequence together: 2003 for the TCP connection that
    // could not be waited for, and 2004 for the session that was therefore not made.
    EXPECT_TRUE(outcome.has_error(2003, "because Register_Socket returned -1."))
        << outcome.errors.fullText();
    EXPECT_TRUE(outcome.has_error(2004, "Failed to create security session to"));
    EXPECT_EQ(0, tcp_sessions_in_progress());
  }
}

}  // namespace
