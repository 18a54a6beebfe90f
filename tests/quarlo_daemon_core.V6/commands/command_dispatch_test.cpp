// From a ready command socket to a handler: plain commands over TCP and
// UDP, the accept and datagram budgets counted in loop cycles, payload
// waits, the fallback handler and serving the command socket from inside
// a handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarlo_io/command_handshake/command_names.h"
#include "quarlo_io/records/record_stream.h"
#include "tests/quarlo_daemon_core.V6/commands/command_exchange_world.h"

namespace command_dispatch_test {
namespace {

using quarlo_test::ExchangeWorld;
using quarlo_test::kEcho;

// A host TCP socket connected to the daemon, for bytes the stream classes
// would never write.
struct RawClient {
  explicit RawClient(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd, bytes.data(), bytes.size(), 0));
  }
  // Whether the daemon closed its end: the end of the stream, or a reset
  // when bytes it never read were left behind.
  bool closedByPeer() const {
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char byte;
    ssize_t n;
    while ((n = ::recv(fd, &byte, 1, 0)) > 0) {
    }
    return n == 0 || errno == ECONNRESET;
  }
  int fd;
};

// The stream encoding of an int (4 pad bytes, 4 big-endian bytes).
std::string int_bytes(int value) {
  std::string out(value < 0 ? 4 : 4, value < 0 ? '\xff' : '\0');
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  return out;
}
// One TCP packet: end flag, big-endian body length, body.
std::string packet(const std::string& body, bool last) {
  std::string out(1, last ? '\1' : '\0');
  const uint32_t length = static_cast<uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  return out + body;
}

TEST(CommandDispatch, PlainCommandsOverTcpAndUdpReachTheirHandlers) {
  ExchangeWorld world;
  world.registerCommand(kEcho, quarlo::READ);
  auto client = world.sendPlain(kEcho, "over tcp");
  ASSERT_TRUE(world.runUntil([&] { return world.counter.calls == 1; }));
  EXPECT_EQ("echo:over tcp", ExchangeWorld::readAnswer(*client));
  world.sendDatagram(kEcho, "over udp");
  ASSERT_TRUE(world.runUntil([&] { return world.counter.calls == 2; }));
  EXPECT_EQ((std::vector<std::string>{"over tcp", "over udp"}), world.counter.payloads);
  EXPECT_EQ(2, world.log->count_containing("Calling HandleReq <CommandCounter::handler> (0) for "
                                           "command 1000 (test command 1000) from "));
  EXPECT_TRUE(world.settle());
}

TEST(CommandDispatch, AcceptBudgetCountsConnectionsPerCycle) {
  struct Case {
    const char* budget;
    int first_cycle;
  };
  for (const Case& c : {Case{"8", 3}, Case{"2", 2}}) {
    SCOPED_TRACE(c.budget);
    ExchangeWorld world({std::string("MAX_ACCEPTS_PER_CYCLE=") + c.budget});
    world.registerCommand(kEcho, quarlo::READ);
    std::vector<std::unique_ptr<quarlo::ReliSock>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(world.sendPlain(kEcho, std::to_string(i)));
    world.core->runOnce(2000);
    EXPECT_EQ(c.first_cycle, world.counter.calls);
    world.core->runOnce(2000);
    EXPECT_EQ(3, world.counter.calls);
    for (auto& client : clients) EXPECT_EQ(0u, ExchangeWorld::readAnswer(*client).find("echo:"));
  }
}

TEST(CommandDispatch, DatagramBudgetHandlesOneMessagePerCycle) {
  ExchangeWorld world({"MAX_UDP_MSGS_PER_CYCLE=1"});
  world.registerCommand(kEcho, quarlo::READ);
  world.sendDatagram(kEcho, "first");
  world.sendDatagram(kEcho, "second");
  world.core->runOnce(2000);
  EXPECT_EQ(1, world.counter.calls);
  world.core->runOnce(2000);
  EXPECT_EQ(2, world.counter.calls);
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), world.counter.payloads);
}

