// Editing records named by expressions: the scoped twins and modification
// records, including modifications whose sources lie inside the target.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/text_forms/parser.h"
#include "tree_builders.h"

namespace jovalin {
namespace record_edits_test {
namespace {

using quarlo_test::Text;

// EXPECT_NE doesn't stop the test, so text that fails to parse is reported with its source and the
// caller still gets an empty pointer. The returned pointer owns the record.
std::unique_ptr<Jovalin> Parse(const char* text) {
  Jovalin* record = JovalinParser().ParseRecordText(text, true);
  EXPECT_NE(record, nullptr) << text;
  return std::unique_ptr<Jovalin>(record);
}

std::unique_ptr<ExprTree> Expr(const char* text) {
  return std::unique_ptr<ExprTree>(JovalinParser().ParseExprText(text, true));
}

// The record's attributes as sorted classic text.
std::string Attrs(const Jovalin& record) {
  // The attributes are collected from a clone, so the const record is left alone. The clone must
  // outlive the loop below, which still reads the collected trees.
  std::unique_ptr<Jovalin> copy(static_cast<Jovalin*>(record.Clone()));
  std::string text;
  Jovalin::AttrList attrs;
  copy->CollectAttrs(attrs);
  // The pairs sort by name first, which makes the text independent of the order in which the
  // record lists its attributes.
  std::sort(attrs.begin(), attrs.end());
  for (const auto& [name, tree] : attrs) text += name + "=" + Text(tree) + ";";
  return text;
}

TEST(ScopedEdits, OperateOnTheRecordTheScopeNames) {
  auto r = Parse("[nested = [a = 1]; n = 3]");
  auto nested = Expr("nested");
  // The nested record starts as a = 1, gains b, c and d, then loses a. Each edit lands there and
  // not in r, although r is the record the calls are made on.
  EXPECT_TRUE(r->ScopedInsertInt(nested.get(), "b", 2));
  EXPECT_TRUE(r->ScopedPutBool(nested.get(), "c", true));
  EXPECT_TRUE(r->ScopedInsertString(nested.get(), "d", "x"));
  EXPECT_TRUE(r->ScopedDeleteAttr(nested.get(), "a"));
  EXPECT_EQ(Attrs(*static_cast<Jovalin*>(r->LookupOwnExpr("nested"))), "b=2;c=true;d=\"x\";");
  // Detaching hands the tree to the caller, who must free it. It stays readable after it has left
  // the record.
  std::unique_ptr<ExprTree> detached(r->ScopedDetachAttr(nested.get(), "d"));
  ASSERT_TRUE(detached);
  EXPECT_EQ(Text(detached.get()), "\"x\"");

  const std::string before = Attrs(*r);
  auto number = Expr("n");
  auto missing = Expr("nowhere");
  // Three scopes that name no record: n evaluates to 3, nowhere is unbound, and the last is null.
  // The detach asks for "n", which r does bind, so a wrong fallback to r itself would show up here
  // and in the final comparison.
  for (ExprTree* scope : {number.get(), missing.get(), static_cast<ExprTree*>(nullptr)}) {
    EXPECT_FALSE(r->ScopedInsertInt(scope, "b", 2));
    EXPECT_EQ(r->ScopedDetachAttr(scope, "n"), nullptr);
  }
  std::unique_ptr<ExprTree> tree(quarlo_test::Int(1));
  // Only a successful insert takes the tree over. Had this one been taken, both the record and the
  // unique_ptr would delete it.
  EXPECT_FALSE(r->ScopedInsertExpr(number.get(), "z", tree.get())) << "the tree stays ours";
  EXPECT_EQ(Attrs(*r), before);
}

TEST(ScopedEdits, TheScopeExpressionKeepsItsOwnScope) {
  auto home = Parse("[s = other]");
  ExprTree* scope = home->LookupOwnExpr("s");
  auto r = Parse("[other = [x = 1]]");
  // The name other is bound only in r, so the insert can succeed only if the scope expression is
  // evaluated from r, even though it belongs to home.
  EXPECT_TRUE(r->ScopedInsertInt(scope, "y", 2));
  EXPECT_EQ(scope->ScopeRecord(), home.get()) << "borrowed for the evaluation only";
  EXPECT_EQ(Attrs(*static_cast<Jovalin*>(r->LookupOwnExpr("other"))), "x=1;y=2;");
}

TEST(Modification, ReplaceUpdatesAndDeletes) {
  struct Case {
    const char* target;
    const char* modification;
    const char* after;
  };
  // Deletes checks its whole list first: the 3 in { "a", 3 } keeps a as well, while the unbound
  // "zz" is just passed over. Replace comes before Updates, so a goes from 1 to 5 to 6. Context
  // moves the edit into a nested record, and one that is unbound or not a record leaves the target
  // unchanged.
  const Case cases[] = {
      {"[a = 1; b = 2; c = 3]", "[Deletes = { \"a\", \"b\" }]", "c=3;"},
      {"[a = 1; b = 2]", "[Deletes = { \"a\", 3 }]", "a=1;b=2;"},
      {"[a = 1; b = 2]", "[Deletes = { \"a\", \"zz\" }]", "b=2;"},
      {"[a = 1]", "[Deletes = \"a\"]", "a=1;"},
      {"[a = 1]", "[Replace = [x = 1]; Updates = [y = 2]]", "x=1;y=2;"},
      {"[a = 1]", "[Replace = [a = 5]; Updates = [a = 6]; Deletes = {\"b\"}]", "a=6;"},
      {"[a = 1]", "[Replace = undefined]", "a=1;"},
      {"[a = 1]", "[Updates = 3]", "a=1;"},
      {"[a = 1; in = [b = 2]]", "[Context = in; Updates = [c = 3]; Deletes = {\"b\"}]",
       "a=1;in=[ c = 3 ];"},
      {"[a = 1]", "[Context = a; Updates = [c = 3]]", "a=1;"},
      {"[a = 1]", "[Context = nothing; Deletes = {\"a\"}]", "a=1;"},
  };
  for (const Case& c : cases) {
    auto target = Parse(c.target);
    auto modification = Parse(c.modification);
    target->ApplyModification(*modification);
    EXPECT_EQ(Attrs(*target), c.after) << c.target << " with " << c.modification;
  }
}

// Sources that are the target or lie inside it are copied before the target
// is cleared, so their data survives.
TEST(Modification, SourcesInsideTheTarget) {
  auto itself = Parse("[x = 1; mod = [Replace = parent]]");
  // Replace evaluates to the target itself, so clearing first would leave nothing to copy. The
  // record must come out as it went in.
  itself->ApplyModification(*static_cast<Jovalin*>(itself->LookupOwnExpr("mod")));
  EXPECT_EQ(Attrs(*itself), "mod=[ Replace = parent ];x=1;");

  auto inside = Parse("[keep = [y = 2]; mod = [Replace = parent.keep]]");
  // Clearing the target removes keep, the source, and also mod, the modification being applied.
  // Only the copied y is left.
  inside->ApplyModification(*static_cast<Jovalin*>(inside->LookupOwnExpr("mod")));
  EXPECT_EQ(Attrs(*inside), "y=2;");

  auto deletesItself = Parse("[a = 1; b = 2; Deletes = {\"a\", \"Deletes\"}]");
  // Target and modification are one record, and the list names the attribute that holds it. The
  // names still have to take effect when Deletes itself goes.
  deletesItself->ApplyModification(*deletesItself);
  EXPECT_EQ(Attrs(*deletesItself), "b=2;");
}

}  // namespace
}  // namespace record_edits_test
}  // namespace jovalin
