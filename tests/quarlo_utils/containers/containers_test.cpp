/*
 * Checks an array that grows when indexed, a list that stores values in a growing buffer, and a
 * list that links pointers to items its caller owns. Both lists carry a cursor of their own that
 * next, insert and remove calls move or act on, so the order of calls decides what each edit
 * touches. Separate walker objects read a list without disturbing that cursor. The death tests
 * cover the misuse and memory failures that end the process.
 */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "quarlo_utils/containers/ExtArray.h"
#include "quarlo_utils/containers/SimpleList.h"
#include "quarlo_utils/containers/list.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {
namespace {

TEST(ExtArray, GrowsToTwiceTheIndexWithTheFiller) {
  ExtArray<int> a(4);
  a.setFiller(-7);
  EXPECT_EQ(a.getlast(), -1);
  // Writing past the end grows the array to 2 * 9 = 18 slots, and the new slots other than 9 hold
  // the filler set beforehand.
  a[9] = 1;
  EXPECT_EQ(a.getsize(), 18);
  EXPECT_EQ(a.getlast(), 9);
  for (int i = 4; i < 18; ++i) {
    if (i != 9) {
      EXPECT_EQ(a[i], -7) << i;
    }
  }
  // Reading through operator[] counts as use, so the loop above raised the last index from 9 to
  // 17.
  EXPECT_EQ(a.getlast(), 17);
  a[-3] = 5;  // taken as 0
  EXPECT_EQ(a[0], 5);
}

TEST(ExtArray, ZeroSizeGrowsToIndexPlusOne) {
  ExtArray<MyString> a(0);
  // Twice index 0 would leave no slot at all, so the size becomes index + 1 = 1.
  a[0] = "x";
  EXPECT_EQ(a.getsize(), 1);
  EXPECT_STREQ(a[0].c_str(), "x");
  ExtArray<MyString> copy(a);
  a[0] = "y";
  EXPECT_STREQ(copy[0].c_str(), "x");
}

// Uses a walker so that tests can look at the contents between two cursor operations without
// moving the list's cursor.
std::vector<int> items_of(SimpleList<int>& list) {
  std::vector<int> out;
  SimpleListWalker<int> walker(list);
  const int* item;
  while (walker.next(item)) out.push_back(*item);
  return out;
}

TEST(SimpleList, AppendDoublesCapacity) {
  SimpleList<int> list;
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(list.Append(i));
  EXPECT_EQ(list.number(), 3);
  EXPECT_EQ(items_of(list), (std::vector<int>{1, 2, 3}));
}

// Watches the virtual slot: Append must grow through setCapacity.
class WatchedList : public SimpleList<int> {
 public:
  std::vector<int> requests;
  // Records the request and passes it on, because Append needs the larger buffer to go on.
  bool setCapacity(int n) override {
    requests.push_back(n);
    return SimpleList<int>::setCapacity(n);
  }
};

TEST(SimpleList, GrowthGoesThroughTheVirtualSlot) {
  WatchedList list;
  for (int i = 0; i < 5; ++i) list.Append(i);
  // The first item fits without a request. The second, third and fifth find the buffer full and
  // ask for double: 2, 4, 8.
  EXPECT_EQ(list.requests, (std::vector<int>{2, 4, 8}));
}

TEST(SimpleList, SetCapacityKeepsAtMostNMinusOneAndACursorInside) {
  SimpleList<int> list;
  for (int i = 1; i <= 3; ++i) list.Append(i);
  int item;
  while (list.next(item)) {
  }  // cursor on the last item (index 2)
  // A capacity of n leaves n - 1 items, so 2 keeps just the first of three, and the cursor on
  // index 2 has to be pulled back.
  EXPECT_TRUE(list.setCapacity(2));
  EXPECT_EQ(list.number(), 1);
  EXPECT_EQ(items_of(list), (std::vector<int>{1}));
  // The cursor stands on the remaining last item, not past it: removing the
  // current item removes that one and leaves a consistent empty list.
  list.removeCurrent();
  EXPECT_EQ(list.number(), 0);
  EXPECT_FALSE(list.next(item));
  EXPECT_TRUE(list.Append(9));
  list.rewind();
  ASSERT_TRUE(list.next(item));
  EXPECT_EQ(item, 9);
  EXPECT_FALSE(list.setCapacity(0));
}

TEST(SimpleList, CursorEditing) {
  SimpleList<int> list;
  for (int i : {1, 2, 3}) list.Append(i);
  int item;
  list.rewind();
  list.next(item);
  list.next(item);  // on 2
  // Inserts before the current item and shifts the cursor along with it, so it still stands on 2,
  // now at index 2.
  EXPECT_TRUE(list.insertHere(9));
  EXPECT_EQ(items_of(list), (std::vector<int>{1, 9, 2, 3}));
  list.removeCurrent();  // the cursor stayed on 2
  EXPECT_EQ(items_of(list), (std::vector<int>{1, 9, 3}));
  // Removing the current item steps the cursor back to 9, so the next call gives 3 without
  // skipping it.
  ASSERT_TRUE(list.next(item));
  EXPECT_EQ(item, 3);
  EXPECT_TRUE(list.addFirst(0));
  EXPECT_EQ(items_of(list), (std::vector<int>{0, 1, 9, 3}));
}

TEST(SimpleList, RemoveMatching) {
  SimpleList<int> list;
  for (int i : {5, 5, 1, 5, 2}) list.Append(i);
  // With false only the first match goes; with true every match goes. The result tells whether
  // anything was removed.
  EXPECT_TRUE(list.removeMatching(5, false));
  EXPECT_EQ(items_of(list), (std::vector<int>{5, 1, 5, 2}));
  EXPECT_TRUE(list.removeMatching(5, true));
  EXPECT_EQ(items_of(list), (std::vector<int>{1, 2}));
  EXPECT_FALSE(list.removeMatching(5, true));
  SimpleList<int> copy(list);
  list.clear();
  EXPECT_EQ(items_of(copy), (std::vector<int>{1, 2}));
}

TEST(List, CursorWalkAndRemoval) {
  List<char> list;
  // The list hands back the same pointers it was given, so the checks below compare addresses, not
  // text.
  char a[] = "a", b[] = "b", c[] = "c";
  EXPECT_EQ(list.nextItem(), nullptr);
  EXPECT_EQ(list.currentItem(), nullptr);
  list.appendItem(a);
  list.appendItem(c);
  EXPECT_EQ(list.currentItem(), c);  // append moves the cursor
  list.insert_before_current(b);
  list.rewindCursor();
  EXPECT_EQ(list.nextItem(), a);
  EXPECT_EQ(list.nextItem(), b);
  list.removeCurrent();  // b; the cursor steps back onto a
  EXPECT_EQ(list.currentItem(), a);
  EXPECT_EQ(list.nextItem(), c);
  EXPECT_EQ(list.nextItem(), nullptr);
  EXPECT_TRUE(list.cursorAtEnd());
  EXPECT_EQ(list.itemCount(), 2);

  ListWalker<char> walker(list);
  EXPECT_EQ(walker.next(), a);
  EXPECT_EQ(walker.next(), c);
  EXPECT_EQ(walker.next(), nullptr);
  walker.toBeforeFirst();
  EXPECT_EQ(walker.next(), a);
  EXPECT_EQ(ListWalker<char>().next(), nullptr);
}

TEST(ListDeathTest, RemovingAtTheDummyIsAnAssertion) {
  List<char> list;
  // The cursor of an empty list stands on the dummy node, which is no item and must not be
  // removed.
  EXPECT_EXIT(list.removeCurrent(), ::testing::ExitedWithCode(4),
              "Assertion ERROR on \\(current != dummy\\)");
}

}  // namespace
}  // namespace quarlo

namespace quarlo {
namespace {

TEST(ExtArrayDeathTest, OutOfMemoryLogsAndExitsWithStatusOne) {
  // The message goes through the log; a tool logs to standard error.
  dprintf_setup_for_tool("TOOL", nullptr, nullptr);
  EXPECT_EXIT(ext_array_out_of_memory(), ::testing::ExitedWithCode(1), "ExtArray: Out of memory");
  // An index whose slot no int-sized array can hold.
  ExtArray<char> a(1);
  // The index is valid as an int, but the array would need INT_MAX + 1 slots, a count that int
  // cannot hold.
  EXPECT_EXIT(a[INT_MAX] = 'x', ::testing::ExitedWithCode(1), "ExtArray: Out of memory");
}

}  // namespace
}  // namespace quarlo
