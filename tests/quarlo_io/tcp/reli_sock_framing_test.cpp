// TCP message framing on real loopback connections: packets as a raw peer
// sees and writes them, refused headers, ends of messages, the AES-GCM
// binding of the handshake, and non-blocking sends and receives.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/digests/md5_digests.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/heap_in_use.h"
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
  // Becomes the suffix of the generated test's name, so it may hold only letters, digits and
  // underscores and must be unique in the suite.
  const char* name;
  bool mac;
  // Expected body lengths in wire order. They must add up to the 10000 bytes sent, and the last
  // entry stands for the packet that carries the end flag.
  std::vector<uint32_t> bodies;
};

class PacketsOnTheWire : public testing::TestWithParam<PacketCase> {};

TEST_P(PacketsOnTheWire, TenThousandBytesAreCutIntoPackets) {
  const PacketCase& c = GetParam();
  ReliAndRaw ends;
  const quarlo::CryptKey mac_key = key_of(quarlo::CRYPT_PROTOCOL_NONE, 16);
  if (c.mac) {
    // Only the sending socket is given the key. The raw end does no framing, so the test
    // recomputes each code by hand from the same key.
    ASSERT_TRUE(ends.sock.configure_mac(true, &mac_key, nullptr));
  }
  const Bytes message = pattern(10000);
  ASSERT_TRUE(quarlo_test::send_message(ends.sock, message));

  // A header is one end-flag byte and four length bytes; MAC mode puts the 16-byte code after
  // them, hence 21. Either way a full packet takes 4096 bytes on the wire: 5 + 4091 or 21 + 4075.
  const size_t header_size = c.mac ? 21 : 5;
  Bytes received;
  for (size_t i = 0; i < c.bodies.size(); ++i) {
    const Bytes head = ends.recv_raw(header_size);
    ASSERT_EQ(header_size, head.size());
    // Flag 1 may stand on the last packet alone. A 1 on an earlier packet would make a reader take
    // the first 4091 bytes for the whole message.
    EXPECT_EQ(i + 1 == c.bodies.size() ? 1 : 0, head[0]) << "packet " << i;
    ASSERT_EQ(c.bodies[i], length_of(head)) << "packet " << i;
    const Bytes body = ends.recv_raw(c.bodies[i]);
    ASSERT_EQ(c.bodies[i], body.size());
    if (c.mac) {
      // The digest takes in the body and the key; the flag and length bytes are not among its
      // inputs. The result is a malloc'ed buffer that the caller releases with free().
      unsigned char* expected =
          quarlo::md5_of_keyed(body.data(), body.size(), mac_key.key_data(), mac_key.key_length());
      EXPECT_EQ(0, memcmp(expected, head.data() + 5, 16)) << "MAC of packet " << i;
      free(expected);
    }
    received.insert(received.end(), body.begin(), body.end());
  }
  EXPECT_EQ(message, received);
  // Rules out stray bytes in the other direction: sending a message must not make anything arrive
  // at the sender.
  EXPECT_EQ(0, ends.unread_on_sock());
}

