// UDP message objects without sockets: fragment sizes, headers that do not
// add up, reassembly whatever the order, and the MAC of a long message.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/udp/safe_msg.h"
#include "quarlo_utils/digests/digest_mac.h"
#include "quarlo_utils/digests/md5_digests.h"
#include "tests/quarlo_io/udp/safe_sock_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::_longMsg;
using quarlo::UdpMessageId;
using quarlo::UdpPacket;
using quarlo_test::Bytes;
using quarlo_test::LogCapture;

// ---- packets being filled -------------------------------------------------------------

TEST(UdpPacketMtu, IsClampedSoThatAFragmentCarriesPayload) {
  struct Case {
    int mtu;
    // With the 25-byte header taken off, 100000 is cut to 59974 and leaves 59949, 10 is raised to
    // 26 and leaves 1, and zero or less selects 1000, which leaves 975.
    int payload_per_packet;
  };
  // What a packet takes: the size minus the 25-byte fragment header.
  for (const Case& c : {Case{10, 1}, Case{100000, 59949}, Case{0, 975}, Case{-5, 975}}) {
    SCOPED_TRACE(c.mtu);
    UdpPacket packet;
    packet.reset_for_send();
    packet.set_mtu(c.mtu);
    // More than the largest payload in the table, so put_max stops at the packet's capacity and
    // not at the end of the data.
    const Bytes data(70000, 'x');
    EXPECT_EQ(c.payload_per_packet, packet.put_max(data.data(), static_cast<int>(data.size())));
    EXPECT_TRUE(packet.is_full());
  }
}

TEST(UdpPacketKeyIds, ReserveTheirHeaderAndGiveItBack) {
  UdpPacket packet;
  packet.reset_for_send();
  ASSERT_TRUE(packet.set_mac_key_id("mac-id"));
  // Ten fixed bytes, the six characters of "mac-id" and a 16-byte MAC. An encryption id adds only
  // its own length.
  EXPECT_EQ(10 + 6 + 16, packet.security_header_size());
  ASSERT_TRUE(packet.set_encryption_id("enc"));
  EXPECT_EQ(10 + 6 + 16 + 3, packet.security_header_size());
  // The reserved header does not count as payload, which is why an id can still be changed at this
  // point.
  EXPECT_TRUE(packet.is_empty());
  ASSERT_TRUE(packet.set_mac_key_id(nullptr));
  // Dropping the MAC id gives back 6 + 16 bytes but keeps the fixed ten, which the encryption id
  // still needs. Once both ids are gone, the fixed part goes too.
  EXPECT_EQ(10 + 3, packet.security_header_size());
  ASSERT_TRUE(packet.set_encryption_id(""));
  EXPECT_EQ(0, packet.security_header_size());
  // Ids whose header could never travel are refused.
  EXPECT_FALSE(packet.set_mac_key_id(std::string(40000, 'k').c_str()));
  // The refused id reserves nothing: the packet is as it was before the call.
  EXPECT_EQ(0, packet.security_header_size());
}

// The ids settle how much room the security header takes from the packet, so they have to be set
// before the first payload byte.
TEST(UdpPacketKeyIdsDeathTest, ANewIdOnAPacketHoldingPayloadIsFatal) {
  UdpPacket packet;
  packet.reset_for_send();
  packet.put_max("abc", 3);
  EXPECT_DEATH(packet.set_mac_key_id("id"), "Assertion ERROR on \\(empty\\(\\)\\)");
}

TEST(UdpPacketKeyIds, LongIdsStillLeaveOnePayloadByteInTheFirstDatagram) {
  UdpPacket packet;
  packet.reset_for_send();
  packet.set_mtu(26);
  // This id needs 10 + 13 + 16 = 39 bytes of header, more than the whole size of 26. One payload
  // byte is accepted all the same, so the first datagram still carries some of the message.
  ASSERT_TRUE(packet.set_mac_key_id("a-long-key-id"));
  EXPECT_EQ(1, packet.put_max("xyz", 3));
  EXPECT_TRUE(packet.is_full());
}

// ---- received datagrams that do not add up ------------------------------------------------

// A datagram received into packet and parsed.
struct Parsed {
  // Starts at a value that no test expects from parse_header: -1 is a refused datagram, 0 a
  // fragment and 1 a whole short message.
  int kind = -2;
  bool last = false;
  int sequence = -1;
  int length = -1;
  UdpMessageId id;
  const unsigned char* data = nullptr;
};

