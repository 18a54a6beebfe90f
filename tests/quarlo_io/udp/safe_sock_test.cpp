// The UDP socket on real loopback datagrams: what a raw receiver sees of the
// messages it sends, messages put together from raw fragments in any order,
// datagrams that do not add up, MACs, ciphers, and its serialized text.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/digests/md5_digests.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/quarlo_io/udp/safe_sock_test_support.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/log_capture.h"

namespace safe_sock_test {
namespace {

using quarlo::SafeSock;
using quarlo::UdpMessageId;
using quarlo_test::AddressWorld;
using quarlo_test::byte_pattern;
using quarlo_test::Bytes;
using quarlo_test::concat;
using quarlo_test::fragment;
using quarlo_test::LogCapture;
using quarlo_test::RawUdp;
using quarlo_test::read16;
using quarlo_test::read32;
using quarlo_test::security_header;
using quarlo_test::udp_key;

// Both helpers below hand this to set_timeout_raw(), so a lost datagram ends a read instead of
// hanging the run. Tests that measure the time-out itself call set_timeout_raw(1) after the
// helper, which replaces this value.
constexpr int kTimeout = 5;

// The UDP statistics are static in SafeSock and so outlive a single socket. They are cleared
// before and after each test, so that counts such as begun and dropped start from zero and do not
// leak into the next test.
class SafeSockTest : public testing::Test {
 protected:
  SafeSockTest() {
    quarlo_test::loopback_host(world_);
    SafeSock::reset_udp_stats();
  }
  ~SafeSockTest() override { SafeSock::reset_udp_stats(); }

  // A socket that receives on 127.0.0.1.
  static void listen_on_loopback(SafeSock& sock) {
    sock.set_timeout_raw(kTimeout);
    ASSERT_EQ(1, sock.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true));
    sock.decode();
  }
  static void connect_to(SafeSock& sock, int port) {
    sock.set_timeout_raw(kTimeout);
    ASSERT_EQ(1, sock.connect("127.0.0.1", port, false, nullptr));
    sock.encode();
  }
  // The message is ended only if emit_bytes() took the whole payload, because the && stops at the
  // first failure. The result is true only when both steps succeeded, so callers can wrap the call
  // in ASSERT_TRUE.
  static bool send_message(SafeSock& sock, const Bytes& payload) {
    sock.encode();
    return sock.emit_bytes(payload.data(), static_cast<int>(payload.size())) ==
               static_cast<int>(payload.size()) &&
           sock.end_of_message() == 1;
  }
  // Reads a whole message of the given size and ends it.
  static Bytes read_message(SafeSock& sock, size_t size) {
    sock.decode();
    Bytes out(size);
    EXPECT_EQ(static_cast<int>(size), sock.get_bytes(out.data(), static_cast<int>(size)));
    EXPECT_TRUE(sock.message_consumed());
    EXPECT_EQ(1, sock.end_of_message());
    return out;
  }
  // Every datagram that arrives within a short wait.
  std::vector<Bytes> datagrams_at_raw() const {
    std::vector<Bytes> out;
    for (Bytes d = raw_.receive(); !d.empty(); d = raw_.receive(300)) out.push_back(d);
    return out;
  }

  AddressWorld world_;
  LogCapture log_;
  RawUdp raw_;
};

// ---- sending, as a raw receiver sees it ------------------------------------------------------

struct SendCase {
  const char* name;
  const char* loopback_fragment_size;  // null: the default
  // Payload bytes handed to the socket, without headers.
  size_t payload;
  // Expected size of each datagram in order of sending, with the 25-byte fragment header counted
  // in. A single entry stands for a message sent bare, so there it equals the payload size.
  std::vector<size_t> datagrams;
};

class SafeSockSending : public SafeSockTest, public testing::WithParamInterface<SendCase> {};

TEST_P(SafeSockSending, MessagesAreCutIntoDatagrams) {
  const SendCase& c = GetParam();
  // The limit is set before the socket exists, so the case does not depend on when the socket
  // reads it.
  if (c.loopback_fragment_size) world_.set("UDP_LOOPBACK_FRAGMENT_SIZE", c.loopback_fragment_size);
  SafeSock sock;
  connect_to(sock, raw_.port);
  const Bytes payload = byte_pattern(c.payload);
  // Taken before the send, since this is the id the next message will carry; the loop below
  // compares it with the header of each fragment.
  const UdpMessageId id = SafeSock::outgoing_message_id();
  ASSERT_TRUE(send_message(sock, payload));

  const std::vector<Bytes> got = datagrams_at_raw();
  // Fatal on purpose: the loop below indexes c.datagrams by the position in got, so the two lists
  // must have the same length.
  ASSERT_EQ(c.datagrams.size(), got.size());
  // A message that fits into one datagram carries no fragment header at all. The limit is the
  // fragment size less 25: with 1000, a payload of 975 goes out bare.
  if (got.size() == 1) {
    EXPECT_EQ(payload, got[0]) << "a bare datagram of exactly the payload";
    return;
  }
  Bytes joined;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& d = got[i];
    // The size check is fatal because the header fields are read from fixed offsets: magic at 0,
    // last flag at 8, sequence at 9, data length at 11, address at 13, process at 17, time at 19,
    // number at 23, data from 25.
    ASSERT_EQ(c.datagrams[i], d.size());
    EXPECT_EQ(0, memcmp(d.data(), "MaGic6.0", 8));
    EXPECT_EQ(i + 1 == got.size() ? 1 : 0, d[8]);
    EXPECT_EQ(i, read16(d.data() + 9));
    // The length field counts the data without the header. For the payload of 2000 it reads 975,
    // 975 and 50 in datagrams of 1000, 1000 and 75 bytes.
    EXPECT_EQ(d.size() - 25, read16(d.data() + 11));
    EXPECT_EQ(id.address_part, read32(d.data() + 13));
    // The process and number parts travel as 16 bits, so the id's wider members are masked before
    // comparing; the address and time parts travel as 32 bits.
    EXPECT_EQ(static_cast<uint32_t>(id.process_part & 0xFFFF), read16(d.data() + 17));
    EXPECT_EQ(id.time_part, read32(d.data() + 19));
    EXPECT_EQ(static_cast<uint32_t>(id.number_part & 0xFFFF), read16(d.data() + 23));
    joined.insert(joined.end(), d.begin() + 25, d.end());
  }
  EXPECT_EQ(payload, joined);
}

