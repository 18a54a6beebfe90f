/*
 * Checks a chained hash table, its two kinds of iteration and the hash functions that feed it.
 * Calls report success as 0 and failure as -1, while iterate() gives 1 as long as it hands out an
 * entry. The table holds one cursor of its own, and registered cursor objects can walk it beside
 * that one, so many tests remove, clear or grow in the middle of a walk. Two reference models back
 * the direct checks: a standard map for contents and a small bucket simulation for the exact walk
 * order.
 */
#include "quarlo_utils/containers/HashTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarlo_utils/strings/MyString.h"

namespace quarlo {
namespace {

// Shared by every use of counting_hash, so a test must set it to zero just before the call it
// measures.
int hash_calls = 0;
uint64_t counting_hash(const int& key) {
  ++hash_calls;
  return hash_int(key);
}

// Every key lands in bucket 0 of any table size, so chains are long and the
// order inside a bucket matters.
uint64_t one_bucket(const int&) { return 0; }

TEST(HashTable, InsertKeepsTheFirstValueUnlessReplacing) {
  HashTable<MyString, int> table(hash_mystring);
  EXPECT_EQ(table.insert("key", 1), 0);
  EXPECT_EQ(table.insert("key", 2), -1);
  int value = 0;
  ASSERT_EQ(table.findValue("key", value), 0);
  EXPECT_EQ(value, 1);
  // With the third argument true the stored value is overwritten in place: the call reports 0 and
  // the element count stays at 1.
  EXPECT_EQ(table.insert("key", 3, true), 0);
  EXPECT_EQ(table.findValue("key", value), 0);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(table.getNumElements(), 1);
  // A key without buffer and the empty key are the same key.
  EXPECT_EQ(table.insert(MyString(), 7), 0);
  EXPECT_EQ(table.insert(MyString(""), 8), -1);
  EXPECT_EQ(table.exists("missing"), -1);
  EXPECT_EQ(table.remove("missing"), -1);
}

TEST(HashTable, GrowsFromSevenToFifteenToThirtyOne) {
  HashTable<int, int> table(hash_int);
  // Five entries in seven buckets are a load of 0.71, below the limit of 0.8, so nothing grows
  // yet.
  for (int i = 0; i < 5; ++i) table.insert(i, i);
  EXPECT_EQ(table.getTableSize(), 7);
  table.insert(5, 5);  // 6 / 7 >= 0.8
  EXPECT_EQ(table.getTableSize(), 15);
  // Growth takes 2 * 7 + 1 = 15 buckets. Eleven entries there are a load of 0.73, so the next step
  // up, to 2 * 15 + 1 = 31, waits for the twelfth.
  for (int i = 6; i < 11; ++i) table.insert(i, i);
  EXPECT_EQ(table.getTableSize(), 15);
  table.insert(11, 11);  // 12 / 15 >= 0.8
  EXPECT_EQ(table.getTableSize(), 31);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(table.exists(i), 0) << i;
}

TEST(HashTable, FindOnAnEmptyTableDoesNotHash) {
  HashTable<int, int> table(counting_hash);
  int value;
  hash_calls = 0;
  EXPECT_EQ(table.findValue(1, value), -1);
  EXPECT_EQ(hash_calls, 0);
}

TEST(HashTable, RemovingEveryEntryDuringIterationVisitsEachOnce) {
  // hash_int spreads the keys over the buckets, while one_bucket puts all 40 in one chain, where
  // each removal unlinks an entry from the very chain the walk is following.
  for (auto hash : {hash_int, one_bucket}) {
    HashTable<int, int> table(hash);
    for (int i = 0; i < 40; ++i) table.insert(i, i * 10);
    // A multiset keeps repeated visits. A key handed out twice would push the size past 40, and a
    // skipped one would leave it short.
    std::multiset<int> seen;
    int key, value;
    table.startIterations();
    while (table.iterate(key, value)) {
      EXPECT_EQ(value, key * 10);
      seen.insert(key);
      EXPECT_EQ(table.remove(key), 0);
    }
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 40u);
    EXPECT_EQ(table.getNumElements(), 0);
  }
}

TEST(HashTable, IterationEndsAndStartsOver) {
  HashTable<int, int> table(hash_int);
  table.insert(1, 1);
  table.insert(2, 2);
  int key, value, n = 0;
  while (table.iterate(key, value)) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(table.iterate(key, value), 1);  // the cursor was reset at the end
}

TEST(HashTable, ClearThenIterateStartsAfresh) {
  HashTable<int, int> table(hash_int);
  for (int i = 0; i < 4; ++i) table.insert(i, i);
  int key, value;
  // Leaves the table's own cursor in the middle of the walk, so that clear() has a position to
  // reset.
  ASSERT_EQ(table.iterate(key, value), 1);
  table.clear();
  EXPECT_EQ(table.iterate(key, value), 0);
  table.insert(100, 1);
  table.insert(200, 2);
  // A stale cursor from before clear() would skip buckets here.
  std::set<int> seen;
  while (table.iterate(key, value)) seen.insert(key);
  EXPECT_EQ(seen, (std::set<int>{100, 200}));
}

TEST(HashTable, RegisteredCursorBlocksGrowth) {
  HashTable<int, int> table(hash_int);
  for (int i = 0; i < 5; ++i) table.insert(i, i);
  {
    // Registers with the table for the length of this scope. Growth would move entries to other
    // buckets under the cursor, so the table stays at 7 buckets even with 30 entries, a load above
    // 4, and needsResize() answers false.
    HashTableCursor<int, int> cursor(&table);
    for (int i = 5; i < 30; ++i) table.insert(i, i);
    EXPECT_EQ(table.getTableSize(), 7);
    EXPECT_FALSE(table.needsResize());
  }
  table.insert(1000, 1);  // the cursor is gone: growth resumes
  EXPECT_GT(table.getTableSize(), 7);
}

TEST(HashTable, RegisteredCursorSurvivesRemovalOfItsEntries) {
  for (auto hash : {hash_int, one_bucket}) {
    HashTable<int, int> table(hash);
    for (int i = 0; i < 30; ++i) table.insert(i, i);
    HashTableCursor<int, int> cursor(&table);
    std::multiset<int> seen;
    const int* key;
    int* value;
    while (cursor.next(key, value)) {
      // The key is copied first, because the pointer refers to the entry that the removal below
      // takes out of the table.
      const int k = *key;
      seen.insert(k);
      // The entry just handed out, and the one the cursor now stands on.
      EXPECT_EQ(table.remove(k), 0);
      // The result is not checked: k + 1 may have been visited, and so removed, before k. In the
      // single chain the order partly runs downwards, so this does happen there.
      if (k % 3 == 0) table.remove(k + 1);
    }
    std::multiset<int> expected;
    for (int i = 0; i < 30; ++i) expected.insert(i);
    for (int i = 0; i < 30; i += 3) {
      // k + 1 was removed before the cursor reached it, unless it came first.
      if (!seen.count(i + 1)) expected.erase(i + 1);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), seen.size());
    // Each key went either when it was handed out or as the k + 1 of another, so none is left.
    EXPECT_EQ(table.getNumElements(), 0);
  }
}

