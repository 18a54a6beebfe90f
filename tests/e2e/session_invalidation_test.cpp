// Requests that name a session the test daemon does not hold, against the
// daemon's answer: DC_INVALIDATE_KEY to the return address the request
// gave, which goes only back to the host the request came from. Each row
// watches the host its return address names (a TCP listener and a UDP
// socket on one port) and counts what arrives there: the invalidation when
// the address is the requester's own, nothing at all when it names another
// host, in any part of it. 127.0.0.2 is another host than 127.0.0.1, where
// the requests come from.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/udp/safe_sock.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/test_daemon_fixture.h"

namespace session_invalidation_test {
namespace {

using quarlo_test::TestDaemon;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A TCP listener and a UDP socket on one port of host, which keep what
// arrives: the bytes of each connection until its peer closes, and each
// datagram.
class ReturnAddressWatch {
 public:
  explicit ReturnAddressWatch(const std::string& host) : host_(host) {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) open_pair();
  }
  ~ReturnAddressWatch() {
    if (listener_ >= 0) ::close(listener_);
    if (datagrams_ >= 0) ::close(datagrams_);
  }
  ReturnAddressWatch(const ReturnAddressWatch&) = delete;
  ReturnAddressWatch& operator=(const ReturnAddressWatch&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

  // What came within ms, ending early once `enough` things came.
  std::vector<std::string> collect(int ms, size_t enough = SIZE_MAX) {
    std::vector<std::string> got;
    std::vector<int> open;
    std::vector<std::string> reading;
    const auto start = steady_clock::now();
    auto left = [&] {
      return ms - std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
    };
    while (left() > 0 && got.size() < enough) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {datagrams_, POLLIN, 0}};
      for (int fd : open) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), static_cast<int>(left())) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          open.push_back(fd);
          reading.emplace_back();
        }
      }
      if (fds[1].revents & POLLIN) {
        char buffer[65536];
        const ssize_t n = ::recv(datagrams_, buffer, sizeof buffer, 0);
        if (n >= 0) got.emplace_back(buffer, static_cast<size_t>(n));
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          reading[i - 2].append(buffer, static_cast<size_t>(n));
        } else {
          got.push_back(reading[i - 2]);
          ::close(fds[i].fd);
          open[i - 2] = -1;
        }
      }
      for (size_t i = open.size(); i-- > 0;) {
        if (open[i] < 0) {
          open.erase(open.begin() + static_cast<long>(i));
          reading.erase(reading.begin() + static_cast<long>(i));
        }
      }
    }
    // A connection still open counts with what it sent so far.
    for (size_t i = 0; i < open.size(); ++i) {
      got.push_back(reading[i]);
      ::close(open[i]);
    }
    return got;
  }

 private:
  void open_pair() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof address;
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(tcp, 16) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(tcp);
      return;
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(tcp);
      ::close(udp);
      return;  // the port is taken for UDP: another one
    }
    listener_ = tcp;
    datagrams_ = udp;
    port_ = ntohs(address.sin_port);
  }

  std::string host_;
  int listener_ = -1;
  int datagrams_ = -1;
  int port_ = 0;
};

// How a request carries its return address.
enum class Carrier {
  kTcpHandshake,  // the handshake record's ServerCommandSock, over TCP
  kUdpHandshake,  // the same record in a datagram
  kUdpKeyId,      // the datagram's encryption key id: "<session>,<return address>"
};

struct InvalidationCase {
  const char* name;
  Carrier carrier;
  // The host the watch listens on: 127.0.0.1 is the requester's own.
  const char* watched_host;
  // The return address, from the watched host and port ("%h", "%p").
  const char* return_address;
  // The daemon's settings beyond the claim server's.
  std::vector<std::string> settings;
  // Requests sent, each for the session id `sid` with its number appended
  // unless the row names one session again and again.
  int requests;
  bool same_session;
  // Invalidations that must arrive at the watched address.
  size_t arriving;
};

void PrintTo(const InvalidationCase& row, std::ostream* out) { *out << row.name; }

