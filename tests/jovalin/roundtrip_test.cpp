// Writing and reading back: for a corpus of expressions and records and for
// randomly generated trees, reading what was written gives an identical tree
// in both syntaxes, and writing what was read gives the same text again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/parser.h"
#include "tests/jovalin/tree_text.h"

namespace jovalin {
namespace roundtrip_test {
namespace {

// Writes records with their attributes sorted by name, so that two records
// with the same attributes give the same text whatever their map order.
class SortedWriter : public JovalinUnParser {
 public:
  // The second argument keeps a top-level record in brackets under old syntax, where it would
  // otherwise become one line per attribute and no longer be a single expression to read back.
  explicit SortedWriter(bool oldSyntax) { SetOldSyntax(oldSyntax, true); }
  void UnparseRecord(std::string& buffer, const Jovalin::AttrList& attrs) override {
    // The incoming list is const, so a copy is sorted. Pairs compare by name first, and the base
    // class then writes them in the order it is given.
    Jovalin::AttrList sorted = attrs;
    std::sort(sorted.begin(), sorted.end());
    JovalinUnParser::UnparseRecord(buffer, sorted);
  }
  std::string Write(const ExprTree* tree) {
    std::string out;
    Unparse(out, tree);
    return out;
  }
};

// Reads back what was written and checks identity and idempotent writing.
void ExpectRoundTrip(const ExprTree& tree, bool oldSyntax) {
  SortedWriter writer(oldSyntax);
  const std::string text = writer.Write(&tree);
  JovalinParser parser;
  parser.SetOldSyntax(oldSyntax);
  // The reread tree belongs to this function, while the tree under test stays with the caller.
  std::unique_ptr<ExprTree> again(parser.ParseExprString(text, true));
  // A failed ASSERT returns from this helper only. The calling test goes on unless it checks for
  // failure itself, as RandomTrees does.
  ASSERT_NE(again, nullptr) << (oldSyntax ? "old: " : "new: ") << text << "\n" << LastErrorText;
  EXPECT_TRUE(tree.IsIdentical(*again))
      << (oldSyntax ? "old: " : "new: ") << text << "\nread as " << TreeStructure(again.get())
      << "\nwritten from " << TreeStructure(&tree);
  // Equal text is checked besides identical trees. It relies on the sorted writer, because the
  // reread record may list its attributes in another order.
  EXPECT_EQ(writer.Write(again.get()), text);
}

const char* const kExpressions[] = {
    "a + b * c - d / e % f",
    "(a + b) * (c - d)",
    "a - (b - c)",
    "a ? b : c ? d : e",
    "(a ? b : c) ? d : e",
    "a ?: b",
    "x.y.z[3].w",
    ".a + .b.c",
    "-x[1] + !a.b - ~c + +d",
    "- -x",
    "-(5)",
    "a - -5",
    "-9223372036854775808",
    "a is b isnt c =?= d =!= e",
    "a << 1 >> 2 >>> 3",
    "a < b || c <= d && e > f | g >= h ^ i == j & k != l",
    "10K + 2M + 3G + 4T + 5B + 1.5K",
    "0.0 + -0.0 + 2.5 + 100.0 + 1.0E+20 + -0.125",
    "\"tab\\tquote\\\"backslash\\\\ octal\\303\\251 \\001\"",
    "'my attr' + 'it\\'s' + _under_1",
    "f() + g(1) + h(1, \"two\", { 3, [ a = 4 ] })",
    "NoSuchFunction(x, y)",
    "''() + 'my f'(1) + 'TRUE'(2) + 'x-y'(3)",
    "1 .Y + -1 .Y + 2.5 .x + 10K .y + 1.0E+20 .z + 7 .a[0]",
    "{ }",
    "{ 1, { 2, { 3 } }, [ ] }",
    "[ a = 1; b = [ c = a; d = { a, b } ] ].b.d[0]",
    "true && false || undefined || error",
    "relTime(\"1+02:03:04\") + relTime(\"-05\")",
};

// Each text is parsed in new syntax once, and the resulting tree is then written and read in
// either syntax.
TEST(RoundTrip, CorpusOfExpressions) {
  JovalinParser parser;
  for (const char* text : kExpressions) {
    std::unique_ptr<ExprTree> tree(parser.ParseExprString(text, true));
    ASSERT_NE(tree, nullptr) << text << ": " << LastErrorText;
    ExpectRoundTrip(*tree, false);
    // Old syntax lacks some of the escapes, so a text containing a backslash is tried in new
    // syntax only. The test looks at the source text, so one with nothing but an escaped quote is
    // left out too.
    if (std::string(text).find('\\') == std::string::npos) ExpectRoundTrip(*tree, true);
  }
}

// OldSyntaxRecordLines picks the second entry by its index, so new records belong at the end.
const char* const kRecords[] = {
    "[ ]",
    "[ MyType = \"Job\"; ClusterId = 4711; ProcId = 0; Owner = \"alice\"; Rank = Memory * 0.5; "
    "Requirements = (TARGET.Arch == \"X86_64\") && (TARGET.Memory >= RequestMemory * 1K); "
    "Nested = [ x = 1; y = { 1, 2.5, \"three\" } ]; NiceUser = false; ExitCode = undefined ]",
    "[ 'odd name' = 1; 'quote\\'s' = 2; _x = parent.a ]",
};

TEST(RoundTrip, CorpusOfRecords) {
  JovalinParser parser;
  for (const char* text : kRecords) {
    std::unique_ptr<Jovalin> record(parser.ParseRecordString(text, true));
    ASSERT_NE(record, nullptr) << text << ": " << LastErrorText;
    // A record is itself an expression tree, so the helper can read it back with ParseExprString.
    ExpectRoundTrip(*record, false);
    ExpectRoundTrip(*record, true);
  }
}

// Old syntax writes a top-level record as one "name = value" line per
// attribute; each line reads back through the record's assignment insert.
TEST(RoundTrip, OldSyntaxRecordLines) {
  JovalinParser parser;
  std::unique_ptr<Jovalin> record(parser.ParseRecordString(kRecords[1], true));
  ASSERT_NE(record, nullptr);
  JovalinUnParser writer;
  writer.SetOldSyntax(true);
  std::string text;
  writer.Unparse(text, record.get());
  Jovalin again;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(again.InsertAssignmentText(line)) << line;
  EXPECT_TRUE(record->IsIdentical(again)) << text;
}

// ---- random trees ---------------------------------------------------------------

// Random trees of every node kind, shaped as the parser builds them: an
// operand that would otherwise bind differently is put in parentheses.
class TreeGenerator {
 public:
  // The seed alone decides the draws, so within one build a tree can be made again from the seed
  // named in a failure.
  TreeGenerator(uint32_t seed, bool oldSyntax) : rng(seed), oldSyntax(oldSyntax) {}

