#include "quarlo_utils/logging/peer_line_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace peer_line_limit_test {
namespace {

// Each peer gets its first line and then none within the interval; the
// next one due carries how many of that peer's were left out. Another
// peer's lines are its own.
TEST(PeerLineLimit, OneLinePerPeerAnIntervalWithItsCountLeftOut) {
  quarlo::PeerLineLimit limit(300);
  int64_t left_out = -1;
  EXPECT_TRUE(limit.due("10.0.0.1", left_out));
  EXPECT_EQ(0, left_out);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.due("10.0.0.1", left_out));
  EXPECT_TRUE(limit.due("10.0.0.2", left_out));
  EXPECT_FALSE(limit.due("10.0.0.2", left_out));
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_TRUE(limit.due("10.0.0.1", left_out));
  EXPECT_EQ(5, left_out);
  EXPECT_TRUE(limit.due("10.0.0.2", left_out));
  EXPECT_EQ(1, left_out);
}

// A full table gives the place written longest ago to a newcomer: the
// table stays its size, and the forgotten peer counts as new again.
TEST(PeerLineLimit, ANewPeerInAFullTableTakesThePlaceWrittenLongestAgo) {
  quarlo::PeerLineLimit limit(60000, 2);
  int64_t left_out = 0;
  EXPECT_TRUE(limit.due("a", left_out));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(limit.due("b", left_out));
  EXPECT_TRUE(limit.due("c", left_out));  // "a" gives way
  EXPECT_FALSE(limit.due("b", left_out));
  EXPECT_FALSE(limit.due("c", left_out));
  EXPECT_TRUE(limit.due("a", left_out));
}

// Peers are told apart by at most 64 characters: a name that differs only
// past them is the same peer, however long it is.
TEST(PeerLineLimit, PeersDifferingOnlyPastTheKeysLengthAreOne) {
  quarlo::PeerLineLimit limit(60000);
  const std::string stem(64, 'p');
  int64_t left_out = 0;
  EXPECT_TRUE(limit.due(stem + std::string(100000, 'x'), left_out));
  EXPECT_FALSE(limit.due(stem + "y", left_out));
}

// Past the peer-line burst of distinct peers at once, further newcomers
// wait: a network of addresses costs a line a second, not a line each.
TEST(PeerLineLimit, ManyPeersAtOnceAreHeldToTheBurst) {
  quarlo::PeerLineLimit limit(60000, 1000);
  int64_t left_out = 0;
  int written = 0;
  for (int i = 0; i < 500; ++i) written += limit.due("peer" + std::to_string(i), left_out);
  EXPECT_EQ(quarlo::kPeerLineBurst, written);
}

}  // namespace
}  // namespace peer_line_limit_test
