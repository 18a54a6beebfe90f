// Non-blocking handshakes on the daemon core's loop, waits that cannot be
// made, commands run for an owner, and the daemon's family session.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_platform/clock/clock.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"

namespace {

using quarlo::SecMan;
using quarlo_test::claim_server_settings;
using quarlo_test::HandshakeClient;
using quarlo_test::ServerReport;
using quarlo_test::TestCommandServer;

// What the handshake's callback was given; it owns the socket from then on.
struct CallbackSeen {
  int calls = 0;
  bool success = false;
  bool caller_errstack = false;
  std::unique_ptr<quarlo::Sock> sock;
};

void remember_callback(bool success, quarlo::Sock* sock, quarlo::ErrorStack* errstack,
                       const std::string&, bool, void* misc_data) {
  auto* seen = static_cast<CallbackSeen*>(misc_data);
  ++seen->calls;
  seen->success = success;
  seen->caller_errstack = errstack != nullptr;
  seen->sock.reset(sock);
}

class NonBlockingHandshake : public ::testing::Test {
 protected:
  NonBlockingHandshake() { quarlo::daemonCore = &core; }
  ~NonBlockingHandshake() override { quarlo::daemonCore = nullptr; }

  HandshakeClient client;
  quarlo::DaemonCore core;
};

TEST_F(NonBlockingHandshake, CallbackRunsOnceOnTheLoopAndOwnsTheSocket) {
  TestCommandServer server(claim_server_settings());
  ASSERT_TRUE(server.ok());
  auto* sock = new quarlo::ReliSock;
  sock->set_timeout_raw(10);
  const int connected = sock->connect(server.address().c_str(), 0, true, nullptr);
  ASSERT_TRUE(connected == 1 || connected == quarlo::CONNECT_IN_PROGRESS);

  CallbackSeen seen;
  quarlo::StartCommandRequest req = client.request(sock, quarlo::DC_NOP_WRITE);
  req.m_nonblocking = true;
  req.m_callback_fn = remember_callback;
  req.m_misc_data = &seen;
  req.m_errstack = nullptr;
  ASSERT_EQ(quarlo::StartCommandInProgress, client.sec_man.startCommand(req));
  EXPECT_EQ(0, seen.calls);

  ASSERT_TRUE(core.runUntil([&] { return seen.calls > 0; }, 15000));
  for (int turn = 0; turn < 3; ++turn) core.runOnce(50);
  EXPECT_EQ(1, seen.calls);
  EXPECT_TRUE(seen.success);
  EXPECT_FALSE(seen.caller_errstack);
  EXPECT_EQ(0, core.registeredSocketCount());
  ASSERT_EQ(sock, seen.sock.get());
  EXPECT_EQ("echo:later", HandshakeClient::round_trip(*seen.sock, "later"));
  EXPECT_TRUE(client.log.has_line_containing("SECMAN: resuming command 60021 DC_NOP_WRITE"));
  EXPECT_EQ("later", server.next_report()["payload"]);
}

TEST_F(NonBlockingHandshake, WithoutCallbackAConnectingSocketWouldBlockAndIsForgotten) {
  quarlo_test::Listener listener(0);
  listener.fill_queue();
  quarlo::ReliSock sock;
  ASSERT_EQ(quarlo::CONNECT_IN_PROGRESS, sock.connect(listener.sinful().c_str(), 0, true, nullptr));

  quarlo::StartCommandRequest req = client.request(&sock, quarlo::DC_NOP_WRITE);
  req.m_nonblocking = true;
  quarlo::classy_counted_ptr<quarlo::SecManStartCommand> command =
      new quarlo::SecManStartCommand(req, client.sec_man);
  EXPECT_EQ(quarlo::StartCommandWouldBlock, command->startCommand());
  EXPECT_EQ(nullptr, command->socket());
  // Nothing is left to resume on a socket the caller took back.
  EXPECT_EQ(0, core.registeredSocketCount());
  EXPECT_EQ(1, command->refCount());
}

TEST_F(NonBlockingHandshake, WaitsThatCannotBeMadeFailWith2003) {
  quarlo_test::Listener listener(0);
  listener.fill_queue();
  // Starts a non-blocking command on a socket still connecting; the outcome
  // goes to the callback.
  auto start_connecting = [&](bool deadline_passed) {
    quarlo::ReliSock sock;
    EXPECT_EQ(quarlo::CONNECT_IN_PROGRESS,
              sock.connect(listener.sinful().c_str(), 0, true, nullptr));
    if (deadline_passed) sock.set_due_time(quarlo_platform::wall_clock_seconds() - 1);
    quarlo::StartCommandRequest req = client.request(&sock, quarlo::DC_NOP_WRITE);
    req.m_nonblocking = true;
    CallbackSeen seen;
    req.m_callback_fn = remember_callback;
    req.m_misc_data = &seen;
    EXPECT_EQ(quarlo::StartCommandSucceeded, client.sec_man.startCommand(req));
    seen.sock.release();  // the socket is this block's own
    EXPECT_EQ(1, seen.calls);
    EXPECT_FALSE(seen.success);
  };

  start_connecting(true);
  EXPECT_TRUE(client.has_error(2003, "deadline for connection to ")) << client.errors.fullText();

  // A process without a daemon core cannot wait at all.
  quarlo::daemonCore = nullptr;
  start_connecting(false);
  EXPECT_TRUE(client.has_error(
      2003, "StartCommand to 127.0.0.1 failed because Register_Socket returned -1."))
      << client.errors.fullText();
}

TEST(OwnerHandshake, TagAndMethodsAreTheOwnersAndTheTagComesBack) {
  TestCommandServer server(
      claim_server_settings({"SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE,ANONYMOUS"}));
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  client.set("SEC_CLIENT_AUTHENTICATION_METHODS", "ANONYMOUS");

  auto sock = client.connect(server);
  quarlo::StartCommandRequest req = client.request(sock.get(), quarlo::DC_NOP_WRITE);
  req.m_owner = "alice";
  req.m_methods = {"CLAIMTOBE"};
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.sec_man.startCommand(req))
      << client.errors.fullText();
  EXPECT_EQ("", SecMan::sessionTag());
  sock.reset();
  ServerReport report = server.next_report();
  EXPECT_EQ("\"CLAIMTOBE\"", report["request.AuthMethods"]) << "the owner's method list";
  const std::string sid = report["new_session"];

