// Every client call that waits on a server ends within its bound and says
// why, whatever the server does: a small server of the test's own on
// 127.0.0.1 per case accepts and then stays silent, sends half a packet
// header, half a body, a byte a second, a header announcing 2 GB, or bytes
// for ever. The calls are the library's own, with no time-out of their own
// (0): the session deadline, set short here (SEC_TCP_SESSION_DEADLINE = 2),
// is what ends them, or the bound of one message (TCP_MAX_MESSAGE_SIZE, 4 MiB
// here) for bytes sent for ever. Each test asserts the cause that ended the
// call; its wall-clock limit is a backstop only, so that it holds on a busy
// machine.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/credentials/store_cred_client.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/records/matching/compat_jovalin_list.h"
#include "quarlo_utils/secrets/store_cred_modes.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/support/heap_peak.h"
#include "tests/support/loopback_pair.h"

namespace client_wait_bounds_test {
namespace {

using Clock = std::chrono::steady_clock;
using quarlo_test::HeapPeak;

enum class Manner {
  kSilent,
  kHalfHeader,
  kHalfBody,
  kByteASecond,
  kTwoGigabytes,
  kBytesForEver,
  kNeverReads,
  // Once the client's request is in: a header announcing 100 bytes, then an
  // orderly close; or the header and 50 bytes of the body, then a reset.
  kCloseAfterHeader,
  kResetMidBody,
};

// A server that accepts one connection on 127.0.0.1, reads whatever comes
// and answers in its manner until the client goes or the test ends. Every
// wait is bounded; it uses the host's calls only.
class HostileServer {
 public:
  explicit HostileServer(Manner manner) : manner_(manner) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = quarlo_test::loopback_address(0);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, peer_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string address() const { return "<127.0.0.1:" + std::to_string(port_) + ">"; }
  int port() const { return port_; }

 private:
  // A packet header: the end flag, then the body's length in network order.
  static std::string header(char end_flag, uint32_t length) {
    return {end_flag, static_cast<char>(length >> 24), static_cast<char>(length >> 16),
            static_cast<char>(length >> 8), static_cast<char>(length)};
  }

  // What the manner sends at once, and, for the dripping one, what it sends
  // a byte a second.
  void script(std::string& at_once, std::string& dripped) const {
    switch (manner_) {
      case Manner::kSilent: break;
      case Manner::kHalfHeader: at_once = header(1, 100).substr(0, 3); break;
      case Manner::kHalfBody: at_once = header(1, 100) + std::string(50, 'x'); break;
      case Manner::kByteASecond: dripped = header(1, 1000) + std::string(1000, 'x'); break;
      case Manner::kTwoGigabytes: at_once = header(1, 0x80000000u); break;
      case Manner::kBytesForEver: break;
      case Manner::kNeverReads: break;
      case Manner::kCloseAfterHeader: at_once = header(1, 100); break;
      case Manner::kResetMidBody: at_once = header(1, 100) + std::string(50, 'x'); break;
    }
  }

  void serve() {
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
    const auto in_time = [&] { return !stop_ && Clock::now() < give_up; };
    pollfd waiting{listener_, POLLIN, 0};
    while (in_time() && ::poll(&waiting, 1, 50) == 0) {
    }
    if (!in_time()) return;
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer_ < 0) return;
    std::string at_once;
    std::string dripped;
    script(at_once, dripped);
    if (manner_ == Manner::kCloseAfterHeader || manner_ == Manner::kResetMidBody) {
      endAfterRequest(at_once, in_time);
      return;
    }
    if (!at_once.empty() && !send_all(at_once)) return;
    const std::string flood = header(0, 16384) + std::string(16384, '\0');
    size_t next_drip = 0;
    Clock::time_point drip_at = Clock::now();
    while (in_time()) {
      if (manner_ == Manner::kNeverReads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      char sink[65536];
      const ssize_t got = ::recv(peer_, sink, sizeof sink, 0);
      if (got == 0) return;  // the client went
      if (manner_ == Manner::kBytesForEver) {
        const ssize_t sent = ::send(peer_, flood.data(), flood.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN) return;
        if (sent > 0 && static_cast<size_t>(sent) < flood.size()) {
          // The rest of the packet, so that the next one starts on a header.
          if (!send_all(flood.substr(static_cast<size_t>(sent)))) return;
        }
        continue;
      }
      if (next_drip < dripped.size() && Clock::now() >= drip_at) {
        if (::send(peer_, &dripped[next_drip++], 1, MSG_NOSIGNAL) != 1) return;
        drip_at = Clock::now() + std::chrono::seconds(1);
      }
      pollfd readable{peer_, POLLIN, 0};
      (void)::poll(&readable, 1, 50);
    }
  }