// Both rows cut the same 10000 bytes: 4091 + 4091 + 1818 without a code, and 4075 + 4075 + 1850
// with one, since each full packet gives up 16 body bytes to it.
INSTANTIATE_TEST_SUITE_P(Modes, PacketsOnTheWire,
                         testing::Values(PacketCase{"plain", false, {4091, 4091, 1818}},
                                         PacketCase{"mac", true, {4075, 4075, 1850}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Shows that both ends accept each other's codes first, so the refusal in the second half can only
// come from the changed byte and not from a key or mode mismatch.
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
  // Widens the 5-byte header to 21 bytes; the zeros are only room for the code copied to offset 5.
  forged.resize(21, 0);
  const Bytes body = {1, 2, 3, 4};
  unsigned char* code = quarlo::md5_of_keyed(body.data(), body.size(), mac_key.key_data(), 16);
  memcpy(forged.data() + 5, code, 16);
  free(code);
  // The code was computed over 1 2 3 4, but 1 2 3 5 goes out. The length is still the 4 that the
  // header announces, so only the digest can give the change away.
  forged.insert(forged.end(), {1, 2, 3, 5});
  // Writing to a's descriptor directly goes round its framing, while b still sees the bytes arrive
  // from its connected peer.
  ASSERT_EQ(static_cast<ssize_t>(forged.size()),
            send(pair.a.get_file_desc(), forged.data(), forged.size(), MSG_NOSIGNAL));
  pair.b.decode();
  int value = 0;
  // The bad packet surfaces as a failed read of the first value: code() returns 0 and no body byte
  // is handed out.
  EXPECT_EQ(0, pair.b.code(value));
  EXPECT_TRUE(log.has_line_containing("IO: Message Digest/MAC verification failed!"));
}

// ---- headers a reader refuses or accepts ---------------------------------------------------

struct RefusedHeader {
  const char* name;
  // Sent as the first header byte. The values 0, 1 and 10 are used as good flags elsewhere in
  // these tests.
  int end_flag;
  uint32_t length;
  // Text the log must contain, ending in the five header bytes as hex pairs in wire order.
  const char* line;
};

class RefusedHeaders : public testing::TestWithParam<RefusedHeader> {};

// Eight bytes are sent, five of header and three of body. After the refusal exactly three must
// still sit in the kernel's buffer, which shows that the reader judged the header before it read
// further.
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

// The values sit just outside what is accepted: 0x0B is one above flag 10, and 1048577 is one
// above the largest body. That length is 0x00100001, high byte first on the wire, hence 00 10 00
// 01 in the expected line.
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
  // The body may be larger than the socket buffers can hold, so a send from the test's own thread
  // could block before anything reads. The thread lets both ends move together.
  std::thread writer([&] {
    ends.send_raw(header(10, 1048576));
    ends.send_raw(body);
  });
  const Bytes got = quarlo_test::receive_message(ends.sock, body.size());
  writer.join();
  EXPECT_EQ(body, got);
}

// Runs the same split header through both modes. A blocking reader has to wait out the 50 ms pause
// inside its read; a non-blocking poll has to return and pick the header up later from where it
// stopped.
TEST(ReliSockFraming, HeaderWrittenInTwoPartsIsReadWhole) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    ReliAndRaw ends;
    LogCapture log;
    Bytes bytes = header(1, 4);
    bytes.insert(bytes.end(), {'w', 'h', 'o', 'l'});
    // Two of the five header bytes: the end flag and the first length byte. The length cannot be
    // known yet, so the reader has to keep these two until the other three come.
    ends.send_raw(Bytes(bytes.begin(), bytes.begin() + 2));
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ends.send_raw(Bytes(bytes.begin() + 2, bytes.end()));
    });
    if (non_blocking) {
      ASSERT_TRUE(quarlo_test::wait_readable(ends.sock.get_file_desc()));
      ends.sock.decode();
      bool ready = ends.sock.msgReady();
      // The rest of the header and the body may still be on their way.
      for (int i = 0; !ready && i < 100 && quarlo_test::wait_readable(ends.sock.get_file_desc());
           ++i) {
        // Each pass follows a readable event and continues the same packet. The loop stops when
        // the message is complete, when no event comes in time, or after 100 passes.
        ready = ends.sock.msgReady();
      }
      EXPECT_TRUE(ready);
      // The half header waited for the next readable event, not for the peer.
      EXPECT_FALSE(log.has_line_containing("Force-reading remainder of header."));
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
  // The end of the connection has to count as input. Otherwise a caller that waits for input
  // before it reads would never get to the read that reports the EOF.
  EXPECT_TRUE(ends.sock.input_ready());
}

