// Expression text and tree utilities: parsing, printing, looking into trees
// and joining them.
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "tests/support/record_text.h"

namespace quarlo {
namespace {

using jovalin::ExprTree;
using recordtest::expr_of;
using recordtest::text_of;

// Parses texts into expression trees, looks into them, joins them and prints them again, with
// results compared mostly as text. For the lookups, a table row names a probe, and the probe
// function reduces the outcome to a short string in which "no" means the lookup refused the tree.
// The later tests cover who owns a tree, what is left in output arguments after a failure, how
// long a printed text stays valid, and cached expressions that sit behind an envelope node.
std::string value_text(const jovalin::Value& value) {
  std::string out;
  return value_to_text(value, out);
}

// What one lookup makes of a tree, as text.
std::string probe(const std::string& what, const ExprTree* tree) {
  if (what == "strip") return text_of(strip_parens(tree));
  if (what == "value") {
    jovalin::Value v;
    return literal_value_of(tree, v) ? value_text(v) : "no";
  }
  if (what == "bool") {
    bool b = false;
    return literal_bool_of(tree, b) ? (b ? "true" : "false") : "no";
  }
  if (what == "int64") {
    int64_t i = 0;
    return literal_int64_of(tree, i) ? std::to_string(i) : "no";
  }
  if (what == "real") {
    double r = 0;
    return literal_real_of(tree, r) ? std::to_string(r) : "no";
  }
  if (what == "string") {
    std::string s;
    const char* chars = nullptr;
    const bool copied = literal_string_of(tree, s);
    // The copying and the pointer-returning variant must agree on which trees they accept. The
    // pointer is compared after success alone, as it may still be null otherwise.
    EXPECT_EQ(copied, literal_string_of_expr(tree, chars));
    if (copied) {
      EXPECT_EQ(s, chars);
    }
    return copied ? s : "no";
  }
  if (what == "ref") {
    // The "-" shows whether the name was written at all: "target.Memory" sets the name although it
    // is not plain, while "(Memory)" leaves the "-" because parentheses are not looked through
    // here.
    std::string name = "-";
    bool absolute = false;
    const bool plain = plain_attr_ref_name(tree, name, &absolute);
    return name + (absolute ? " absolute" : "") + (plain ? " plain" : "");
  }
  if (what == "cmp") {
    jovalin::Operation::OpKind op{};
    std::string name;
    jovalin::Value v;
    if (!attr_literal_comparison(tree, op, name, v)) return "no";
    // The operator appears as its enum number, so "(X) >= (7)" reads "5 X 7"; renumbering the
    // operators breaks these rows.
    return std::to_string(op) + " " + name + " " + value_text(v);
  }
  if (what == "cluster" || what == "plexum") {
    // The start values are ones no row expects, so an output the lookup fails to set becomes
    // visible. "ClusterId == 12" must therefore turn proc from 99 into -1 and clear any.
    int32_t cluster = 99, proc = 99;
    bool any = true, plexum = true;
    const bool ok = what == "cluster"
                        ? cluster_proc_from_constraint(tree, cluster, proc, any)
                        : cluster_proc_from_plexum_constraint(tree, cluster, proc, any, plexum);
    // The plain cluster lookup has no plexum output, so the start value has to be cleared or the
    // suffix would be printed.
    if (what == "cluster") plexum = false;
    if (!ok) return "no";
    return std::to_string(cluster) + "." + std::to_string(proc) + (any ? " any" : "") +
           (plexum ? " plexum" : "");
  }
  // A misspelt probe name in a row fails the test instead of passing as an empty result.
  ADD_FAILURE() << "unknown probe " << what;
  return "";
}

TEST(ExprUtil, LookupsTable) {
  // Numbers are converted by cutting the fraction: 0.5 is false as a bool, 3.9 is 3, and cluster
  // 12.7 is 12. A cluster constraint accepts equality alone, with its parts in either order, and
  // "ProcId =?= undefined" gives proc -1 with any set. In the plexum form the id after || must
  // equal the cluster, so 7 with 7 passes and 7 with 8 does not.
  struct Case {
    const char* what;
    const char* text;
    const char* expected;
  } cases[] = {
      {"strip", "((Memory))", "Memory"},
      {"strip", "(a + b) * c", "(a + b) * c"},
      {"strip", "((a + b))", "a + b"},
      {"value", "(7)", "7"},
      {"value", "\"s\"", "\"s\""},
      {"value", "2K", "2"},  // the factor is cleared
      {"value", "undefined", "undefined"},
      {"value", "X", "no"},
      {"value", "-x", "no"},
      {"bool", "0.5", "false"},
      {"bool", "1.5", "true"},
      {"bool", "true", "true"},
      {"bool", "\"yes\"", "no"},
      {"int64", "3.9", "3"},
      {"int64", "false", "0"},
      {"real", "(2)", "2.000000"},
      {"string", "(\"text\")", "text"},
      {"string", "3", "no"},
      {"ref", "Memory", "Memory plain"},
      {"ref", ".Memory", "Memory absolute plain"},
      {"ref", "target.Memory", "Memory"},
      {"ref", "(Memory)", "-"},
      {"cmp", "(X) >= (7)", "5 X 7"},
      {"cmp", "5 < X", "1 X 5"},  // not mirrored
      {"cmp", "X =?= undefined", "7 X undefined"},
      {"cmp", "X == Y", "no"},
      {"cmp", "X + 1", "no"},
      {"cmp", "my.X == 1", "no"},
      {"cluster", "ClusterId == 12 && ProcId == 3", "12.3"},
      {"cluster", "(procid =?= undefined) && (CLUSTERID == 12)", "12.-1 any"},
      {"cluster", "ClusterId == 12", "12.-1"},
      {"cluster", "12 == ClusterId", "12.-1"},
      {"cluster", "ClusterId is 12.7", "12.-1"},
      {"cluster", "ProcId == 3", "no"},
      {"cluster", "ClusterId > 12 && ProcId < 3", "no"},
      {"cluster", "ClusterId == 12 && ProcId != 3", "no"},
      {"cluster", "ClusterId > 12", "no"},
      {"cluster", "ClusterId == \"12\"", "no"},
      {"cluster", "ClusterId == 12 && ProcId == \"x\"", "no"},
      {"cluster", "ClusterId == 12 && Owner == 3", "no"},
      {"cluster", "ClusterId == 12 || ProcId == 3", "no"},
      {"plexum", "(ClusterId == 7 && ProcId == 0) || PlexumJobId == 7", "7.0 plexum"},
      {"plexum", "(ClusterId == 7 && ProcId == 0) || PlexumJobId == 8", "no"},
      {"plexum", "(ClusterId == 7 && ProcId == 0) || PlexumJobId != 7", "no"},
      {"plexum", "ClusterId == 7 || Other == 7", "no"},
      {"plexum", "ClusterId == 7 && ProcId == 2", "7.2"},
  };
  for (const Case& c : cases) {
    auto tree = expr_of(c.text);
    ASSERT_TRUE(tree) << c.text;
    EXPECT_EQ(probe(c.what, tree.get()), c.expected) << c.what << " of " << c.text;
  }
  // For a null tree, strip returns null, which prints as an error text, ref leaves its name
  // untouched, and the other lookups listed refuse.
  for (const char* what : {"strip", "value", "bool", "string", "ref", "cmp", "cluster", "plexum"}) {
    EXPECT_EQ(probe(what, nullptr), std::string(what) == "strip" ? "<error:null expr>"
                                    : std::string(what) == "ref" ? "-"
                                                                 : "no");
  }
}

TEST(ExprUtil, CombinedTreesReadBackIdentical) {
  // The kind is the operator's number, for example 18 for && and 12 for minus. Parentheses are
  // added where the printed text would otherwise group differently: "a - (b - c)" needs them on
  // the right, while "a - b - c" already groups to the left.
  struct Case {
    int kind;
    const char* left;
    const char* right;
    const char* expected;
  } cases[] = {
      {18, "a || b", "c", "(a || b) && c"},
      {18, "a", "b || c", "a && (b || c)"},
      {12, "a", "b - c", "a - (b - c)"},
      {12, "a - b", "c", "a - b - c"},
      {13, "a + b", "c * d", "(a + b) * (c * d)"},
      {17, "a && b", "c == 1", "a && b || c == 1"},
      {18, "a ? b : c", "d", "(a ? b : c) && d"},
      {18, "(a || b)", "c", "(a || b) && c"},  // already parenthesised
      {4, "x", "y", "x == y"},
      {11, "x", nullptr, "<error:null expr>"},
  };
  for (const Case& c : cases) {
    auto left = expr_of(c.left);
    auto right = c.right ? expr_of(c.right) : nullptr;
    const std::string left_before = text_of(left.get());
    // The result is a separate tree for the caller to free; left and right stay owned by their own
    // pointers.
    std::unique_ptr<ExprTree> combined(combine_exprs(c.kind, left.get(), right.get()));
    ASSERT_TRUE(combined) << c.left;
    const std::string text = text_of(combined.get());
    // A binary operator with its right operand missing still yields a tree, but that tree cannot
    // be parsed back, so the row ends here.
    if (c.right == nullptr) continue;
    EXPECT_EQ(text, c.expected);
    auto again = expr_of(text);
    ASSERT_TRUE(again) << text;
    // Identity, not just equal text, shows that the added parentheses are real nodes in the
    // combined tree, as the parser would make them.
    EXPECT_TRUE(again->IsIdentical(*combined)) << text;
    EXPECT_EQ(text_of(left.get()), left_before);  // operands untouched
  }
  auto a = expr_of("a");
  EXPECT_EQ(combine_exprs(16, a.get(), a.get()), nullptr);  // unary with two operands
  EXPECT_EQ(combine_exprs(28, a.get(), a.get()), nullptr);
  EXPECT_EQ(combine_exprs(99, a.get(), a.get()), nullptr);
  // The same kind, 16, is accepted once the second operand is null. The printer puts a space
  // before the unary operator.
  std::unique_ptr<ExprTree> negated(combine_exprs(16, a.get(), nullptr));
  EXPECT_EQ(text_of(negated.get()), " !a");

  // wrap_for_precedence wraps lower levels only.
  std::unique_ptr<ExprTree> lower(wrap_for_precedence(expr_of("a || b").release(), 18));
  EXPECT_EQ(text_of(lower.get()), "(a || b)");
  std::unique_ptr<ExprTree> equal(wrap_for_precedence(expr_of("a && b").release(), 18));
  EXPECT_EQ(text_of(equal.get()), "a && b");
  EXPECT_EQ(wrap_for_precedence(nullptr, 18), nullptr);
}

TEST(ExprUtil, ParsingWholeTextsAndAssignments) {
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {{"A == 1", true}, {"A == 1 B", false}, {"", false},
               {"A +", false},   {"[a = 1]", true},   {"{1, 2}", true}};
  for (const Case& c : cases) {
    // The bogus pointer and the 5 reveal what the parser writes: on failure the tree must become
    // null and the position 0, while on success the position stays 5. Zero is the success result.
    ExprTree* tree = reinterpret_cast<ExprTree*>(0x1);
    int pos = 5;
    EXPECT_EQ(parse_expr_text(c.text, tree, &pos), c.parses ? 0 : 1) << c.text;
    EXPECT_EQ(tree != nullptr, c.parses);
    EXPECT_EQ(pos, c.parses ? 5 : 0);
    // Safe for the failing rows too, since deleting a null pointer does nothing.
    delete tree;
  }
  ExprTree* tree = nullptr;
  std::string name;
  // Blanks around the name are dropped, and the caller owns the parsed tree.
  EXPECT_TRUE(parse_attr_assignment("  Name  = 3 + x", name, tree));
  EXPECT_EQ(name, "Name");
  EXPECT_EQ(text_of(tree), "3 + x");
  delete tree;
  // The name is missing, the equals sign is missing, and text is left over after the value.
  for (const char* bad : {"= 3", "no equals", "Name = 3 4"}) {
    tree = nullptr;
    int pos = 5;
    EXPECT_FALSE(parse_attr_assignment(bad, name, tree, &pos)) << bad;
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(pos, 0);
  }
}

TEST(ExprUtil, TextBuffersAndXmlFrame) {
  auto first = expr_of("a + 1");
  auto second = expr_of("\"b\"");
  const char* text = expr_to_text_buffer(first.get());
  EXPECT_STREQ(text, "a + 1");
  EXPECT_STREQ(expr_to_text_buffer(second.get()), "\"b\"");
  EXPECT_STREQ(text, "\"b\"");  // the first text was overwritten
  std::string out = "x:";
  // Unlike the buffer variant, this one appends to the caller's string and returns its characters,
  // so the "x:" stays.
  EXPECT_STREQ(expr_to_text(first.get(), out), "x:a + 1");
  jovalin::Value v;
  v.AssignString("q\"");
  EXPECT_STREQ(value_to_text_buffer(v), "\"q\\\"\"");

  // Header and footer are appended to the same string, and with nothing between them they frame an
  // empty list.
  std::string xml;
  append_xml_list_header(xml);
  append_xml_list_footer(xml);
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\"?>\n<!DOCTYPE jovalins SYSTEM \"jovalins.dtd\">\n<jovalins>\n"
            "</jovalins>\n");
}

TEST(ExprUtil, CachedEnvelopesAreLookedThrough) {
  // Caching matters while the expressions are inserted; the envelopes stay in the record after the
  // global switch is turned off below.
  jovalin::Jovalin::EnableExprCaching(true);
  jovalin::Jovalin record;
  ASSERT_TRUE(record.InsertExprText("Req", "((Memory > 10))"));
  ASSERT_TRUE(record.InsertExprText("Lit", "(\"text\")"));
  const ExprTree* req = record.LookupExpr("Req");
  const ExprTree* lit = record.LookupExpr("Lit");
  jovalin::Jovalin::EnableExprCaching(false);
  // Without this check the test could pass on plain trees and prove nothing about envelopes.
  ASSERT_EQ(req->NodeKind(), ExprTree::EnvelopeNode);
  EXPECT_NE(unwrap_envelope(req), req);
  // The envelope and both pairs of parentheses are removed on the way to the comparison.
  EXPECT_EQ(text_of(strip_parens(req)), "Memory > 10");
  EXPECT_EQ(probe("cmp", req), "6 Memory 10");
  EXPECT_EQ(probe("string", lit), "text");
  // Both operands already carry their own parentheses inside the envelope, so no further pair is
  // added around them.
  std::unique_ptr<ExprTree> combined(combine_exprs(17, req, lit));
  EXPECT_EQ(text_of(combined.get()), "((Memory > 10)) || (\"text\")");
}

}  // namespace
}  // namespace quarlo
