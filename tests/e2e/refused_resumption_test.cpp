// A server that does not hold the session a client resumes ends the
// connection without answering. The tests make that end come before the
// client's next step (they wait until the client's socket has seen it) and
// then check that the next command to the server negotiates a new session
// instead of resuming the refused one: the daemon's family session, as a
// child daemon's first keep-alive to a parent of another family meets it,
// and a session of the command map that the server dropped.
#include <poll.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/messages/dc_message.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/security/security_attrs.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_utils/version/version_stamp.h"
#include "tests/e2e/admin_command_clients.h"
#include "tests/e2e/command_handshake_support.h"

namespace refused_resumption_test {
namespace {

using quarlo::SecMan;
using quarlo_test::HandshakeClient;
using quarlo_test::TestCommandServer;
using quarlo_test::TestDaemon;

// Whether the peer of sock ended the connection within ms: the socket
// turns readable with nothing to read, as the server sends nothing before
// it closes.
bool peer_closed_within(quarlo::Sock& sock, int ms) {
  pollfd fd = {sock.get_file_desc(), POLLIN | POLLRDHUP, 0};
  return ::poll(&fd, 1, ms) == 1 && (fd.revents & (POLLIN | POLLRDHUP | POLLHUP)) != 0;
}

// The command's payload sent as a daemon's messages are: its failure is
// where a closed connection is met once the handshake asked for no answer.
quarlo::DCMsg::MsgStatus send_payload(quarlo::Sock& sock, const char* text) {
  quarlo::classy_counted_ptr<quarlo::DCMessenger> messenger = new quarlo::DCMessenger(&sock);
  quarlo::classy_counted_ptr<quarlo::DCMsg> msg =
      new quarlo::DCStringMsg(quarlo::DC_NOP_WRITE, text);
  messenger->writeMessage(msg, &sock);
  return msg->deliveryStatus();
}

// This process's family session, made as a daemon makes its own; the
// test daemon serving as the peer belongs to another family.
const char kFamily[] = "family:0123456789abcdef0123456789abcdef0123456789abcdef";

struct FamilyCase {
  const char* name;
  // Whether the session's record says its terms were settled ("Enact"):
  // then the client awaits no answer to the resumption, and meets the
  // end writing the payload; without it, reading the server's answer.
  bool enacted;
};

class RefusedFamilySession : public ::testing::TestWithParam<FamilyCase> {
 protected:
  RefusedFamilySession() { quarlo::daemonCore = &core; }
  ~RefusedFamilySession() override {
    quarlo::daemonCore = nullptr;
    SecMan::resetSessionsForTests();
  }

