/*
 * Drives the ring buffer through growing, shrinking, wrapping, advancing and clearing, and reads
 * the slots back newest first. Most checks use int32_t slots, where an empty slot is 0 and the
 * total is a plain sum; one uses summaries, which merge instead. Values go in by opening an empty
 * slot and then writing to the head, so that order matters in each test.
 */
#include "quarlo_utils/stats/ring_buffer.h"

#include <vector>

#include <gtest/gtest.h>

#include "quarlo_utils/stats/stats_summary.h"

namespace {

using quarlo::ring_buffer;

// The slots in use, newest first.
std::vector<int> newest_first(const ring_buffer<int32_t>& ring) {
  std::vector<int> out;
  // Offsets from the head are zero or negative: 0 is the newest slot, -1 the one before it.
  for (int32_t k = 0; k < ring.count(); ++k) out.push_back(ring.at(-k));
  return out;
}

void push(ring_buffer<int32_t>& ring, int32_t v) {
  // The slot must be opened first; writing to the head alone would change the previous value.
  ring.push_empty();
  ring.head_item() = v;
}

TEST(RingBufferTest, StorageGrowsInFiveSlotStepsAfterTheFirstAllocation) {
  ring_buffer<int32_t> ring;
  EXPECT_FALSE(ring.has_storage());
  ASSERT_TRUE(ring.resize_keep_newest(7));
  EXPECT_EQ(ring.allocated(), 7);
  // The first allocation is exact (7), later ones round up to a multiple of five, so 9 gives 10.
  ASSERT_TRUE(ring.resize_keep_newest(9));
  EXPECT_EQ(ring.allocated(), 10);
  push(ring, 1);
  push(ring, 2);
  ASSERT_TRUE(ring.resize_keep_newest(8));
  EXPECT_EQ(ring.allocated(), 10);
  EXPECT_EQ(ring.size(), 8);
  EXPECT_EQ(newest_first(ring), (std::vector<int>{2, 1}));
  ASSERT_TRUE(ring.resize_keep_newest(0));
  EXPECT_FALSE(ring.has_storage());
  EXPECT_EQ(ring.allocated(), 0);
}

TEST(RingBufferTest, FullRingKeepsNewestAndShrinkingKeepsNewest) {
  ring_buffer<int32_t> ring(3);
  EXPECT_EQ(ring.allocated(), 3);
  for (int v : {1, 2, 3, 4}) push(ring, v);
  EXPECT_EQ(newest_first(ring), (std::vector<int>{4, 3, 2}));
  EXPECT_EQ(ring.total(), 9);
  ASSERT_TRUE(ring.resize_keep_newest(2));
  EXPECT_EQ(newest_first(ring), (std::vector<int>{4, 3}));
  EXPECT_EQ(ring.total(), 7);
}

TEST(RingBufferTest, WrappedSlotsSurviveGrowingWithoutNewStorage) {
  ring_buffer<int32_t> ring(6);  // 6 slots, then 10 allocated
  ASSERT_TRUE(ring.resize_keep_newest(8));
  for (int v = 1; v <= 11; ++v) push(ring, v);  // wraps past index 0
  // Nine slots fit the ten already allocated, but the eight values lie wrapped around the end, so
  // they must be put in order for the new size.
  ASSERT_TRUE(ring.resize_keep_newest(9));
  EXPECT_EQ(newest_first(ring), (std::vector<int>{11, 10, 9, 8, 7, 6, 5, 4}));
}

TEST(RingBufferTest, AdvanceCollectHandsOverWhatIsOverwritten) {
  ring_buffer<int32_t> ring(3);
  for (int v : {5, 7, 0}) push(ring, v);
  int32_t gone = 0;
  ring.advance_collect(1, gone);
  EXPECT_EQ(gone, 5);
  EXPECT_EQ(newest_first(ring), (std::vector<int>{0, 0, 7}));
  // The amount is added to what the variable holds: 5 from before, plus the overwritten 7 and 0,
  // gives 12.
  ring.advance_collect(2, gone);
  EXPECT_EQ(gone, 12);
}

TEST(RingBufferTest, NegativeSizeIsRefusedAndChangesNothing) {
  ring_buffer<int32_t> ring(3);
  push(ring, 4);
  EXPECT_FALSE(ring.resize_keep_newest(-1));
  EXPECT_EQ(ring.size(), 3);
  EXPECT_EQ(newest_first(ring), (std::vector<int>{4}));
}

TEST(RingBufferTest, PushWithoutStorageMakesTwoSlotsAndClearKeepsStorage) {
  ring_buffer<int32_t> ring;
  push(ring, 9);
  EXPECT_EQ(ring.size(), 2);
  EXPECT_EQ(ring.head_item(), 9);
  ring.clear();
  EXPECT_EQ(ring.count(), 0);
  EXPECT_EQ(ring.size(), 2);
  EXPECT_TRUE(ring.has_storage());
  ring.advance(5);  // more than the size: count stops at the size
  EXPECT_EQ(ring.count(), 2);
  EXPECT_EQ(ring.total(), 0);
}

// A long pause costs one turn of the ring; the head ends where pushing one
// slot at a time would have left it.
TEST(RingBufferTest, AdvancingPastAFullTurnLandsWhereSingleStepsWould) {
  // Four steps leave the 2 in its slot, so the total is 2; from five steps on nothing is left.
  // 1000001 steps move the head by 1000001 % 5 = 1 slot.
  for (int32_t n : {4, 5, 6, 7, 12, 1000001}) {
    ring_buffer<int32_t> fast(5), slow(5);
    for (auto* ring : {&fast, &slow}) {
      push(*ring, 1);
      push(*ring, 2);
    }
    fast.advance(n);
    for (int32_t i = 0; i < n; ++i) slow.push_empty();
    EXPECT_EQ(fast.head(), slow.head()) << n;
    EXPECT_EQ(fast.count(), 5) << n;
    EXPECT_EQ(fast.total(), slow.total()) << n;
  }
}

TEST(RingBufferTest, SummaryRingMergesItsSlots) {
  ring_buffer<quarlo::stats_summary> ring(2);
  ring.push_empty();
  ring.head_item().add(3);
  ring.push_empty();
  ring.head_item().add(5);
  const quarlo::stats_summary all = ring.total();
  EXPECT_EQ(all.count, 2);
  EXPECT_EQ(all.min, 3);
  EXPECT_EQ(all.max, 5);
}

TEST(RingBufferDeathTest, HeadOfAnEmptyRingIsFatal) {
  EXPECT_EXIT(
      {
        ring_buffer<int32_t> ring;
        ring.head_item() = 1;
      },
      testing::ExitedWithCode(4), "Unexpected call to empty ring_buffer");
}

}  // namespace