  // Returns a new tree owned by the caller; subtrees pass to the node built over them. Each level
  // uses up one depth step and depth 0 forces a leaf, which ends the recursion. Parentheses added
  // around operands cost no depth, so the real tree can be taller than the number given.
  ExprTree* Tree(int depth) {
    if (depth <= 0 || Chance(25)) return Leaf();
    switch (Pick(9)) {
      case 0:
      case 1: return Binary(depth);
      case 2: return Unary(depth);
      // Kind 26 is a pair of parentheses, kept as a node of its own. Needless ones, such as ((a)),
      // must therefore survive the round trip as well.
      case 3: return Op(26, Tree(depth - 1));
      // Only the base may need parentheses. The index stands between brackets, where any tree
      // reads back unchanged.
      case 4: return Op(27, Postfix(Tree(depth - 1)), Tree(depth - 1));
      case 5: return AttributeReference::Create(Postfix(Tree(depth - 1)), PlainName(), false);
      case 6: return Conditional(depth);
      case 7: return Call(depth);
      default: return Chance(50) ? List(depth) : Record(depth);
    }
  }

 private:
  int Pick(int n) { return static_cast<int>(rng() % n); }
  bool Chance(int percent) { return Pick(100) < percent; }

  // Valid for operation nodes only, since the cast is unchecked; Binding tests the node kind
  // first.
  static int KindOf(const ExprTree* t) {
    Operation::OpKind kind;
    ExprTree* operands[3];
    static_cast<const Operation*>(t)->Decompose(kind, operands[0], operands[1], operands[2]);
    return kind;
  }
  static ExprTree* Op(int kind, ExprTree* a, ExprTree* b = nullptr, ExprTree* c = nullptr) {
    return Operation::Create(static_cast<Operation::OpKind>(kind), a, b, c);
  }
  ExprTree* Parens(ExprTree* t) { return Op(26, t); }

