/*
 * Checks a pool that packs texts into large blocks, called hunks, and hands out pointers that stay
 * valid until the text is given back or the pool is cleared. Most tests compare three figures
 * after each step: bytes used, number of hunks, and free bytes summed over the hunks. The first
 * hunk has 4096 bytes and each later one twice the size of the last, unless a request needs more.
 * Giving back works only in the newest hunk, and compacting trims free space without moving a
 * text.
 */
#include "quarlo_utils/containers/string_hunk_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using quarlo::StringHunkPool;

struct Usage {
  int used;
  int hunks;
  int free_bytes;
};

Usage usage_of(const StringHunkPool& pool) {
  Usage u{};
  u.used = pool.usage(&u.hunks, &u.free_bytes);
  return u;
}

// A macro, so that a failure is reported at the line of the test that used it. The do-while makes
// it a single statement, and the pool is read once for all three figures.
#define EXPECT_USAGE(pool, used_, hunks_, free_) \
  do {                                           \
    const Usage u_ = usage_of(pool);             \
    EXPECT_EQ(u_.used, used_);                   \
    EXPECT_EQ(u_.hunks, hunks_);                 \
    EXPECT_EQ(u_.free_bytes, free_);             \
  } while (0)

TEST(StringHunkPool, FirstTextOpensA4096ByteHunk) {
  StringHunkPool pool;
  EXPECT_USAGE(pool, 0, 0, 0);
  const char* text = pool.insert("0123456789");
  EXPECT_STREQ(text, "0123456789");
  // Ten characters and the terminator take 11 bytes, leaving 4096 - 11 = 4085.
  EXPECT_USAGE(pool, 11, 1, 4085);
  EXPECT_TRUE(pool.contains(text));
  EXPECT_TRUE(pool.contains(text + 10));
  // Only bytes in use count as contained: text + 10 is the terminator, text + 11 is the first free
  // byte.
  EXPECT_FALSE(pool.contains(text + 11));
}

TEST(StringHunkPool, LargeFirstAllocationSetsTheFirstHunkSize) {
  StringHunkPool pool;
  ASSERT_NE(pool.alloc(5000, 1), nullptr);
  // 5000 is more than the usual 4096, so the first hunk is exactly that large and already full.
  // The next one has 2 * 5000 = 10000 bytes.
  EXPECT_USAGE(pool, 5000, 1, 0);
  ASSERT_NE(pool.alloc(1, 1), nullptr);
  EXPECT_USAGE(pool, 5001, 2, 9999);
  // A text larger than twice the last hunk gets a hunk of its own size.
  ASSERT_NE(pool.alloc(30000, 1), nullptr);
  // 30000 exceeds 2 * 10000, so this hunk is filled at once, and the 9999 free bytes are those of
  // the hunk before it.
  EXPECT_USAGE(pool, 35001, 3, 9999);
}

TEST(StringHunkPool, EmptyAndNullTexts) {
  StringHunkPool pool;
  const char* empty = pool.insert("");
  EXPECT_STREQ(empty, "");
  // Every empty text shares one pointer that lies outside the pool and uses none of its space.
  EXPECT_EQ(pool.insert(""), empty);
  EXPECT_FALSE(pool.contains(empty));
  EXPECT_EQ(pool.insert(nullptr), nullptr);
  EXPECT_EQ(pool.insert_bytes(nullptr, 4), nullptr);
  EXPECT_EQ(pool.insert_bytes("abc", 0), nullptr);
  EXPECT_EQ(pool.alloc(0, 8), nullptr);
  EXPECT_EQ(pool.alloc(-5, 1), nullptr);
  // Rounding INT_MAX up to a multiple of 16 would pass the range of int, so the request is
  // refused.
  EXPECT_EQ(pool.alloc(INT_MAX, 16), nullptr);
  EXPECT_USAGE(pool, 0, 0, 0);
}

TEST(StringHunkPool, AlignmentRoundsTheLengthAndZeroesThePadding) {
  StringHunkPool pool;
  char* p = pool.alloc(5, 8);
  ASSERT_NE(p, nullptr);
  // Dirties all 8 bytes, padding included. The second alloc gets the same place, so zeros in its
  // last 3 bytes show that alloc cleared them.
  memset(p, 'x', 8);
  pool.give_back(p);
  char* again = pool.alloc(5, 8);
  ASSERT_EQ(again, p);
  EXPECT_EQ(std::string(again + 5, 3), std::string(3, '\0'));
  EXPECT_USAGE(pool, 8, 1, 4088);
  // Copies exactly 3 bytes, the zero in the middle included, and adds no terminator: 8 + 3 = 11.
  const char* bytes = pool.insert_bytes("a\0b", 3);
  EXPECT_EQ(std::string(bytes, 3), std::string("a\0b", 3));
  EXPECT_USAGE(pool, 11, 1, 4085);
}

