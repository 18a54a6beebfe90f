// Messages read straight into the caller's bytes: a reader that guesses
// the packets after the one it reads are full ones takes every byte right
// when they are not, in plain and MAC mode, reads no byte past the
// message, and refuses a packet of the guess whose MAC is wrong.
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/digests/digest_mac.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"

namespace reli_sock_landing_test {
namespace {

using quarlo_test::Bytes;
using quarlo_test::pattern;
using quarlo_test::ReliAndRaw;

constexpr int kFull = -1;  // a body as long as a full packet's

struct Packet {
  int end_flag;
  int length;  // kFull, or the body's length
};

// A raw peer's side of a connection in plain or MAC mode.
class Peer {
 public:
  explicit Peer(bool mac) : key_(quarlo_test::key_of(quarlo::CRYPT_PROTOCOL_NONE, 16)) {
    if (mac) mac_ = std::make_unique<quarlo::DigestMac>(key_);
  }
  void install(quarlo::ReliSock& sock) const {
    if (mac_) {
      ASSERT_TRUE(sock.configure_mac(true, &key_, nullptr));
    }
  }
  int full_body() const {
    return quarlo::ReliSock::kPacketCapacity -
           (mac_ ? quarlo::ReliSock::kMacHeaderSize : quarlo::ReliSock::kHeaderSize);
  }
  // The wire bytes of packets whose bodies are the next bytes of body.
  Bytes wire(const std::vector<Packet>& packets, const Bytes& body, size_t& at) {
    Bytes out;
    for (const Packet& packet : packets) {
      const int length = packet.length == kFull ? full_body() : packet.length;
      const Bytes head = quarlo_test::header(packet.end_flag, static_cast<uint32_t>(length));
      out.insert(out.end(), head.begin(), head.end());
      const unsigned char* bytes = body.data() + at;
      if (mac_) {
        unsigned char code[quarlo::kMacLength];
        mac_->add(bytes, static_cast<size_t>(length));
        mac_->result_into(code);
        out.insert(out.end(), code, code + quarlo::kMacLength);
      }
      out.insert(out.end(), bytes, bytes + length);
      at += static_cast<size_t>(length);
    }
    return out;
  }
  // One message of n bytes in full packets and a last short one.
  Bytes message(const Bytes& body, size_t& at, size_t n) {
    const size_t full = static_cast<size_t>(full_body());
    std::vector<Packet> packets((n - 1) / full, Packet{0, kFull});
    packets.push_back({1, static_cast<int>(n - packets.size() * full)});
    return wire(packets, body, at);
  }

 private:
  quarlo::CryptKey key_;
  std::unique_ptr<quarlo::DigestMac> mac_;
};

// Sends the wire bytes from a thread (they may be more than the socket
// buffers hold) while the reader reads.
class Sender {
 public:
  Sender(const ReliAndRaw& ends, Bytes bytes)
      : thread_([&ends, bytes = std::move(bytes)] { ends.send_raw(bytes); }) {}
  ~Sender() { thread_.join(); }