  // Precedence of a tree as an operand: primaries bind tightest.
  static int Binding(const ExprTree* t) {
    if (t->NodeKind() == ExprTree::AttrRefNode) {
      ExprTree* scope = nullptr;
      std::string name;
      bool absolute = false;
      static_cast<const AttributeReference*>(t)->Decompose(scope, name, absolute);
      // A selection such as a.b ranks as a postfix form at 12, just enough for Postfix to leave it
      // bare, so a.b.c needs no parentheses. A name without a scope is a primary.
      return scope ? 12 : 100;
    }
    if (t->NodeKind() != ExprTree::OperationNode) return 100;
    const int kind = KindOf(t);
    if (kind == 26) return 100;
    return Operation::PrecedenceOf(kind);
  }
  static bool IsNumber(const ExprTree* t, bool negativeOnly = false) {
    if (t->NodeKind() != ExprTree::LiteralNode) return false;
    const Value& v = static_cast<const Literal*>(t)->GetValue();
    int64_t i;
    double r;
    if (v.IsIntegerValue(i)) return !negativeOnly || i < 0;
    // signbit also counts -0.0 as negative, which a comparison with zero would miss.
    if (v.IsRealValue(r)) return !negativeOnly || std::signbit(r);
    return false;
  }

  // Tells whether the written text begins with a digit, by following the leftmost part down. For
  // 5[1].x it goes from the selection to the subscript to the number 5 and answers true. A
  // negative number starts with its sign and parentheses start with a bracket, so both answer
  // false.
  static bool StartsWithDigit(const ExprTree* t) {
    if (IsNumber(t)) return !IsNumber(t, true);
    if (t->NodeKind() == ExprTree::AttrRefNode) {
      ExprTree* scope = nullptr;
      std::string name;
      bool absolute = false;
      static_cast<const AttributeReference*>(t)->Decompose(scope, name, absolute);
      return scope && StartsWithDigit(scope);
    }
    if (t->NodeKind() != ExprTree::OperationNode) return false;
    Operation::OpKind kind;
    ExprTree* operands[3];
    static_cast<const Operation*>(t)->Decompose(kind, operands[0], operands[1], operands[2]);
    return kind == 27 && StartsWithDigit(operands[0]);
  }

  ExprTree* Binary(int depth) {
    static const int kinds[] = {1,  2,  3,  4,  5,  6,  7,  8,  11, 12, 13,
                                14, 15, 17, 18, 20, 21, 22, 23, 24, 25};
    int kind = kinds[Pick(std::size(kinds))];
    int precedence = Operation::PrecedenceOf(kind);
    ExprTree* left = Tree(depth - 1);
    ExprTree* right = Tree(depth - 1);
    // Binary operators group to the left, so equal precedence is fine on the left but not on the
    // right. With a minus over two differences, the left one stays bare as a - b - c, while the
    // right one becomes a - (b - c).
    if (Binding(left) < precedence) left = Parens(left);
    if (Binding(right) <= precedence) right = Parens(right);
    return Op(kind, left, right);
  }

  ExprTree* Unary(int depth) {
    // Unary plus, minus, logical not and bitwise not, numbered as in OperatorSymbol. An operand
    // binding at 11 or tighter stays bare.
    static const int kinds[] = {9, 10, 16, 19};
    int kind = kinds[Pick(4)];
    ExprTree* operand = Tree(depth - 1);
    // " -5", " -5[1]" and " -5 .x" would read back with the number -5.
    if (Binding(operand) < 11 || (kind == 10 && StartsWithDigit(operand))) {
      operand = Parens(operand);
    }
    return Op(kind, operand);
  }

  // The left side of a subscript or selection.
  ExprTree* Postfix(ExprTree* base) {
    if (Binding(base) < 12) return Parens(base);
    return base;
  }

  ExprTree* Conditional(int depth) {
    ExprTree* first = Tree(depth - 1);
    // A conditional in first place needs parentheses, because a ? b : c ? d : e groups to the
    // right.
    if (Binding(first) <= 0) first = Parens(first);
    // One in five has no middle operand and is written as a ?: b. The middle and last operands
    // need no parentheses: the first is enclosed by the operator's two signs, and the last extends
    // to the right anyway.
    ExprTree* second = Chance(20) ? nullptr : Tree(depth - 1);
    return Op(28, first, second, Tree(depth - 1));
  }