// At a fragment size of 1000, 2000 bytes split into 975 + 975 + 50. At the default, the first
// datagram of 59974 bytes carries 59949 of the 60000, which leaves 51 for the second.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SafeSockSending,
    testing::Values(SendCase{"bare", "1000", 975, {975}},
                    SendCase{"three_fragments", "1000", 2000, {1000, 1000, 75}},
                    SendCase{"loopback_default", nullptr, 60000, {59974, 25 + 51}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SafeSockTest, TheNumberPartGrowsByOnePerMessage) {
  world_.set("UDP_LOOPBACK_FRAGMENT_SIZE", "1000");
  SafeSock sock;
  connect_to(sock, raw_.port);
  uint32_t numbers[2];
  for (uint32_t& number : numbers) {
    // 1500 bytes make two fragments, 975 and 525. A bare datagram would have no header to read the
    // number from.
    ASSERT_TRUE(send_message(sock, byte_pattern(1500)));
    const std::vector<Bytes> got = datagrams_at_raw();
    ASSERT_EQ(2u, got.size());
    number = read16(got[0].data() + 23);
    EXPECT_EQ(number, read16(got[1].data() + 23));
  }
  // The header holds the low 16 bits of the number, so the comparison wraps with it: 65535 is
  // followed by 0.
  EXPECT_EQ((numbers[0] + 1) & 0xFFFF, numbers[1]);
}

TEST_F(SafeSockTest, AMacKeyIdTravelsWithTheMacOfTheWholePayloadInEveryMessage) {
  world_.set("UDP_LOOPBACK_FRAGMENT_SIZE", "1000");
  SafeSock sock;
  connect_to(sock, raw_.port);
  const quarlo::CryptKey key = udp_key(quarlo::CRYPT_PROTOCOL_NONE, 16);
  // With a MAC, the payload is preceded by 32 bytes: a 10-byte security header, the 6-byte key id
  // and the 16-byte MAC. The 2000 bytes thus become 2032, cut into 975 + 975 + 82, which is still
  // three fragments.
  sock.configure_mac(true, &key, "mac-id");
  const Bytes payload = byte_pattern(2000);
  // Twice: the second message keeps the key id of the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(send_message(sock, payload));
    const std::vector<Bytes> got = datagrams_at_raw();
    ASSERT_EQ(3u, got.size());
    // The security header follows the first fragment header: magic at 0, flags at 4 (1 means a
    // MAC), MAC key id length at 6, encryption key id length at 8, then the ids and the MAC.
    const unsigned char* data = got[0].data() + 25;
    EXPECT_EQ(0, memcmp(data, "CRAP", 4));
    EXPECT_EQ(1u, read16(data + 4));
    EXPECT_EQ(6u, read16(data + 6));
    EXPECT_EQ(0u, read16(data + 8));
    EXPECT_EQ(0, memcmp(data + 10, "mac-id", 6));
    // The digest covers the bare payload, without the headers and across fragment borders.
    // md5_of_keyed() returns a block that the caller must free().
    unsigned char* mac = quarlo::md5_of_keyed(payload.data(), payload.size(), key);
    EXPECT_EQ(0, memcmp(data + 16, mac, 16));
    free(mac);
    // Only the first fragment carries the 32 security bytes, so 25 + 32 are skipped here and 25 in
    // the others.
    Bytes joined(got[0].begin() + 25 + 32, got[0].end());
    for (size_t i = 1; i < got.size(); ++i)
      joined.insert(joined.end(), got[i].begin() + 25, got[i].end());
    EXPECT_EQ(payload, joined);
  }
}

TEST_F(SafeSockTest, AnEncryptionIdIsFlaggedTwo) {
  SafeSock sock;
  connect_to(sock, raw_.port);
  const quarlo::CryptKey key = udp_key(quarlo::CRYPT_PROTOCOL_BLOWFISH, 16);
  // Encryption alone sets flag 2 and leaves the MAC fields empty, so the id follows directly after
  // the 10 fixed bytes. The cipher keeps the length: 10 + 6 + 40 = 56 bytes, sent as one bare
  // datagram.
  ASSERT_EQ(1, sock.configure_crypto(true, &key, "enc-id"));
  const Bytes payload = byte_pattern(40);
  ASSERT_TRUE(send_message(sock, payload));
  const Bytes got = raw_.receive();
  ASSERT_EQ(10u + 6 + payload.size(), got.size());
  EXPECT_EQ(security_header(2, 0, 6, "", {}, "enc-id"), Bytes(got.begin(), got.begin() + 16));
  EXPECT_NE(payload, Bytes(got.begin() + 16, got.end()));
}

