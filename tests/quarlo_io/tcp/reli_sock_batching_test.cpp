// Packets sent in batches and read with the next header: the same bytes on
// the wire as one packet per write and one read per header and body, in
// every cipher mode, and nothing gained by a peer that splits or stalls.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"

namespace {

using quarlo_test::Bytes;
using quarlo_test::header;
using quarlo_test::key_of;
using quarlo_test::pattern;
using quarlo_test::ReliAndRaw;
using quarlo_test::ReliPair;

constexpr size_t kTenMebibytes = 10u << 20;
constexpr int kFullBody = quarlo::ReliSock::kPacketCapacity - quarlo::ReliSock::kHeaderSize;

struct CipherMode {
  const char* name;
  bool mac;
  int protocol;
  int key_length;
};

// A socket's time-out bounds a whole message: ten mebibytes sealed on one
// end and opened on the other took 20-45 s in triple-DES on two loaded
// cores (8-10 s on a lighter load), so these ends wait longer than
// the framing tests' ten seconds.
constexpr int kTenMebibyteMessageSeconds = 120;

void install(quarlo::ReliSock& sock, const CipherMode& mode) {
  sock.set_timeout_raw(kTenMebibyteMessageSeconds);
  if (!mode.mac && mode.key_length == 0) return;
  const quarlo::CryptKey key = key_of(mode.protocol, mode.key_length);
  if (mode.mac) {
    ASSERT_TRUE(sock.configure_mac(true, &key, nullptr));
  } else {
    ASSERT_TRUE(sock.configure_crypto(true, &key, nullptr));
  }
}

// The reader takes one packet per step: a non-blocking pull after each
// readable event, as the event loop drives a socket.
Bytes receive_in_packet_steps(quarlo::ReliSock& sock, size_t n) {
  sock.decode();
  sock.set_non_blocking(true);
  for (int steps = 0; steps < 1000000; ++steps) {
    if (!quarlo_test::wait_readable(sock.get_file_desc())) return {};
    const int pulled = sock.pull_packet();
    if (pulled == 0) return {};
    if (sock.msgReady()) break;
  }
  sock.set_non_blocking(false);
  return quarlo_test::receive_message(sock, n);
}

// The sender puts one packet on the wire per write: non-blocking, each
// packet finished before the next is filled.
bool send_in_packet_steps(quarlo::ReliSock& sock, const Bytes& body) {
  sock.encode();
  sock.set_non_blocking(true);
  for (size_t at = 0; at < body.size(); at += kFullBody) {
    const int n = static_cast<int>(std::min<size_t>(kFullBody, body.size() - at));
    if (sock.emit_bytes(body.data() + at, n) != n) return false;
    int left = sock.snd_finish_stash(nullptr, sock.get_file_desc(), 10);
    while (left == 2) {
      if (!quarlo_test::wait_writable(sock.get_file_desc())) return false;
      left = sock.snd_finish_stash(nullptr, sock.get_file_desc(), 10);
    }
    if (left != 1) return false;
  }
  sock.set_non_blocking(false);
  return sock.end_of_message() == 1;
}

class TenMebibytes : public testing::TestWithParam<CipherMode> {};

TEST_P(TenMebibytes, BatchedSenderToAReaderOfOnePacketPerStep) {
  ReliPair pair;
  install(pair.a, GetParam());
  install(pair.b, GetParam());
  const Bytes message = pattern(kTenMebibytes, 41);
  std::thread writer([&] { EXPECT_TRUE(quarlo_test::send_message(pair.a, message)); });
  const Bytes got = receive_in_packet_steps(pair.b, message.size());
  writer.join();
  EXPECT_TRUE(got == message) << "the message arrived changed";
  // The connection stays in step: a second message goes the other way.
  ASSERT_TRUE(quarlo_test::send_message(pair.b, pattern(5000, 43)));
  EXPECT_EQ(pattern(5000, 43), quarlo_test::receive_message(pair.a, 5000));
}

TEST_P(TenMebibytes, SenderOfOnePacketPerWriteToABatchedReader) {
  ReliPair pair;
  install(pair.a, GetParam());
  install(pair.b, GetParam());
  const Bytes message = pattern(kTenMebibytes, 47);
  std::thread writer([&] { EXPECT_TRUE(send_in_packet_steps(pair.a, message)); });
  const Bytes got = quarlo_test::receive_message(pair.b, message.size());
  writer.join();
  EXPECT_TRUE(got == message) << "the message arrived changed";
  ASSERT_TRUE(quarlo_test::send_message(pair.b, pattern(5000, 53)));
  EXPECT_EQ(pattern(5000, 53), quarlo_test::receive_message(pair.a, 5000));
}

// Messages of changing sizes one after another, on two connections at once:
// the buffers and areas each finished message leaves for the next packets
// (on the socket and in the process's store, which both connections share)
// never carry a byte of one message into another. One reader takes its
// packets in steps, the other in batches.
TEST_P(TenMebibytes, MessagesOfChangingSizesReuseNothingStale) {
  const size_t sizes[] = {1 << 20, 1, kFullBody, kFullBody + 1, 300000, 17, 2 << 20, 5000};
  auto run = [&](bool in_steps, unsigned seed) {
    ReliPair pair;
    install(pair.a, GetParam());
    install(pair.b, GetParam());
    std::thread writer([&] {
      unsigned s = seed;
      for (const size_t size : sizes) {
        EXPECT_TRUE(quarlo_test::send_message(pair.a, pattern(size, ++s)));
      }
    });
    unsigned s = seed;
    for (const size_t size : sizes) {
      const Bytes got = in_steps ? receive_in_packet_steps(pair.b, size)
                                 : quarlo_test::receive_message(pair.b, size);
      EXPECT_TRUE(got == pattern(size, ++s)) << "a message of " << size << " bytes arrived changed";
    }
    writer.join();
  };
  std::thread stepped([&] { run(true, 100); });
  run(false, 200);
  stepped.join();
}

INSTANTIATE_TEST_SUITE_P(
    CipherModes, TenMebibytes,
    testing::Values(CipherMode{"plain", false, quarlo::CRYPT_PROTOCOL_NONE, 0},
                    CipherMode{"mac", true, quarlo::CRYPT_PROTOCOL_NONE, 16},
                    CipherMode{"blowfish", false, quarlo::CRYPT_PROTOCOL_BLOWFISH, 16},
                    CipherMode{"triple_des", false, quarlo::CRYPT_PROTOCOL_3DES, 24},
                    CipherMode{"aes_gcm", false, quarlo::CRYPT_PROTOCOL_AESGCM, 32}),
    [](const testing::TestParamInfo<CipherMode>& info) { return info.param.name; });

// A message whose next header is split across the body's read: the reader
// keeps the piece that came with the body and waits for the rest, in both
// modes, and takes nothing of what follows the message.
TEST(ReliSockBatchingHostilePeers, HeaderSplitAfterABodyIsReadWhole) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    ReliAndRaw ends;
    const Bytes first_body = pattern(100, 59), second_body = pattern(7, 61);
    Bytes first = header(0, 100);
    first.insert(first.end(), first_body.begin(), first_body.end());
    const Bytes second_header = header(1, 7);
    first.insert(first.end(), second_header.begin(), second_header.begin() + 2);
    ends.send_raw(first);
    std::thread peer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Bytes rest(second_header.begin() + 2, second_header.end());
      rest.insert(rest.end(), second_body.begin(), second_body.end());
      rest.push_back('!');  // a raw byte after the message
      ends.send_raw(rest);
    });
    Bytes got;
    if (non_blocking) {
      got = receive_in_packet_steps(ends.sock, 107);
    } else {
      got = quarlo_test::receive_message(ends.sock, 107);
    }
    peer.join();
    Bytes expected = first_body;
    expected.insert(expected.end(), second_body.begin(), second_body.end());
    EXPECT_EQ(expected, got);
    char after = 0;
    EXPECT_EQ(1, recv(ends.sock.get_file_desc(), &after, 1, MSG_DONTWAIT)) << "left on the socket";
    EXPECT_EQ('!', after);
  }
}