  ExprTree* Call(int depth) {
    // Quoted names make calls too: '' (), 'my f' (1), 'true' ().
    static const char* const names[] = {"f", "testcat", "Size_2", "member", "", "my f", "true"};
    std::vector<ExprTree*> args;
    // Pick runs once, in the loop's start, giving 0 to 3 arguments. Commas separate them, so none
    // needs parentheses.
    for (int n = Pick(4); n > 0; --n) args.push_back(Tree(depth - 1));
    return FunctionCall::MakeFunctionCall(names[Pick(std::size(names))], args);
  }

  ExprTree* List(int depth) {
    std::vector<ExprTree*> items;
    for (int n = Pick(4); n > 0; --n) items.push_back(Tree(depth - 1));
    return ExprList::FromVector(items);
  }

  ExprTree* Record(int depth) {
    Jovalin* record = new Jovalin;
    for (int n = Pick(4); n > 0; --n) record->InsertExpr(AnyName(), Tree(depth - 1));
    return record;
  }

  std::string PlainName() {
    static const char* const names[] = {"a", "Bee", "_c1", "x2_y", "TARGET"};
    return names[Pick(std::size(names))];
  }
  std::string AnyName() {
    // Names that can only be written in quotes: with a space, a quote, a minus sign or a leading
    // digit.
    static const char* const odd[] = {"my attr", "it's", "x-y", "9lives"};
    return Chance(70) ? PlainName() : odd[Pick(std::size(odd))];
  }

  std::string RandomString() {
    std::string s;
    for (int n = Pick(8); n > 0; --n) {
      if (oldSyntax) {
        static const char chars[] = "abcXYZ 09\"'\\\t";
        // sizeof counts the terminating NUL, so one is taken off to keep that byte out of the
        // strings.
        s += chars[Pick(sizeof chars - 1)];
      } else {
        // Yields 1 to 255, every byte except NUL.
        s += static_cast<char>(1 + Pick(255));
      }
    }
    // Old syntax has no escape for a backslash before the closing quote.
    if (oldSyntax && !s.empty() && s.back() == '\\') s += 'x';
    return s;
  }

  ExprTree* Leaf() {
    Value v;
    int32_t factor = 0;
    switch (Pick(9)) {
      case 0: {
        static const int64_t ints[] = {0, 1, -1, 42, -7, INT64_MAX, INT64_MIN, 1000000007};
        v.AssignInt(ints[Pick(std::size(ints))]);
        // Pick(6) may itself give 0, so about a quarter of the numbers carry a factor: 30 percent
        // times five sixths.
        factor = Chance(30) ? Pick(6) : 0;
        break;
      }
      case 1:
        // Eighths from -250 to 250, which a double holds exactly. One in five is scaled by 1e15,
        // up to 2.5e17 in size, to bring in large magnitudes.
        v.AssignReal((Pick(4001) - 2000) / 8.0 * (Chance(20) ? 1e15 : 1.0));
        factor = Chance(30) ? Pick(6) : 0;
        break;
      case 2: v.AssignString(RandomString()); break;
      case 3: v.AssignBool(Chance(50)); break;
      case 4: Chance(50) ? v.AssignUndefined() : v.AssignError(); break;
      case 5:
      case 6: return AttributeReference::Create(nullptr, AnyName(), false);
      case 7: return AttributeReference::Create(nullptr, PlainName(), true);
      default: v.AssignRelTime(static_cast<double>(Pick(200000) - 100000)); break;
    }
    // The factor is still 0 here unless the value is an integer or a real.
    return Literal::FromValue(v, factor);
  }

  std::mt19937 rng;
  // Affects only which characters RandomString picks. Both branches there draw once per character,
  // so a seed gives trees of the same shape in both syntaxes.
  bool oldSyntax;
};

TEST(RoundTrip, RandomTrees) {
  for (bool oldSyntax : {false, true}) {
    for (uint32_t seed = 1; seed <= 400; ++seed) {
      TreeGenerator generator(seed, oldSyntax);
      std::unique_ptr<ExprTree> tree(generator.Tree(6));
      ASSERT_NE(tree, nullptr);
      SCOPED_TRACE("seed " + std::to_string(seed));
      ExpectRoundTrip(*tree, oldSyntax);
      // Stops at the first tree that fails, since failures inside the helper do not end this test
      // and later seeds would only add more output.
      if (testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace roundtrip_test
}  // namespace jovalin
