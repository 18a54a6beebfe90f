// Internal and external references of expressions, trimmed to attribute names.
#include "quarlo_utils/records/expressions/compat_jovalin_refs.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/record_text.h"

namespace quarlo {
namespace {

using jovalin::NameSet;
using recordtest::record_of;

// Gathers the attributes an expression refers to, split into those found in the record (internal)
// and those expected elsewhere (external), and trims them to bare names. Results are added to what
// the caller's sets already hold, and either set may be null if it is not wanted. In the circular
// case the sets stay as they were, so a caller can keep using them after that failure.
TEST(TrimReferenceNames, ScopesAndSelectionsAreCutAway) {
  // The flag decides whether a scope such as "target." is cut. With it, "target.Memory" becomes
  // "Memory"; without it the scope itself is the name, giving "target". "MY" is not among the
  // scopes cut, so "MY.Memory" leaves "MY" in both modes of reading it as a name.
  struct Case {
    NameSet names;
    bool external;
    NameSet trimmed;
  } cases[] = {
      {{"TARGET.Memory", "other.Disk", ".left.Cpus", ".RIGHT.Arch", ".Rank", "a.b[0]"},
       true,
       {"Memory", "Disk", "Cpus", "Arch", "Rank", "a"}},
      {{".Requirements", "a.b[0]", "x[1]", "target.Memory"},
       false,
       {"Requirements", "a", "x", "target"}},
      // Duplicates merge; the set's first spelling stays.
      {{"target.Memory", "memory", "MY.Memory"}, true, {"memory", "MY"}},
      {{"target.", "."}, true, {""}},
  };
  // The reference is not const because trimming rewrites the set in the row itself.
  for (Case& c : cases) {
    trim_reference_names(c.names, c.external);
    EXPECT_EQ(c.names, c.trimmed);
  }
}

TEST(ExprReferences, InternalAndExternalNamesAddToTheSets) {
  auto record = record_of("[Memory = 10; Rank = Memory * 2; Requirements = .Rank > target.Memory]");
  ASSERT_TRUE(record);
  NameSet internal{"Kept"}, external{"Old"};
  // Memory lands in both sets by different routes: internally through Rank, externally through
  // target.Memory.
  EXPECT_TRUE(get_attr_references("Requirements", record.get(), &internal, &external));
  EXPECT_EQ(internal, (NameSet{"Kept", "Memory", "Rank"}));  // Rank's own references too
  EXPECT_EQ(external, (NameSet{"Memory", "Old"}));

  NameSet only_external;
  // Memory is missing from the result because the record defines it; a and undefinedname are not
  // defined there and so count as external.
  EXPECT_TRUE(get_expr_text_references("other.Disk > Memory && a.b[0] == undefinedname",
                                       record.get(), nullptr, &only_external));
  EXPECT_EQ(only_external, (NameSet{"a", "Disk", "undefinedname"}));

  // Unfinished text, leftover text, an absent attribute and a null tree are all refused.
  EXPECT_FALSE(get_expr_text_references("Memory >", record.get(), &internal, &external));
  EXPECT_FALSE(get_expr_text_references("Memory 1", record.get(), &internal, &external));
  EXPECT_FALSE(get_attr_references("Absent", record.get(), &internal, &external));
  EXPECT_FALSE(get_expr_references(nullptr, record.get(), &internal, &external));
}

TEST(ExprReferences, CircularReferenceIsLoggedAndChangesNoSet) {
  quarlo_test::LogCapture log;
  auto record = record_of("[A = B; B = A; Name = \"x\"; ClaimId = \"secret\"]");
  NameSet internal{"Kept"}, external{"Kept"};
  EXPECT_FALSE(get_attr_references("A", record.get(), &internal, &external));
  EXPECT_EQ(internal, NameSet{"Kept"});
  EXPECT_EQ(external, NameSet{"Kept"});
  const std::vector<std::string> expected = {
      "warning: failed to get all attribute references in Jovalin (perhaps caused by circular "
      "reference).",
      "A = B", "B = A", "Name = \"x\"",  // the private ClaimId is left out
      "End of offending ad."};
  EXPECT_EQ(log.lines(), expected);
}

}  // namespace
}  // namespace quarlo
