// TCP message framing on real loopback connections: packets as a raw peer
// sees and writes them, refused headers, ends of messages, the AES-GCM
// binding of the handshake, and non-blocking sends and receives.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/digests/md5_digests.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo_test::Bytes;
using quarlo_test::header;
using quarlo_test::key_of;
using quarlo_test::length_of;
using quarlo_test::LogCapture;
using quarlo_test::pattern;
using quarlo_test::ReliAndRaw;
using quarlo_test::ReliPair;

// ---- packets on the wire ------------------------------------------------------------

struct PacketCase {
  const char* name;
  bool mac;
  std::vector<uint32_t> bodies;
};

class PacketsOnTheWire : public testing::TestWithParam<PacketCase> {};

TEST_P(PacketsOnTheWire, TenThousandBytesAreCutIntoPackets) {
  const PacketCase& c = GetParam();
  ReliAndRaw ends;
  const quarlo::CryptKey mac_key = key_of(quarlo::CRYPT_PROTOCOL_NONE, 16);
  if (c.mac) {
    ASSERT_TRUE(ends.sock.configure_mac(true, &mac_key, nullptr));
  }
  const Bytes message = pattern(10000);
  ASSERT_TRUE(quarlo_test::send_message(ends.sock, message));

  const size_t header_size = c.mac ? 21 : 5;
  Bytes received;
  for (size_t i = 0; i < c.bodies.size(); ++i) {
    const Bytes head = ends.recv_raw(header_size);
    ASSERT_EQ(header_size, head.size());
    EXPECT_EQ(i + 1 == c.bodies.size() ? 1 : 0, head[0]) << "packet " << i;
    ASSERT_EQ(c.bodies[i], length_of(head)) << "packet " << i;
    const Bytes body = ends.recv_raw(c.bodies[i]);
    ASSERT_EQ(c.bodies[i], body.size());
    if (c.mac) {
      unsigned char* expected =
          quarlo::md5_of_keyed(body.data(), body.size(), mac_key.key_data(), mac_key.key_length());
      EXPECT_EQ(0, memcmp(expected, head.data() + 5, 16)) << "MAC of packet " << i;
      free(expected);
    }
    received.insert(received.end(), body.begin(), body.end());
  }
  EXPECT_EQ(message, received);
  EXPECT_EQ(0, ends.unread_on_sock());
}