// ---- receiving raw datagrams ------------------------------------------------------------------

TEST_F(SafeSockTest, FragmentsInAnyOrderCompleteOnTheLastMissingOne) {
  struct Case {
    const char* name;
    std::vector<int> order;
  };
  std::vector<int> reversed;
  // Sequence 41 arrives first, and it is also the one marked last. The socket thus learns the
  // length at once but must hold 42 fragments until number 0 fills the final gap.
  for (int s = 41; s >= 0; --s) reversed.push_back(s);
  const Case cases[] = {{"two_zero_one", {2, 0, 1}}, {"into_the_second_page", reversed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SafeSock::reset_udp_stats();
    SafeSock sock;
    listen_on_loopback(sock);
    const int last = static_cast<int>(c.order.size()) - 1;
    const Bytes payload = byte_pattern(static_cast<size_t>(c.order.size()) * 100);
    const UdpMessageId id{0x0A000001, 77, 1234, 5};
    for (size_t i = 0; i < c.order.size(); ++i) {
      const int s = c.order[i];
      const Bytes part(payload.begin() + s * 100, payload.begin() + (s + 1) * 100);
      raw_.send_to(sock.local_port(), fragment(id, s, s == last, part));
      // One datagram is sent and one handled per turn, so the return value belongs to this very
      // fragment: 0 while the message has gaps, 1 on the arrival that completes it. For the order
      // 2, 0, 1 the results are 0, 0, 1, although the fragment marked last came first.
      EXPECT_EQ(i + 1 == c.order.size() ? 1 : 0, sock.handle_incomming_packet()) << "arrival " << i;
    }
    EXPECT_EQ(payload, read_message(sock, payload.size()));
    int begun, whole, dropped, sent, average_whole, average_dropped;
    sock.get_udp_stats(begun, whole, dropped, sent, average_whole, average_dropped);
    EXPECT_EQ(1, begun);
    EXPECT_EQ(1, whole);
    // With a single whole message the average is its own size: 300 bytes for three fragments, 4200
    // for 42. Headers are not counted.
    EXPECT_EQ(static_cast<int>(payload.size()), average_whole);
  }
}

// The daemon's command socket takes datagrams without a look first: a pull
// that finds none says so at once instead of waiting for one.
TEST_F(SafeSockTest, APullOfWaitingDatagramsNeverWaits) {
  SafeSock sock;
  listen_on_loopback(sock);
  // The three results must stay distinct: -1 for no datagram waiting, 0 for one taken without
  // completing a message, 1 for a completed message.
  EXPECT_EQ(-1, sock.pull_waiting_packet());
  const Bytes payload = byte_pattern(200);
  const UdpMessageId id{0x0A000001, 78, 1234, 6};
  raw_.send_to(sock.local_port(),
               fragment(id, 0, false, Bytes(payload.begin(), payload.begin() + 100)));
  raw_.send_to(sock.local_port(),
               fragment(id, 1, true, Bytes(payload.begin() + 100, payload.end())));
  // Loopback delivers at once; the receive is still given a moment.
  int first = -1;
  // Because the pull does not wait, the test does the waiting: up to 100 tries 10 ms apart, about
  // a second. The loop stops at the first result that is not -1.
  for (int tries = 0; tries < 100 && first < 0; ++tries) {
    first = sock.pull_waiting_packet();
    if (first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(0, first) << "the first fragment begins the message";
  EXPECT_EQ(1, sock.pull_waiting_packet());
  EXPECT_EQ(payload, read_message(sock, payload.size()));
  EXPECT_EQ(-1, sock.pull_waiting_packet());
}

// The bucket depends on the id without its process part: a gives 1 + 0 + 1 = 2, and b gives 9 + 0
// + 0 = 9, which is 2 modulo 7. Finishing a must neither mix in b's data nor lose b, whose first
// fragment is already waiting in the same bucket.
TEST_F(SafeSockTest, TwoMessagesInOneBucketAreBothReassembled) {
  SafeSock sock;
  listen_on_loopback(sock);
  // Both ids sum to 2 modulo 7.
  const UdpMessageId a{1, 10, 0, 1};
  const UdpMessageId b{9, 20, 0, 0};
  raw_.send_to(sock.local_port(), fragment(a, 0, false, Bytes(300, 'a')));
  raw_.send_to(sock.local_port(), fragment(b, 0, false, Bytes(100, 'b')));
  raw_.send_to(sock.local_port(), fragment(a, 1, true, Bytes(100, 'A')));
  // This read takes the three queued datagrams in turn. The fragment of b is stored on the way and
  // does not end the read; only the last fragment of a does.
  EXPECT_EQ(concat(Bytes(300, 'a'), Bytes(100, 'A')), read_message(sock, 400));
  raw_.send_to(sock.local_port(), fragment(b, 1, true, Bytes(100, 'B')));
  EXPECT_EQ(concat(Bytes(100, 'b'), Bytes(100, 'B')), read_message(sock, 200));
  raw_.send_to(sock.local_port(), Bytes{'s', 'h', 'o', 'r', 't', '!'});
  EXPECT_EQ((Bytes{'s', 'h', 'o', 'r', 't', '!'}), read_message(sock, 6));

  int begun, whole, dropped, sent, average_whole, average_dropped;
  sock.get_udp_stats(begun, whole, dropped, sent, average_whole, average_dropped);
  // The short datagram counts as a message begun and completed, just like the two long ones. The
  // average is 606 / 3 = 202 bytes.
  EXPECT_EQ(3, begun);
  EXPECT_EQ(3, whole);
  EXPECT_EQ(0, dropped);
  EXPECT_EQ((400 + 200 + 6) / 3, average_whole);
}

// ---- a hostile sender ------------------------------------------------------------------------

// Messages begun by fragments and never finished: the socket keeps at most
// its bounds of them (the oldest go first), each holding only the pages its
// fragments landed in.
TEST_F(SafeSockTest, BegunMessagesStayWithinTheSocketsBounds) {
  struct Case {
    const char* name;
    int messages;
    // A high number on a lone fragment shows whether storage is spent on the gap before it. If
    // pages were allocated for the sequences up to 65535, each 26-byte datagram would cost far
    // more heap than it delivers.
    int sequence;       // of the one fragment each message gets
    size_t data;        // its size
    // Compared with the growth of the heap since the socket began listening, not with its total
    // size. The data pattern built afterwards counts too, so the limit has to leave some slack
    // above the socket's own bound.
    size_t held_below;  // bytes the socket may keep at most
  };
  // The tiny case must press on the count of messages and the large one on their bytes: 1300
  // fragments of 59000 bytes come to 76.7 million bytes offered.
  const Case cases[] = {
      // 26-byte datagrams numbered 65535: the count bound holds, pages do not pile up.
      {"ten_thousand_tiny", 10000, 65535, 1, 4 * 1024 * 1024},
      // Large fragments: the byte bound holds.
      {"large_fragments", 1300, 0, 59000, SafeSock::kMaxPartialBytes + 2 * 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SafeSock::reset_udp_stats();
    SafeSock sock;
    listen_on_loopback(sock);
    const size_t before = quarlo_test::heap_in_use();
    size_t peak = before;
    const Bytes data(c.data, 'h');
    // The clock stands still through the flood, so that the bounds and not
    // the messages' ten seconds of life drop them, however slowly a loaded
    // machine takes the datagrams.
    quarlo_platform::fix_wall_clock(quarlo_platform::wall_clock_seconds());
    for (int i = 0; i < c.messages; ++i) {
      // Only the number part changes, so each datagram begins a message of its own, and the ids
      // spread over the buckets.
      const UdpMessageId id{0x0A000005, 42, 7, i};
      raw_.send_to(sock.local_port(), fragment(id, c.sequence, false, data));
      // Handling each datagram before sending the next keeps the flood from piling up in the
      // kernel's receive buffer, where datagrams could be lost and the begun count would fall
      // short.
      const int handled = sock.handle_incomming_packet();
      // ASSERT_EQ leaves the test at once, so the clock has to be released before it fails;
      // otherwise it would stand still for the tests that follow.
      if (handled != 0) quarlo_platform::reset_wall_clock();
      ASSERT_EQ(0, handled) << "message " << i;
      peak = std::max(peak, quarlo_test::heap_in_use());
    }
    quarlo_platform::reset_wall_clock();
    EXPECT_LT(peak - before, c.held_below);
    int begun, whole, dropped, sent, average_whole, average_dropped;
    sock.get_udp_stats(begun, whole, dropped, sent, average_whole, average_dropped);
    EXPECT_EQ(c.messages, begun);
    EXPECT_EQ(0, whole);
    EXPECT_GT(dropped, 0);
    // None of the messages completed, so begun minus dropped is the number still held, and that
    // must respect the count bound.
    EXPECT_LE(c.messages - dropped, SafeSock::kMaxPartialMessages);
    EXPECT_TRUE(log_.has_line_containing("incomplete UDP messages hold")) << "a line says so";
    // The socket still takes honest messages.
    raw_.send_to(sock.local_port(), Bytes{'s', 't', 'i', 'l', 'l'});
    EXPECT_EQ((Bytes{'s', 't', 'i', 'l', 'l'}), read_message(sock, 5));
  }
}

// Resending a fragment does not keep a message alive: it expires ten
// seconds after its first fragment, whichever bucket the next message uses.
TEST_F(SafeSockTest, AMessageExpiresCountedFromItsFirstFragment) {
  SafeSock sock;
  listen_on_loopback(sock);
  const UdpMessageId slow{0x0A000006, 1, 1, 1};
  const UdpMessageId other{0x0A000006, 1, 1, 2};  // another bucket
  raw_.send_to(sock.local_port(), fragment(slow, 0, false, Bytes(10, 's')));
  EXPECT_EQ(0, sock.handle_incomming_packet());
  // The timeline is 0 s for the first fragment, 6 s for the second and 11 s for the other message.
  // Counted from the second fragment, the age would be 5 s and nothing would be dropped; counted
  // from the first it is 11 s, past the limit of ten.
  quarlo_platform::shift_wall_clock(6);
  raw_.send_to(sock.local_port(), fragment(slow, 1, false, Bytes(10, 's')));
  EXPECT_EQ(0, sock.handle_incomming_packet());
  quarlo_platform::shift_wall_clock(5);
  // This id adds up to one more than the slow one and so lands in the neighbouring bucket. The
  // slow message must be dropped all the same, so expiry cannot be limited to the bucket in use.
  raw_.send_to(sock.local_port(), fragment(other, 0, false, Bytes(10, 'o')));
  EXPECT_EQ(0, sock.handle_incomming_packet());
  int begun, whole, dropped, sent, average_whole, average_dropped;
  sock.get_udp_stats(begun, whole, dropped, sent, average_whole, average_dropped);
  // The real clock is restored before the check. The checks since the first shift are EXPECTs,
  // which do not leave the test, so this line is reached even when one fails.
  quarlo_platform::reset_wall_clock();
  EXPECT_EQ(1, dropped);
  // Its last fragment now begins a message of its own, never completing the old one.
  raw_.send_to(sock.local_port(), fragment(slow, 2, true, Bytes(10, 's')));
  EXPECT_EQ(0, sock.handle_incomming_packet());
}

struct MalformedCase {
  const char* name;
  std::vector<Bytes> datagrams;
  std::vector<Bytes> messages;  // what is read before the closing "tail"
  // Exact number of log lines about improperly sized datagrams. It is 0 where the fragments are
  // well formed and merely unusual, so a needless complaint fails the case as well.
  int improperly_sized;
};

class SafeSockMalformed : public SafeSockTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(SafeSockMalformed, IsDroppedCleanlyAndTheNextMessageReadsWhole) {
  const MalformedCase& c = GetParam();
  SafeSock sock;
  listen_on_loopback(sock);
  // The datagrams are queued before the first read, so the socket meets them inside
  // read_message(), which must skip the bad ones and go on to the next good message.
  for (const Bytes& d : c.datagrams) raw_.send_to(sock.local_port(), d);
  const Bytes tail = {'t', 'a', 'i', 'l'};
  raw_.send_to(sock.local_port(), tail);
  for (const Bytes& message : c.messages) EXPECT_EQ(message, read_message(sock, message.size()));
  EXPECT_EQ(tail, read_message(sock, tail.size()));
  // Checked after the tail has been read, because only then have the datagrams before it been
  // processed and their log lines written.
  EXPECT_EQ(c.improperly_sized, log_.count_containing("IO: Incoming datagram improperly sized"));
}

// Overwrites the 16-bit data length at offsets 11 and 12 of a fragment, high byte first, and
// leaves the data as it is. A claim of 4000 becomes 0x0F and 0xA0 over just 20 real bytes.
Bytes length_claims(Bytes datagram, uint32_t length) {
  datagram[11] = static_cast<unsigned char>(length >> 8);
  datagram[12] = static_cast<unsigned char>(length);
  return datagram;
}

// Without the process part, 0x7FFFFFFF + 1 + 0 is 0x80000000, which is INT_MIN as a 32-bit int.
// Its remainder modulo 7 is negative and so is its absolute value in int, so a bucket index made
// from it needs care. The message must still be reassembled.
const UdpMessageId kSumsToIntMin{0x7FFFFFFF, 1, 1, 0};

// In key_id_lengths_32767 both ids claim 32767 bytes, while the datagram holds 2 and 1. In
// zero_two_last_five, fragment 2 fixes the end, so number 5 lies beyond it and must not appear in
// the message or delay it: fragment 1 completes the nine bytes 000111222.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, SafeSockMalformed,
    testing::Values(MalformedCase{"length_beyond_datagram",
                                  {length_claims(fragment({}, 0, false, Bytes(20, 'x')), 4000)},
                                  {},
                                  1},
                    MalformedCase{"key_id_lengths_32767",
                                  {concat(security_header(3, 32767, 32767, "id", Bytes(16, 1), "e"),
                                          Bytes(8, 'x'))},
                                  {},
                                  1},
                    MalformedCase{"id_parts_sum_to_int_min",
                                  {fragment(kSumsToIntMin, 1, true, Bytes(5, 'y')),
                                   fragment(kSumsToIntMin, 0, false, Bytes(5, 'x'))},
                                  {concat(Bytes(5, 'x'), Bytes(5, 'y'))},
                                  0},
                    MalformedCase{"zero_two_last_five",
                                  {fragment({}, 0, false, Bytes(3, '0')),
                                   fragment({}, 2, true, Bytes(3, '2')),
                                   fragment({}, 5, false, Bytes(3, '5')),
                                   fragment({}, 1, false, Bytes(3, '1'))},
                                  {concat(concat(Bytes(3, '0'), Bytes(3, '1')), Bytes(3, '2'))},
                                  0},
                    MalformedCase{"datagram_of_65000_bytes", {Bytes(65000, 'z')}, {}, 1},
                    MalformedCase{"empty_datagram", {Bytes{}}, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- MACs ------------------------------------------------------------------------------------

TEST_F(SafeSockTest, SetMacKeyChecksTheWaitingMessage) {
  const quarlo::CryptKey key = udp_key(quarlo::CRYPT_PROTOCOL_NONE, 16);
  const quarlo::CryptKey other = udp_key(quarlo::CRYPT_PROTOCOL_NONE, 16, 0x50);
  const Bytes payload = {'d', 'a', 't', 'a'};
  unsigned char* mac = quarlo::md5_of_keyed(payload.data(), payload.size(), key);
  const Bytes with_mac = concat(security_header(1, 2, 0, "k1", Bytes(mac, mac + 16), ""), payload);
  free(mac);
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    const quarlo::CryptKey* key;
    bool expected;
    const char* logged;
  };
  const Case cases[] = {
      {"right_key", {with_mac}, &key, true, "MD verified!"},
      {"wrong_key", {with_mac}, &other, false, "MD verification failed for short message"},
      {"long_message_without_mac",
       {fragment({}, 0, false, payload), fragment({}, 1, true, payload)},
       &key,
       false,
       "WARNING, no MAC data is found!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied per case, so that a line written by the previous one cannot satisfy the
    // check at the end of the loop.
    log_.clear();
    SafeSock sock;
    listen_on_loopback(sock);
    for (const Bytes& d : c.datagrams) raw_.send_to(sock.local_port(), d);
    char first;
    // Peeking receives the message without consuming it. After that, its key id can be read and
    // set_mac_key() has a message to check.
    ASSERT_EQ(1, sock.peek_byte(first));
    EXPECT_EQ(c.datagrams.size() == 1 ? std::string("k1") : std::string("(none)"),
              sock.incoming_mac_key_id() ? sock.incoming_mac_key_id() : "(none)");
    // A message without a MAC must be refused too: once a key is set, a missing MAC counts as a
    // failure and not as nothing to check.
    EXPECT_EQ(c.expected, sock.set_mac_key(c.key, "k1"));
    EXPECT_TRUE(log_.has_line_containing(c.logged));
  }
}

TEST_F(SafeSockTest, MacsMadeBySendingSocketsAreVerifiedByReceivingOnes) {
  world_.set("UDP_LOOPBACK_FRAGMENT_SIZE", "1000");
  const quarlo::CryptKey key = udp_key(quarlo::CRYPT_PROTOCOL_NONE, 16);
  SafeSock receiver;
  listen_on_loopback(receiver);
  SafeSock sender;
  connect_to(sender, receiver.local_port());
  sender.configure_mac(true, &key, "session-1");
  // The sizes cover both forms. With 10 + 9 + 16 security bytes, 100 becomes 135 and goes out
  // bare, while 3000 becomes 3035 and needs four fragments.
  for (size_t size : {100u, 3000u}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(send_message(sender, byte_pattern(size)));
    // No read comes before this call, so asking for the key id has to receive the message itself.
    // The key is then set before the payload is read.
    ASSERT_STREQ("session-1", receiver.incoming_mac_key_id());
    EXPECT_TRUE(receiver.set_mac_key(&key, "session-1"));
    EXPECT_EQ(byte_pattern(size), read_message(receiver, size));
  }
}

// ---- socket behaviour -------------------------------------------------------------------------

TEST_F(SafeSockTest, ReadingMoreThanAShortMessageHoldsFails) {
  SafeSock sock;
  listen_on_loopback(sock);
  raw_.send_to(sock.local_port(), Bytes{1, 2, 3, 4});
  char buffer[8];
  // A message that is too short gives -1, unlike the 0 that a time-out gives, so callers can tell
  // the two apart.
  EXPECT_EQ(-1, sock.get_bytes(buffer, 8));
  EXPECT_TRUE(log_.has_line_containing(
      "SafeSock::get_bytes - failed because bytes read is different from bytes requested"));
}

TEST_F(SafeSockTest, ANewDatagramClosesTheUnreadMessage) {
  SafeSock sock;
  listen_on_loopback(sock);
  raw_.send_to(sock.local_port(), Bytes{'o', 'n', 'e'});
  raw_.send_to(sock.local_port(), Bytes{'t', 'w', 'o'});
  char first;
  // The peek makes "one" the current message without consuming it. "two" stays queued until the
  // next call takes it and closes the unread message, whose bytes are lost.
  ASSERT_EQ(1, sock.peek_byte(first));
  EXPECT_EQ(1, sock.handle_incomming_packet());
  EXPECT_TRUE(log_.has_line_containing(
      "ERROR: receiving new UDP message but found a short message still waiting to be closed "
      "(consumed=0). Closing it now."));
  EXPECT_EQ((Bytes{'t', 'w', 'o'}), read_message(sock, 3));
}

TEST_F(SafeSockTest, NothingArrivingEndsTheReadAtTheTimeOut) {
  SafeSock sock;
  listen_on_loopback(sock);
  sock.set_timeout_raw(1);
  char buffer[4];
  // A time-out gives 0 here, while the queries below report the lack of a message as null and -1.
  EXPECT_EQ(0, sock.get_bytes(buffer, 4));
  EXPECT_EQ(nullptr, sock.incoming_mac_key_id());
  EXPECT_EQ(-1, sock.bytes_left_in_message());
}

// Datagrams that keep coming without ever completing a message do not
// stretch the read: the time-out counts for the whole message.
TEST_F(SafeSockTest, FragmentsThatNeverCompleteAMessageEndTheReadAtTheTimeOut) {
  SafeSock sock;
  listen_on_loopback(sock);
  sock.set_timeout_raw(1);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    quarlo::UdpMessageId id{};
    // Each fragment has a new id and sequence 1, so number 0 is missing throughout and no message
    // can complete. The loop's own limit ends the thread even if stop is set late.
    for (int n = 0; n < 5000 && !stop; ++n) {  // at most about 5 s
      id.number_part = n;
      raw_.send_to(sock.local_port(), fragment(id, 1, false, Bytes(20, 'f')));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  char buffer[4];
  // An EXPECT, because a fatal check here would leave the test with the thread still joinable, and
  // destroying such a std::thread ends the process.
  EXPECT_EQ(0, sock.get_bytes(buffer, 4));
  const auto waited = std::chrono::steady_clock::now() - start;
  stop = true;
  flood.join();
  // The time-out was set to 1, and the flood can go on for about 5 s. The bound of 2.5 s leaves
  // room for a slow machine, yet fails if arriving datagrams restart the wait.
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
}

TEST_F(SafeSockTest, ASecondConnectFails) {
  SafeSock sock;
  connect_to(sock, raw_.port);
  EXPECT_EQ(0, sock.connect("127.0.0.1", raw_.port, false, nullptr));
  EXPECT_TRUE(log_.has_line_containing("SafeSock::connect bind() failed: _state = 3"));
}

TEST_F(SafeSockTest, MyIpStrNeedsAConnectedSocket) {
  SafeSock connected;
  connect_to(connected, raw_.port);
  ASSERT_NE(nullptr, connected.my_ip_str());
  EXPECT_STREQ("127.0.0.1", connected.my_ip_str());

  SafeSock bound;
  listen_on_loopback(bound);
  EXPECT_EQ(nullptr, bound.my_ip_str());
  EXPECT_TRUE(log_.has_line_containing(
      "ERROR: SafeSock::my_ip_str() called on socket that is not in connected state"));
}

TEST_F(SafeSockTest, UdpOffersNoQueueDepthNorIndirectConnections) {
  SafeSock sock;
  EXPECT_EQ(0, sock.udp_queue_depth());
  EXPECT_EQ(quarlo::CONNECT_NOT_HANDLED,
            sock.connect_via_broker("<1.2.3.4:5>", "<1.2.3.4:6>", 6, true, nullptr));
  EXPECT_TRUE(log_.has_line_containing("RLBClient: WARNING: UDP not supported by RLB."));
  EXPECT_EQ(0, sock.connect_shared_port_local("id", "me", true));
  EXPECT_TRUE(log_.has_line_containing("SharedPortClient: WARNING: UDP not supported."));
  // Sending the shared port id reports success although the local shared port connection above
  // reports 0, so callers must not take this result as a sign of support.
  EXPECT_TRUE(sock.send_shared_port_id());
}

TEST_F(SafeSockTest, ASharedPortTargetFailsAndABrokerTargetIsSentToDirectly) {
  {
    // This host's own endpoint, its server's port not yet known.
    SafeSock sock;
    EXPECT_EQ(0, sock.connect("<127.0.0.1:0?sock=x>", 0, false, nullptr));
    EXPECT_TRUE(log_.has_line_containing(
        "SharedPortClient: WARNING: UDP not supported.  Failing to connect to "));
    EXPECT_NE(quarlo::Sock::sock_connected, sock.state());
  }
  // The broker cannot carry UDP: the datagram goes to the address itself.
  log_.clear();
  SafeSock sock;
  // The port argument of connect() is 0, so the port has to come from this text. The %23 is an
  // escaped '#', which separates the broker's address from the number 17.
  const std::string target =
      "<127.0.0.1:" + std::to_string(raw_.port) + "?RLBID=10.0.0.9:9620%2317>";
  ASSERT_EQ(1, sock.connect(target.c_str(), 0, false, nullptr));
  EXPECT_TRUE(log_.has_line_containing(
      "RLBClient: WARNING: UDP not supported by RLB.  Will therefore try to send packet "
      "directly to "));
  ASSERT_TRUE(send_message(sock, Bytes{'d', 'i', 'r', 'e', 'c', 't'}));
  EXPECT_EQ((Bytes{'d', 'i', 'r', 'e', 'c', 't'}), raw_.receive());
}

// ---- serialized text ----------------------------------------------------------------------------

TEST_F(SafeSockTest, TheTextEndsWithTheStateWordAndThePeer) {
  SafeSock sock;
  // Connecting a UDP socket exchanges no datagrams, so nobody needs to answer at this address.
  ASSERT_EQ(1, sock.connect("10.0.0.1", 4000, false, nullptr));
  char* text = sock.serialize();
  ASSERT_NE(nullptr, text);
  const std::string tail = "0*<10.0.0.1:4000>*";
  const std::string whole = text;
  // serialize() hands over a malloc'd block, which is copied and freed before the checks, so a
  // failing ASSERT does not leak it.
  free(text);
  ASSERT_GE(whole.size(), tail.size());
  EXPECT_EQ(tail, whole.substr(whole.size() - tail.size()));
}

TEST_F(SafeSockTest, ARestoredCopySendsToTheSamePeer) {
  SafeSock sock;
  connect_to(sock, raw_.port);
  // The copy belongs to the caller and comes back as a plain Stream, hence the cast. The original
  // stays open while the copy sends.
  std::unique_ptr<quarlo::Stream> copy(sock.duplicate());
  auto* udp = dynamic_cast<SafeSock*>(copy.get());
  ASSERT_NE(nullptr, udp);
  EXPECT_EQ(quarlo::Sock::sock_connected, udp->state());
  EXPECT_EQ(sock.peer_address().sinful_text_exact(), udp->peer_address().sinful_text_exact());
  ASSERT_TRUE(send_message(*udp, Bytes{'c', 'o', 'p', 'y'}));
  EXPECT_EQ((Bytes{'c', 'o', 'p', 'y'}), raw_.receive());
}

// ---- typed values and ciphers -----------------------------------------------------------------

TEST_F(SafeSockTest, TypedValuesTravelInLongMessagesWithStringsAcrossFragments) {
  world_.set("UDP_LOOPBACK_FRAGMENT_SIZE", "1000");
  SafeSock receiver;
  listen_on_loopback(receiver);
  SafeSock sender;
  connect_to(sender, receiver.local_port());

  // The payload of the second fragment (string offset 975 - 8) begins with
  // what looks like a security header.
  std::string text(2500, 'q');
  // The number takes 8 bytes on the wire, so text offset 967 is payload offset 975, the first byte
  // after the second fragment's header. A security header may be looked for only at the start of a
  // message; taking these four bytes for one would damage the string.
  text.replace(967, 4, "CRAP");
  int number = 42;
  char* out = strdup(text.c_str());
  sender.encode();
  ASSERT_TRUE(sender.code(number));
  ASSERT_TRUE(sender.code(out));
  ASSERT_TRUE(sender.code(number));
  ASSERT_EQ(1, sender.end_of_message());
  free(out);

  receiver.decode();
  int first = 0;
  int last = 0;
  // Starts as null so that code() allocates the string; the test then owns it and frees it.
  char* in = nullptr;
  ASSERT_TRUE(receiver.code(first));
  ASSERT_TRUE(receiver.code(in));
  ASSERT_TRUE(receiver.code(last));
  EXPECT_EQ(42, first);
  EXPECT_EQ(42, last);
  EXPECT_EQ(text, in ? std::string(in) : std::string());
  free(in);
  EXPECT_TRUE(receiver.message_consumed());
  EXPECT_EQ(1, receiver.end_of_message());
}

TEST_F(SafeSockTest, BlowfishMessagesRoundTripWithTheStreamResetAtEachEnd) {
  world_.set("UDP_LOOPBACK_FRAGMENT_SIZE", "1000");
  const quarlo::CryptKey key = udp_key(quarlo::CRYPT_PROTOCOL_BLOWFISH, 16);
  SafeSock receiver;
  listen_on_loopback(receiver);
  // The receiver is given the key without an id. The id it reports later is the one the sender put
  // into the message.
  ASSERT_EQ(1, receiver.configure_crypto(true, &key, nullptr));
  SafeSock sender;
  connect_to(sender, receiver.local_port());
  ASSERT_EQ(1, sender.configure_crypto(true, &key, "bf-id"));

  const std::string texts[] = {"secret-text", std::string(3000, 's')};
  // Both messages are sent before the first is read. The second can be decrypted only if sender
  // and receiver each restart the cipher stream at the end of a message. The lengths cover a bare
  // datagram and a fragmented message.
  for (const std::string& text : texts) {
    char* out = strdup(text.c_str());
    int number = 7;
    sender.encode();
    ASSERT_TRUE(sender.code(number));
    ASSERT_TRUE(sender.code(out));
    ASSERT_EQ(1, sender.end_of_message());
    free(out);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    receiver.decode();
    // Asked before any value is read, so the id is available while the message is still
    // unconsumed.
    ASSERT_STREQ("bf-id", receiver.incoming_encryption_key_id());
    int number = 0;
    char* in = nullptr;
    ASSERT_TRUE(receiver.code(number));
    ASSERT_TRUE(receiver.code(in));
    EXPECT_EQ(7, number);
    EXPECT_EQ(text, in ? std::string(in) : std::string());
    free(in);
    EXPECT_TRUE(receiver.message_consumed());
    EXPECT_EQ(1, receiver.end_of_message());
  }

  // What travels is not the text.
  SafeSock spy_sender;
  connect_to(spy_sender, raw_.port);
  // The spy sends with the same key but no id, and the raw socket reads the datagram without
  // decrypting it.
  ASSERT_EQ(1, spy_sender.configure_crypto(true, &key, nullptr));
  char* out = strdup("secret-text");
  spy_sender.encode();
  ASSERT_TRUE(spy_sender.code(out));
  ASSERT_EQ(1, spy_sender.end_of_message());
  free(out);
  const Bytes seen = raw_.receive();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::string::npos, std::string(seen.begin(), seen.end()).find("secret-text"));
}

TEST_F(SafeSockTest, AnAesKeyCannotEncryptDatagrams) {
  SafeSock sock;
  connect_to(sock, raw_.port);
  const quarlo::CryptKey key = udp_key(quarlo::CRYPT_PROTOCOL_AESGCM, 32);
  // Setting the key succeeds even though this cipher cannot be used for datagrams. The failure
  // shows up first in emit_bytes(), so callers must check that result and not rely on
  // configure_crypto().
  ASSERT_EQ(1, sock.configure_crypto(true, &key, nullptr));
  const Bytes payload = {1, 2, 3};
  EXPECT_EQ(-1, sock.emit_bytes(payload.data(), 3));
  EXPECT_TRUE(log_.has_line_containing("Encryption failed"));
}

}  // namespace
}  // namespace safe_sock_test