std::string fill(std::string text, const std::string& host, int port) {
  for (size_t at; (at = text.find("%h")) != std::string::npos;) text.replace(at, 2, host);
  for (size_t at; (at = text.find("%p")) != std::string::npos;) {
    text.replace(at, 2, std::to_string(port));
  }
  return text;
}

// One request; true once it was sent whole (and, over TCP, the daemon
// closed the connection: the request was handled).
bool send_request(Carrier carrier, int daemon_port, const std::string& sid,
                  const std::string& return_address) {
  if (carrier == Carrier::kTcpHandshake) {
    const int fd = quarlo_test::raw_connection(daemon_port);
    if (fd < 0) return false;
    const bool sent = quarlo_test::send_bytes(
        fd, quarlo_test::resume_request_bytes(sid, return_address, quarlo::DC_NOP_WRITE));
    pollfd item{fd, POLLIN, 0};
    char byte = 0;
    const bool closed = ::poll(&item, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
    ::close(fd);
    return sent && closed;
  }
  quarlo::SafeSock sock;
  sock.set_timeout_raw(5);
  const std::string daemon = "<127.0.0.1:" + std::to_string(daemon_port) + ">";
  if (sock.connect(daemon.c_str(), 0, false, nullptr) != 1) return false;
  const unsigned char bytes[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                   13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  const quarlo::CryptKey key(bytes, sizeof bytes, quarlo::CRYPT_PROTOCOL_BLOWFISH, 0);
  sock.encode();
  if (carrier == Carrier::kUdpKeyId) {
    const std::string key_id = sid + "," + return_address;
    if (sock.configure_crypto(true, &key, key_id.c_str()) != 1) return false;
    int command = quarlo::DC_NOP_WRITE;
    std::string payload = "datagram";
    return sock.code(command) && sock.code(payload) && sock.end_of_message() == 1;
  }
  int command = 60010;  // DC_AUTHENTICATE
  const jovalin::Jovalin record =
      quarlo_test::resume_request(sid, return_address, quarlo::DC_NOP_WRITE);
  return sock.code(command) && quarlo::emitJovalin(sock, record) && sock.end_of_message() == 1;
}

class SessionInvalidation : public ::testing::TestWithParam<InvalidationCase> {};

TEST_P(SessionInvalidation, GoesOnlyBackToTheRequester) {
  const InvalidationCase& row = GetParam();
  // The test's own sockets: loopback, an empty configuration.
  quarlo_test::AuthWorld world;
  // The daemon may speak to any server: the invalidation's own check of
  // its peer passes, so the watch sees the message whole.
  std::vector<std::string> settings =
      quarlo_test::claim_server_settings({"TESTD_DEBUG=", "ALLOW_CLIENT=*"});
  settings.insert(settings.end(), row.settings.begin(), row.settings.end());
  TestDaemon daemon(quarlo_test::TestDaemonOptions{settings});
  ASSERT_TRUE(daemon.ok());
  ReturnAddressWatch watch(row.watched_host);
  ASSERT_TRUE(watch.ok());
  const std::string return_address = fill(row.return_address, row.watched_host, watch.port());

  std::vector<std::string> sids;
  const auto started = steady_clock::now();
  for (int i = 0; i < row.requests; ++i) {
    sids.push_back(row.same_session ? "unknown:1:2:3" : "unknown:1:2:" + std::to_string(i));
    ASSERT_TRUE(send_request(row.carrier, daemon.port(), sids.back(), return_address)) << i;
    // Each is handled before the next: an invalidation under way would
    // hold the requester's share of them.
    ASSERT_TRUE(daemon.log_has(sids.back(), 10000));
    if (row.arriving > 0 && !row.same_session) {
      const std::vector<std::string> got = watch.collect(10000, 1);
      ASSERT_EQ(1u, got.size()) << "the invalidation of request " << i;
      EXPECT_NE(std::string::npos, got[0].find(sids.back()))
          << "request " << i << ": " << ::testing::PrintToString(got[0]);
      EXPECT_NE(std::string::npos, got[0].find(quarlo_test::int_bytes(quarlo::DC_INVALIDATE_KEY)))
          << "request " << i;
    }
  }
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - started).count();
  const jovalin::Jovalin state = quarlo_test::daemon_state(daemon.port());
  const std::string log = daemon.log();
  if (row.arriving == 0) {
    // Nothing was ever under way: the refusal comes before any connect.
    const std::vector<std::string> got = watch.collect(1500);
    EXPECT_TRUE(got.empty()) << got.size() << " things arrived, the first: " << got[0];
    EXPECT_EQ(row.requests, quarlo_test::state_value(state, "InvalidationsRefused"));
    EXPECT_EQ(0, quarlo_test::state_value(state, "InvalidationsSent"));
    // Logged with the count, at most once a second.
    const std::string refusal = "DC_AUTHENTICATE: DC_INVALIDATE_KEY not sent to the return address";
    int64_t lines = 0;
    for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) {
      ++lines;
    }
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 2 + seconds) << log;
    EXPECT_NE(std::string::npos, log.find("(1 such refused in all)."));
  } else if (row.same_session) {
    const std::vector<std::string> got = watch.collect(3000);
    ASSERT_EQ(row.arriving, got.size()) << "a session named again and again is told once";
    EXPECT_NE(std::string::npos, got[0].find(sids[0]));
    EXPECT_EQ(row.requests - 1, quarlo_test::state_value(state, "InvalidationsRepeated"));
  } else {
    EXPECT_TRUE(watch.collect(1000).empty()) << "one invalidation per request";
    EXPECT_EQ(row.requests, quarlo_test::state_value(state, "InvalidationsSent"));
    EXPECT_EQ(0, quarlo_test::state_value(state, "InvalidationsRefused"));
  }
}

