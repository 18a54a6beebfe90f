// Whole messages taken from the socket at once: only whole messages, never
// a byte past the last one taken, and every byte read back in order, by the
// framing and by bulk reads alike.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/log_capture.h"

namespace reli_sock_message_intake_test {

using quarlo_test::Bytes;
using quarlo_test::header;
using quarlo_test::pattern;
using quarlo_test::ReliAndRaw;

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One message on the wire: packets of the given bodies, the last one ending it.
Bytes wire_message(const std::vector<Bytes>& packets) {
  Bytes out;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Bytes h =
        header(i + 1 == packets.size() ? 1 : 0, static_cast<uint32_t>(packets[i].size()));
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), packets[i].begin(), packets[i].end());
  }
  return out;
}

// Bytes waiting unread on the socket's own end.
int unread(const ReliAndRaw& pair) {
  char scratch[8192];
  const ssize_t r =
      recv(pair.sock.get_file_desc(), scratch, sizeof scratch, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 ? 0 : static_cast<int>(r);
}

// Waits (ten seconds at most) until the socket's own end holds n unread bytes.
bool await_unread(const ReliAndRaw& pair, size_t n) {
  for (int i = 0; i < 1000 && unread(pair) < static_cast<int>(n); ++i) usleep(10000);
  return unread(pair) >= static_cast<int>(n);
}

TEST(ReliSockMessageIntake, TakesOnlyWholeMessagesAndReadsEveryByteInOrder) {
  // The first packet's body begins with a positive number.
  Bytes first_a = pattern(300, 1);
  first_a[0] &= 0x7f;
  const Bytes first_b = pattern(40, 2);
  const Bytes second = pattern(77, 3);
  const Bytes third = pattern(9, 4);
  const Bytes m1 = wire_message({first_a, first_b});
  const Bytes m2 = wire_message({second});
  const Bytes m3 = wire_message({third});
  const Bytes m2_half(m2.begin(), m2.begin() + 20);
  const Bytes m1_half(m1.begin(), m1.begin() + 100);
  // The number first_a begins with, as the wire writes it.
  int64_t first_number = 0;
  for (int i = 0; i < 8; ++i) first_number = first_number << 8 | first_a[static_cast<size_t>(i)];
  struct Case {
    const char* name;
    Bytes sent;
    int most;
    int64_t only_after;
    int taken;
    // Bytes the intake must leave on the socket.
    size_t left;
  } cases[] = {
      {"two of three whole messages", joined({m1, m2, m3}), 2, -1, 2, m3.size()},
      {"one asked for, two whole", joined({m1, m2}), 1, -1, 1, m2.size()},
      {"the second not yet whole", joined({m1, m2_half}), 2, -1, 1, m2_half.size()},
      {"not even the first whole", m1_half, 2, -1, 0, m1_half.size()},
      {"the first begins with the number asked for", joined({m1, m2, m3}), 2, first_number, 2,
       m3.size()},
      {"the first begins with another number: taken alone", joined({m1, m2, m3}), 2,
       first_number + 1, 1, m2.size() + m3.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReliAndRaw pair;
    pair.send_raw(c.sent);
    ASSERT_TRUE(await_unread(pair, c.sent.size()));
    EXPECT_EQ(c.taken, pair.sock.take_arrived_messages(c.most, c.only_after));
    EXPECT_EQ(c.taken > 0, pair.sock.has_taken_input());
    // Nothing past the last whole message taken is gone from the socket.
    EXPECT_EQ(static_cast<int>(c.left), unread(pair));
    if (c.taken == 0) continue;
    // The messages read back whole, taken or not.
    EXPECT_EQ(joined({first_a, first_b}), quarlo_test::receive_message(pair.sock, 340));
    if (c.sent.size() >= m1.size() + m2.size()) {
      EXPECT_EQ(second, quarlo_test::receive_message(pair.sock, second.size()));
      EXPECT_FALSE(pair.sock.has_taken_input());
    }
    if (c.sent.size() == m1.size() + m2.size() + m3.size()) {
      EXPECT_EQ(third, quarlo_test::receive_message(pair.sock, third.size()));
    }
  }
}

TEST(ReliSockMessageIntake, RefusedHeaderIsLeftForTheFramingToRefuse) {
  quarlo_test::LogCapture log;
  ReliAndRaw pair;
  Bytes bad = header(99, 4);
  bad.insert(bad.end(), {'a', 'b', 'c', 'd'});
  pair.send_raw(bad);
  ASSERT_TRUE(await_unread(pair, bad.size()));
  EXPECT_EQ(0, pair.sock.take_arrived_messages(2));
  EXPECT_FALSE(pair.sock.has_taken_input());
  EXPECT_EQ(static_cast<int>(bad.size()), unread(pair));
  EXPECT_TRUE(quarlo_test::receive_message(pair.sock, 4).empty());
  EXPECT_TRUE(log.has_line_containing("IO: Incoming packet header unrecognized"));
}

TEST(ReliSockMessageIntake, BulkBytesThatLookedLikeAMessageComeFirst) {
  // After a message, raw bytes that happen to parse as a whole packet: the
  // intake takes them, and the bulk read that wants them gets them first.
  ReliAndRaw pair;
  const Bytes body = pattern(30, 5);
  Bytes raw = header(1, 3);
  raw.insert(raw.end(), {'x', 'y', 'z'});
  const Bytes after = pattern(50, 6);
  pair.send_raw(joined({wire_message({body}), raw, after}));
  ASSERT_TRUE(await_unread(pair, 35 + raw.size() + after.size()));
  ASSERT_EQ(2, pair.sock.take_arrived_messages(2));
  EXPECT_EQ(body, quarlo_test::receive_message(pair.sock, body.size()));
  std::vector<char> got(raw.size() + after.size());
  int have = 0;
  while (have < static_cast<int>(got.size())) {
    const int n =
        pair.sock.get_bytes_arrived(got.data() + have, 1, static_cast<int>(got.size()) - have);
    ASSERT_GT(n, 0);
    have += n;
  }
  EXPECT_EQ(0, memcmp(got.data(), raw.data(), raw.size()));
  EXPECT_EQ(0, memcmp(got.data() + raw.size(), after.data(), after.size()));
}

}  // namespace reli_sock_message_intake_test
