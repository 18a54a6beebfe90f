// Lists of records: membership, the cursor under removal, owning and
// borrowing lists, counting, shuffling and sorting.
#include "quarlo_utils/records/matching/compat_jovalin_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarlo_utils/random/random_numbers.h"
#include "tests/support/record_text.h"

namespace quarlo {
namespace compat_jovalin_list_test {
namespace {

using jovalin::Jovalin;

// A record that counts its destructions.
struct CountedRecord : Jovalin {
  // The counter is borrowed and must outlive the record, because the destructor writes to it.
  explicit CountedRecord(int id, int* deaths) : deaths_(deaths) { InsertInt("Id", id); }
  ~CountedRecord() override { ++*deaths_; }
  int* deaths_;
};

// Gives -1 for a record without an Id, a value that no record in these tests has. The record must
// not be null.
int id_of(Jovalin* r) {
  int id = -1;
  r->ComputeAttrInt("Id", id);
  return id;
}

// Visits the list from its head and moves the cursor while doing so, so calling it in the middle
// of another walk loses that walk's position.
std::vector<int> walk(JovalinListDoesNotDeleteAds& list) {
  std::vector<int> ids;
  list.resetCursor();
  while (Jovalin* r = list.advanceCursor()) ids.push_back(id_of(r));
  list.endScan();
  return ids;
}

struct Records {
  explicit Records(int n) {
    for (int i = 0; i < n; ++i) owned.push_back(std::make_unique<CountedRecord>(i, &deaths));
  }
  Jovalin* operator[](int i) { return owned[static_cast<size_t>(i)].get(); }
  // Must stay declared before owned. Members are destroyed in reverse order, so the records die
  // while the counter they increment still exists.
  int deaths = 0;
  std::vector<std::unique_ptr<CountedRecord>> owned;
};

TEST(RecordList, AppendRemoveAndCursor) {
  Records r(4);
  JovalinListDoesNotDeleteAds list;
  EXPECT_EQ(list.length(), 0);
  EXPECT_EQ(list.advanceCursor(), nullptr);
  for (int i = 0; i < 4; ++i) list.appendRecord(r[i]);
  list.appendRecord(r[1]);     // held once
  list.appendRecord(nullptr);  // a null entry would end every walk early
  EXPECT_EQ(list.length(), 4);
  EXPECT_EQ(walk(list), (std::vector<int>{0, 1, 2, 3}));

  Records stranger(1);
  // A record that is not in the list yields 0 and leaves the length alone.
  EXPECT_EQ(list.removeRecord(stranger[0]), 0);
  EXPECT_EQ(list.length(), 4);

  // Removing the record under the cursor: the walk goes on with its successor.
  list.resetCursor();
  EXPECT_EQ(id_of(list.advanceCursor()), 0);
  EXPECT_EQ(id_of(list.advanceCursor()), 1);
  EXPECT_EQ(list.removeRecord(r[1]), 1);
  EXPECT_EQ(id_of(list.advanceCursor()), 2);
  // Appending during a walk: the new record is still visited.
  list.appendRecord(r[1]);
  EXPECT_EQ(id_of(list.advanceCursor()), 3);
  EXPECT_EQ(id_of(list.advanceCursor()), 1);
  EXPECT_EQ(list.advanceCursor(), nullptr);
  // Removing the first and the last.
  EXPECT_EQ(list.removeRecord(r[0]), 1);
  EXPECT_EQ(list.removeRecord(r[1]), 1);
  EXPECT_EQ(walk(list), (std::vector<int>{2, 3}));

  list.clearList();
  EXPECT_EQ(list.length(), 0);
  // Record 3 was a member before the clear. As a record is held once, appending it works only if
  // clearing also forgot who was in the list.
  list.appendRecord(r[3]);
  EXPECT_EQ(list.length(), 1);
  EXPECT_EQ(walk(list), (std::vector<int>{3}));
  EXPECT_EQ(r.deaths, 0);  // a borrowing list deletes nothing
}

TEST(RecordList, OwningListDeletesItsRecordsOnly) {
  int deaths = 0;
  auto* kept = new CountedRecord(9, &deaths);
  {
    JovalinList owner;
    // Declared after owner and so destroyed first, while the records it points to still exist.
    JovalinListDoesNotDeleteAds borrower;
    for (int i = 0; i < 5; ++i) {
      auto* r = new CountedRecord(i, &deaths);
      owner.appendRecord(r);
      borrower.appendRecord(r);
    }
    borrower.appendRecord(kept);
    owner.appendRecord(kept);
    EXPECT_EQ(owner.removeRecord(kept), 1);  // back in the caller's hands
    // Already taken out, so the owning list finds nothing and deletes nothing; kept stays valid
    // until the explicit delete.
    EXPECT_EQ(owner.removeAndDelete(kept), 0);
    // The comma operators reset the cursor and advance twice, which yields the record with Id 1.
    Jovalin* third = (owner.resetCursor(), owner.advanceCursor(), owner.advanceCursor());
    // Taken out of the borrowing list before the owner deletes it, otherwise the borrower would
    // keep a dangling pointer.
    EXPECT_EQ(borrower.removeRecord(third), 1);
    EXPECT_EQ(owner.removeAndDelete(third), 1);
    EXPECT_EQ(deaths, 1);
  }
  EXPECT_EQ(deaths, 5);  // the owner's four, not the kept one
  delete kept;

  deaths = 0;
  JovalinList owner;
  owner.appendRecord(new CountedRecord(1, &deaths));
  // Clearing an owning list deletes its records at once, without waiting for the list's
  // destructor.
  owner.clearList();
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(owner.length(), 0);
}

TEST(RecordList, CountMatching) {
  Records r(6);
  JovalinListDoesNotDeleteAds list;
  for (int i = 0; i < 6; ++i) list.appendRecord(r[i]);
  auto even = recordtest::expr_of("Id % 2 == 0");
  auto none = recordtest::expr_of("Id > 100");
  auto undefined = recordtest::expr_of("Missing > 1");
  // Ids 0, 2 and 4 match. An undefined result, as for Missing > 1, does not count as a match, and
  // neither does a null expression.
  EXPECT_EQ(list.countMatching(even.get()), 3);
  EXPECT_EQ(list.countMatching(none.get()), 0);
  EXPECT_EQ(list.countMatching(undefined.get()), 0);
  EXPECT_EQ(list.countMatching(nullptr), 0);
  EXPECT_EQ(id_of(list.advanceCursor()), 0);  // the count left the cursor at the head
}

// The comparison answers 1 when the first record belongs before the second. The last argument is
// the pointer given to sort, passed through unchanged; the next function uses it to count its
// calls.
int by_id(Jovalin* a, Jovalin* b, void*) { return id_of(a) < id_of(b) ? 1 : 0; }
int by_id_descending_counted(Jovalin* a, Jovalin* b, void* calls) {
  ++*static_cast<int*>(calls);
  return id_of(a) > id_of(b) ? 1 : 7;  // anything but 1 means "not before"
}

TEST(RecordList, SortKeepsTheCursorOnItsRecord) {
  Records r(50);
  JovalinListDoesNotDeleteAds list;
  std::vector<int> order(50);
  // 17 and 50 share no factor, so this gives every number from 0 to 49 once, in mixed order: 0,
  // 17, 34, 1 and so on.
  for (int i = 0; i < 50; ++i) order[static_cast<size_t>(i)] = (i * 17) % 50;
  for (int i : order) list.appendRecord(r[i]);
  list.resetCursor();
  for (int i = 0; i < 10; ++i) list.advanceCursor();
  // Ten advances leave the cursor on the tenth record, whose Id is 9 * 17 % 50 = 3. After the
  // ascending sort its successor must be 4.
  const int under_cursor = order[9];

  list.sort(by_id, nullptr);
  EXPECT_EQ(id_of(list.advanceCursor()), under_cursor + 1);
  std::vector<int> sorted = walk(list);
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(sorted, want);

  int calls = 0;
  list.sort(by_id_descending_counted, &calls);
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(walk(list), want);
  EXPECT_GT(calls, 0);

  JovalinListDoesNotDeleteAds empty;
  empty.sort(by_id, nullptr);
  EXPECT_EQ(empty.length(), 0);
}

// Answers 0, 1 or 2 regardless of the records, so it describes no consistent order. With std::sort
// such a comparison would be undefined behaviour; the list's sort still has to end and keep its
// members.
int coin_flip(Jovalin*, Jovalin*, void* engine) {
  return static_cast<int>((*static_cast<std::mt19937*>(engine))() % 3);
}

TEST(RecordList, SortWithAnAnswerAtRandomKeepsEveryRecordOnce) {
  // The fixed seed gives the same answers in every run, so a failure can be repeated.
  std::mt19937 engine(42);
  for (int n : {2, 3, 16, 17, 100, 1000}) {
    Records r(n);
    JovalinListDoesNotDeleteAds list;
    for (int i = 0; i < n; ++i) list.appendRecord(r[i]);
    for (int round = 0; round < 5; ++round) list.sort(coin_flip, &engine);
    std::vector<int> ids = walk(list);
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], i);
    // The index still maps every record to its node.
    for (int i = 0; i < n; ++i) EXPECT_EQ(list.removeRecord(r[i]), 1);
    EXPECT_EQ(list.length(), 0);
  }
}

TEST(RecordList, ShufflesOfThreeAreEven) {
  quarlo_srand(12345);
  Records r(3);
  std::map<std::vector<int>, int> seen;
  constexpr int kDraws = 60000;
  for (int draw = 0; draw < kDraws; ++draw) {
    // A new list for each draw, so every shuffle starts from 0, 1, 2 and does not build on the
    // result of the one before.
    JovalinListDoesNotDeleteAds list;
    for (int i = 0; i < 3; ++i) list.appendRecord(r[i]);
    list.shuffle();
    ++seen[walk(list)];
  }
  ASSERT_EQ(seen.size(), 6u);
  // Chi-square with 5 degrees of freedom; 20.5 is the 0.1% tail.
  double chi2 = 0;
  for (const auto& [order, count] : seen) {
    // 60000 draws over 3! = 6 orders make 10000 expected for each. An order seen 10100 times adds
    // 100 * 100 / 10000 = 1 to the sum.
    const double expected = kDraws / 6.0;
    chi2 += (count - expected) * (count - expected) / expected;
  }
  EXPECT_LT(chi2, 20.5);
}

TEST(RecordList, ShuffleKeepsCursorAndMembers) {
  quarlo_srand(7);
  Records r(40);
  JovalinListDoesNotDeleteAds list;
  for (int i = 0; i < 40; ++i) list.appendRecord(r[i]);
  list.resetCursor();
  list.advanceCursor();
  Jovalin* under = list.advanceCursor();  // record 1
  list.shuffle();
  // The cursor stayed on its record: the next one is its new successor.
  Jovalin* after = list.advanceCursor();
  // The successor has to be fetched before this walk, which moves the cursor away from its record.
  std::vector<int> ids = walk(list);
  auto at = std::find(ids.begin(), ids.end(), id_of(under));
  ASSERT_NE(at, ids.end());
  // The shuffle may have put the record under the cursor last; then it has no successor and the
  // advance above returned null.
  if (at + 1 == ids.end()) {
    EXPECT_EQ(after, nullptr);
  } else {
    EXPECT_EQ(id_of(after), *(at + 1));
  }
  std::vector<int> identity(40);
  for (int i = 0; i < 40; ++i) identity[static_cast<size_t>(i)] = i;
  // Shows that the shuffle changed the order at all; the sorted comparison below shows that no
  // record was lost or doubled.
  EXPECT_NE(ids, identity);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, identity);
}

}  // namespace
}  // namespace compat_jovalin_list_test
}  // namespace quarlo