// The copy is not checked against the packet's room, so a datagram passed here must fit the
// receive area. The size handed to parse_header is the only thing that tells it where the datagram
// ends.
Parsed receive(UdpPacket& packet, const Bytes& datagram) {
  memcpy(packet.receive_area(), datagram.data(), datagram.size());
  Parsed p;
  p.kind = packet.parse_header(static_cast<int>(datagram.size()), p.last, p.sequence, p.length,
                               p.id, p.data);
  return p;
}

struct MalformedCase {
  const char* name;
  Bytes datagram;
};

class MalformedDatagrams : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedDatagrams, AreRefusedWhole) {
  UdpPacket packet;
  EXPECT_EQ(-1, receive(packet, GetParam().datagram).kind);
  // Refusal is total: no key id or MAC may remain from a header that was only partly good.
  EXPECT_EQ(nullptr, packet.incoming_mac_key_id());
  EXPECT_EQ(nullptr, packet.incoming_mac());
}

// Works on its own copy of the datagram and overwrites the 16-bit length at offset 11 of the
// fragment header, leaving the payload alone. That is how a fragment of 10 bytes comes to claim
// 11.
Bytes with_length_field(Bytes datagram, int length) {
  quarlo::udp_wire::put16(datagram.data() + 11, static_cast<uint32_t>(length));
  return datagram;
}

// Each datagram promises more than it holds: 9 bytes where the fragment header needs 25, 7 of the
// 10 fixed security bytes, 15 of the 16 MAC bytes, or an id of 32767 bytes with next to nothing
// behind it. The last case puts such a security header inside fragment zero, where it is parsed as
// well.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedDatagrams,
    testing::Values(
        MalformedCase{"length_beyond_datagram",
                      with_length_field(quarlo_test::fragment({}, 1, false, Bytes(10, 'a')), 11)},
        MalformedCase{"magic_without_whole_header",
                      Bytes{'M', 'a', 'G', 'i', 'c', '6', '.', '0', 1}},
        MalformedCase{"mac_id_length_32767",
                      quarlo_test::security_header(1, 32767, 0, "", Bytes(16, 0), "")},
        MalformedCase{"enc_id_length_32767", quarlo_test::security_header(2, 0, 32767, "", {}, "")},
        MalformedCase{"fixed_part_cut", Bytes{'C', 'R', 'A', 'P', 0, 1, 0}},
        MalformedCase{"mac_cut_short",
                      quarlo_test::security_header(1, 2, 0, "id", Bytes(15, 0), "")},
        MalformedCase{"fragment_zero_with_long_id",
                      quarlo_test::fragment({}, 0, false,
                                            quarlo_test::security_header(1, 32767, 0, "k",
                                                                         Bytes(16, 0), ""))}),
    [](const auto& info) { return std::string(info.param.name); });

// A security header counts only at the start of a message. The same bytes in fragment 1 have to
// reach the reader untouched, and no encryption id may be picked up from them.
TEST(UdpPacketHeaders, ATagInALaterFragmentIsPayload) {
  const Bytes payload = quarlo_test::security_header(2, 0, 3, "", {}, "abc");
  const Bytes datagram = quarlo_test::fragment({}, 1, true, payload);
  UdpPacket packet;
  const Parsed p = receive(packet, datagram);
  ASSERT_EQ(0, p.kind);
  EXPECT_EQ(Bytes(p.data, p.data + p.length), payload);
  EXPECT_EQ(nullptr, packet.incoming_encryption_id());
}

TEST(UdpPacketReading, MoreThanTheMessageHoldsIsRefused) {
  UdpPacket packet;
  ASSERT_EQ(1, receive(packet, Bytes{'a', 'b', 'c', 'd'}).kind);
  LogCapture log;
  char buffer[8];
  // A refused read consumes nothing. After this one and the failed search for 'z', all four bytes
  // are still there: getPtr takes "ab", delimiter included, and get_n the remaining two.
  EXPECT_EQ(-1, packet.get_n(buffer, 8));
  EXPECT_TRUE(log.has_line_containing("dta is NULL or more data than queued is requested"));
  char* run = nullptr;
  EXPECT_EQ(-1, packet.getPtr(run, 'z'));
  EXPECT_EQ(2, packet.getPtr(run, 'b'));
  EXPECT_EQ(0, memcmp(run, "ab", 2));
  EXPECT_EQ(2, packet.get_n(buffer, 2));
  EXPECT_TRUE(packet.consumed());
}

