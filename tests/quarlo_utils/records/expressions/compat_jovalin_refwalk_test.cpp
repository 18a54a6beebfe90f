// Walking, collecting and renaming attribute references.
#include "quarlo_utils/records/expressions/compat_jovalin_refwalk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "tests/support/record_text.h"

namespace quarlo {
namespace {

using jovalin::NameSet;
using recordtest::expr_of;
using recordtest::text_of;

// Walks expression trees to visit, collect and rename attribute references. The visitor hands its
// callback the name, the scope and whether the reference is absolute, and adds up what the
// callback returns; the collectors return the number of references reached, and renaming returns
// the number of changes made in the tree. Collecting looks inside shared cached expressions,
// whereas renaming leaves them alone, because a change there would show up in other records too.
TEST(AttrRefWalk, CollectsNamesAndScopes) {
  // The count is of references, not of distinct names: ".Abs + abs" reaches two but stores one. In
  // "x.y.z" the scope is the expression x.y, so the walk goes into that and reports y with scope
  // x, once. In a nested record the defined names d and g are not references; e and h.i are.
  struct Case {
    const char* text;
    bool separate_scopes;
    NameSet names;
    NameSet scopes;
    int reached;
  } cases[] = {
      {"A + B.C * D", true, {"A", "C", "D"}, {"B"}, 3},
      {"A + B.C * D", false, {"A", "B", "C", "D"}, {}, 3},
      {"x.y.z > 1", true, {"y"}, {"x"}, 1},  // only what the scope expression holds
      {"f(a, {b, c}, [d = e; g = h.i])", true, {"a", "b", "c", "e", "i"}, {"h"}, 5},
      {".Abs + abs", true, {"Abs"}, {}, 2},  // one name whatever the case
      {"(1 + 2) * \"s\"", true, {}, {}, 0},
      {"a ? b : c", true, {"a", "b", "c"}, {}, 3},
  };
  for (const Case& c : cases) {
    auto tree = expr_of(c.text);
    ASSERT_TRUE(tree) << c.text;
    NameSet names, scopes;
    // Without a scope set the scopes go in with the names, so "A + B.C * D" also yields B while
    // the count stays 3.
    EXPECT_EQ(collect_attr_refs(tree.get(), names, c.separate_scopes ? &scopes : nullptr),
              c.reached)
        << c.text;
    EXPECT_EQ(names, c.names) << c.text;
    EXPECT_EQ(scopes, c.scopes) << c.text;
  }
  NameSet names;
  EXPECT_EQ(collect_attr_refs(nullptr, names, nullptr), 0);
}

TEST(AttrRefWalk, ScopedCollectionAndTheVisitorsSum) {
  auto tree = expr_of("TARGET.Memory > MY.Memory && target.Disk > 0 && Memory");
  NameSet out;
  // The result counts all four references, though only the two scoped by target, in either case,
  // add their names.
  EXPECT_EQ(collect_scoped_attr_refs(tree.get(), out, "target"), 4);
  EXPECT_EQ(out, (NameSet{"Disk", "Memory"}));

  struct Seen {
    std::string log;
  } seen;
  // The lambda captures nothing, so its state travels through the data pointer.
  auto callback = [](void* data, const std::string& name, const std::string& scope, bool absolute) {
    static_cast<Seen*>(data)->log += scope + "|" + name + (absolute ? "!" : "") + " ";
    return 10;
  };
  auto visited = expr_of("a.b + .c + d");
  // Three references at 10 each make 30, and the log shows them visited from left to right.
  EXPECT_EQ(visit_attr_refs(visited.get(), callback, &seen), 30);
  EXPECT_EQ(seen.log, "a|b |c! |d ");
}

TEST(AttrRefWalk, CollectFromText) {
  NameSet names{"kept"}, scopes;
  EXPECT_FALSE(collect_attr_refs_of_text("", &names, &scopes));
  EXPECT_FALSE(collect_attr_refs_of_text(nullptr, &names, &scopes));
  EXPECT_FALSE(collect_attr_refs_of_text("a +", &names, &scopes));
  EXPECT_EQ(names, NameSet{"kept"});
  // Without a name set the text is still parsed and accepted, but nothing is collected, not even
  // the scope s.
  EXPECT_TRUE(collect_attr_refs_of_text("a + s.b", nullptr, &scopes));
  EXPECT_TRUE(scopes.empty());
  EXPECT_TRUE(collect_attr_refs_of_text("a + s.b", &names, &scopes));
  EXPECT_EQ(names, (NameSet{"a", "b", "kept"}));
  EXPECT_EQ(scopes, NameSet{"s"});
}

TEST(AttrRefWalk, RenameTable) {
  // Matching ignores case. In a scoped reference it is the scope that is renamed, so "Foo.Foo"
  // changes once, and an empty new name removes the scope: "MY.Memory" becomes "Memory". The
  // attribute defined inside a nested record, x, is left as it is.
  struct Case {
    const char* text;
    AttrRenameMap renames;
    const char* renamed;
    int changes;
  } cases[] = {
      {"Foo + Foo.x", {{"Foo", "Bar"}}, "Bar + Bar.x", 2},
      {"foo + FOO.x", {{"Foo", "Bar"}}, "Bar + Bar.x", 2},
      {"MY.Memory > target.Memory", {{"my", ""}}, "Memory > target.Memory", 1},
      {"Other + Foo.y", {{"Nope", "X"}}, "Other + Foo.y", 0},
      {"a.b.c", {{"a", "z"}}, "z.b.c", 1},
      {"a.b.c", {{"a", ""}}, "b.c", 1},
      {".Foo", {{"Foo", "Bar"}}, ".Bar", 1},
      {"Foo", {{"Foo", ""}}, "Foo", 0},  // an unscoped name is never emptied
      {"f(Foo, {Foo}, [x = Foo])", {{"Foo", "Bar"}}, "f(Bar,{ Bar },[ x = Bar ])", 3},
      {"Foo.Foo", {{"Foo", "Bar"}}, "Bar.Foo", 1},  // the scope only
  };
  for (const Case& c : cases) {
    auto tree = expr_of(c.text);
    ASSERT_TRUE(tree) << c.text;
    EXPECT_EQ(rename_attr_refs(tree.get(), c.renames), c.changes) << c.text;
    EXPECT_EQ(text_of(tree.get()), c.renamed) << c.text;
  }
  EXPECT_EQ(rename_attr_refs(nullptr, AttrRenameMap{{"a", "b"}}), 0);
}

TEST(AttrRefWalk, RenameLeavesSharedCachedExpressionsAlone) {
  // With caching on, the same text inserted into two records is shared behind envelope nodes. The
  // switch is global, so it is turned off again right after the inserts.
  jovalin::Jovalin::EnableExprCaching(true);
  jovalin::Jovalin first, second;
  ASSERT_TRUE(first.InsertExprText("Req", "Foo > 1"));
  ASSERT_TRUE(second.InsertExprText("Req", "Foo > 1"));
  jovalin::Jovalin::EnableExprCaching(false);
  // Guards the premise: without an envelope the expectations below would say nothing about
  // sharing.
  ASSERT_EQ(first.LookupExpr("Req")->NodeKind(), jovalin::ExprTree::EnvelopeNode);
  EXPECT_EQ(rename_attr_refs(first.LookupExpr("Req"), AttrRenameMap{{"Foo", "Bar"}}), 0);
  // Starting from the whole record must not reach the shared expression either.
  EXPECT_EQ(rename_attr_refs(&first, AttrRenameMap{{"Foo", "Bar"}}), 0);
  EXPECT_EQ(text_of(second.LookupExpr("Req")), "Foo > 1");
  // The walk still reads through the envelope.
  NameSet names;
  EXPECT_EQ(collect_attr_refs(&first, names, nullptr), 1);
  EXPECT_EQ(names, NameSet{"Foo"});
}

}  // namespace
}  // namespace quarlo