INSTANTIATE_TEST_SUITE_P(Modes, PacketsOnTheWire,
                         testing::Values(PacketCase{"plain", false, {4091, 4091, 1818}},
                                         PacketCase{"mac", true, {4075, 4075, 1850}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReliSockFraming, MacModeRoundTripAndForgedCodeIsRefused) {
  ReliPair pair;
  const quarlo::CryptKey mac_key = key_of(quarlo::CRYPT_PROTOCOL_NONE, 16);
  ASSERT_TRUE(pair.a.configure_mac(true, &mac_key, nullptr));
  ASSERT_TRUE(pair.b.configure_mac(true, &mac_key, nullptr));
  const Bytes message = pattern(9000, 3);
  ASSERT_TRUE(quarlo_test::send_message(pair.a, message));
  EXPECT_EQ(message, quarlo_test::receive_message(pair.b, message.size()));

  // One body byte changed on the way: the code no longer matches.
  LogCapture log;
  Bytes forged = header(1, 4);
  forged.resize(21, 0);
  const Bytes body = {1, 2, 3, 4};
  unsigned char* code = quarlo::md5_of_keyed(body.data(), body.size(), mac_key.key_data(), 16);
  memcpy(forged.data() + 5, code, 16);
  free(code);
  forged.insert(forged.end(), {1, 2, 3, 5});
  ASSERT_EQ(static_cast<ssize_t>(forged.size()),
            send(pair.a.get_file_desc(), forged.data(), forged.size(), MSG_NOSIGNAL));
  pair.b.decode();
  int value = 0;
  EXPECT_EQ(0, pair.b.code(value));
  EXPECT_TRUE(log.has_line_containing("IO: Message Digest/MAC verification failed!"));
}

// ---- headers a reader refuses or accepts ---------------------------------------------------

struct RefusedHeader {
  const char* name;
  int end_flag;
  uint32_t length;
  const char* line;
};

class RefusedHeaders : public testing::TestWithParam<RefusedHeader> {};

TEST_P(RefusedHeaders, AreRefusedBeforeAnyBodyByte) {
  const RefusedHeader& c = GetParam();
  ReliAndRaw ends;
  LogCapture log;
  Bytes bytes = header(c.end_flag, c.length);
  bytes.insert(bytes.end(), {'a', 'b', 'c'});
  ends.send_raw(bytes);
  ASSERT_TRUE(quarlo_test::wait_readable(ends.sock.get_file_desc()));
  ends.sock.decode();
  char c0 = 0;
  EXPECT_EQ(0, ends.sock.get_bytes(&c0, 1));
  EXPECT_TRUE(log.has_line_containing(c.line)) << c.line;
  EXPECT_EQ(3, ends.unread_on_sock()) << "a body byte was read";
}

INSTANTIATE_TEST_SUITE_P(
    Headers, RefusedHeaders,
    testing::Values(
        RefusedHeader{"end_flag_0x0B", 0x0B, 10,
                      "IO: Incoming packet header unrecognized : 0b 00 00 00 0a"},
        RefusedHeader{"end_flag_0x80", 0x80, 10,
                      "IO: Incoming packet header unrecognized : 80 00 00 00 0a"},
        RefusedHeader{"length_0", 1, 0,
                      "IO: Incoming packet improperly sized (len=0,end=1) : 01 00 00 00 00"},
        RefusedHeader{"length_1048577", 1, 1048577,
                      "IO: Incoming packet is larger than 1MB limit (requested size 1048577) : "
                      "01 00 10 00 01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReliSockFraming, LargestBodyAndEndFlagTenAreAccepted) {
  ReliAndRaw ends;
  const Bytes body = pattern(1048576, 5);
  std::thread writer([&] {
    ends.send_raw(header(10, 1048576));
    ends.send_raw(body);
  });
  const Bytes got = quarlo_test::receive_message(ends.sock, body.size());
  writer.join();
  EXPECT_EQ(body, got);
}

TEST(ReliSockFraming, HeaderWrittenInTwoPartsIsReadWhole) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    ReliAndRaw ends;
    LogCapture log;
    Bytes bytes = header(1, 4);
    bytes.insert(bytes.end(), {'w', 'h', 'o', 'l'});
    ends.send_raw(Bytes(bytes.begin(), bytes.begin() + 2));
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ends.send_raw(Bytes(bytes.begin() + 2, bytes.end()));
    });
    if (non_blocking) {
      ASSERT_TRUE(quarlo_test::wait_readable(ends.sock.get_file_desc()));
      ends.sock.decode();
      bool ready = ends.sock.msgReady();
      // The header was forced whole; the body may still be on its way.
      for (int i = 0; !ready && i < 100 && quarlo_test::wait_readable(ends.sock.get_file_desc());
           ++i) {
        ready = ends.sock.msgReady();
      }
      EXPECT_TRUE(ready);
      EXPECT_TRUE(log.has_line_containing("Force-reading remainder of header."));
    }
    EXPECT_EQ(Bytes({'w', 'h', 'o', 'l'}), quarlo_test::receive_message(ends.sock, 4));
    writer.join();
  }
}

TEST(ReliSockFraming, EofBetweenMessagesIsReportedAsInput) {
  ReliAndRaw ends;
  LogCapture log;
  ends.loop.close_peer(false);
  ends.sock.decode();
  int value = 0;
  EXPECT_EQ(0, ends.sock.code(value));
  EXPECT_TRUE(log.has_line_containing("IO: EOF reading packet header"));
  EXPECT_TRUE(ends.sock.input_ready());
}

TEST(ReliSockFraming, PeerDyingMidBodyFailsTheRead) {
  ReliAndRaw ends;
  LogCapture log;
  Bytes bytes = header(1, 100);
  bytes.insert(bytes.end(), 40, 'x');
  ends.send_raw(bytes);
  ends.loop.close_peer(true);
  Bytes out(100);
  ends.sock.decode();
  EXPECT_EQ(0, ends.sock.code_block_ok(out.data(), 100));
  EXPECT_TRUE(log.has_line_containing("IO: Packet read failed: read -2 of 100"));
}

// ---- ends of messages ------------------------------------------------------------------------

TEST(ReliSockEndOfMessage, EmptyMessageNeedsPermissionAndSendsNothing) {
  ReliAndRaw ends;
  ends.sock.encode();
  EXPECT_EQ(0, ends.sock.end_of_message());
  ends.sock.permit_empty_message_once();
  EXPECT_EQ(1, ends.sock.end_of_message());
  // The permission is used up.
  EXPECT_EQ(0, ends.sock.end_of_message());
  int pending = -1;
  ASSERT_EQ(0, ioctl(ends.raw, FIONREAD, &pending));
  EXPECT_EQ(0, pending);
}