TEST(HashTable, RemovingTheCursorsNextEntryMovesItOn) {
  HashTable<int, int> table(one_bucket);
  for (int i = 0; i < 3; ++i) table.insert(i, i);  // chain 2, 1, 0
  HashTableCursor<int, int> cursor(&table);
  const int* key;
  int* value;
  ASSERT_TRUE(cursor.next(key, value));
  EXPECT_EQ(*key, 2);
  // Having given 2, the cursor already stands on 1. The removal must push it on to 0, or its next
  // step would start from an entry that no longer exists.
  ASSERT_EQ(table.remove(1), 0);  // the entry the cursor would give next
  ASSERT_TRUE(cursor.next(key, value));
  EXPECT_EQ(*key, 0);
  EXPECT_FALSE(cursor.next(key, value));
}

TEST(HashTable, ClearFinishesRegisteredCursors) {
  HashTable<int, int> table(hash_int);
  table.insert(1, 1);
  HashTableCursor<int, int> cursor(&table);
  table.clear();
  const int* key;
  int* value;
  EXPECT_FALSE(cursor.next(key, value));
}

TEST(HashTable, MatchesUnorderedMapUnderRandomOperations) {
  // The fixed seed makes every run perform the same operations, so a failure can be repeated.
  std::mt19937 rng(12345);
  HashTable<int, int> table(hash_int);
  std::unordered_map<int, int> model;
  for (int step = 0; step < 20000; ++step) {
    // The remainder is made signed before the subtraction, which gives keys from -250 to 249. With
    // only 500 keys, 20000 steps hit present and absent keys alike.
    const int key = static_cast<int>(rng() % 500) - 250;
    const int value = static_cast<int>(rng());
    switch (rng() % 4) {
      case 0: {
        // emplace leaves an existing value alone, as insert without the replace flag does, and its
        // bool tells which of the two results the table must give.
        const bool fresh = model.emplace(key, value).second;
        EXPECT_EQ(table.insert(key, value), fresh ? 0 : -1);
        break;
      }
      case 1:
        model[key] = value;
        EXPECT_EQ(table.insert(key, value, true), 0);
        break;
      // erase returns the number of entries removed, 1 or 0, which maps to the table's 0 or -1.
      case 2: EXPECT_EQ(table.remove(key), model.erase(key) ? 0 : -1); break;
      default: {
        int found = 0;
        auto it = model.find(key);
        ASSERT_EQ(table.findValue(key, found), it == model.end() ? -1 : 0);
        if (it != model.end()) {
          EXPECT_EQ(found, it->second);
        }
      }
    }
    // Asserted at every step, so the test stops at the first operation where table and model part
    // ways.
    ASSERT_EQ(table.getNumElements(), static_cast<int>(model.size()));
  }
  std::map<int, int> walked;
  int key, value;
  table.startIterations();
  while (table.iterate(key, value)) walked.emplace(key, value);
  // Both sides go into ordered maps, because the two containers walk their entries in unrelated
  // orders.
  const std::map<int, int> expected(model.begin(), model.end());
  EXPECT_EQ(walked, expected);
  // Growth happens as soon as the load reaches 0.8, so with no cursor registered the load stays
  // below it after every insert.
  EXPECT_LT(static_cast<double>(table.getNumElements()) / table.getTableSize(), 0.8);
}