  // Takes the client's request (its bytes, until a quiet 300 ms), sends the
  // start of an answer and ends the connection in the manner's way.
  template <typename InTime>
  void endAfterRequest(const std::string& answer, const InTime& in_time) {
    bool heard = false;
    while (in_time()) {
      pollfd readable{peer_, POLLIN, 0};
      if (::poll(&readable, 1, 300) == 0) {
        if (heard) break;
        continue;
      }
      char sink[65536];
      const ssize_t got = ::recv(peer_, sink, sizeof sink, 0);
      if (got <= 0) return;
      heard = true;
    }
    if (!send_all(answer)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (manner_ == Manner::kResetMidBody) {
      const linger abort_at_close{1, 0};
      (void)::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
    }
    ::close(peer_);
    peer_ = -1;
  }

  bool send_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size() && !stop_) {
      const ssize_t sent = ::send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
      } else if (sent < 0 && errno != EAGAIN) {
        return false;
      } else {
        pollfd writable{peer_, POLLOUT, 0};
        (void)::poll(&writable, 1, 50);
      }
    }
    return done == bytes.size();
  }

  Manner manner_;
  int listener_ = -1;
  int peer_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The lines of the log that contain text, one a line.
std::string lines_with(const quarlo_test::LogCapture& log, const std::string& text) {
  std::string out;
  for (const std::string& line : log.lines()) {
    if (line.find(text) != std::string::npos) out += line + "\n";
  }
  return out;
}

struct HostileCase {
  const char* name;
  Manner manner;
  // What says why the handshake ended, on the error stack.
  const char* handshake_reason;
  // What says why the wait for an answer after the command ended: on the
  // error stack where the call has one, else in the log. "" for either the
  // message bound or the deadline.
  const char* answer_reason;
};

const HostileCase kCases[] = {
    {"silent", Manner::kSilent, "timed out after 2 s", "timed out after 2 s"},
    {"half_header", Manner::kHalfHeader, "timed out after 2 s", "timed out after 2 s"},
    {"half_body", Manner::kHalfBody, "timed out after 2 s", "timed out after 2 s"},
    {"byte_a_second", Manner::kByteASecond, "timed out after 2 s", "timed out after 2 s"},
    // Refused at its header, never read.
    {"two_gigabytes", Manner::kTwoGigabytes, "does not speak the command protocol",
     "IO: Incoming packet is larger than 1MB limit (requested size -2147483648)"},
    // Stopped at the bound of one message, or at the deadline first.
    {"bytes_for_ever", Manner::kBytesForEver, "", ""},
};

// A backstop only, far past the bound (2 s) and what a machine running
// two dozen of these tests on two cores adds to it: each test asserts the
// cause that ended the call (the deadline's own text, the size reached).
constexpr int64_t kBackstopMs = 60000;
constexpr size_t kMostHeapMb = 256;

// The bound of one message (TCP_MAX_MESSAGE_SIZE), set low here: a server
// sending bytes for ever is stopped there, or at the deadline first; two
// dozen of these reading 64 MB each on two busy cores took minutes.
constexpr const char* kMessageLimit = "4194304";

// Whether a text says the message bound or the deadline ended the wait
// (the bound in bytes may be what is left of a smaller budget of the call).
bool ended_by_size_or_deadline(const std::string& text) {
  return text.find("exceeds the limit of ") != std::string::npos ||
         text.find("passed the bound of ") != std::string::npos ||
         text.find("timed out after 2 s") != std::string::npos;
}

class ClientWaitBounds : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    client.set("SEC_TCP_SESSION_DEADLINE", "2");
    client.set("CREDD_POLLING_TIMEOUT", "0");
    client.set("TCP_MAX_MESSAGE_SIZE", kMessageLimit);
  }

  static int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  quarlo_test::HandshakeClient client;
};

