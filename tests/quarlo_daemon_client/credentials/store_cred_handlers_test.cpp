// A fetch from a requester who authenticated on a connection without a
// session key: the handshake always makes one, so only a local pair shows
// the refusal. Nothing is answered and the warning names the peer.
#include "quarlo_daemon_client/credentials/store_cred_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace store_cred_handlers_test {
namespace {

using namespace quarlo;

TEST(CredentialFetchHandlers, WithoutAKeyNothingIsReadOrAnswered) {
  struct Case {
    int command;
    int (*handler)(int, Stream*);
    const char* warning;
  };
  const Case cases[] = {
      {CREDD_GET_PASSWD, get_passwd_handler,
       "WARNING - password fetch attempt without encryption from "},
      {CREDD_GET_CRED, get_cred_handler,
       "WARNING - credential fetch attempt without encryption from "},
  };
  quarlo_test::AddressWorld world;
  quarlo_test::loopback_host(world);
  for (const Case& c : cases) {
    quarlo_test::LogCapture log;
    ReliSock client;
    ReliSock server;
    client.set_timeout_raw(2);
    server.set_timeout_raw(2);
    ASSERT_TRUE(client.connect_socketpair(server));
    server.assign_full_user("alice@LAB");
    client.encode();
    ASSERT_TRUE(client.emit("carol") && client.emit("LAB") && client.end_of_message());
    EXPECT_EQ(c.handler(c.command, &server), 1);
    server.close_socket();
    client.decode();
    int anything = 0;
    EXPECT_FALSE(client.code(anything)) << c.command;
    EXPECT_EQ(log.count_containing(c.warning), 1) << c.command;
    EXPECT_EQ(log.count_containing("Failed to recv"), 0) << c.command;  // the request stays unread
  }
}

}  // namespace
}  // namespace store_cred_handlers_test