TEST(ReliSockFraming, PeerDyingMidBodyFailsTheRead) {
  ReliAndRaw ends;
  LogCapture log;
  Bytes bytes = header(1, 100);
  // The header promises 100 body bytes and only 40 follow, so the connection ends in the middle of
  // a packet.
  bytes.insert(bytes.end(), 40, 'x');
  ends.send_raw(bytes);
  ends.loop.close_peer(true);
  Bytes out(100);
  ends.sock.decode();
  EXPECT_EQ(0, ends.sock.code_block_ok(out.data(), 100));
  // The logged -2 is the result of the read, not a byte count: the 40 bytes that arrived are
  // neither reported nor delivered.
  EXPECT_TRUE(log.has_line_containing("IO: Packet read failed: read -2 of 100"));
}

// ---- ends of messages ------------------------------------------------------------------------

TEST(ReliSockEndOfMessage, EmptyMessageNeedsPermissionAndSendsNothing) {
  ReliAndRaw ends;
  ends.sock.encode();
  // Nothing was put into the message, so ending it is an error by default. The permission granted
  // next covers one call, which is why the third call fails again.
  EXPECT_EQ(0, ends.sock.end_of_message());
  ends.sock.permit_empty_message_once();
  EXPECT_EQ(1, ends.sock.end_of_message());
  // The permission is used up.
  EXPECT_EQ(0, ends.sock.end_of_message());
  // Counts what reached the raw end. A permitted empty message puts nothing on the wire, not even
  // a header with length 0.
  int pending = -1;
  ASSERT_EQ(0, ioctl(ends.raw, FIONREAD, &pending));
  EXPECT_EQ(0, pending);
}

TEST(ReliSockEndOfMessage, PartlyReadMessageFailsWithTheUntouchedCount) {
  struct Case {
    int read;
    const char* line;
  };
  // The 10000 bytes travel as 4091 + 4091 + 1818, and the count has to include packets after the
  // current one: reading 5 leaves 4086 + 4091 + 1818 = 9995. Reading 4091 stops exactly on a
  // packet border, and 9999 leaves a single byte.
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
    // Ending a partly read message fails, but it also throws the rest away; the exchange that
    // follows depends on no old byte being left in the stream.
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
  // get_bytes gives a short count, 3 of 10, when the message runs out, whereas code_block_ok is
  // all or nothing and returns 0 for even one byte too many.
  EXPECT_EQ(3, pair.b.get_bytes(out.data(), 10));
  EXPECT_TRUE(pair.b.message_consumed());
  EXPECT_EQ(0, pair.b.code_block_ok(out.data(), 1));
  // The failed extra read does not spoil the ending: every byte of the message was consumed, and
  // that is what end_of_message checks.
  EXPECT_EQ(1, pair.b.end_of_message());
}

// ---- AES-GCM and the handshake digests ----------------------------------------------------------

std::string logged_hex_after(const LogCapture& log, const std::string& prefix) {
  // The first line with the prefix wins, so the capture has to start after any earlier exchange
  // that could log the same text.
  for (const std::string& line : log.lines()) {
    const size_t at = line.find(prefix);
    if (at != std::string::npos) return line.substr(at + prefix.size());
  }
  // Without a matching line the result is empty. The caller must check the size, because two
  // missing lines would compare as equal.
  return "";
}