 private:
  std::thread thread_;
};

// A first message of more than 1 MiB: the handshake digest then no longer
// runs over what arrives, and messages land.
void warm_up(ReliAndRaw& ends, Peer& peer) {
  const size_t n = quarlo::ReliSock::kMaxBody + 10;
  const Bytes body = pattern(n, 3);
  size_t at = 0;
  const Sender sender(ends, peer.message(body, at, n));
  ASSERT_EQ(body, quarlo_test::receive_message(ends.sock, n));
}

struct Case {
  const char* name;
  std::vector<Packet> packets;
  std::vector<int> reads;  // the sizes of the reads that take the message
};

std::vector<Packet> full_packets(int count, Packet last) {
  std::vector<Packet> packets(static_cast<size_t>(count), Packet{0, kFull});
  packets.push_back(last);
  return packets;
}

std::vector<Packet> joined(std::vector<std::vector<Packet>> parts) {
  std::vector<Packet> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Case kCases[] = {
    {"full packets and a short last one", full_packets(150, {1, 1000}), {}},
    {"more full packets than one look lays out", full_packets(300, {1, 1000}), {}},
    {"a message that ends with a full packet", full_packets(20, {1, kFull}), {}},
    {"a short packet in the middle",
     joined({full_packets(10, {0, 100}), full_packets(10, {1, 1})}),
     {}},
    {"a long packet in the middle",
     joined({full_packets(5, {0, 9000}), full_packets(5, {1, 17})}),
     {}},
    {"a one-packet message", {{1, 33}}, {}},
    {"read in two pieces", full_packets(40, {1, 300}), {50000, -1}},
    {"a first read smaller than a packet", full_packets(8, {1, 5}), {10, -1}},
};

class Landing : public testing::TestWithParam<bool> {};

TEST_P(Landing, EveryByteArrivesWhateverThePacketsAre) {
  ReliAndRaw ends;
  Peer peer(GetParam());
  peer.install(ends.sock);
  warm_up(ends, peer);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes body = pattern(2u << 20, 11);
    size_t at = 0;
    Bytes wire = peer.wire(c.packets, body, at);
    wire.push_back('!');  // a raw byte after the message
    const size_t n = at;
    Bytes got(n + 64, 0);
    {
      const Sender sender(ends, wire);
      ends.sock.decode();
      size_t taken = 0;
      std::vector<int> reads = c.reads.empty() ? std::vector<int>{-1} : c.reads;
      for (const int read : reads) {
        const int size = read < 0 ? static_cast<int>(n - taken) : read;
        ASSERT_EQ(1, ends.sock.code_block_ok(got.data() + taken, size));
        taken += static_cast<size_t>(size);
      }
      // Nothing of the message is left over.
      EXPECT_EQ(0, ends.sock.code(got.data() + taken, 64));
      ASSERT_EQ(1, ends.sock.end_of_message());
    }
    got.resize(n);
    EXPECT_TRUE(got == Bytes(body.begin(), body.begin() + static_cast<long>(n)))
        << "the message arrived changed";
    char after = 0;
    EXPECT_EQ(1, recv(ends.sock.get_file_desc(), &after, 1, MSG_DONTWAIT)) << "left on the socket";
    EXPECT_EQ('!', after);
  }
}

// Past the first MiB each way, a sender writes whole packets from the
// caller's bytes and the reader lands them: messages of many packets and
// odd lengths arrive whole between two sockets, both ways.
TEST_P(Landing, WholePacketsFromTheCallersBytesArriveWhole) {
  quarlo_test::ReliPair pair;
  const Peer peer(GetParam());
  peer.install(pair.a);
  peer.install(pair.b);
  for (const size_t n : {size_t{1} << 20 | 10, size_t{3} << 20 | 17, size_t{65536} * 5 + 1}) {
    SCOPED_TRACE(n);
    for (auto* from : {&pair.a, &pair.b}) {
      auto* to = from == &pair.a ? &pair.b : &pair.a;
      const Bytes message = pattern(n, static_cast<unsigned>(n));
      std::thread writer([&] { EXPECT_TRUE(quarlo_test::send_message(*from, message)); });
      const Bytes got = quarlo_test::receive_message(*to, n);
      writer.join();
      EXPECT_TRUE(got == message) << "the message arrived changed";
    }
  }
}

// A peer that stops reading after the first MiB: the writes from the
// caller's bytes fail at the socket's time-out instead of holding it. Both
// socket buffers are made small, so that filling them is no work next to
// the one-second time-out the bound is about, however slow the machine.
TEST(LandingStalls, WritesFromTheCallersBytesEndAtTheDeadline) {
  ReliAndRaw ends;
  const int small = 64 << 10;
  ASSERT_EQ(0, setsockopt(ends.sock.get_file_desc(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  ASSERT_EQ(0, setsockopt(ends.raw, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  ends.sock.set_timeout_raw(1);
  const Bytes first = pattern((size_t{1} << 20) + 10, 5);
  std::thread reader([&] {
    const size_t packets = (first.size() + 4090) / 4091;
    EXPECT_EQ(first.size() + packets * 5, ends.recv_raw(first.size() + packets * 5).size());
  });
  EXPECT_TRUE(quarlo_test::send_message(ends.sock, first));
  reader.join();
  const Bytes message = pattern(4u << 20, 71);  // many times what both buffers hold
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(quarlo_test::send_message(ends.sock, message));
  const auto took = std::chrono::steady_clock::now() - start;
  // It waited out the time-out once, not once per packet left.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Modes, Landing, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Mac" : "Plain");
                         });

// A packet well inside the look, whose MAC does not match its body: the
// read fails rather than hand out the message.
TEST(LandingMac, AWrongCodeInsideTheLookFailsTheRead) {
  ReliAndRaw ends;
  Peer peer(true);
  peer.install(ends.sock);
  warm_up(ends, peer);
  const Bytes body = pattern(1u << 20, 13);
  size_t at = 0;
  Bytes wire = peer.wire(full_packets(20, {1, 10}), body, at);
  const size_t packet = quarlo::ReliSock::kPacketCapacity;
  wire[packet * 12 + quarlo::ReliSock::kHeaderSize + 3] ^= 0x40;  // the 13th packet's code
  const Sender sender(ends, wire);
  Bytes got(at);
  ends.sock.decode();
  EXPECT_EQ(0, ends.sock.code_block_ok(got.data(), static_cast<int>(at)));
}

}  // namespace
}  // namespace reli_sock_landing_test
