#include "quarlo_utils/stats/classy_counted_ptr.h"

#include <gtest/gtest.h>

namespace {

using quarlo::classy_counted_ptr;
using quarlo::ClassyCountedPtr;

// Counts its own destructions so a test sees exactly when it is deleted.
struct Tracked : ClassyCountedPtr {
  explicit Tracked(int* deaths) : deaths(deaths) {}
  ~Tracked() override { ++*deaths; }
  int* deaths;
};

// A chain link that holds the only count on the next link.
struct Node : ClassyCountedPtr {
  explicit Node(int* deaths) : deaths(deaths) {}
  ~Node() override { ++*deaths; }
  classy_counted_ptr<Node> next;
  int* deaths;
};

TEST(ClassyCountedPtrTest, LastOfThreeHoldersDeletesOnce) {
  int deaths = 0;
  auto* first = new classy_counted_ptr<Tracked>(new Tracked(&deaths));
  auto* second = new classy_counted_ptr<Tracked>(*first);
  auto* third = new classy_counted_ptr<Tracked>(*second);
  EXPECT_EQ((*first)->refCount(), 3);
  delete first;
  delete third;
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ((*second)->refCount(), 1);
  delete second;
  EXPECT_EQ(deaths, 1);
}

TEST(ClassyCountedPtrTest, AssignmentKeepsCountsRight) {
  int deaths = 0;
  classy_counted_ptr<Tracked> p(new Tracked(&deaths));
  auto& alias = p;
  p = alias;  // self-assignment
  EXPECT_EQ(p->refCount(), 1);
  EXPECT_EQ(deaths, 0);

  classy_counted_ptr<Tracked> other(new Tracked(&deaths));
  p = other;  // the first object loses its only holder
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(other->refCount(), 2);

  p = nullptr;
  other = classy_counted_ptr<Tracked>();
  EXPECT_EQ(deaths, 2);
  EXPECT_TRUE(p == nullptr);
}

TEST(ClassyCountedPtrTest, NullHolderTouchesNothing) {
  classy_counted_ptr<Tracked> empty;
  classy_counted_ptr<Tracked> copy(empty);
  copy = empty;
  EXPECT_FALSE(copy);
  EXPECT_EQ(copy.get(), nullptr);
}

TEST(ClassyCountedPtrTest, WalkingAChainThroughItsOnlyCountsIsSafe) {
  int deaths = 0;
  classy_counted_ptr<Node> p(new Node(&deaths));
  p->next = new Node(&deaths);
  p->next->next = new Node(&deaths);
  // The old node holds the only count on the new one: it must be counted
  // before the old node goes.
  int steps = 0;
  while (p->next) {
    p = p->next;
    ++steps;
    EXPECT_EQ(deaths, steps);
    EXPECT_EQ(p->refCount(), 1);
  }
  p = nullptr;
  EXPECT_EQ(deaths, 3);
}

TEST(ClassyCountedPtrDeathTest, DestroyingACountedObjectIsFatal) {
  EXPECT_EXIT(
      {
        int deaths = 0;
        auto* raw = new Tracked(&deaths);
        classy_counted_ptr<Tracked> holder(raw);
        delete raw;
      },
      testing::ExitedWithCode(4), "Assertion ERROR on \\(m_ref_count == 0\\)");
}

TEST(ClassyCountedPtrDeathTest, ReleasingAtZeroIsFatal) {
  EXPECT_EXIT(
      {
        int deaths = 0;
        Tracked object(&deaths);
        object.releaseRef();
      },
      testing::ExitedWithCode(4), "Assertion ERROR on \\(m_ref_count > 0\\)");
}

}  // namespace