// Puts unencrypted traffic in both directions before a key is set. The two directions differ in
// size and content, so their digests differ and a mix-up of the halves shows. The ASSERTs leave
// only this helper, not the calling test.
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
  // Both ends switch on the same key after the same plain traffic. The plain bytes counted up to
  // this point are what the first encrypted packet is bound to.
  ASSERT_EQ(1, pair.a.configure_crypto(true, &key, nullptr));
  ASSERT_EQ(1, pair.b.configure_crypto(true, &key, nullptr));
  const Bytes secret = pattern(9000, 13);
  ASSERT_TRUE(quarlo_test::send_message(pair.a, secret));
  EXPECT_EQ(secret, quarlo_test::receive_message(pair.b, secret.size()));

  const std::string sent = logged_hex_after(log, "Sending AAD with handshake digest ");
  const std::string expected = logged_hex_after(log, "Expecting AAD with handshake digest ");
  // The 69 bytes are the 64 digest bytes and 5 more, two hex characters each. The check also
  // catches a missing log line, which would give an empty string.
  EXPECT_EQ(138u, sent.size()) << "69 bytes in hex";
  EXPECT_EQ(sent, expected);
  // The digests are not zeros: they hold the plain exchange.
  EXPECT_NE(std::string(128, '0'), sent.substr(0, 128));
  // What one end sent is what the other received.
  const auto& a_digests = pair.a.final_digests();
  const auto& b_digests = pair.b.final_digests();
  // The sizes must hold before the iterators below step 32 bytes into each range.
  ASSERT_EQ(64u, a_digests.size());
  ASSERT_EQ(64u, b_digests.size());
  // Each end keeps two 32-byte halves, and they lie crosswise: a's first half equals b's second
  // and the other way round. The texts logged for one packet are still equal, so the halves are
  // put in a common order there.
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
  // Six bytes in all, five of header and the '!'. To b this is a valid plain message, so it enters
  // b's view of the handshake but not a's.
  stray.push_back('!');
  ASSERT_EQ(6, send(pair.a.get_file_desc(), stray.data(), stray.size(), MSG_NOSIGNAL));
  // b has to read the stray packet before the key is set, so that it counts as plain traffic.
  ASSERT_EQ(Bytes({'!'}), quarlo_test::receive_message(pair.b, 1));

  LogCapture log;
  const quarlo::CryptKey key = key_of(quarlo::CRYPT_PROTOCOL_AESGCM, 32);
  ASSERT_EQ(1, pair.a.configure_crypto(true, &key, nullptr));
  ASSERT_EQ(1, pair.b.configure_crypto(true, &key, nullptr));
  ASSERT_TRUE(quarlo_test::send_message(pair.a, {1, 2, 3}));
  // receive_message gives an empty result on failure. Both ends hold the same key here, so what
  // refuses the packet is the differing handshake.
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
  // Exactly the 35 bytes the header announces (16 + 3 + 16), so the packet passes the length
  // checks and is refused only when it is unwrapped.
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
  // The int already waits in a packet laid out without room for a code, so the mode may not change
  // under it. The call returns false and leaves the plain framing in force.
  EXPECT_FALSE(pair.a.configure_mac(true, &mac_key, nullptr));
  // Flushes the int in the old mode; b has no key yet and must still be able to read it.
  ASSERT_EQ(1, pair.a.end_of_message());
  // Receiving side: the message is in, one int is not read yet.
  pair.b.decode();
  // msgReady() pulls the message into b's buffer, and that buffered state is what makes the next
  // switch fail.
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

// ---- non-blocking sends and receives
// ----------------------------------------------------------------

