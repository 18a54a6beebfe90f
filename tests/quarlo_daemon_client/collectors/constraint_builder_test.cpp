// The Requirements text of a collector query: its exact shape, the
// categories a builder takes, and string values that must stay values
// whatever characters they hold.
#include "quarlo_daemon_client/collectors/constraint_builder.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"
#include "quarlo_utils/records/matching/compat_jovalin_match.h"
#include "tests/quarlo_daemon_client/collectors/lenient_evaluation.h"

namespace constraint_builder_test {
namespace {

using quarlo::ConstraintBuilder;

// A category number is an index into one of these tables: string category 1 writes Arch, integer
// category 0 writes Memory. The tables sit at namespace scope, so they outlast the builder made
// from them and the copies taken of it.
const char* const kStringKeywords[] = {"Name", "Arch"};
const char* const kIntegerKeywords[] = {"Memory", "Disk"};
const char* const kFloatKeywords[] = {"LoadAvg"};

// The counts must agree with the table lengths (2, 2 and 1), since a category accepted by its
// count is then used to pick a keyword. The tests below take their out-of-range numbers from these
// counts.
ConstraintBuilder machine_like_builder() {
  ConstraintBuilder builder;
  builder.setStringCategories(2);
  builder.setStringKeywords(kStringKeywords);
  builder.setIntegerCategories(2);
  builder.setIntegerKeywords(kIntegerKeywords);
  builder.setFloatCategories(1);
  builder.setFloatKeywords(kFloatKeywords);
  return builder;
}

// The fill member is a plain function pointer, so the lambdas in the table can capture nothing and
// work only on the builder passed to them.
struct GoldenCase {
  const char* title;
  void (*fill)(ConstraintBuilder&);
  const char* text;
};

// One item stands in its own parentheses, the items of one list stand in an outer pair, and the
// lists are joined with &&. Values of one category are alternatives joined with ||, as are the OR
// expressions, while AND expressions are joined with &&.
const GoldenCase kGoldenCases[] = {
    {"two integers and one OR expression",
     [](ConstraintBuilder& b) {
       b.addInteger(0, 1);
       b.addInteger(0, 2);
       b.addOr("e");
     },
     "( (Memory == 1) || (Memory == 2) ) && ( (e) )"},
    {"two string categories",
     [](ConstraintBuilder& b) {
       b.addString(0, "a");
       b.addString(0, "b");
       b.addString(1, "X86_64");
     },
     "( (Name == \"a\") || (Name == \"b\") ) && ( (Arch == \"X86_64\") )"},
    {"an AND list after a float",
     [](ConstraintBuilder& b) {
       // The float is written with six decimals, so 0.5f becomes 0.500000.
       b.addFloat(0, 0.5f);
       b.addAnd("x > 1");
       b.addAnd("y < 2");
     },
     "( (LoadAvg == 0.500000) ) && ( (x > 1) && (y < 2) )"},
    {"strings, integers, floats, AND and OR in that order",
     [](ConstraintBuilder& b) {
       // The calls run in the reverse of the expected order, so the order of the text cannot come
       // from the order of the calls.
       b.addOr("o1");
       b.addOr("o2");
       b.addAnd("a1");
       b.addInteger(1, -7);
       // Only string category 1 gets a value. Category 0 stays empty and leaves no empty
       // parentheses or stray && behind.
       b.addString(1, "ppc");
     },
     "( (Arch == \"ppc\") ) && ( (Disk == -7) ) && ( (a1) ) && ( (o1) || (o2) )"},
    {"a quote stays inside the literal", [](ConstraintBuilder& b) { b.addString(0, "a\"b\\c"); },
     "( (Name == \"a\\\"b\\c\") )"},
    {"nothing constrained", [](ConstraintBuilder&) {}, ""},
};

TEST(ConstraintBuilder, BuildsTheRequirementTextOfEachCase) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.title);
    // A fresh builder for each case keeps the constraints of one case out of the next.
    ConstraintBuilder builder = machine_like_builder();
    c.fill(builder);
    std::string text;
    // The case without constraints also returns QUERY_OK, with an empty text.
    EXPECT_EQ(quarlo::QUERY_OK, builder.buildText(text));
    EXPECT_EQ(c.text, text);
  }
}

TEST(ConstraintBuilder, CategoriesOutsideTheirRangeGiveOneAndChangeNothing) {
  ConstraintBuilder builder = machine_like_builder();
  // With two string categories the valid numbers are 0 and 1, so 2 is the first one past the end
  // and -1 the first one below.
  EXPECT_EQ(quarlo::QUERY_BAD_CATEGORY, builder.addString(2, "x"));
  EXPECT_EQ(quarlo::QUERY_BAD_CATEGORY, builder.addString(-1, "x"));
  EXPECT_EQ(quarlo::QUERY_BAD_CATEGORY, builder.addInteger(2, 1));
  EXPECT_EQ(quarlo::QUERY_BAD_CATEGORY, builder.addFloat(1, 1.0f));
  EXPECT_EQ(quarlo::QUERY_BAD_CATEGORY, builder.clearString(5));
  EXPECT_EQ(quarlo::QUERY_BAD_CATEGORY, builder.clearInteger(-1));
  std::string text;
  builder.buildText(text);
  EXPECT_EQ("", text);

  // A count that is not positive leaves no category at all.
  EXPECT_EQ(quarlo::QUERY_BAD_CATEGORY, builder.setStringCategories(0));
  // Category 0 was valid until the count of 0 was refused. The refused call therefore does not
  // keep the earlier two categories.
  EXPECT_EQ(quarlo::QUERY_BAD_CATEGORY, builder.addString(0, "x"));
}