TEST(HashFunctions, Values) {
  EXPECT_EQ(hash_string(nullptr), 0u);
  EXPECT_EQ(hash_string(""), 0u);
  EXPECT_EQ(hash_string("ab"), 97u * 33 + 98);
  EXPECT_EQ(hash_string_nocase("MixedCase"), hash_string_nocase("mIXEDcASE"));
  EXPECT_NE(hash_string("MixedCase"), hash_string("mixedcase"));
  EXPECT_EQ(hash_string("\xff"), 255u);  // bytes are unsigned
  EXPECT_EQ(hash_mystring(MyString()), 0u);
  EXPECT_EQ(hash_strref(StrRef()), 0u);
  EXPECT_EQ(hash_std_string("ab"), hash_string("ab"));
  EXPECT_EQ(hash_int(-5), 5u);
  const std::pair<int, int> pair(2, 3);
  // The second member is multiplied by 19 and the first added: 3 * 19 + 2 = 59.
  EXPECT_EQ(hash_int_pair(pair), 3u * 19 + 2);
  // The upper and lower 32 bits are added: 5 + 7 = 12.
  EXPECT_EQ(hash_uint64(0x0000000500000007ull), 12u);
}

// Keys a peer builds from blocks that add alike under h = 33h + c ("Ez" and
// "FY") share one chain under the plain hash; under the keyed one they spread,
// and a table of them still finds every key, a key without buffer as "".
TEST(HashFunctions, KeyedHashSpreadsKeysCraftedToCollide) {
  std::vector<MyString> keys;
  for (int i = 0; i < 1024; ++i) {
    std::string key;
    // Each of the ten low bits of i picks one block, which gives 1024 different keys of 20
    // characters. The blocks are interchangeable under the plain hash: 'E' * 33 + 'z' = 69 * 33 +
    // 122 = 2399, and 'F' * 33 + 'Y' = 70 * 33 + 89 = 2399.
    for (int b = 0; b < 10; ++b) key += (i >> b) & 1 ? "FY" : "Ez";
    keys.emplace_back(key.c_str());
  }
  std::set<uint64_t> plain, keyed;
  HashTable<MyString, int> table(hash_mystring_keyed);
  for (int i = 0; i < 1024; ++i) {
    plain.insert(hash_mystring(keys[i]));
    keyed.insert(hash_mystring_keyed(keys[i]));
    ASSERT_EQ(table.insert(keys[i], i), 0);
  }
  EXPECT_EQ(plain.size(), 1u);
  EXPECT_EQ(keyed.size(), keys.size());
  for (int i = 0; i < 1024; ++i) {
    int value = -1;
    // The lookup builds a new MyString from the text, so the key has to match by content.
    ASSERT_EQ(table.findValue(MyString(keys[i].c_str()), value), 0);
    EXPECT_EQ(value, i);
  }
  EXPECT_EQ(hash_mystring_keyed(MyString()), hash_mystring_keyed(MyString("")));
}