// Three packets of a message and then silence: the reader fails at its
// deadline, and a non-blocking reader answers "would block" at once.
TEST(ReliSockBatchingHostilePeers, MessageThatStallsMidBatchEndsAtTheDeadline) {
  Bytes packets;
  for (int i = 0; i < 3; ++i) {
    const Bytes h = header(0, kFullBody);
    packets.insert(packets.end(), h.begin(), h.end());
    const Bytes body = pattern(kFullBody, 67 + i);
    packets.insert(packets.end(), body.begin(), body.end());
  }
  {
    ReliAndRaw ends;
    ends.sock.set_timeout_raw(1);
    ends.send_raw(packets);
    const auto start = std::chrono::steady_clock::now();
    ends.sock.decode();
    char byte = 0;
    EXPECT_EQ(0, ends.sock.get_bytes(&byte, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  {
    ReliAndRaw ends;
    ends.send_raw(packets);
    ASSERT_TRUE(quarlo_test::wait_readable(ends.sock.get_file_desc()));
    ends.sock.decode();
    EXPECT_FALSE(ends.sock.msgReady());
    EXPECT_TRUE(ends.sock.is_read_would_block());
  }
}

// A blocking sender whose peer never reads: the batch that cannot go out
// fails at the socket's time-out instead of holding the caller. Both socket
// buffers are made small, so that filling them is no work next to the
// one-second time-out the bound is about, however slow the machine.
TEST(ReliSockBatchingHostilePeers, BatchToAPeerThatStopsReadingFailsAtTheDeadline) {
  ReliAndRaw ends;
  const int small = 64 << 10;
  ASSERT_EQ(0, setsockopt(ends.sock.get_file_desc(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  ASSERT_EQ(0, setsockopt(ends.raw, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  ends.sock.set_timeout_raw(1);
  const Bytes message = pattern(4u << 20, 71);  // many times what both buffers hold
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(quarlo_test::send_message(ends.sock, message));
  const auto took = std::chrono::steady_clock::now() - start;
  // It waited out the time-out once, not once per packet left.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Held output: the messages of one turn wait until the holder reads (they
// go first, whole and in order, so that the peer can answer) or lets them
// go; once let go, a message leaves at once.
TEST(ReliSockHeldOutput, MessagesWaitForTheHoldersNextReadOrItsRelease) {
  ReliAndRaw ends;
  const auto framed = [](const Bytes& body) {
    Bytes out = header(1, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const auto wire_is_quiet = [&] {
    pollfd item = {ends.raw, POLLIN, 0};
    return poll(&item, 1, 100) == 0;
  };
  const Bytes first = pattern(10, 73), second = pattern(20, 79), third = pattern(30, 83);
  ends.sock.hold_output();
  ASSERT_TRUE(quarlo_test::send_message(ends.sock, first));
  ASSERT_TRUE(quarlo_test::send_message(ends.sock, second));
  EXPECT_TRUE(wire_is_quiet());

  ends.sock.decode();
  EXPECT_FALSE(ends.sock.msgReady());  // nothing to read; the held messages left
  Bytes both = framed(first);
  const Bytes framed_second = framed(second);
  both.insert(both.end(), framed_second.begin(), framed_second.end());
  EXPECT_EQ(both, ends.recv_raw(both.size()));

  ASSERT_TRUE(quarlo_test::send_message(ends.sock, third));
  EXPECT_TRUE(wire_is_quiet()) << "still held after the read";
  EXPECT_EQ(1, ends.sock.release_held_output());
  EXPECT_EQ(framed(third), ends.recv_raw(framed(third).size()));
  ASSERT_TRUE(quarlo_test::send_message(ends.sock, first));
  EXPECT_EQ(framed(first), ends.recv_raw(framed(first).size()));
}

}  // namespace
