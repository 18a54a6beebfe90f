// Faults the command protocol must survive, the permission check's log
// line and the check of remotely set configuration names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_io/command_handshake/command_names.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "tests/quarlo_daemon_core.V6/commands/command_exchange_world.h"

namespace command_faults_test {
namespace {

using quarlo_test::ExchangeWorld;
using quarlo_test::kEcho;

// A host TCP connection that says nothing.
struct IdleConnection {
  explicit IdleConnection(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  }
  ~IdleConnection() { ::close(fd); }
  // Whether the daemon has closed its end (a final empty packet may come
  // before the end).
  bool closed_by_daemon() const {
    pollfd entry{fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
  }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  int fd;
};

// Connections that send nothing never hold the daemon's waiting room: a
// newcomer takes the place of the oldest connection waiting before
// authorization, its peer's own once the peer holds its bound, anyone's
// when the table is at its safety limit; the newest are kept, and a client
// that sends its command at once is still served.
TEST(CommandFaults, IdleConnectionsGiveWayToNewcomers) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    int connections;
    int kept;  // less the command sockets, for the safety limit's case
    bool kept_is_table_room;
    const char* logged;
  };
  const Case cases[] = {
      {"table full",
       {"NETWORK_MAX_PENDING_CONNECTS=18"},
       24,
       18,
       true,
       "file descriptor safety level exceeded:  limit 18,"},
      {"peer's bound",
       {"TCP_MAX_UNAUTHENTICATED_CONNECTIONS_PER_PEER=5"},
       12,
       5,
       false,
       "127.0.0.1 has 5 connections waiting before authorization, the limit per peer "
       "(TCP_MAX_UNAUTHENTICATED_CONNECTIONS_PER_PEER); its oldest is closed for its new one."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeWorld world(c.settings);
    world.registerCommand(kEcho, quarlo::READ);
    const int kept = c.kept_is_table_room ? c.kept - world.base_sockets : c.kept;
    std::vector<std::unique_ptr<IdleConnection>> idle;
    for (int i = 0; i < c.connections; ++i) {
      idle.push_back(std::make_unique<IdleConnection>(world.port));
      // One at a time: each is accepted, and waits, before the next comes.
      ASSERT_TRUE(world.runUntil([&] {
        return world.core->registeredSocketCount() >= world.base_sockets + std::min(i + 1, kept);
      }));
    }
    const int closed = c.connections - kept;
    ASSERT_TRUE(world.runUntil([&] {
      int count = 0;
      for (const auto& connection : idle) count += connection->closed_by_daemon();
      return count == closed;
    }));
    for (int i = 0; i < c.connections; ++i) {
      EXPECT_EQ(i < closed, idle[i]->closed_by_daemon()) << "connection " << i;
    }
    EXPECT_EQ(world.base_sockets + kept, world.core->registeredSocketCount());
    EXPECT_TRUE(world.log->has_line_containing(c.logged));
    EXPECT_FALSE(world.log->has_line_containing("because Register_Socket returned"));
    auto client = world.sendPlain(kEcho, "still served");
    ASSERT_TRUE(world.runUntil([&] { return world.counter.calls == 1; }));
    EXPECT_EQ("echo:still served", ExchangeWorld::readAnswer(*client));
  }
}

// A handshake record without the numbers it needs names no command: it
// fails with the extraction line and never runs command 0.
TEST(CommandFaults, HandshakeWithoutItsCommandNumbersRunsNothing) {
  struct Case {
    const char* name;
    const char* command_text;  // "Command" as an expression, null for none
    bool with_auth_command;
    const char* missing;
  };
  const Case cases[] = {
      {"no Command", nullptr, false, "Command"},
      {"Command as a string", "\"1000\"", false, "Command"},
      {"DC_SEC_QUERY without AuthCommand", "60040", false, "AuthCommand"},
      {"DC_AUTHENTICATE without AuthCommand", "60010", false, "AuthCommand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeWorld world;
    world.registerCommand(0, quarlo::ALLOW, quarlo_test::count_handler());
    world.registerCommand(kEcho, quarlo::ALLOW, quarlo_test::count_handler());
    jovalin::Jovalin record;
    if (c.command_text) record.InsertExprCString("Command", c.command_text);
    auto client = world.connect();
    client->encode();
    int command = quarlo::DC_AUTHENTICATE_COMMAND;
    ASSERT_TRUE(client->code(command) && quarlo::emitJovalin(*client, record) == 1 &&
                client->end_of_message());
    ASSERT_TRUE(world.settle());
    EXPECT_EQ(0, world.counter.calls);
    EXPECT_TRUE(world.log->has_line_containing(
        std::string("ERROR: DC_AUTHENTICATE unable to extract auth_info.") + c.missing +
        " from <127.0.0.1:"));
  }
}

// A connection that the socket layer closes in the middle of the
// authentication (here at a packet header flagged neither as a part nor as
// the end) ends its exchange at once: the exchange used to wait for bytes on
// the closed socket, which the loop never watches, holding its place in the
// table until the handshake's deadline.
TEST(CommandFaults, ConnectionClosedMidHandshakeEndsItsExchange) {
  ExchangeWorld world({"SEC_DEFAULT_AUTHENTICATION=OPTIONAL", "SEC_DEFAULT_ENCRYPTION=OPTIONAL",
                       "SEC_DEFAULT_INTEGRITY=OPTIONAL", "SEC_TCP_SESSION_DEADLINE=600",
                       "SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE,ANONYMOUS",
                       "SEC_DEFAULT_CRYPTO_METHODS=AES,BLOWFISH"});
  world.registerCommand(kEcho, quarlo::READ);
  jovalin::Jovalin record;
  record.InsertInt("Command", kEcho);
  record.InsertString("NewSession", "YES");
  record.InsertString("Authentication", "REQUIRED");
  record.InsertString("AuthMethods", "NOSUCHMETHOD");
  record.InsertString("CryptoMethods", "AES");
  record.InsertString("Encryption", "OPTIONAL");
  record.InsertString("Integrity", "OPTIONAL");
  record.InsertString("SessionDuration", "60");
  auto client = world.connect();
  client->encode();
  int command = quarlo::DC_AUTHENTICATE_COMMAND;
  ASSERT_TRUE(client->code(command) && quarlo::emitJovalin(*client, record) == 1 &&
              client->end_of_message());
  const int fd = client->get_file_desc();
  const char bad_header[] = {4, 0, 8, 0, 0};
  ASSERT_EQ(static_cast<ssize_t>(sizeof bad_header), ::send(fd, bad_header, sizeof bad_header, 0));
  ::shutdown(fd, SHUT_WR);
  const auto daemon_closed = [fd] {
    pollfd entry{fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
  };
  world.core->runOnce(200);
  ASSERT_TRUE(world.runUntil(daemon_closed));
  world.core->runOnce(0);
  EXPECT_EQ(world.base_sockets, world.core->registeredSocketCount());
}

// Session ids carry the whole time: the same text until 2038, and after.
TEST(CommandFaults, SessionIdsPrintTheWholeTime) {
  for (const int64_t now : {int64_t{1700000000}, int64_t{2147483653}}) {
    SCOPED_TRACE(now);
    // The clock is set before the daemon starts: its timers never see a jump.
    quarlo_platform::fix_wall_clock(now);
    ExchangeWorld world({"SEC_DEFAULT_AUTHENTICATION=OPTIONAL", "SEC_DEFAULT_ENCRYPTION=OPTIONAL",
                         "SEC_DEFAULT_INTEGRITY=OPTIONAL"});
    world.registerCommand(kEcho, quarlo::READ);
    jovalin::Jovalin record;
    record.InsertInt("Command", kEcho);
    record.InsertString("NewSession", "YES");
    for (const char* feature : {"Authentication", "Encryption", "Integrity"}) {
      record.InsertString(feature, "OPTIONAL");
    }
    record.InsertString("SessionDuration", "60");
    auto client = world.connect();
    client->encode();
    int command = quarlo::DC_AUTHENTICATE_COMMAND;
    std::string body = "x";
    ASSERT_TRUE(client->code(command) && quarlo::emitJovalin(*client, record) == 1 &&
                client->end_of_message() && client->code(body) && client->end_of_message());
    ASSERT_TRUE(world.runUntil([&] { return world.counter.calls == 1; }));
    jovalin::Jovalin reply;
    client->decode();
    ASSERT_TRUE(quarlo::getJovalin(*client, reply));
    std::string sid;
    ASSERT_TRUE(reply.ComputeAttrString("Sid", sid));
    EXPECT_NE(std::string::npos,
              sid.find(":" + std::to_string(::getpid()) + ":" + std::to_string(now) + ":"))
        << sid;
  }
}

// A wait interrupted by a signal inside ServeCommandSocketNow ends that
// turn; the daemon goes on and serves the client in its loop.
TEST(CommandFaults, InterruptedServeCommandSocketNowIsNotFatal) {
  constexpr int kSlow = 1002;
  ExchangeWorld world;
  world.registerCommand(kEcho, quarlo::READ);
  world.registerCommand(kSlow, quarlo::READ, quarlo_test::count_handler());
  int served = -1;
  world.counter.inside = [&](int command, quarlo::Stream*) {
    if (command != kSlow) return;
    quarlo_platform::interrupt_next_readiness_waits(1);
    served = world.core->ServeCommandSocketNow();
  };
  auto slow = world.connect();
  slow->encode();
  int command = kSlow;
  ASSERT_TRUE(slow->code(command) && slow->end_of_message());
  world.core->runOnce(2000);
  auto pending = world.sendPlain(kEcho, "later");
  ASSERT_TRUE(world.runUntil([&] { return world.counter.calls == 2; }));
  EXPECT_EQ(0, served);
  EXPECT_EQ("echo:later", ExchangeWorld::readAnswer(*pending));
}

// The permission check's log line, word for word.
TEST(CommandFaults, VerifyPermissionLine) {
  ExchangeWorld world({"DENY_DAEMON=*", "ALLOW_ADMINISTRATOR=127.0.0.1"});
  quarlo::quarlo_sockaddr peer;
  ASSERT_TRUE(peer.from_ip_string("127.0.0.1"));
  world.log->clear();
  EXPECT_EQ(0, world.core->VerifyPermission("command 7 (seven)", quarlo::DAEMON, peer,
                                            "alice@example", quarlo::D_ALWAYS));
  EXPECT_EQ(0,
            world.core->VerifyPermission(nullptr, quarlo::DAEMON, peer, nullptr, quarlo::D_ALWAYS));
  EXPECT_EQ(1, world.core->VerifyPermission("command 8 (eight)", quarlo::ADMINISTRATOR, peer, "",
                                            quarlo::D_SECURITY));
  std::vector<std::string> permission_lines;
  for (const std::string& line : world.log->lines()) {
    if (line.rfind("PERMISSION ", 0) == 0) permission_lines.push_back(line);
  }
  EXPECT_EQ((std::vector<std::string>{
                "PERMISSION DENIED to alice@example from host 127.0.0.1 for command 7 (seven), "
                "access level DAEMON: reason: DAEMON authorization policy denies all access",
                "PERMISSION DENIED to unauthenticated user from host 127.0.0.1 for unspecified "
                "operation, access level DAEMON: reason: DAEMON authorization policy denies all "
                "access",
                "PERMISSION GRANTED to unauthenticated user from host 127.0.0.1 for command 8 "
                "(eight), access level ADMINISTRATOR: reason: ADMINISTRATOR authorization policy "
                "allows IP address 127.0.0.1; identifiers used for this remote host: 127.0.0.1",
            }),
            permission_lines);
}

// Remotely set configuration names: the level's list, its wildcards, the
// peer's permission and the session's limit decide.
TEST(CommandFaults, CheckRemoteConfigNames) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    const char* limit;  // the session's LimitAuthorization, null for none
    const char* names;
    bool allowed;
    const char* refused_name;
  };
  const std::vector<std::string> config_lists = {"SETTABLE_ATTRS_CONFIG=FOO, BAR*",
                                                 "SETTABLE_ATTRS_WRITE=WRITABLE", "ALLOW_CONFIG=*"};
  const Case cases[] = {
      {"a listed name", config_lists, nullptr, "FOO", true, nullptr},
      {"without regard to case", config_lists, nullptr, "foo", true, nullptr},
      {"a wildcard entry", config_lists, nullptr, "BARBAZ", true, nullptr},
      {"every name must pass", config_lists, nullptr, "FOO\nWRITABLE\nOTHER\nBAR", false, "OTHER"},
      {"no names", config_lists, nullptr, "", true, nullptr},
      {"a CONFIG name from a peer granted only WRITE",
       {"SETTABLE_ATTRS_CONFIG=FOO", "DENY_CONFIG=*"},
       nullptr,
       "FOO",
       false,
       "FOO"},
      {"the session's limit leaves out CONFIG", config_lists, "READ,WRITE", "FOO", false, "FOO"},
      {"the session's limit admits CONFIG", config_lists, "CONFIG", "FOO", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeWorld world(c.settings);
    quarlo::ReliSock client;
    quarlo::ReliSock server;
    ASSERT_TRUE(client.connect_socketpair(server));
    if (c.limit) {
      jovalin::Jovalin policy;
      policy.InsertString("LimitAuthorization", c.limit);
      server.merge_policy_ad(policy);
    }
    world.log->clear();
    EXPECT_EQ(c.allowed, world.core->CheckRemoteConfigNames(c.names, &server));
    EXPECT_EQ(c.allowed ? 0 : 1,
              world.log->count_containing("WARNING: Potential security problem, request refused"));
    if (c.refused_name) {
      EXPECT_TRUE(
          world.log->has_line(std::string("WARNING: Someone at 127.0.0.1 is trying to modify \"") +
                              c.refused_name + "\""));
    }
  }
}

}  // namespace
}  // namespace command_faults_test