// ---- reassembly -----------------------------------------------------------------------------

Bytes fragment_bytes(int sequence, size_t size = 5) {
  // The letter depends on the sequence number, so a fragment in the wrong place shows up in the
  // joined bytes. Letters repeat after 26: fragment 41 is filled with 'p', as 41 % 26 is 15.
  return Bytes(size, static_cast<unsigned char>('a' + sequence % 26));
}

struct Arrival {
  int sequence;
  bool last;
};

// Feeds arrivals into a message begun by the first one; the arrival that
// completed it (-1 for none).
int feed(std::unique_ptr<_longMsg>& message, const std::vector<Arrival>& arrivals) {
  for (size_t i = 0; i < arrivals.size(); ++i) {
    const Arrival& a = arrivals[i];
    const Bytes data = fragment_bytes(a.sequence);
    if (!message) {
      message = std::make_unique<_longMsg>(UdpMessageId{}, a.last, a.sequence,
                                           static_cast<int>(data.size()), data.data(), nullptr,
                                           nullptr, nullptr, nullptr);
      // The constructor reports no completion, so a message whose first arrival is also its only
      // fragment would give -1 here.
      continue;
    }
    if (message->addPacket(a.last, a.sequence, static_cast<int>(data.size()), data.data())) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

Bytes read_all(_longMsg& message) {
  // Sized from bytes_left, so the read takes exactly what remains and the message must be consumed
  // afterwards.
  Bytes out(static_cast<size_t>(message.bytes_left()));
  EXPECT_EQ(static_cast<int>(out.size()), message.get_n(out.data(), static_cast<int>(out.size())));
  EXPECT_TRUE(message.consumed());
  return out;
}

Bytes fragments_joined(std::initializer_list<int> sequences) {
  Bytes out;
  for (int s : sequences) {
    const Bytes p = fragment_bytes(s);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(LongMsgReassembly, CompletesOnlyWhenEveryFragmentUpToTheLastIsHere) {
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    int completed_at;
    std::initializer_list<int> content;
  };
  // Three of these would fool a bare count. After 0, 5 and 2, three fragments have come and the
  // last is number 2, yet 1 is absent; a second copy of 0 or a 5 that comes after the last is
  // known does the same. When two fragments both claim to be last, the first claim stands and the
  // second fragment is dropped, so 1 has to come again before the message completes at index 4.
  const Case cases[] = {
      {"two_zero_one", {{2, true}, {0, false}, {1, false}}, 2, {0, 1, 2}},
      {"copy_of_zero_before_completion",
       {{0, false}, {0, false}, {2, true}, {1, false}},
       3,
       {0, 1, 2}},
      // Not complete with a hole; the fragment above the last one goes.
      {"zero_five_two_last", {{0, false}, {5, false}, {2, true}, {1, false}}, 3, {0, 1, 2}},
      {"above_a_known_last", {{0, false}, {2, true}, {5, false}, {1, false}}, 3, {0, 1, 2}},
      {"a_second_last_disagrees",
       {{3, true}, {1, true}, {0, false}, {2, false}, {1, false}},
       4,
       {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<_longMsg> message;
    EXPECT_EQ(c.completed_at, feed(message, c.arrivals));
    EXPECT_EQ(fragments_joined(c.content), read_all(*message));
  }
}

TEST(LongMsgReassembly, OnlyACopyAfterCompletionIsReported) {
  LogCapture log;
  std::unique_ptr<_longMsg> message;
  ASSERT_EQ(-1, feed(message, {{0, false}, {0, false}}));
  EXPECT_FALSE(log.has_line_containing("Duplicated packet"));
  // Continues the same message: the third copy of 0 is still silent, and 1 as the last fragment
  // completes it at index 1. Only the copy fed after that is logged, and it does not count as a
  // second completion.
  ASSERT_EQ(1, feed(message, {{0, false}, {1, true}}));
  EXPECT_EQ(-1, feed(message, {{0, false}}));
  EXPECT_EQ(1, log.count_containing("Duplicated packet. The msg fully defragmented."));
}

TEST(LongMsgReassembly, FragmentFortyOneLandsInTheSecondPage) {
  // The highest fragment comes first and the rest in falling order, so arrival i carries fragment
  // 41 - i and completion falls on index 41, with fragment 0.
  std::vector<Arrival> arrivals = {{41, true}};
  for (int s = 40; s >= 0; --s) arrivals.push_back({s, false});
  std::unique_ptr<_longMsg> message;
  ASSERT_EQ(41, feed(message, arrivals));
  EXPECT_TRUE(message->holds(41));
  Bytes expected;
  for (int s = 0; s <= 41; ++s) {
    const Bytes p = fragment_bytes(s);
    expected.insert(expected.end(), p.begin(), p.end());
  }
  EXPECT_EQ(expected, read_all(*message));
}

TEST(LongMsgReading, DelimitedRunsAreLentInPlaceOrCopiedAcrossFragments) {
  // Fragments "ab|cd", "ef|gh": a run inside the first, one spanning both,
  // and one ending on a fragment's last byte.
  const std::string parts[] = {"ab|cd", "ef|gh|"};
  std::unique_ptr<_longMsg> message = std::make_unique<_longMsg>(
      UdpMessageId{}, false, 0, 5, reinterpret_cast<const unsigned char*>(parts[0].data()), nullptr,
      nullptr, nullptr, nullptr);
  // True, because this fragment is marked last and fragment 0 is already there. The lengths 5 and
  // 6 must match the strings, as no terminator is looked at.
  ASSERT_TRUE(
      message->addPacket(true, 1, 6, reinterpret_cast<const unsigned char*>(parts[1].data())));
  char* run = nullptr;
  ASSERT_EQ(3, message->getPtr(run, '|'));
  EXPECT_EQ("ab|", std::string(run, 3));
  // "cd" ends the first fragment and "ef|" begins the second, so the run has to be joined to be
  // contiguous. Each run is compared before the next getPtr call.
  ASSERT_EQ(5, message->getPtr(run, '|'));
  EXPECT_EQ("cdef|", std::string(run, 5));
  ASSERT_EQ(3, message->getPtr(run, '|'));
  EXPECT_EQ("gh|", std::string(run, 3));
  EXPECT_TRUE(message->consumed());
  EXPECT_EQ(-1, message->getPtr(run, '|'));
}

TEST(LongMsgMac, IsCheckedOverEveryFragmentAndRequiredWithAChecker) {
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes whole = fragments_joined({0, 1});
  // The MAC expected over the joined payload of both fragments, ten bytes, with the key. The
  // buffer belongs to the test and is freed after the loop, since the table points to it.
  unsigned char* right = quarlo::md5_of_keyed(whole.data(), whole.size(), key, sizeof key);
  unsigned char wrong[16] = {};
  struct Case {
    const char* name;
    const unsigned char* mac;
    bool checker;
    bool expected;
    const char* logged;
  };
  // What is required depends on the checker: with one, a message that carries no MAC fails;
  // without one, the same message passes and only a warning is logged.
  const Case cases[] = {
      {"right", right, true, true, "MD verified!"},
      {"wrong", wrong, true, false, "MD verification failed for long messag"},
      {"none_with_checker", nullptr, true, false, "WARNING, no MAC data is found!"},
      {"none_without_checker", nullptr, false, true, "WARNING, incorrect MAC object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const Bytes first = fragment_bytes(0);
    const Bytes second = fragment_bytes(1);
    // The key id and the MAC are given together or not at all, and they come with fragment 0. The
    // MAC can be checked only once the second fragment has completed the message.
    _longMsg message(UdpMessageId{}, false, 0, 5, first.data(), c.mac ? "id" : nullptr, c.mac,
                     nullptr, nullptr);
    ASSERT_TRUE(message.addPacket(true, 1, 5, second.data()));
    // A new digest for each case, so that no bytes hashed for one message carry over into the
    // next.
    quarlo::DigestMac digest(key, sizeof key);
    EXPECT_EQ(c.expected, message.verify_mac(c.checker ? &digest : nullptr));
    EXPECT_TRUE(log.has_line_containing(c.logged));
  }
  free(right);
}

}  // namespace
