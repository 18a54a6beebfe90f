#include "quarlo_utils/logging/packed_message_queue.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

namespace {

using quarlo::PackedMessageQueue;

PackedMessageQueue::Pushed queue_message(PackedMessageQueue& queue, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const auto pushed = queue.push(7, format, args);
  va_end(args);
  return pushed;
}

std::vector<std::string> texts_of(const PackedMessageQueue& queue) {
  std::vector<std::string> texts;
  queue.for_each([&](uint32_t flags, const char* text) {
    EXPECT_EQ(flags, 7u);
    texts.emplace_back(text);
  });
  return texts;
}

// Each message costs its text, its NUL and an eight-byte header: "abc" 12.
TEST(PackedMessageQueue, KeepsTheFirstBytesAndCountsEveryLaterMessageAsDropped) {
  PackedMessageQueue queue(30);
  EXPECT_EQ(queue_message(queue, "%s", "abc"), PackedMessageQueue::Pushed::kQueued);
  EXPECT_EQ(queue_message(queue, "%d", 123), PackedMessageQueue::Pushed::kQueued);  // 24 of 30
  // Too long for the six bytes left; the short one after it would fit, but
  // is dropped too, so that the kept messages have no gap.
  EXPECT_EQ(queue_message(queue, "%s", "long enough"), PackedMessageQueue::Pushed::kDropped);
  EXPECT_EQ(queue_message(queue, "%s", ""), PackedMessageQueue::Pushed::kDropped);
  EXPECT_EQ(texts_of(queue), (std::vector<std::string>{"abc", "123"}));
  EXPECT_EQ(queue.dropped(), 2u);

  // The contents move with a swap; each queue keeps its own limit.
  PackedMessageQueue pending;
  pending.swap(queue);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(pending.dropped(), 2u);
  EXPECT_EQ(texts_of(pending).size(), 2u);
  EXPECT_EQ(queue_message(queue, "%s", "abc"), PackedMessageQueue::Pushed::kQueued);
  EXPECT_EQ(queue.byteLimit(), 30u);

  // Dropped messages alone still leave something to write: the count.
  PackedMessageQueue tiny(4);
  EXPECT_EQ(queue_message(tiny, "%s", "x"), PackedMessageQueue::Pushed::kDropped);
  EXPECT_FALSE(tiny.empty());
  tiny.clear();
  EXPECT_TRUE(tiny.empty());
  EXPECT_EQ(queue_message(tiny, "%s", ""), PackedMessageQueue::Pushed::kDropped);  // 9 bytes > 4
}

TEST(PackedMessageQueue, AMessageFillingTheLimitExactlyIsKept) {
  PackedMessageQueue queue(8 + 100 + 1);
  const std::string text(100, 'q');
  EXPECT_EQ(queue_message(queue, "%s", text.c_str()), PackedMessageQueue::Pushed::kQueued);
  EXPECT_EQ(queue_message(queue, "%s", ""), PackedMessageQueue::Pushed::kDropped);
  EXPECT_EQ(texts_of(queue), std::vector<std::string>{text});
}

}  // namespace