  HandshakeClient client;
  quarlo::DaemonCore core;
};

TEST_P(RefusedFamilySession, TheNextCommandNegotiatesANewSession) {
  TestCommandServer server(quarlo_test::claim_server_settings());
  ASSERT_TRUE(server.ok());
  core.familySessionId = kFamily;
  ASSERT_TRUE(SecMan::EstablishNonNegotiatedSession(
      quarlo::DAEMON, kFamily, "00112233445566778899aabbccddeeff0011223344556677", nullptr,
      "FAMILY", "quarlo@family", nullptr, 0, nullptr));
  quarlo::KeyCacheEntry* family = nullptr;
  ASSERT_TRUE(SecMan::sessionCache()->findById(kFamily, family));
  family->policyAd()->InsertString(quarlo::ATTR_SEC_REMOTE_VERSION, quarlo::own_version_string());
  if (!GetParam().enacted) family->policyAd()->DeleteAttr(quarlo::ATTR_SEC_ENACT);

  auto sock = client.connect(server);
  const quarlo::StartCommandResult first = client.start(sock.get(), quarlo::DC_NOP_WRITE);
  EXPECT_TRUE(client.log.has_line_containing("Trying family security session for local peer"));
  EXPECT_TRUE(
      server.daemon().log_has(std::string("attempt to open invalid session ") + kFamily, 15000));
  if (GetParam().enacted) {
    ASSERT_EQ(quarlo::StartCommandSucceeded, first) << client.errors.fullText();
    // The server's end comes before the client sends the payload.
    ASSERT_TRUE(peer_closed_within(*sock, 15000));
    EXPECT_EQ(quarlo::DCMsg::MSG_FAILED, send_payload(*sock, "lost"));
    EXPECT_TRUE(client.log.has_line_containing("Socket closed when trying to write"));
  } else {
    EXPECT_EQ(quarlo::StartCommandFailed, first);
    EXPECT_TRUE(client.log.has_line_containing("SECMAN: no jovalin from server, failing"));
  }
  EXPECT_TRUE(client.log.has_line_containing(
      std::string("closed the connection before answering DC_NOP_WRITE on the family security "
                  "session ") +
      kFamily + "; taking that as a refusal of the session"));
  EXPECT_EQ(1u, SecMan::familyRefusals().count(server.address()));
  // The family session stays for the daemons of the family.
  EXPECT_TRUE(SecMan::sessionCache()->findById(kFamily, family));

  client.log.clear();
  sock = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_FALSE(client.log.has_line_containing("Trying family security session"));
  EXPECT_EQ("echo:again", HandshakeClient::round_trip(*sock, "again"));
  quarlo_test::ServerReport report = server.next_report();
  while (report.complete && report["payload"] != "again") report = server.next_report();
  EXPECT_TRUE(report.has("new_session"));
}

INSTANTIATE_TEST_SUITE_P(EndBefore, RefusedFamilySession,
                         ::testing::Values(FamilyCase{"ThePayload", true},
                                           FamilyCase{"TheAnswer", false}),
                         quarlo_test::case_name<FamilyCase>);

// A session the server dropped (an administrator's DC_INVALIDATE_KEY):
// the client resumes it through its command map, meets the end writing the
// payload, and forgets the session itself, so that the next command
// negotiates one with a new id.
TEST(RefusedSession, ADroppedSessionLeavesTheCacheAndTheNextCommandNegotiates) {
  HandshakeClient client;
  TestDaemon daemon(quarlo_test::admin_daemon_options({"TESTD_DEBUG=D_COMMAND D_SECURITY"}));
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(quarlo_test::send_empty_command(client, daemon, quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  const quarlo::MyString key(("{" + daemon.loopback_address() + ",<60021>}").c_str());
  quarlo::MyString sid;
  ASSERT_EQ(0, SecMan::commandMap().findValue(key, sid));

  auto invalidation = quarlo_test::start_admin_command(client, daemon, quarlo::DC_INVALIDATE_KEY);
  ASSERT_TRUE(invalidation) << client.errors.fullText();
  std::string id = sid.c_str();
  invalidation->encode();
  ASSERT_TRUE(invalidation->code(id) && invalidation->end_of_message() == 1);
  ASSERT_TRUE(
      daemon.log_has(std::string("DC_INVALIDATE_KEY: removed key id ") + sid.c_str(), 15000));

  auto sock = quarlo_test::start_admin_command(client, daemon, quarlo::DC_NOP_WRITE);
  ASSERT_TRUE(sock) << client.errors.fullText();
  EXPECT_TRUE(daemon.log_has(std::string("attempt to open invalid session ") + sid.c_str(), 15000));
  ASSERT_TRUE(peer_closed_within(*sock, 15000));
  EXPECT_EQ(quarlo::DCMsg::MSG_FAILED, send_payload(*sock, "lost"));
  EXPECT_TRUE(client.log.has_line_containing(std::string("on resumed session ") + sid.c_str() +
                                             "; taking that as a refusal of the session"));
  quarlo::KeyCacheEntry* entry = nullptr;
  EXPECT_FALSE(SecMan::sessionCache()->findById(sid.c_str(), entry));

  // Nothing else told the client: the next command negotiates.
  ASSERT_TRUE(quarlo_test::send_empty_command(client, daemon, quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  quarlo::MyString renewed;
  ASSERT_EQ(0, SecMan::commandMap().findValue(key, renewed));
  EXPECT_STRNE(sid.c_str(), renewed.c_str());
}

}  // namespace
}  // namespace refused_resumption_test