TEST(ReliSockEndOfMessage, PartlyReadMessageFailsWithTheUntouchedCount) {
  struct Case {
    int read;
    const char* line;
  };
  for (const Case& c : {Case{5, "; 9995 untouched bytes."}, Case{4091, "; 5909 untouched bytes."},
                        Case{9999, "; 1 untouched bytes."}}) {
    SCOPED_TRACE(c.read);
    ReliPair pair;
    LogCapture log;
    ASSERT_TRUE(quarlo_test::send_message(pair.a, pattern(10000)));
    pair.b.decode();
    Bytes part(static_cast<size_t>(c.read));
    ASSERT_EQ(1, pair.b.code_block_ok(part.data(), c.read));
    EXPECT_FALSE(pair.b.message_consumed());
    EXPECT_EQ(0, pair.b.end_of_message());
    EXPECT_TRUE(log.has_line_containing("Failed to read end of message from <127.0.0.1:"));
    EXPECT_TRUE(log.has_line_containing(c.line));
    // The next message starts clean.
    ASSERT_TRUE(quarlo_test::send_message(pair.a, {9, 8, 7}));
    EXPECT_EQ(Bytes({9, 8, 7}), quarlo_test::receive_message(pair.b, 3));
  }
}

TEST(ReliSockEndOfMessage, ReaderAsksForMoreThanTheMessageHolds) {
  ReliPair pair;
  ASSERT_TRUE(quarlo_test::send_message(pair.a, {1, 2, 3}));
  pair.b.decode();
  Bytes out(10);
  EXPECT_EQ(3, pair.b.get_bytes(out.data(), 10));
  EXPECT_TRUE(pair.b.message_consumed());
  EXPECT_EQ(0, pair.b.code_block_ok(out.data(), 1));
  EXPECT_EQ(1, pair.b.end_of_message());
}

// ---- AES-GCM and the handshake digests ----------------------------------------------------------

std::string logged_hex_after(const LogCapture& log, const std::string& prefix) {
  for (const std::string& line : log.lines()) {
    const size_t at = line.find(prefix);
    if (at != std::string::npos) return line.substr(at + prefix.size());
  }
  return "";
}

void plain_exchange(ReliPair& pair) {
  ASSERT_TRUE(quarlo_test::send_message(pair.a, pattern(300, 11)));
  ASSERT_EQ(pattern(300, 11), quarlo_test::receive_message(pair.b, 300));
  ASSERT_TRUE(quarlo_test::send_message(pair.b, pattern(5000, 12)));
  ASSERT_EQ(pattern(5000, 12), quarlo_test::receive_message(pair.a, 5000));
}

TEST(ReliSockAesGcm, BothEndsBindTheSameHandshakeIntoTheFirstPacket) {
  ReliPair pair;
  plain_exchange(pair);
  LogCapture log;
  const quarlo::CryptKey key = key_of(quarlo::CRYPT_PROTOCOL_AESGCM, 32);
  ASSERT_EQ(1, pair.a.configure_crypto(true, &key, nullptr));
  ASSERT_EQ(1, pair.b.configure_crypto(true, &key, nullptr));
  const Bytes secret = pattern(9000, 13);
  ASSERT_TRUE(quarlo_test::send_message(pair.a, secret));
  EXPECT_EQ(secret, quarlo_test::receive_message(pair.b, secret.size()));

  const std::string sent = logged_hex_after(log, "Sending AAD with handshake digest ");
  const std::string expected = logged_hex_after(log, "Expecting AAD with handshake digest ");
  EXPECT_EQ(138u, sent.size()) << "69 bytes in hex";
  EXPECT_EQ(sent, expected);
  // The digests are not zeros: they hold the plain exchange.
  EXPECT_NE(std::string(128, '0'), sent.substr(0, 128));
  // What one end sent is what the other received.
  const auto& a_digests = pair.a.final_digests();
  const auto& b_digests = pair.b.final_digests();
  ASSERT_EQ(64u, a_digests.size());
  ASSERT_EQ(64u, b_digests.size());
  EXPECT_TRUE(std::equal(a_digests.begin(), a_digests.begin() + 32, b_digests.begin() + 32));
  EXPECT_TRUE(std::equal(a_digests.begin() + 32, a_digests.end(), b_digests.begin()));

  // The other direction binds the same pair of digests, mirrored.
  ASSERT_TRUE(quarlo_test::send_message(pair.b, {4, 5, 6}));
  EXPECT_EQ(Bytes({4, 5, 6}), quarlo_test::receive_message(pair.a, 3));
}