TEST(ConstraintBuilder, ClearingEmptiesOneListAndCopiesKeepTheirOwn) {
  ConstraintBuilder builder = machine_like_builder();
  builder.addString(0, "a");
  builder.addInteger(0, 1);
  builder.addAnd("x");
  // The copy is taken while three lists are filled and before the original is cleared, so lists
  // shared between the two would show in the texts below.
  ConstraintBuilder copy = builder;
  EXPECT_EQ(quarlo::QUERY_OK, builder.clearString(0));
  EXPECT_EQ(quarlo::QUERY_OK, builder.clearAnd());
  std::string text;
  builder.buildText(text);
  EXPECT_EQ("( (Memory == 1) )", text);
  // The same string is used again: buildText replaces what it held, or the text of the original
  // would still stand in front.
  copy.buildText(text);
  EXPECT_EQ("( (Name == \"a\") ) && ( (Memory == 1) ) && ( (x) )", text);
  copy.clearAll();
  copy.buildText(text);
  EXPECT_EQ("", text);
}

TEST(ConstraintBuilder, ParsesToTrueWithoutConstraintsAndFailsOnABadExpression) {
  ConstraintBuilder builder = machine_like_builder();
  jovalin::ExprTree* tree = nullptr;
  // Without constraints buildExpr yields the literal true, where buildText yields an empty text.
  // The tree belongs to the caller, who deletes it below.
  ASSERT_EQ(quarlo::QUERY_OK, builder.buildExpr(tree));
  std::string text;
  quarlo::expr_to_text(tree, text);
  delete tree;
  EXPECT_EQ("true", text);

  // The value ends in a single backslash. Backslashes are not doubled in the literal, so this one
  // would escape the closing quote and leave the string without an end.
  builder.addString(0, "ends in \\");
  EXPECT_EQ(quarlo::QUERY_BAD_CONSTRAINT, builder.buildExpr(tree));
  // The bad value is removed before the next one is tried, so that the next failure has only its
  // own cause.
  builder.clearString(0);
  builder.addString(1, "two\nlines");
  EXPECT_EQ(quarlo::QUERY_BAD_CONSTRAINT, builder.buildExpr(tree));
  builder.clearString(1);

  builder.addAnd("(x &&");
  EXPECT_EQ(quarlo::QUERY_BAD_CONSTRAINT, builder.buildExpr(tree));
  // Deleting the first tree left its old address in this pointer. The null shows that a failed
  // buildExpr resets it, so a caller does not delete a tree twice.
  EXPECT_EQ(nullptr, tree);
}

// Any Name value, whatever bytes it holds, gives a Requirements that parses
// and matches the record holding that very Name and no record whose Name
// differs from it; or, for a value no literal can hold, no query at all.
TEST(ConstraintBuilder, AnyStringValueMatchesExactlyTheRecordHoldingIt) {
  // Requirements uses the bare name Name, which has to be found in the record being matched. The
  // guard must live as long as the matching below.
  quarlo_test::LenientEvaluation lenient;
  const std::string alphabet = std::string("ab\"\\'\n\t\r ()|&=!$[]{}") + '\x01' + '\x7f';
  // The fixed seed lets a failing round come up again in the next run with the same library.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<size_t> length(0, 12);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 300; ++round) {
    std::string value;
    for (size_t n = length(random); n > 0; --n) value += alphabet[pick(random)];
    SCOPED_TRACE(::testing::PrintToString(value));

    quarlo::QuarloQuery query(quarlo::QRT_MACHINE);
    ASSERT_EQ(quarlo::QUERY_OK, query.matchString(quarlo::MACHINE_NAME, value.c_str()));
    jovalin::Jovalin query_record;
    // A line break anywhere or a backslash at the end makes a value unwritable: a backslash
    // between two letters is fine, one after the last letter is not. The empty test comes first
    // because back() needs at least one character.
    const bool writable =
        value.find_first_of("\r\n") == std::string::npos && (value.empty() || value.back() != '\\');
    if (!writable) {
      EXPECT_EQ(quarlo::QUERY_BAD_CONSTRAINT, query.buildQueryRecord(query_record));
      continue;
    }
    ASSERT_EQ(quarlo::QUERY_OK, query.buildQueryRecord(query_record));

    // The value itself, and neighbours that a value escaping its literal
    // could be made to match.
    const std::vector<std::string> names = {
        value,        value + "a",  "a" + value,
        value + "\"", value + "\\", value.empty() ? "" : value.substr(1),
        "",           "\"",         "\\"};
    for (const std::string& name : names) {
      jovalin::Jovalin record;
      // The type has to be Machine, the target type of a QRT_MACHINE query, so that only Name
      // decides the match.
      record.InsertString("MyType", "Machine");
      record.InsertString("Name", name);
      EXPECT_EQ(name == value, quarlo::is_one_way_match(&query_record, &record))
          << ::testing::PrintToString(name);
    }
  }
}

}  // namespace
}  // namespace constraint_builder_test