// A connection finished elsewhere (the shared port, the broker) is handed
// in: its command runs and the stream is freed once. A stream that is not
// registered has no handler to call.
TEST(CommandDispatch, HandedInConnectionsAndUnregisteredStreams) {
  ExchangeWorld world;
  world.registerCommand(kEcho, quarlo::READ);
  quarlo::ReliSock client;
  auto* server = new quarlo::ReliSock;
  ASSERT_TRUE(client.connect_socketpair(*server));
  client.encode();
  int command = kEcho;
  std::string body = "handed in";
  ASSERT_TRUE(client.code(command) && client.code(body) && client.end_of_message());
  EXPECT_EQ(quarlo::DaemonCoreInterface::STREAM_KEPT, world.core->HandleReqAndRelease(server));
  EXPECT_EQ(std::vector<std::string>{"handed in"}, world.counter.payloads);
  EXPECT_EQ("echo:handed in", ExchangeWorld::readAnswer(client));

  quarlo::ReliSock stray;
  world.core->CallSocketHandler(&stray);
  EXPECT_TRUE(world.log->has_line("CallSocketHandler: called on non-registered socket!"));
  EXPECT_TRUE(world.log->has_line("Offending socket number -1"));
}

// The handshake of a wrapped command ends its message; its body comes
// later, or never, while the command waits in the socket table.
TEST(CommandDispatch, PayloadWaits) {
  constexpr int kWaiting = 1001;
  struct Case {
    const char* name;
    int pause_ms;
    bool unregister;
    const char* line;
    int handler_calls;
  };
  const Case cases[] = {
      {"the body never comes", 2500, false, "s waiting for <127.0.0.1:", 0},
      {"a late body", 600, false, nullptr, 1},
      {"the command goes meanwhile", 600, true, "Command 1001 from <127.0.0.1:", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeWorld world;
    world.registerCommand(kWaiting, quarlo::READ, quarlo_test::echo_handler(), false,
                          c.pause_ms > 1000 ? 1 : 5);
    bool parked = false;
    const auto run = quarlo_test::run_client(
        world,
        [&](std::string& out) {
          quarlo::SecMan sec_man;
          return quarlo_test::start_command(sec_man, world.address, kWaiting, "late", out, nullptr,
                                            c.pause_ms);
        },
        [&] {
          if (parked || world.core->registeredSocketCount() != world.base_sockets + 1) return;
          parked = world.log->has_line_containing("Waiting for command 1001 payload");
          if (parked && c.unregister) world.core->Unregister_CommandHandler(kWaiting);
        });
    EXPECT_TRUE(parked);
    EXPECT_EQ(c.handler_calls, world.counter.calls);
    EXPECT_EQ(c.handler_calls == 1, run.status == 0) << run.out;
    if (c.line) {
      EXPECT_TRUE(world.log->has_line_containing(c.line));
    }
    if (c.unregister) {
      EXPECT_TRUE(world.log->has_line_containing("is no longer recognized!"));
    } else if (c.handler_calls == 0) {
      EXPECT_TRUE(world.log->has_line_containing("Deadline expired after "));
      EXPECT_TRUE(
          world.log->has_line_containing("to send payload for command 1001 test command 1001."));
    } else {
      EXPECT_EQ("echo:late\n", run.out);
    }
  }
}

struct Fallback : quarlo::Service {
  std::vector<int> commands;
  int Handle(int command, quarlo::Stream*) {
    commands.push_back(command);
    return 1;
  }
};

// An unregistered command: plain, or wrapped in DC_AUTHENTICATE, with a
// fallback handler that takes the wrapped ones or not.
TEST(CommandDispatch, FallbackHandlerTakesUnregisteredCommands) {
  struct Case {
    const char* name;
    bool wrapped;
    bool includes_authenticate;
    int fallback_command;  // 0: the fallback is not called
  };
  const Case cases[] = {
      {"plain", false, false, 4242},
      {"plain, wrapped ones included", false, true, 4242},
      {"wrapped", true, false, 0},
      {"wrapped, wrapped ones included", true, true, quarlo::DC_AUTHENTICATE_COMMAND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeWorld world;
    Fallback fallback;
    world.core->Register_FallbackCommandHandler(
        static_cast<quarlo::CommandHandlercpp>(&Fallback::Handle), "Fallback::Handle", &fallback,
        c.includes_authenticate);
    auto client = world.connect();
    client->encode();
    if (c.wrapped) {
      jovalin::Jovalin handshake;
      handshake.InsertInt("Command", 4242);
      int command = quarlo::DC_AUTHENTICATE_COMMAND;
      ASSERT_TRUE(client->code(command) && quarlo::emitJovalin(*client, handshake) == 1);
    } else {
      int command = 4242;
      ASSERT_TRUE(client->code(command));
    }
    ASSERT_TRUE(client->end_of_message());
    ASSERT_TRUE(world.settle());
    EXPECT_EQ(c.fallback_command ? std::vector<int>{c.fallback_command} : std::vector<int>{},
              fallback.commands);
    EXPECT_EQ(c.fallback_command ? 0 : 1,
              world.log->count_containing("Received TCP command (4242) (UNREGISTERED COMMAND!)"));
  }
}

// With a fallback handler the command number is peeked from the first
// packet; a client that sends 4 bytes and stalls waits alone, and a packet
// too short to hold a number goes to the command read, which fails.
TEST(CommandDispatch, FallbackPeekNeverBlocks) {
  ExchangeWorld world({"SEC_TCP_SESSION_DEADLINE=2"});
  Fallback fallback;
  world.core->Register_FallbackCommandHandler(
      static_cast<quarlo::CommandHandlercpp>(&Fallback::Handle), "Fallback::Handle", &fallback,
      false);
  world.registerCommand(kEcho, quarlo::READ);
  RawClient stalled(world.port);
  stalled.send(packet(int_bytes(kEcho), true).substr(0, 4));
  ASSERT_TRUE(world.runUntil(
      [&] { return world.core->registeredSocketCount() == world.base_sockets + 1; }));
  auto served = world.sendPlain(kEcho, "meanwhile");
  ASSERT_TRUE(world.runUntil([&] { return world.counter.calls == 1; }, 1500));
  EXPECT_EQ("echo:meanwhile", ExchangeWorld::readAnswer(*served));

  RawClient short_packet(world.port);
  short_packet.send(packet("abcd", true));
  ASSERT_TRUE(world.settle(6000));
  EXPECT_TRUE(fallback.commands.empty());
  EXPECT_EQ(1, world.log->count_containing(
                   "DaemonCommandProtocol: deadline for security handshake with"));
  EXPECT_EQ(
      1, world.log->count_containing("DaemonCore: Can't receive command request from 127.0.0.1"));
  EXPECT_TRUE(stalled.closedByPeer());
  EXPECT_TRUE(short_packet.closedByPeer());
}

// A slow handler serves the clients waiting meanwhile: a connection not
// yet accepted (the initial command socket) and an exchange waiting for its
// bytes (a later row); a nested call serves nothing.
TEST(CommandDispatch, ServeCommandSocketNowFromASlowHandler) {
  struct Case {
    const char* index;
    int served;
  };
  constexpr int kSlow = 1002;
  for (const Case& c : {Case{"0", 2}, Case{"-1", 1}, Case{"-2", 0}}) {
    SCOPED_TRACE(c.index);
    ExchangeWorld world({std::string("SERVICE_COMMAND_SOCKET_MAX_SOCKET_INDEX=") + c.index});
    world.registerCommand(kEcho, quarlo::READ);
    world.registerCommand(kSlow, quarlo::READ, quarlo_test::count_handler());
    RawClient waiting(world.port);
    const std::string echo = packet(int_bytes(kEcho) + std::string("w") + '\0', true);
    waiting.send(echo.substr(0, 3));
    ASSERT_TRUE(world.runUntil(
        [&] { return world.core->registeredSocketCount() == world.base_sockets + 1; }));
    waiting.send(echo.substr(3));
    RawClient slow(world.port);
    slow.send(packet(int_bytes(kSlow), true));
    auto pending = world.sendPlain(kEcho, "pending");
    int served = -1;
    std::vector<int> nested;
    world.counter.inside = [&](int command, quarlo::Stream*) {
      if (command == kSlow) {
        served = world.core->ServeCommandSocketNow();
      } else {
        nested.push_back(world.core->ServeCommandSocketNow());
      }
    };
    ASSERT_TRUE(world.runUntil([&] { return served >= 0; }));
    EXPECT_EQ(c.served, served);
    EXPECT_EQ(std::vector<int>(c.served, 0),
              std::vector<int>(nested.begin(),
                               nested.begin() + std::min<size_t>(nested.size(), c.served)));
    ASSERT_TRUE(world.settle());
    EXPECT_EQ(3, world.counter.calls);
    EXPECT_EQ("echo:pending", ExchangeWorld::readAnswer(*pending));
  }
}

}  // namespace
}  // namespace command_dispatch_test