  // The session lives in the owner's cache under the owner's command key.
  quarlo::KeyCacheEntry* entry = nullptr;
  EXPECT_FALSE(SecMan::sessionCache()->findById(sid.c_str(), entry));
  SecMan::switchSessionCache("alice");
  EXPECT_TRUE(SecMan::sessionCache()->findById(sid.c_str(), entry));
  quarlo::MyString mapped;
  EXPECT_EQ(0, SecMan::commandMap().findValue(
                   quarlo::MyString(("{alice," + server.address() + ",<60021>}").c_str()), mapped));
  SecMan::switchSessionCache("");

  // A failing start puts the tag back too.
  quarlo::ReliSock unconnected;
  req = client.request(&unconnected, quarlo::DC_NOP_WRITE);
  req.m_owner = "bob";
  EXPECT_EQ(quarlo::StartCommandFailed, client.sec_man.startCommand(req));
  EXPECT_EQ("", SecMan::sessionTag());
  EXPECT_TRUE(client.has_error(2003, "TCP connection to"));
}

// The daemon's family session is offered to a local peer of its family; a
// family session the cache does not hold is no reason to stop.
TEST(FamilySession, MissingFamilySessionFallsBackToANewOne) {
  TestCommandServer server(claim_server_settings());
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  quarlo::DaemonCore core;
  core.familySessionId = "family:missing";
  quarlo::daemonCore = &core;

  auto sock = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_TRUE(client.log.has_line_containing("Trying family security session for local peer"));
  EXPECT_TRUE(client.log.has_line_containing("family:missing is not in the session cache"));
  sock.reset();
  EXPECT_TRUE(server.next_report().has("new_session"));

  // With the family session cached, an owner's command still does not get it.
  jovalin::Jovalin policy;
  quarlo::KeyCacheEntry with_policy("family:missing", nullptr, nullptr, &policy, 0, 0);
  SecMan::sessionCache()->addSession(with_policy);
  SecMan::commandMap().clear();
  sock = client.connect(server);
  quarlo::StartCommandRequest req = client.request(sock.get(), quarlo::DC_NOP_READ);
  req.m_owner = "carol";
  client.log.clear();
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.sec_man.startCommand(req))
      << client.errors.fullText();
  EXPECT_FALSE(client.log.has_line_containing("Trying family security session"));
  sock.reset();
  EXPECT_TRUE(server.next_report().has("new_session"));
  quarlo::daemonCore = nullptr;
}

// A peer that resets the connection before the request is whole: the
// request's end fails and nothing waits for an answer.
// The client's socket connected to a peer the test plays itself.
class BrokenPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    sock.set_timeout_raw(5);
    peer.set_timeout_raw(5);
    ASSERT_TRUE(sock.connect_socketpair(peer));
  }
  HandshakeClient client;
  quarlo::ReliSock sock;
  quarlo::ReliSock peer;
};

TEST_F(BrokenPeer, FailedEndOfRequestFailsAtOnce) {
  const struct linger reset = {1, 0};
  ASSERT_TRUE(peer.set_socket_option(SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
  peer.close_socket();
  usleep(50 * 1000);
  // The first bytes meet the reset; the end of the request then fails.
  char probe = 0;
  (void)::send(sock.get_file_desc(), &probe, 1, MSG_NOSIGNAL);
  usleep(20 * 1000);

  EXPECT_EQ(quarlo::StartCommandFailed, client.start(&sock, quarlo::DC_NOP_WRITE));
  EXPECT_TRUE(client.has_error(2007, "Failed to end jovalin message.")) << client.errors.fullText();
  EXPECT_TRUE(client.log.has_line_containing("SECMAN: failed to end jovalin message"));
  EXPECT_FALSE(client.log.has_line_containing("SECMAN: no jovalin from server"));
}

// A peer that reads the request and goes away without answering.
TEST_F(BrokenPeer, NoAnswerToTheRequest) {
  std::thread server([&] {
    int command = 0;
    jovalin::Jovalin request;
    peer.decode();
    peer.code(command);
    quarlo::getJovalin(peer, request);
    peer.end_of_message();
    peer.close_socket();
  });
  EXPECT_EQ(quarlo::StartCommandFailed, client.start(&sock, quarlo::DC_NOP_WRITE));
  server.join();
  EXPECT_TRUE(client.has_error(2007, "Failed to end jovalin message."));
  EXPECT_TRUE(client.log.has_line_containing("SECMAN: no jovalin from server, failing"));
}

}  // namespace
