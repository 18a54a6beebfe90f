// Copying attributes, collapsing chained parents and the type attributes.
#include "quarlo_utils/records/edits/compat_jovalin_edit.h"

#include <gtest/gtest.h>

#include "tests/support/record_text.h"

namespace quarlo {
namespace {

using recordtest::record_of;
using recordtest::text_of;

// Copies attributes between records, folds a chain of parents into one record, and stores and
// reads the two type attributes. Chained parents are linked by plain pointer and stay owned by the
// test, which declares them before the record that refers to them so that they are destroyed after
// it. LookupOwnExpr shows what a record itself holds, which separates a copied or folded value
// from one that is merely inherited.
TEST(CopyAttr, CopiesTheSourceOrRemovesTheTargetsBinding) {
  auto source = record_of("[Memory = 2 * Cpus; Cpus = 4]");
  auto parent = record_of("[Disk = 100; Memory = 1]");
  auto target = record_of("[Other = 1]");
  target->SetChainParent(parent.get());

  EXPECT_TRUE(copy_attr_same_name("Memory", target.get(), source.get()));
  EXPECT_EQ(text_of(target->LookupOwnExpr("Memory")), "2 * Cpus");
  EXPECT_NE(target->LookupOwnExpr("Memory"), source->LookupOwnExpr("Memory"));  // a copy

  // The source lacks Disk: the target's chained value is masked.
  EXPECT_TRUE(copy_attr_same_name("Disk", target.get(), source.get()));
  jovalin::Value v;
  // Success with an undefined value shows that the mask is a binding of its own; without it the
  // parent's 100 would come through.
  EXPECT_TRUE(target->ComputeAttr("Disk", v));
  EXPECT_TRUE(v.IsUndefinedValue());
  // Nothing to remove anywhere: the removal's own failure.
  EXPECT_FALSE(copy_attr_same_name("Nowhere", target.get(), source.get()));

  EXPECT_TRUE(copy_attr_within_record("Other2", target.get(), "Other"));
  // Source and target are the same binding here, so the expression being replaced is also the one
  // being read; it must still print as 1 below.
  EXPECT_TRUE(copy_attr_within_record("Other", target.get(), "Other"));  // onto itself
  EXPECT_EQ(text_of(target->LookupOwnExpr("Other")), "1");
  EXPECT_EQ(text_of(target->LookupOwnExpr("Other2")), "1");
  // The parent is named as the source directly, so the mask on the target's own Disk does not get
  // in the way.
  EXPECT_TRUE(
      copy_attr_between_records("FromParent", target.get(), "Disk", target->GetChainParent()));
  EXPECT_FALSE(copy_attr_between_records(nullptr, target.get(), "Disk", source.get()));
}

TEST(CollapseChainedParent, FoldsTheWholeChainUnderTheRecordsOwnValues) {
  auto grandparent = record_of("[Arch = \"X86_64\"; Disk = 1]");
  auto parent = record_of("[Disk = 100; Memory = 1]");
  auto record = record_of("[Memory = 2]");
  parent->SetChainParent(grandparent.get());
  record->SetChainParent(parent.get());

  // The nearest value wins: Memory stays 2 over the parent's 1, Disk is 100 over the grandparent's
  // 1, and Arch comes from the grandparent, which makes three attributes.
  collapse_chained_parent(record.get());
  EXPECT_EQ(record->GetChainParent(), nullptr);
  EXPECT_EQ(record->size(), 3u);
  EXPECT_EQ(text_of(record->LookupOwnExpr("Memory")), "2");
  EXPECT_EQ(text_of(record->LookupOwnExpr("Disk")), "100");
  EXPECT_EQ(text_of(record->LookupOwnExpr("Arch")), "\"X86_64\"");
  // Folding copies from the parents without emptying or unlinking them, since other records may be
  // chained to them.
  EXPECT_EQ(parent->size(), 2u);
  EXPECT_EQ(parent->GetChainParent(), grandparent.get());

  auto alone = record_of("[A = 1]");
  collapse_chained_parent(alone.get());
  EXPECT_EQ(alone->size(), 1u);
}

TEST(TypeAttrs, StoredAsStringsAndReadOnlyAsStrings) {
  auto record = record_of("[]");
  // A null type stores no attribute, and the getter then answers with an empty string rather than
  // null.
  store_my_type_attr(record.get(), nullptr);
  EXPECT_EQ(record->size(), 0u);
  EXPECT_STREQ(get_my_type_name(record.get()), "");

  store_my_type_attr(record.get(), "Job");
  store_target_type_attr(record.get(), "Machine");
  EXPECT_STREQ(get_my_type_name(record.get()), "Job");
  EXPECT_STREQ(get_target_type_name(record.get()), "Machine");

  // The integer replaces "Job" under the same name; it is not converted to "3" but read as if no
  // type were set.
  record->InsertInt("MyType", 3);
  EXPECT_STREQ(get_my_type_name(record.get()), "");
  EXPECT_STREQ(get_target_type_name(nullptr), "");
}

}  // namespace
}  // namespace quarlo