// The command's handshake: a blocking start with no time-out of its own.
TEST_P(ClientWaitBounds, TheHandshakeEndsAtTheSessionDeadline) {
  const HostileCase& c = GetParam();
  HostileServer server(c.manner);
  ASSERT_GT(server.port(), 0);
  quarlo::Daemon daemon(quarlo::DT_ANY, server.address().c_str());
  HeapPeak heap;
  const Clock::time_point start = Clock::now();
  std::unique_ptr<quarlo::Sock> sock(
      daemon.startCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 0, &client.errors));
  const int64_t took = ms_since(start);
  heap.stop();
  EXPECT_EQ(nullptr, sock.get());
  EXPECT_LT(took, kBackstopMs);
  EXPECT_LT(heap.above_start_mb(), kMostHeapMb);
  const std::string errors = client.errors.fullText();
  EXPECT_NE(errors.find(server.address()), std::string::npos) << errors;
  if (*c.handshake_reason) {
    EXPECT_NE(errors.find(c.handshake_reason), std::string::npos) << errors;
  } else {
    EXPECT_TRUE(ended_by_size_or_deadline(errors)) << errors;
  }
  if (errors.find("timed out after") != std::string::npos) {
    EXPECT_NE(errors.find("to answer the security handshake for DC_NOP timed out after"),
              std::string::npos)
        << errors;
  }
}

// After a bare command (no handshake), the answer: a credential store, the
// library's call whose time-out used to be 0, and a caller's own read after
// a start with no time-out, which the client's default wait bounds too.
TEST_P(ClientWaitBounds, TheAnswerAfterTheCommandEndsAtItsBound) {
  const HostileCase& c = GetParam();
  client.set("SEC_CLIENT_NEGOTIATION", "OPTIONAL");
  {
    HostileServer server(c.manner);
    ASSERT_GT(server.port(), 0);
    quarlo::Daemon daemon(quarlo::DT_ANY, server.address().c_str());
    HeapPeak heap;
    const Clock::time_point start = Clock::now();
    const int result = quarlo::store_cred_legacy(
        "user@domain", "secret", quarlo::STORE_CRED_USER_PWD | quarlo::STORE_CRED_OP_ADD, &daemon,
        true);
    const int64_t took = ms_since(start);
    heap.stop();
    EXPECT_EQ(quarlo::STORE_CRED_FAILURE, result);
    EXPECT_LT(took, kBackstopMs);
    EXPECT_LT(heap.above_start_mb(), kMostHeapMb);
    if (*c.answer_reason) {
      EXPECT_TRUE(client.log.has_line_containing(c.answer_reason))
          << lines_with(client.log, "store_cred");
    } else {
      EXPECT_TRUE(ended_by_size_or_deadline(lines_with(client.log, "exceeds the limit") +
                                            lines_with(client.log, "STORE_CRED timed out")))
          << lines_with(client.log, "STORE_CRED");
    }
    if (std::string(c.answer_reason).find("timed out") != std::string::npos) {
      EXPECT_TRUE(
          client.log.has_line_containing("waiting for daemon at " + server.address() +
                                         " to send the answer to STORE_CRED timed out after"))
          << lines_with(client.log, "STORE_CRED");
    }
  }
  {
    HostileServer server(c.manner);
    ASSERT_GT(server.port(), 0);
    quarlo::Daemon daemon(quarlo::DT_ANY, server.address().c_str());
    const Clock::time_point start = Clock::now();
    std::unique_ptr<quarlo::Sock> sock(
        daemon.startCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 0, &client.errors));
    ASSERT_NE(nullptr, sock.get()) << client.errors.fullText();
    sock->encode();
    ASSERT_TRUE(sock->end_of_message());
    sock->decode();
    std::string answer;
    EXPECT_FALSE(sock->get(answer) && sock->end_of_message());
    EXPECT_LT(ms_since(start), kBackstopMs);
    const auto* tcp = static_cast<quarlo::ReliSock*>(sock.get());
    if (!*c.answer_reason) {
      EXPECT_TRUE(tcp->last_read_too_long() || tcp->last_read_timed_out());
    } else {
      const bool waits = std::string(c.answer_reason).find("timed out") != std::string::npos;
      EXPECT_EQ(waits, tcp->last_read_timed_out());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientWaitBounds, ::testing::ValuesIn(kCases),
                         quarlo_test::case_name<HostileCase>);

// A server that takes the command and then never reads: the client's write
// of a long message ends at the default too.
TEST(ClientWaitBoundsWrite, AWriteToAServerThatNeverReadsEnds) {
  quarlo_test::HandshakeClient client;
  client.set("SEC_TCP_SESSION_DEADLINE", "2");
  client.set("SEC_CLIENT_NEGOTIATION", "OPTIONAL");
  HostileServer server(Manner::kNeverReads);
  ASSERT_GT(server.port(), 0);
  quarlo::Daemon daemon(quarlo::DT_ANY, server.address().c_str());
  std::unique_ptr<quarlo::Sock> sock(
      daemon.startCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 0, &client.errors));
  ASSERT_NE(nullptr, sock.get()) << client.errors.fullText();
  const Clock::time_point start = Clock::now();
  // 64 MB: far past what the two ends' buffers take.
  const std::string chunk(1 << 20, 'x');
  sock->encode();
  bool sent = true;
  for (int i = 0; sent && i < 64; ++i)
    sent = sock->emit_bytes(chunk.data(), static_cast<int>(chunk.size())) > 0;
  sent = sent && sock->end_of_message();
  const int64_t took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Ended by the wait's bound: it waited that long, with the message not
  // all sent.
  EXPECT_FALSE(sent);
  EXPECT_LT(static_cast<quarlo::ReliSock*>(sock.get())->sent_byte_count(), 64.0 * (1 << 20));
  EXPECT_GE(took, 1500);
  EXPECT_LT(took, kBackstopMs);
}