const InvalidationCase kCases[] = {
    {"foreign_host_over_tcp", Carrier::kTcpHandshake, "127.0.0.2", "<%h:%p>", {}, 3, false, 0},
    {"foreign_host_over_udp", Carrier::kUdpHandshake, "127.0.0.2", "<%h:%p>", {}, 3, false, 0},
    {"foreign_host_in_a_datagram_key_id",
     Carrier::kUdpKeyId,
     "127.0.0.2",
     "<%h:%p>",
     {},
     3,
     false,
     0},
    // Were the message sent over UDP, no datagram would leave either.
    {"foreign_host_with_invalidations_over_udp",
     Carrier::kUdpKeyId,
     "127.0.0.2",
     "<%h:%p>",
     {"SEC_INVALIDATE_SESSIONS_VIA_TCP=false"},
     3,
     false,
     0},
    // The own host as the host, another one as the alternative a connect
    // would pick first, or as the broker that would reach it.
    {"foreign_host_among_alternatives",
     Carrier::kTcpHandshake,
     "127.0.0.2",
     "<127.0.0.1:%p?addrs=%h-%p+127.0.0.1-%p>",
     {},
     3,
     false,
     0},
    {"foreign_broker",
     Carrier::kTcpHandshake,
     "127.0.0.2",
     "<127.0.0.1:9?RLBID=%h:%p%2317>",
     {},
     3,
     false,
     0},
    {"own_host_over_tcp", Carrier::kTcpHandshake, "127.0.0.1", "<%h:%p>", {}, 3, false, 1},
    {"own_host_in_a_datagram_key_id", Carrier::kUdpKeyId, "127.0.0.1", "<%h:%p>", {}, 3, false, 1},
    {"own_host_over_udp",
     Carrier::kUdpKeyId,
     "127.0.0.1",
     "<%h:%p>",
     {"SEC_INVALIDATE_SESSIONS_VIA_TCP=false"},
     2,
     false,
     1},
    {"own_host_same_session_again_and_again",
     Carrier::kTcpHandshake,
     "127.0.0.1",
     "<%h:%p>",
     {},
     4,
     true,
     1},
};

INSTANTIATE_TEST_SUITE_P(Requests, SessionInvalidation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<InvalidationCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace session_invalidation_test