TEST(ReliSockAesGcm, OneUnsentPlainByteMakesTheFirstPacketFail) {
  ReliPair pair;
  plain_exchange(pair);
  // A one-byte packet that a's framing never sent, but b reads.
  Bytes stray = header(1, 1);
  stray.push_back('!');
  ASSERT_EQ(6, send(pair.a.get_file_desc(), stray.data(), stray.size(), MSG_NOSIGNAL));
  ASSERT_EQ(Bytes({'!'}), quarlo_test::receive_message(pair.b, 1));

  LogCapture log;
  const quarlo::CryptKey key = key_of(quarlo::CRYPT_PROTOCOL_AESGCM, 32);
  ASSERT_EQ(1, pair.a.configure_crypto(true, &key, nullptr));
  ASSERT_EQ(1, pair.b.configure_crypto(true, &key, nullptr));
  ASSERT_TRUE(quarlo_test::send_message(pair.a, {1, 2, 3}));
  EXPECT_TRUE(quarlo_test::receive_message(pair.b, 3).empty());
  EXPECT_TRUE(log.has_line_containing("IO: Failed to unwrap the packet."));
}

TEST(ReliSockAesGcm, TamperedPacketIsRefused) {
  ReliPair pair;
  const quarlo::CryptKey key = key_of(quarlo::CRYPT_PROTOCOL_AESGCM, 32);
  ASSERT_EQ(1, pair.a.configure_crypto(true, &key, nullptr));
  ASSERT_EQ(1, pair.b.configure_crypto(true, &key, nullptr));
  // A forged first packet: right shape, wrong tag.
  Bytes forged = header(1, 16 + 3 + 16);
  const Bytes filler = pattern(35, 21);
  forged.insert(forged.end(), filler.begin(), filler.end());
  ASSERT_EQ(static_cast<ssize_t>(forged.size()),
            send(pair.a.get_file_desc(), forged.data(), forged.size(), MSG_NOSIGNAL));
  LogCapture log;
  EXPECT_TRUE(quarlo_test::receive_message(pair.b, 3).empty());
  EXPECT_TRUE(log.has_line_containing("IO: Failed to unwrap the packet."));
}

TEST(ReliSockMacSwitch, IsRefusedWhileBytesAreBuffered) {
  ReliPair pair;
  const quarlo::CryptKey mac_key = key_of(quarlo::CRYPT_PROTOCOL_NONE, 16);
  // Sending side: part of a message is waiting in the packet.
  pair.a.encode();
  int value = 42;
  ASSERT_EQ(1, pair.a.code(value));
  EXPECT_FALSE(pair.a.configure_mac(true, &mac_key, nullptr));
  ASSERT_EQ(1, pair.a.end_of_message());
  // Receiving side: the message is in, one int is not read yet.
  pair.b.decode();
  ASSERT_TRUE(pair.b.msgReady());
  EXPECT_FALSE(pair.b.configure_mac(true, &mac_key, nullptr));
  ASSERT_EQ(1, pair.b.code(value));
  ASSERT_EQ(1, pair.b.end_of_message());
  // Between messages both sides take it.
  EXPECT_TRUE(pair.a.configure_mac(true, &mac_key, nullptr));
  EXPECT_TRUE(pair.b.configure_mac(true, &mac_key, nullptr));
  ASSERT_TRUE(quarlo_test::send_message(pair.a, {7}));
  EXPECT_EQ(Bytes({7}), quarlo_test::receive_message(pair.b, 1));
}

// ---- non-blocking sends and receives ----------------------------------------------------------------