// A call's own time-out, shorter than the session deadline, still holds.
TEST(ClientWaitBoundsOwn, ACallsShorterTimeOutHolds) {
  quarlo_test::HandshakeClient client;
  client.set("SEC_TCP_SESSION_DEADLINE", "30");
  HostileServer server(Manner::kSilent);
  ASSERT_GT(server.port(), 0);
  quarlo::Daemon daemon(quarlo::DT_ANY, server.address().c_str());
  const Clock::time_point start = Clock::now();
  std::unique_ptr<quarlo::Sock> sock(
      daemon.startCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 1, &client.errors));
  const int64_t took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(nullptr, sock.get());
  // The text names the bound; the backstop stays short of the 30 s deadline.
  EXPECT_LT(took, 25000);
  const std::string errors = client.errors.fullText();
  EXPECT_NE(errors.find("timed out after 1 s"), std::string::npos) << errors;
}

struct PeerEndCase {
  const char* name;
  Manner manner;
  // What the error stack says of the peer, after "the daemon at <addr> ".
  const char* ended;
};

const PeerEndCase kPeerEnds[] = {
    {"closed_after_header", Manner::kCloseAfterHeader,
     "closed the connection after the header of "},
    {"reset_mid_body", Manner::kResetMidBody, "reset the connection after the header of "},
};

class ClientPeerEnds : public ::testing::TestWithParam<PeerEndCase> {};

// A command's start: the handshake's answer ends, named on the caller's
// stack beside the failure to read it, with the address and the command.
TEST_P(ClientPeerEnds, ACommandStartNamesTheEnd) {
  const PeerEndCase& c = GetParam();
  quarlo_test::HandshakeClient client;
  HostileServer server(c.manner);
  ASSERT_GT(server.port(), 0);
  quarlo::Daemon daemon(quarlo::DT_ANY, server.address().c_str());
  std::unique_ptr<quarlo::Sock> sock(
      daemon.startCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 0, &client.errors));
  EXPECT_EQ(nullptr, sock.get());
  const std::string errors = client.errors.fullText();
  EXPECT_NE(errors.find("SECMAN:2007:Failed to end jovalin message."), std::string::npos) << errors;
  EXPECT_NE(errors.find("SECMAN:2007:the daemon at " + server.address() + " " + c.ended +
                        "the answer to the security handshake for DC_NOP, before its body was "
                        "whole"),
            std::string::npos)
      << errors;
}

// A collector query: the answer ends after its header.
TEST_P(ClientPeerEnds, AQueryNamesTheEnd) {
  const PeerEndCase& c = GetParam();
  quarlo_test::HandshakeClient client;
  client.set("SEC_CLIENT_NEGOTIATION", "OPTIONAL");
  HostileServer server(c.manner);
  ASSERT_GT(server.port(), 0);
  quarlo::QuarloQuery query(quarlo::QRT_MACHINE);
  quarlo::JovalinList records;
  EXPECT_EQ(quarlo::QUERY_COMM_ERROR,
            query.fetchRecords(records, server.address().c_str(), &client.errors));
  EXPECT_EQ(0, records.length());
  const std::string errors = client.errors.fullText();
  EXPECT_NE(errors.find("Failed to read the answer of " + server.address() + " after 0 records"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("TIREL:6009:the collector at " + server.address() + " " + c.ended +
                        "the answer to the query, before its body was whole"),
            std::string::npos)
      << errors;
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientPeerEnds, ::testing::ValuesIn(kPeerEnds),
                         quarlo_test::case_name<PeerEndCase>);

}  // namespace
}  // namespace client_wait_bounds_test