TEST(StringHunkPool, GiveBackOnlyUndoesTheCurrentHunk) {
  StringHunkPool pool;
  const char* first = pool.insert("first");
  ASSERT_NE(pool.alloc(4096 - 6, 1), nullptr);  // fills hunk 0
  const char* second = pool.insert("second");
  const Usage before = usage_of(pool);
  EXPECT_EQ(before.hunks, 2);
  // This text lies in an older hunk, so the call changes nothing and the text stays readable.
  pool.give_back(first);
  EXPECT_USAGE(pool, before.used, before.hunks, before.free_bytes);
  EXPECT_STREQ(first, "first");
  pool.give_back(second);
  EXPECT_USAGE(pool, before.used - 7, 2, before.free_bytes + 7);
  EXPECT_FALSE(pool.contains(second));
  // The current hunk has more than 100 bytes free, so no new one is opened.
  pool.reserve(100);
  EXPECT_USAGE(pool, before.used - 7, 2, before.free_bytes + 7);
}

TEST(StringHunkPool, ClearEmptiesThePool) {
  StringHunkPool pool;
  for (int i = 0; i < 2000; ++i) pool.insert("some text to fill hunks");
  EXPECT_GT(usage_of(pool).hunks, 1);
  pool.clear();
  EXPECT_USAGE(pool, 0, 0, 0);
  // The hunk size starts over at 4096 as well, instead of doubling on from the last hunk before
  // the clear.
  pool.insert("0123456789");
  EXPECT_USAGE(pool, 11, 1, 4085);
}

TEST(StringHunkPool, CompactShrinksInPlaceAndKeepsEveryText) {
  StringHunkPool pool;
  const char* small = pool.insert(std::string(99, 's').c_str());  // hunk 0: 100 of 4096
  const std::string big_text(4999, 'b');
  const char* big = pool.insert(big_text.c_str());  // hunk 1: 5000 of 8192
  EXPECT_USAGE(pool, 5100, 2, 3996 + 3192);
  pool.compact(1 << 20);  // a generous allowance leaves everything
  EXPECT_USAGE(pool, 5100, 2, 3996 + 3192);
  // With no allowance both hunks are cut to their used bytes, 100 and 5000. The texts must keep
  // their addresses, because callers hold pointers to them.
  pool.compact(0);
  EXPECT_USAGE(pool, 5100, 2, 0);
  EXPECT_EQ(std::string(small), std::string(99, 's'));
  EXPECT_EQ(std::string(big), big_text);
  EXPECT_TRUE(pool.contains(small));
  // The shrunk hunk is full: the next text opens a hunk twice its size.
  const char* next = pool.insert("next");
  EXPECT_USAGE(pool, 5105, 3, 10000 - 5);
  EXPECT_STREQ(next, "next");
}

TEST(StringHunkPool, ManyRandomTextsAllReadBack) {
  StringHunkPool pool;
  std::mt19937 rng(20261212);
  std::uniform_int_distribution<int> small_length(0, 200);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<std::pair<const char*, std::string>> stored;
  for (int i = 0; i < 20000; ++i) {
    // About one text in a hundred has 5000 to 25000 characters, enough to force hunks beyond the
    // usual doubling; the rest have at most 200.
    const int length = pick(rng) == 0 ? 5000 + small_length(rng) * 100 : small_length(rng);
    std::string text(static_cast<size_t>(length), '\0');
    // The characters run from '!' to 'z' and are never zero, so reading back as a C string sees
    // the whole text.
    for (char& c : text) c = static_cast<char>('!' + rng() % 90);
    if (pick(rng) < 5) {
      const char* p = pool.alloc(length + 1, 8);
      if (p) memcpy(const_cast<char*>(p), text.c_str(), text.size() + 1);
      stored.emplace_back(p ? p : "", text);
    } else {
      stored.emplace_back(pool.insert(text.c_str()), text);
    }
  }
  // Read back only after all inserts, so that a later text written over an earlier one would show.
  for (const auto& [pointer, text] : stored) {
    ASSERT_NE(pointer, nullptr);
    ASSERT_EQ(std::string(pointer), text);
    // insert keeps empty texts outside the pool, so contains is not asked about them.
    if (!text.empty()) {
      ASSERT_TRUE(pool.contains(pointer));
    }
  }
  const std::string outside = "not pooled";
  EXPECT_FALSE(pool.contains(outside.c_str()));
  pool.clear();
  EXPECT_USAGE(pool, 0, 0, 0);
}

// The address space this process holds now, in bytes.
size_t current_address_space() {
  // The kernel lists VmSize in kilobytes. Without such a line the result is 0.
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kilobytes = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kilobytes;
      break;
    }
  }
  return kilobytes * 1024;
}

// Leaves the process 64 MiB of address space and asks the pool for 1 GiB.
void allocate_past_the_address_limit() {
  StringHunkPool pool;
  // Opens the first hunk before the limit applies, so that only the large request runs into it.
  pool.insert("warm");
  rlimit limit{};
  limit.rlim_cur = current_address_space() + (64u << 20);
  limit.rlim_max = RLIM_INFINITY;
  // The limit holds for the whole process from here on, so this function belongs only in the child
  // that a death test starts.
  setrlimit(RLIMIT_AS, &limit);
  pool.alloc(1 << 30, 1);
}

TEST(StringHunkPoolDeathTest, BlockThatCannotBeAllocatedEndsTheProcess) {
  EXPECT_EXIT(allocate_past_the_address_limit(), testing::ExitedWithCode(4),
              "StringHunkPool: cannot allocate a block of 1073741824 bytes");
}

}  // namespace