TEST(ReliSockNonBlocking, StashedMessageIsFinishedOnceThePeerReads) {
  ReliPair pair;
  // A small send buffer; the message is far larger than both buffers. (A
  // tiny receive buffer would only slow loopback TCP to its persist timer.)
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(pair.a.get_file_desc(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  const Bytes message = pattern(600000, 17);
  pair.a.set_non_blocking(true);
  pair.a.encode();
  Bytes copy = message;
  ASSERT_EQ(1, pair.a.code_block_ok(copy.data(), static_cast<int>(copy.size())));
  ASSERT_EQ(1, pair.a.end_of_message_nonblocking());
  EXPECT_TRUE(pair.a.is_write_pending());
  EXPECT_NE(1, pair.a.finish_end_of_message()) << "nothing reads yet: still pending";

  Bytes got;
  std::thread reader([&] { got = quarlo_test::receive_message(pair.b, message.size()); });
  int finished = 0;
  for (int i = 0; i < 100000 && finished != 1; ++i) {
    if (!quarlo_test::wait_writable(pair.a.get_file_desc())) break;
    finished = pair.a.finish_end_of_message();
    ASSERT_NE(0, finished);
  }
  reader.join();
  EXPECT_EQ(1, finished);
  EXPECT_EQ(message, got);
}

TEST(ReliSockNonBlocking, PendingPacketNeverGrowsPastWhatThePeerAccepts) {
  ReliPair pair;
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(pair.a.get_file_desc(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  ASSERT_EQ(0, setsockopt(pair.b.get_file_desc(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  pair.a.set_non_blocking(true);
  pair.a.encode();
  LogCapture log;
  const Bytes chunk = pattern(65536, 19);
  int result = 0;
  for (int i = 0; i < 40 && result >= 0; ++i) {
    result = pair.a.emit_bytes(chunk.data(), static_cast<int>(chunk.size()));
  }
  EXPECT_EQ(-1, result);
  EXPECT_TRUE(log.has_line_containing("IO: Pending packet would exceed the 1048576-byte limit"));
}

TEST(ReliSockNonBlocking, HalfABodyReturnsTwoAndTheReadGoesOn) {
  ReliAndRaw ends;
  const Bytes body = pattern(10, 23);
  Bytes first = header(1, 10);
  first.insert(first.end(), body.begin(), body.begin() + 5);
  ends.send_raw(first);
  ASSERT_TRUE(quarlo_test::wait_readable(ends.sock.get_file_desc()));
  ends.sock.set_non_blocking(true);
  ends.sock.decode();
  EXPECT_EQ(2, ends.sock.pull_packet());
  EXPECT_FALSE(ends.sock.msgReady());
  EXPECT_TRUE(ends.sock.is_read_would_block());
  ends.send_raw(Bytes(body.begin() + 5, body.end()));
  ASSERT_TRUE(quarlo_test::wait_readable(ends.sock.get_file_desc()));
  EXPECT_EQ(1, ends.sock.pull_packet());
  ends.sock.set_non_blocking(false);
  Bytes out(10);
  ASSERT_EQ(10, ends.sock.get_bytes(out.data(), 10));
  EXPECT_EQ(body, out);
  EXPECT_EQ(1, ends.sock.end_of_message());
}

TEST(ReliSockNonBlocking, NothingToReadReportsWouldBlock) {
  ReliAndRaw ends;
  ends.sock.decode();
  EXPECT_FALSE(ends.sock.msgReady());
  EXPECT_TRUE(ends.sock.is_read_would_block());
  ends.sock.set_non_blocking(true);
  int value = 0;
  EXPECT_EQ(0, ends.sock.code(value));
  EXPECT_TRUE(ends.sock.is_read_would_block());
}

TEST(ReliSockFraming, ListeningSocketNeverWaitsForAMessage) {
  // A socket handed over while it listens.
  quarlo_test::TestReliSock sock;
  sock.restore_serialized("18446744073709551615*6*0*0*0*0***1*<127.0.0.1:9>*0*0*0*0*0*0*0*");
  ASSERT_EQ(quarlo::Sock::sock_listening, sock.state());
  ASSERT_EQ(1, sock.listening_state());
  sock.decode();
  EXPECT_EQ(1, sock.pull_packet());
  EXPECT_FALSE(sock.msgReady());
  char c = 0;
  EXPECT_EQ(0, sock.get_bytes(&c, 1));
  EXPECT_EQ(0, sock.peek_byte(c));
}

TEST(ReliSockFraming, SendToAPeerThatIsGoneFails) {
  ReliAndRaw ends;
  ends.loop.close_peer(true);
  ends.sock.encode();
  const Bytes chunk = pattern(8192, 29);
  int result = 0;
  for (int i = 0; i < 100 && result >= 0; ++i) {
    result = ends.sock.emit_bytes(chunk.data(), static_cast<int>(chunk.size()));
  }
  EXPECT_EQ(-1, result);
  Bytes copy = chunk;
  EXPECT_EQ(0, ends.sock.code_block_ok(copy.data(), static_cast<int>(copy.size())));
}

TEST(ReliSockFraming, PeerThatStallsTimesOut) {
  ReliAndRaw ends;
  ends.sock.set_timeout_raw(1);
  // Half a header and then nothing.
  ends.send_raw({1, 0});
  ends.sock.decode();
  int value = 0;
  EXPECT_EQ(0, ends.sock.code(value));
}

}  // namespace