TEST(ReliSockNonBlocking, StashedMessageIsFinishedOnceThePeerReads) {
  ReliPair pair;
  // A small send buffer; the message is far larger than both buffers. (A
  // tiny receive buffer would only slow loopback TCP to its persist timer.)
  const int small = 4096;
  // Keeps the kernel from taking the whole message at once, so that part of it must stay with the
  // socket.
  ASSERT_EQ(0, setsockopt(pair.a.get_file_desc(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  const Bytes message = pattern(600000, 17);
  pair.a.set_non_blocking(true);
  pair.a.encode();
  // code_block_ok serves reading as well as writing and needs a writable buffer, so the const
  // original stays untouched for the final comparison.
  Bytes copy = message;
  ASSERT_EQ(1, pair.a.code_block_ok(copy.data(), static_cast<int>(copy.size())));
  // Returns 1 although the message has not gone out: the socket took over the unsent rest, and
  // is_write_pending() tells the caller that finish_end_of_message() must follow.
  ASSERT_EQ(1, pair.a.end_of_message_nonblocking());
  EXPECT_TRUE(pair.a.is_write_pending());
  EXPECT_NE(1, pair.a.finish_end_of_message()) << "nothing reads yet: still pending";

  // Filled by the reader thread and looked at only after join(), so it needs no lock.
  Bytes got;
  std::thread reader([&] { got = quarlo_test::receive_message(pair.b, message.size()); });
  int finished = 0;
  for (int i = 0; i < 100000 && finished != 1; ++i) {
    if (!quarlo_test::wait_writable(pair.a.get_file_desc())) break;
    finished = pair.a.finish_end_of_message();
    // A result of 1 means finished and 0 means failure; anything else means that bytes are still
    // pending and the loop waits for room again.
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
  // Sixteen chunks of 65536 make 1048576 bytes, the limit on a pending packet. The 40 tries offer
  // 2621440, enough to fill both small kernel buffers and then pass the limit, as nothing reads on
  // b's side.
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
  // A whole header and five of the ten body bytes, so the reader knows the length but cannot
  // complete the packet.
  first.insert(first.end(), body.begin(), body.begin() + 5);
  ends.send_raw(first);
  ASSERT_TRUE(quarlo_test::wait_readable(ends.sock.get_file_desc()));
  ends.sock.set_non_blocking(true);
  ends.sock.decode();
  // The result 2 means that the packet is incomplete but the connection is fine. The five bytes
  // already read are kept, and the later call goes on after them and returns 1.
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
  // The socket is still in blocking mode here, yet msgReady() answers at once instead of waiting
  // for a peer that sends nothing.
  EXPECT_FALSE(ends.sock.msgReady());
  EXPECT_TRUE(ends.sock.is_read_would_block());
  ends.sock.set_non_blocking(true);
  int value = 0;
  // code() returns 0 here just as it does for a real failure; is_read_would_block() is how a
  // caller tells "not yet" from "broken".
  EXPECT_EQ(0, ends.sock.code(value));
  EXPECT_TRUE(ends.sock.is_read_would_block());
}

TEST(ReliSockFraming, ListeningSocketNeverWaitsForAMessage) {
  // A socket handed over while it listens.
  quarlo_test::TestReliSock sock;
  // The state comes from the serialized text and not from bind and listen, so the checks below
  // first confirm that it was restored as listening.
  sock.restore_serialized("18446744073709551615*6*0*0*0*0***1*<127.0.0.1:9>*0*0*0*0*0*0*0*");
  ASSERT_EQ(quarlo::Sock::sock_listening, sock.state());
  ASSERT_EQ(1, sock.listening_state());
  sock.decode();
  // A listening socket takes in connections, not message bytes. pull_packet() therefore reports 1
  // at once, but there is no message behind it: msgReady() is false and both reads give 0.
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
  // The first sends can still succeed, because the kernel accepts them before it learns that the
  // peer is gone. The loop goes on until the error shows, at most 100 x 8192 bytes.
  for (int i = 0; i < 100 && result >= 0; ++i) {
    result = ends.sock.emit_bytes(chunk.data(), static_cast<int>(chunk.size()));
  }
  EXPECT_EQ(-1, result);
  Bytes copy = chunk;
  // The same failure looks different one layer up: emit_bytes returns -1, code_block_ok returns 0.
  EXPECT_EQ(0, ends.sock.code_block_ok(copy.data(), static_cast<int>(copy.size())));
}

TEST(ReliSockFraming, PeerThatStallsTimesOut) {
  ReliAndRaw ends;
  // Bounds the blocking read below to one second. Without it the missing three header bytes would
  // hold the test up.
  ends.sock.set_timeout_raw(1);
  // Half a header and then nothing.
  ends.send_raw({1, 0});
  ends.sock.decode();
  int value = 0;
  EXPECT_EQ(0, ends.sock.code(value));
}

// ---- hostile peers ------------------------------------------------------------------

// The message-size bound for one test.
class MessageLimit {
 public:
  // Clears all settings first, so nothing left over can affect the bound. With a null argument no
  // bound is set and the built-in behaviour applies.
  explicit MessageLimit(const char* bytes) {
    quarlo::clear_config_knobs();
    if (bytes) quarlo::insert_config_knob("TCP_MAX_MESSAGE_SIZE", bytes);
  }
  // Clears every setting, not only the one inserted here, so two of these objects must not overlap
  // in one test.
  ~MessageLimit() { quarlo::clear_config_knobs(); }
};

// A peer that sends 1 MiB packets that never end the message: the reader
// keeps no more than the bound, then fails and closes the connection.
TEST(ReliSockHostilePeers, EndlessMessageEndsAtTheBoundWithMemoryUnderIt) {
  // Must equal the text given to the setting on the next line: 4 x 1048576 = 4194304.
  constexpr size_t kLimit = 4 * 1048576;
  const MessageLimit limit("4194304");
  ReliAndRaw ends;
  LogCapture log;
  Bytes packet = header(0, 1048576);
  packet.resize(5 + 1048576, 'm');
  // Measured after the peer's own packet was built, so its 1 MiB is not counted against the
  // reader.
  const size_t before = quarlo_test::heap_in_use();
  std::atomic<size_t> peak{before};
  std::thread peer([&] {
    for (int i = 0; i < 64; ++i) {
      size_t sent = 0;
      while (sent < packet.size()) {
        const ssize_t r = send(ends.raw, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
        // The normal way out: once the reader closes the connection, send fails and the thread
        // ends. The 64 packets only cap the run at 64 MiB if the reader never stops.
        if (r <= 0) return;
        sent += static_cast<size_t>(r);
        size_t now = quarlo_test::heap_in_use();
        size_t seen = peak.load();
        // Raises the peak without a lock. A failed exchange reloads seen, so the loop ends once
        // the stored value is at least now, and the peak never goes down.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
      }
    }
  });
  ends.sock.decode();
  char c = 0;
  EXPECT_EQ(0, ends.sock.get_bytes(&c, 1));
  peer.join();
  // Allows the 4 MiB bound and 2 MiB on top for the packet in hand and buffer growth, far below
  // the 64 MiB the peer offers. The peak is final, since the thread was joined before.
  EXPECT_LT(peak.load() - before, kLimit + 2 * 1048576) << "bytes held while reading";
  EXPECT_TRUE(log.has_line_containing("exceeds the limit of 4194304 bytes (TCP_MAX_MESSAGE_SIZE)"));
  EXPECT_TRUE(log.has_line_containing("<127.0.0.1:")) << "the line names the peer";
  EXPECT_EQ(-1, ends.sock.get_file_desc()) << "the connection is closed";
}

TEST(ReliSockHostilePeers, MessageUpToTheBoundIsRead) {
  const MessageLimit limit("2097152");
  ReliPair pair;
  // 64 bytes under the 2 MiB bound, 2097088 in all. It is sent from a thread because the sender
  // blocks when the kernel buffers are full and nobody reads.
  const Bytes body = pattern(2097152 - 64, 31);
  std::thread writer([&] { EXPECT_TRUE(quarlo_test::send_message(pair.a, body)); });
  EXPECT_EQ(body, quarlo_test::receive_message(pair.b, body.size()));
  writer.join();
}

// One small packet per (time-out - 0.5 s): the whole message shares one
// deadline from its first bytes, the socket's time-out or the stream's due
// time when one is set, so the reader ends within it plus one packet.
TEST(ReliSockHostilePeers, DrippedPacketsEndAtTheMessagesDeadline) {
  struct Case {
    const char* name;
    // Socket time-out in seconds. The second row sets it to 30 so that only the due time can end
    // the read there.
    int timeout;
    int due_in;  // 0: no due time
    int drip_ms;
  };
  const Case cases[] = {
      {"time-out", 2, 0, 1500},
      {"due time", 30, 2, 1500},
  };
  // Packets leave at about 0 s and 1.5 s, and the deadline falls at 2 s, before the third at 3 s.
  // If each packet restarted the clock, a gap of 1.5 s would never exceed 2 s and the reader would
  // stay for all twelve.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReliAndRaw ends;
    ends.sock.set_timeout_raw(c.timeout);
    if (c.due_in) ends.sock.set_due_in(c.due_in);
    std::atomic<bool> reader_done{false};
    std::atomic<int> sent{0};
    int sent_when_done = -1;
    std::thread peer([&] {
      Bytes packet = header(0, 1);
      packet.push_back('d');
      for (int i = 0; i < 12 && !reader_done; ++i) {
        if (send(ends.raw, packet.data(), packet.size(), MSG_NOSIGNAL) != 6) return;
        ++sent;
        // The pause is cut into 1500 / 50 = 30 slices, so the thread sees reader_done within about
        // 50 ms and join() does not wait out a full gap.
        for (int slice = 0; slice < c.drip_ms / 50 && !reader_done; ++slice) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    });
    ends.sock.decode();
    char byte = 0;
    EXPECT_EQ(0, ends.sock.get_bytes(&byte, 1));
    // Taken before the peer is told to stop, so it counts only packets sent while the reader was
    // waiting.
    sent_when_done = sent;
    reader_done = true;
    peer.join();
    EXPECT_LE(sent_when_done, 2) << "packets the reader waited for";
  }
}

// Many peers that each send two bytes of a header: a non-blocking poll of
// each answers "not ready" and keeps the bytes; the next readable event
// completes the header, and the message reads whole.
TEST(ReliSockHostilePeers, HalfHeadersLeaveNonBlockingPollsAnsweringAtOnce) {
  // Both ends of all connections stay open together, so the process must be allowed at least 2000
  // descriptors.
  constexpr int kPeers = 1000;
  LogCapture log;
  std::vector<std::unique_ptr<ReliAndRaw>> peers;
  const Bytes whole = [] {
    Bytes bytes = header(1, 3);
    bytes.insert(bytes.end(), {'o', 'k', '!'});
    return bytes;
  }();
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<ReliAndRaw>());
    peers.back()->send_raw(Bytes(whole.begin(), whole.begin() + 2));
  }
  int not_ready = 0;
  for (auto& ends : peers) {
    ASSERT_TRUE(quarlo_test::wait_readable(ends->sock.get_file_desc()));
    ends->sock.decode();
    // Both answers are needed: msgReady() alone is also false for a broken connection, and
    // is_read_would_block() shows that the header is merely incomplete. Counting instead of
    // asserting lets the final check show how many peers missed it.
    if (!ends->sock.msgReady() && ends->sock.is_read_would_block()) ++not_ready;
  }
  EXPECT_EQ(kPeers, not_ready);
  EXPECT_FALSE(log.has_line_containing("Force-reading remainder of header."));
  EXPECT_FALSE(log.has_line_containing("IO: Failed to read packet header"));
  int read_whole = 0;
  for (auto& ends : peers) {
    ends->send_raw(Bytes(whole.begin() + 2, whole.end()));
    ASSERT_TRUE(quarlo_test::wait_readable(ends->sock.get_file_desc()));
    bool ready = ends->sock.msgReady();
    for (int i = 0; !ready && i < 100 && quarlo_test::wait_readable(ends->sock.get_file_desc());
         ++i) {
      ready = ends->sock.msgReady();
    }
    // The message is read only when ready is set, because receive_message on an incomplete one
    // could block and hold up every peer after it.
    if (ready && quarlo_test::receive_message(ends->sock, 3) == Bytes({'o', 'k', '!'}))
      ++read_whole;
  }
  EXPECT_EQ(kPeers, read_whole);
}

}  // namespace