TEST(HashFunctions, PointerHashAddsTheHalvesOfTheAddress) {
  const struct {
    uintptr_t address;
    uint64_t hash;
  } cases[] = {
      {0, 0},
      {0x7, 7},
      {0x0000000500000007ull, 12},
      {0xFFFFFFFFFFFFFFFFull, 0x1FFFFFFFEull},  // no 32-bit wrap of the sum
      {0x7FFF12345678ABCDull, 0x7FFF1234ull + 0x5678ABCDull},
  };
  for (const auto& c : cases) {
    // The addresses are made up and only hashed, never dereferenced.
    EXPECT_EQ(hash_pointer(reinterpret_cast<const void*>(c.address)), c.hash) << c.address;
  }
  int object = 0;
  int* typed = &object;
  EXPECT_EQ(hash_pointer(typed), hash_pointer(static_cast<const void*>(typed)));
}

TEST(HashTable, ExplicitRehashKeepsEveryEntry) {
  // Zero or a negative count asks for the usual growth, 2 * 7 + 1 = 15. A positive count is taken
  // as it is, even when it leaves more entries than buckets, as 5 entries in 3 or in 1.
  for (const auto& [n, size] :
       std::vector<std::pair<int, int>>{{0, 15}, {-1, 15}, {3, 3}, {1, 1}}) {
    HashTable<int, int> table(hash_int);
    // The keys 0, 7, 14, 21 and 28 all fall in bucket 0 of 7, so the rehash has to take a whole
    // chain apart.
    for (int i = 0; i < 5; ++i) table.insert(i * 7, i);
    ASSERT_EQ(table.getTableSize(), 7);
    table.rehash(n);
    EXPECT_EQ(table.getTableSize(), size) << n;
    for (int i = 0; i < 5; ++i) {
      int value = -1;
      EXPECT_EQ(table.findValue(i * 7, value), 0);
      EXPECT_EQ(value, i);
    }
    // The table's own walk starts over after a rehash and sees each once.
    std::set<int> keys;
    int key, value;
    while (table.iterate(key, value)) EXPECT_TRUE(keys.insert(key).second);
    EXPECT_EQ(keys.size(), 5u);
  }
}

// The walk order the bucket rule gives: a new entry goes to the head of its
// chain, and growth moves the entries bucket by bucket, each chain from its
// head, to the heads of their new chains.
class BucketModel {
 public:
  // The size must be above zero, since insert and remove take the key modulo the bucket count.
  explicit BucketModel(int size) : buckets_(static_cast<size_t>(size)) {}
  // Keys must be non-negative, as the cast to size_t would turn a negative one into a huge number,
  // and they must be new, as duplicates are not looked for.
  void insert(int key) {
    auto& chain = buckets_[static_cast<size_t>(key) % buckets_.size()];
    chain.insert(chain.begin(), key);
    // The count is raised inside the condition, so the load includes the new key: the sixth key in
    // 7 buckets gives 0.857 and triggers growth to 15.
    if (static_cast<double>(++count_) / static_cast<double>(buckets_.size()) >= 0.8) {
      std::vector<std::vector<int>> grown(2 * buckets_.size() + 1);
      for (const auto& old : buckets_) {
        for (int k : old) {
          auto& to = grown[static_cast<size_t>(k) % grown.size()];
          // Moving a chain from its head to the head of another reverses the entries that stay
          // together: 5, 4, 3 becomes 3, 4, 5.
          to.insert(to.begin(), k);
        }
      }
      buckets_.swap(grown);
    }
  }
  void remove(int key) {
    auto& chain = buckets_[static_cast<size_t>(key) % buckets_.size()];
    // The key must be present: erasing at end() is undefined behaviour.
    chain.erase(std::find(chain.begin(), chain.end(), key));
    --count_;
  }
  std::vector<int> walk() const {
    std::vector<int> keys;
    for (const auto& chain : buckets_) keys.insert(keys.end(), chain.begin(), chain.end());
    return keys;
  }

