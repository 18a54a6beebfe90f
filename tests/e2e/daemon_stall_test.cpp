// Peers that stop in the middle of their exchange must not stall the
// daemon's loop: each cut exchange waits on the loop for the rest of its
// message while honest clients, each on a new session, are answered at
// once, and it is closed when its exchange's deadline passes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/auth/auth_method_base.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_stall_test {
namespace {

using quarlo_test::int_bytes;
using quarlo_test::packet;
using quarlo_test::string_bytes;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;
using Clock = std::chrono::steady_clock;

constexpr int kDeadlineSeconds = 3;

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A handshake record as the client's security layer sends it.
std::string record_bytes(const std::vector<std::string>& lines) {
  std::string out = int_bytes(static_cast<int64_t>(lines.size()));
  for (const std::string& line : lines) out += string_bytes(line);
  return out + string_bytes("") + string_bytes("");
}

// The client's messages of one whole exchange on a new session, claiming
// a name: the request, the method mask, the claim and the command's body.
struct Exchange {
  explicit Exchange(int command = quarlo_test::TESTD_PAYLOAD) : command(command) {}
  int command;
  std::string request = packet(
      1, int_bytes(quarlo::DC_AUTHENTICATE) +
             record_bytes({"Command = " + std::to_string(command), "AuthMethods = \"CLAIMTOBE\"",
                           "Authentication = \"REQUIRED\"", "Encryption = \"NEVER\"",
                           "Integrity = \"NEVER\"", "NewSession = \"YES\"", "Enact = \"YES\"",
                           "OutgoingNegotiation = \"REQUIRED\"", "CryptoMethods = \"BLOWFISH\""}));
  std::string mask = packet(1, int_bytes(quarlo::AUTH_METHOD_CLAIMTOBE));
  std::string claim = packet(1, int_bytes(1) + string_bytes("alice"));
  std::string body = packet(1, string_bytes("probe"));
  std::string all() const { return request + mask + claim + body; }
};

// Receives until the echo of the body has come, the peer closed or the
// limit passed; whether the echo came.
bool echo_arrives(int fd, int limit_ms) {
  std::string seen;
  const Clock::time_point start = Clock::now();
  while (ms_since(start) < limit_ms) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<size_t>(n));
    if (seen.find("echo:probe") != std::string::npos) return true;
  }
  return false;
}

// An honest client: a whole exchange on a new connection and a new
// session; the milliseconds until its answer, or -1 without one in 10 s.
int64_t honest_exchange_ms(int port) {
  const Clock::time_point start = Clock::now();
  const int fd = quarlo_test::raw_connection(port);
  if (fd < 0) return -1;
  const bool answered = quarlo_test::send_bytes(fd, Exchange().all()) && echo_arrives(fd, 10000);
  ::close(fd);
  return answered ? ms_since(start) : -1;
}

// Each row cuts an exchange at one step and leaves it waiting. The daemon
// must answer an honest client within 2 s while all the cut exchanges wait,
// and close each cut one at its exchange's deadline, not before.
TEST(DaemonStall, CutExchangesWaitOnTheLoopUntilTheirDeadline) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  TestDaemon daemon(TestDaemonOptions{
      {"SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE", "SEC_DEFAULT_AUTHENTICATION=REQUIRED",
       "ALLOW_WRITE=*", "SEC_TCP_SESSION_DEADLINE=" + std::to_string(kDeadlineSeconds),
       // The body's own wait is long: the exchange's deadline binds first.
       "TESTD_PAYLOAD_WAIT=60"}});
  ASSERT_TRUE(daemon.ok());
  ASSERT_GE(honest_exchange_ms(daemon.port()), 0) << daemon.log();

  const Exchange x;
  // TESTD_TWICE reads a second string after answering the body.
  const Exchange twice(quarlo_test::TESTD_TWICE);
  const std::string second = packet(1, string_bytes("again"));
  // bytes go at once; later, once the daemon waits for the rest (the body
  // that starts coming to a command parked for it, or the second message
  // that starts coming to a handler waiting for it).
  const struct {
    const char* name;
    std::string bytes;
    std::string later;
  } rows[] = {
      {"inside the request header", x.request.substr(0, 3), ""},
      {"inside the request", x.request.substr(0, x.request.size() - 4), ""},
      {"after the request", x.request, ""},
      {"inside the method mask", x.request + x.mask.substr(0, 7), ""},
      {"after the method mask", x.request + x.mask, ""},
      {"inside the claim", x.request + x.mask + x.claim.substr(0, x.claim.size() - 3), ""},
      {"before the command's body", x.request + x.mask + x.claim, ""},
      {"inside the command's body", x.request + x.mask + x.claim, x.body.substr(0, 6)},
      {"inside a second message a handler reads", twice.all(), second.substr(0, 6)},
      // A plain command whose row forces authentication: the command and
      // the method mask in one message, then the claim.
      {"inside a plain command's forced claim",
       packet(1, int_bytes(quarlo_test::TESTD_FORCED) + int_bytes(quarlo::AUTH_METHOD_CLAIMTOBE)) +
           x.claim.substr(0, x.claim.size() - 3),
       ""},
  };
  struct Cut {
    int fd;
    Clock::time_point sent;
  };
  std::vector<Cut> cuts;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = quarlo_test::raw_connection(daemon.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(quarlo_test::send_bytes(fd, row.bytes));
    cuts.push_back({fd, Clock::now()});
    // Let the daemon take in the cut bytes before the honest client comes.
    ::usleep(100 * 1000);
    if (!row.later.empty()) {
      ::usleep(200 * 1000);
      ASSERT_TRUE(quarlo_test::send_bytes(fd, row.later));
      ::usleep(100 * 1000);
    }
    const int64_t answered_ms = honest_exchange_ms(daemon.port());
    EXPECT_GE(answered_ms, 0) << daemon.log();
    EXPECT_LT(answered_ms, 2000);
  }
  // When each cut exchange was closed, watched together.
  std::vector<int64_t> open_ms(cuts.size(), -1);
  const Clock::time_point watch = Clock::now();
  for (size_t left = cuts.size(); left > 0 && ms_since(watch) < (kDeadlineSeconds + 6) * 1000;) {
    for (size_t i = 0; i < cuts.size(); ++i) {
      if (open_ms[i] >= 0 || !quarlo_test::closed_by_peer(cuts[i].fd, 0)) continue;
      open_ms[i] = ms_since(cuts[i].sent);
      --left;
    }
    ::usleep(20 * 1000);
  }
  for (size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_GE(open_ms[i], (kDeadlineSeconds - 1) * 1000) << "closed before its deadline, or never";
    EXPECT_LE(open_ms[i], (kDeadlineSeconds + 3) * 1000);
    ::close(cuts[i].fd);
  }
  EXPECT_TRUE(daemon.log_has("DaemonCommandProtocol: deadline for security handshake with"));
  EXPECT_TRUE(daemon.log_has("to send payload for command 90005")) << daemon.log();
  ASSERT_GE(honest_exchange_ms(daemon.port()), 0);
}

}  // namespace
}  // namespace daemon_stall_test
