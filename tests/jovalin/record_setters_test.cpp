// Setters by C-string name and by joined prefix and name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"

namespace jovalin {
namespace {

TEST(RecordSetters, EachTypeLandsUnderItsName) {
  Jovalin record;
  EXPECT_TRUE(record.SetAttrInt("I", -3));
  EXPECT_TRUE(record.SetAttrLong("L", 7));
  EXPECT_TRUE(record.SetAttrInt64("Big", INT64_C(1) << 40));
  // The setter accepts the full unsigned range, but the value is stored as a signed 64-bit
  // integer. The largest one therefore reads back as -1 below.
  EXPECT_TRUE(record.SetAttrUInt64("Huge", UINT64_MAX));
  EXPECT_TRUE(record.SetAttrReal("R", 2.5));
  EXPECT_TRUE(record.SetAttrString("S", "text"));
  // Prefix and name are joined with nothing between them, giving RecentRate. A null half counts as
  // empty, so the next two calls bind Plain and Prefix.
  EXPECT_TRUE(record.SetAttrRealJoined("Recent", "Rate", 0.5));
  EXPECT_TRUE(record.SetAttrStringJoined(nullptr, "Plain", "p"));
  EXPECT_TRUE(record.SetAttrStringJoined("Prefix", nullptr, "q"));

  int32_t i = 0;
  int64_t big = 0;
  double r = 0;
  std::string s;
  EXPECT_TRUE(record.ComputeAttrIntExact("I", i));
  EXPECT_EQ(i, -3);
  EXPECT_TRUE(record.ComputeAttrIntExact("L", i));
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(record.ComputeAttrInt64Exact("Big", big));
  EXPECT_EQ(big, INT64_C(1) << 40);
  EXPECT_TRUE(record.ComputeAttrInt64Exact("Huge", big));
  EXPECT_EQ(big, -1);  // taken as signed
  EXPECT_TRUE(record.ComputeAttrRealExact("R", r));
  EXPECT_EQ(r, 2.5);
  EXPECT_TRUE(record.ComputeAttrRealExact("RecentRate", r));
  EXPECT_EQ(r, 0.5);
  EXPECT_TRUE(record.ComputeAttrString("S", s));
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(record.ComputeAttrString("Plain", s));
  EXPECT_EQ(s, "p");
  EXPECT_TRUE(record.ComputeAttrString("Prefix", s));
  EXPECT_EQ(s, "q");
  // Nine setters ran with nine different names. The count also shows that a joined name adds one
  // attribute and leaves none behind for its parts.
  EXPECT_EQ(record.size(), 9u);
}

TEST(RecordSetters, Int64AndRealOverwriteABoundLiteralInPlace) {
  Jovalin record;
  record.InsertInt("Count", 1);
  // The address of the bound tree is kept to tell an overwrite from a replacement. If a setter put
  // in a new literal, pointers obtained earlier would no longer refer to the bound tree.
  const ExprTree* before = record.LookupExpr("Count");
  EXPECT_TRUE(record.SetAttrInt64("Count", 2));
  EXPECT_EQ(record.LookupExpr("Count"), before);
  // The same literal changes from integer to real in place. The exact read below confirms that its
  // type changed with its value, since it would refuse an integer.
  EXPECT_TRUE(record.SetAttrReal("Count", 1.5));
  EXPECT_EQ(record.LookupExpr("Count"), before);
  double r = 0;
  EXPECT_TRUE(record.ComputeAttrRealExact("Count", r));
  EXPECT_EQ(r, 1.5);
}

TEST(RecordSetters, NoNameBindsNothing) {
  Jovalin record;
  // The error code is global and may still hold a value from earlier code, so it is cleared to
  // make sure that the check below sees this call's own report.
  LastErrorCode = 0;
  EXPECT_FALSE(record.SetAttrInt(nullptr, 1));
  EXPECT_EQ(LastErrorCode, ERR_MISSING_ATTRNAME);
  EXPECT_FALSE(record.SetAttrString("", "x"));
  EXPECT_FALSE(record.SetAttrInt64(nullptr, 1));
  EXPECT_FALSE(record.SetAttrReal("", 1.0));
  // A joined setter needs at least one non-empty half. Two null or two empty halves join to no
  // name, and nothing is bound.
  EXPECT_FALSE(record.SetAttrRealJoined(nullptr, nullptr, 1.0));
  EXPECT_FALSE(record.SetAttrStringJoined("", "", "x"));
  EXPECT_EQ(record.size(), 0u);
}

}  // namespace
}  // namespace jovalin