 private:
  std::vector<std::vector<int>> buckets_;
  int count_ = 0;
};

template <class Key>
std::vector<int> walk_keys(HashTable<Key, int>& table) {
  // Collects the values, not the keys. The caller stores each key's number as its value, so tables
  // with int and with text keys give lists that compare directly.
  std::vector<int> values;
  const Key* key;
  int* value;
  table.startIterations();
  while (table.iterateRefs(key, value)) values.push_back(*value);
  return values;
}

// Large enough to grow through many block sizes of nodes, with removals
// whose slots later inserts reuse, and a clear after which the table fills
// again.
TEST(HashTable, WalkOrderFollowsTheBucketRuleThroughGrowthRemovalAndClear) {
  HashTable<int, int> ints(hash_int);
  // Hashing a text to the number it spells puts it in the same bucket as the int key of the other
  // table, so one model describes both.
  HashTable<MyString, int> texts(
      [](const MyString& key) { return static_cast<uint64_t>(atoi(key.c_str())); });
  for (int round = 0; round < 2; ++round) {
    // A cleared table keeps its buckets.
    ASSERT_EQ(texts.getTableSize(), ints.getTableSize());
    BucketModel model(ints.getTableSize());
    // Even i give even keys and odd i give odd ones, so no key repeats. Multiples of 7 and of 15
    // crowd into single buckets while the table has 7 or 15 of them.
    const auto key_of = [](int i) { return (i % 2 == 0 ? 7 : 15) * i; };
    for (int i = 0; i < 20000; ++i) {
      const int key = key_of(i);
      model.insert(key);
      ASSERT_EQ(ints.insert(key, key), 0);
      ASSERT_EQ(texts.insert(MyString(std::to_string(key)), key), 0);
      // Each fifth step removes the key added two steps earlier: i = 4 takes out key_of(2) = 14,
      // and i = 9 takes out key_of(7) = 105. No key is picked twice, so each removal must succeed.
      if (i % 5 == 4) {
        const int gone = key_of(i - 2);
        model.remove(gone);
        ASSERT_EQ(ints.remove(gone), 0);
        ASSERT_EQ(texts.remove(MyString(std::to_string(gone))), 0);
      }
    }
    EXPECT_EQ(walk_keys(ints), model.walk()) << "round " << round;
    EXPECT_EQ(walk_keys(texts), model.walk()) << "round " << round;
    ints.clear();
    texts.clear();
    EXPECT_TRUE(walk_keys(ints).empty());
  }
}

TEST(HashTable, PointerKeys) {
  // Sized up front and never resized, so the element addresses used as keys stay valid.
  std::vector<int> objects(100);
  HashTable<int*, int> table(hash_pointer<int>);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(table.insert(&objects[static_cast<size_t>(i)], i), 0);
  EXPECT_EQ(table.insert(&objects[3], 99), -1);
  for (int i = 0; i < 100; ++i) {
    int value = -1;
    EXPECT_EQ(table.findValue(&objects[static_cast<size_t>(i)], value), 0);
    EXPECT_EQ(value, i);
  }
  int stranger = 0;
  EXPECT_EQ(table.exists(&stranger), -1);
  EXPECT_EQ(table.remove(&objects[50]), 0);
  EXPECT_EQ(table.exists(&objects[50]), -1);
  EXPECT_EQ(table.getNumElements(), 99);
}

TEST(HashTableDeathTest, MissingHashFunctionIsAnAssertion) {
  // EXPECT_EXIT runs the statement in a child process, which must end with status 4 and print the
  // assertion. The extra parentheses keep the comma between the template arguments from splitting
  // the macro's arguments.
  EXPECT_EXIT((HashTable<int, int>(nullptr)), ::testing::ExitedWithCode(4),
              "Assertion ERROR on \\(hashfcn != 0\\)");
}

}  // namespace
}  // namespace quarlo
