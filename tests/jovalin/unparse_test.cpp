/*
 * Pins the exact text that JovalinUnParser and PrettyPrint write for values, attribute names,
 * records and expression trees, in the bracketed new syntax and the line-based old one. The tests
 * build a tree by hand or by parsing, write it into a string and compare; several parse the result
 * again to show that it reads back. The writer appends, so buffers are cleared between uses, but a
 * null tree or an unknown node wipes what the buffer held. Later tests write very large texts with
 * and without a running meter to check where writing stops.
 */
#include "jovalin/expressions/unparse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin {
namespace unparse_test {
namespace {

// Builds a fresh writer per call, so a syntax chosen for one value cannot carry over to the next.
std::string ValueText(const Value& v, bool oldSyntax) {
  JovalinUnParser w;
  w.SetOldSyntax(oldSyntax);
  std::string out;
  w.UnparseValue(out, v);
  return out;
}

TEST(Writer, RealsInBothSyntaxes) {
  struct Case {
    double r;
    const char* oldText;
    const char* newText;
  };
  // The new syntax writes 15 digits after the point and an exponent, except for the two zeros. The
  // old one keeps the text short and adds ".0" where neither a point nor an exponent marks it as a
  // real, so 100 becomes "100.0" but 1e20 stays "1E+20". NaN and the infinities have no numeral
  // and become a real("...") call in both.
  const std::vector<Case> cases = {
      {100, "100.0", "1.000000000000000E+02"},
      {2.5, "2.5", "2.500000000000000E+00"},
      {1e20, "1E+20", "1.000000000000000E+20"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {-1.25e-7, "-1.25E-07", "-1.250000000000000E-07"},
      {0.1, "0.1", "1.000000000000000E-01"},
      {std::nan(""), "real(\"NaN\")", "real(\"NaN\")"},
      {INFINITY, "real(\"INF\")", "real(\"INF\")"},
      {-INFINITY, "real(\"-INF\")", "real(\"-INF\")"},
  };
  for (const Case& c : cases) {
    Value v;
    v.AssignReal(c.r);
    EXPECT_EQ(ValueText(v, true), c.oldText) << c.r;
    EXPECT_EQ(ValueText(v, false), c.newText) << c.r;
  }
}

TEST(Writer, ScalarValues) {
  struct Case {
    Value v;
    const char* text;
  };
  // undef is left as constructed: a Value that was never assigned is written as "undefined".
  Value err, undef, t, i, big, rel, abs;
  err.AssignError();
  t.AssignBool(true);
  i.AssignInt(-42);
  // The smallest 64-bit integer has no positive counterpart, so a writer that negated it before
  // taking the digits would overflow.
  big.AssignInt(INT64_MIN);
  rel.AssignRelTime(90.0);
  // The seconds count from the epoch in UTC and the offset moves the printed clock: 0 seconds at
  // +3600 prints 01:00:00+01:00.
  abs.AssignAbsTime(AbsTime{0, 3600});
  const std::vector<Case> cases = {
      {err, "error"},
      {undef, "undefined"},
      {t, "true"},
      {i, "-42"},
      {big, "-9223372036854775808"},
      {rel, "relTime(\"01:30\")"},
      {abs, "absTime(\"1970-01-01T01:00:00+01:00\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueText(c.v, false), c.text);
}

TEST(Writer, StringEscapes) {
  Value v;
  // The explicit length 11 counts the bytes once the literal's escapes are resolved. The bytes
  // cover named escapes, a high byte, control characters and a single quote, which stays bare
  // while the double quote is the delimiter.
  v.AssignString(std::string("\t\\\"\xC3'\x01\x7F ok\n", 11));
  EXPECT_EQ(ValueText(v, false), "\"\\t\\\\\\\"\\303'\\001\\177 ok\\n\"");
  // The expected length is 11 input bytes, 2 enclosing quotes, 1 backslash before the inner quote
  // and 3 more because the newline grows from one byte to the four of \012: 17 in total. The tab,
  // the backslash and the high byte go through unchanged.
  EXPECT_EQ(ValueText(v, true), std::string("\"\t\\\\\"\xC3'\x01\x7F ok\\012\"", 17))
      << "old syntax escapes only the quote and the line breaks";

  Value xml;
  xml.AssignString("a<b & c>d");
  JovalinUnParser w;
  w.SetXmlEscape(true);
  std::string out;
  w.UnparseValue(out, xml);
  // The three markup characters become entities, while the enclosing double quotes are left as
  // they are.
  EXPECT_EQ(out, "\"a&lt;b &amp; c&gt;d\"");

  // With the single quote as delimiter, that quote is escaped and the double
  // quote stays; the string is still enclosed in double quotes.
  JovalinUnParser single;
  single.SetDelimiter('\'');
  Value q;
  q.AssignString("it's \"x\"");
  // Without this the next text would be appended to the XML one.
  out.clear();
  single.UnparseValue(out, q);
  EXPECT_EQ(out, "\"it\\'s \"x\"\"");
}

TEST(Writer, AttributeNamesQuotedWhenNotPlainIdentifiers) {
  struct Case {
    const char* name;
    const char* newText;
    const char* oldText;
  };
  // Keywords are matched whatever their case and only as whole names, so "ERROR" is quoted while
  // "trueish" and "is_" are not, and "null" is no keyword here. A space, a leading digit or an
  // empty name also forces quotes. Inside them the new syntax escapes a tab, and the old one
  // writes it raw.
  const std::vector<Case> cases = {
      {"Rank", "Rank", "Rank"},
      {"_x9", "_x9", "_x9"},
      {"true", "'true'", "'true'"},
      {"ERROR", "'ERROR'", "'ERROR'"},
      {"Undefined", "'Undefined'", "'Undefined'"},
      {"isnt", "'isnt'", "'isnt'"},
      {"trueish", "trueish", "trueish"},
      {"is_", "is_", "is_"},
      {"null", "null", "null"},
      {"my attr", "'my attr'", "'my attr'"},
      {"it's", "'it\\'s'", "'it\\'s'"},
      {"9lives", "'9lives'", "'9lives'"},
      {"", "''", "''"},
      {"tab\there", "'tab\\there'", "'tab\there'"},
  };
  for (const Case& c : cases) {
    // Both syntaxes run over the same names, since they differ in the escapes inside the quotes
    // but not in when a name is quoted.
    for (bool old : {false, true}) {
      JovalinUnParser w;
      w.SetOldSyntax(old);
      std::string out;
      w.UnparseAttrName(out, c.name);
      EXPECT_EQ(out, old ? c.oldText : c.newText) << c.name;
    }
  }
}

// A name that reads as a keyword is quoted wherever the reader lexes it: as a
// record's name, as a reference and after a dot. The old syntax's top-level
// lines are cut at the "=" and keep such a name as it is.
TEST(Writer, KeywordNamesReadBackAsNames) {
  JovalinParser parser;
  std::unique_ptr<ExprTree> sum(parser.ParseExprString("'true' + r.'ERROR' + 'is'", true));
  ASSERT_NE(sum, nullptr);
  Jovalin r;
  r.InsertInt("error", 1);
  // release() gives up this test's hold on the tree as it goes into the record, so it is not
  // deleted twice.
  r.InsertExpr("Sum", sum.release());
  Jovalin::AttrList attrs;
  r.CollectAttrs(attrs);
  // Sorting fixes the order of the attributes before the text is compared. Uppercase letters come
  // before lowercase ones in ASCII, which puts "Sum" ahead of "error".
  std::sort(attrs.begin(), attrs.end());

  JovalinUnParser fresh;
  std::string out;
  // UnparseRecord is given the sorted list itself, so the text follows that order and not the
  // record's own.
  fresh.UnparseRecord(out, attrs);
  EXPECT_EQ(out, "[ Sum = 'true' + r.'ERROR' + 'is'; 'error' = 1 ]");
  std::unique_ptr<Jovalin> back(parser.ParseRecordString(out, true));
  ASSERT_NE(back, nullptr) << LastErrorText;
  EXPECT_TRUE(back->IsIdentical(r));

  JovalinUnParser lines;
  lines.SetOldSyntax(true);
  out.clear();
  lines.UnparseRecord(out, attrs);
  // The name "error" stands bare at the start of its line, but the keyword names inside the
  // expression of Sum keep their quotes, because that part is lexed as an expression.
  EXPECT_EQ(out, "Sum = 'true' + r.'ERROR' + 'is'\nerror = 1\n");
  Jovalin fromLines;
  EXPECT_TRUE(fromLines.InsertAssignmentText("Sum = 'true' + r.'ERROR' + 'is'"));
  EXPECT_TRUE(fromLines.InsertAssignmentText("error = 1"));
  EXPECT_TRUE(fromLines.IsIdentical(r));
}

TEST(Writer, RecordsInOldAndNewSyntax) {
  Jovalin r;
  r.InsertString("Name", "a\\b");
  std::string out;

  // The same record goes through three settings. Its value holds a single backslash, which the new
  // syntax doubles and the old one leaves alone.
  JovalinUnParser fresh;
  fresh.Unparse(out, &r);
  EXPECT_EQ(out, "[ Name = \"a\\\\b\" ]");

  JovalinUnParser old;
  old.SetOldSyntax(true);
  out.clear();
  old.Unparse(out, &r);
  EXPECT_EQ(out, "Name = \"a\\b\"\n");

  JovalinUnParser bracketed;
  // The second argument brings back the brackets around the top-level record, while strings still
  // follow the old rules: the backslash is not doubled.
  bracketed.SetOldSyntax(true, true);
  out.clear();
  bracketed.Unparse(out, &r);
  EXPECT_EQ(out, "[ Name = \"a\\b\" ]");

  Jovalin empty;
  out.clear();
  old.Unparse(out, &empty);
  // An empty record still writes a newline in the old syntax; in the new one the spaces inside
  // both brackets remain with nothing between them.
  EXPECT_EQ(out, "\n");
  out.clear();
  fresh.Unparse(out, &empty);
  EXPECT_EQ(out, "[  ]");
}

TEST(Writer, OldSyntaxWritesOneLinePerAttributeAndBracketsNestedRecords) {
  Jovalin r;
  r.InsertInt("Count", 3);
  r.PutReal("Bytes", 100);
  r.PutBool("Ok", false);
  Jovalin* nested = new Jovalin;
  nested->InsertInt("n", 1);
  r.InsertExpr("Sub", nested);

  JovalinUnParser old;
  old.SetOldSyntax(true);
  // Text already in the buffer has to survive in front of the record; it is checked and then cut
  // off, 9 characters, before the lines are split.
  std::string out = "previous;";
  old.Unparse(out, &r);
  ASSERT_EQ(out.rfind("previous;", 0), 0u) << "the writer appends";
  out.erase(0, 9);

  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each round takes the text up to the next newline and moves start just past it. When the loop
  // ends, start equals the size only if nothing follows the last newline, which is what the next
  // check relies on.
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  EXPECT_EQ(start, out.size()) << "every line ends with a newline";
  // Sorted because the writer follows the record's own order, which the test does not want to
  // depend on.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Bytes = 100.0", "Count = 3", "Ok = false",
                                             "Sub = [ n = 1 ]"}));
}

// A line break inside a string must not start a line of its own in the old
// syntax, where every line is one attribute: a value could forge attributes.
TEST(Writer, OldSyntaxStringsNeverBreakTheLine) {
  // Holds three break characters: a lone newline, then a carriage return and newline pair. Written
  // raw, the text after them would look like two attributes of its own.
  const std::string forged = "http://host/x\nTransferSuccess = true\r\nSize = 1";
  Jovalin r;
  r.InsertString("Url", forged);
  r.InsertString("Plain", "a\\b\tc");

  JovalinUnParser old;
  old.SetOldSyntax(true);
  std::string out;
  old.Unparse(out, &r);
  // Two attributes give two line ends; a third newline would have to come from inside a string.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_NE(out.find("Url = \"http://host/x\\012TransferSuccess = true\\015\\012Size = 1\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Plain = \"a\\b\tc\"\n"), std::string::npos)
      << "strings without a line break are written as before";
  // Names need the same care as values, since a newline in a quoted name would split the line as
  // well.
  std::string name;
  old.UnparseAttrName(name, "Name\nForged");
  EXPECT_EQ(name, "'Name\\012Forged'");

  // The old-syntax reader has no escapes: it gives the escape back as the
  // four characters it is, and never a forged attribute.
  Jovalin back;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    ASSERT_TRUE(back.InsertAssignmentText(out.substr(start, nl - start))) << out;
  }
  // The lookup shows that no attribute grew out of the text inside the string.
  EXPECT_EQ(back.LookupExpr("TransferSuccess"), nullptr);
  std::string url;
  ASSERT_TRUE(back.ComputeAttrString("Url", url));
  EXPECT_EQ(url, "http://host/x\\012TransferSuccess = true\\015\\012Size = 1");

  // The new-syntax reader turns the escapes back into the line breaks.
  JovalinParser parser;
  // Finds the opening quote of the Url value. The value can then be cut at the next newline,
  // because the string itself no longer contains one.
  const std::size_t value = out.find('"', out.find("Url = "));
  std::unique_ptr<ExprTree> tree(
      parser.ParseExprString(out.substr(value, out.find('\n', value) - value), true));
  Value v;
  std::string text;
  // The null test comes first, so a failed parse ends the test before the tree is evaluated.
  ASSERT_TRUE(tree && r.ComputeExpr(tree.get(), v) && v.IsStringValue(text));
  EXPECT_EQ(text, forged);
}

TEST(Writer, LiteralFactorsAndNullTrees) {
  Value ten;
  ten.AssignInt(10);
  std::unique_ptr<Literal> k(Literal::FromValue(ten, Value::K));
  // 9 is outside the known factors. The number is still written, followed by an error marker in
  // place of a suffix letter.
  std::unique_ptr<Literal> bad(Literal::FromValue(ten, 9));
  Value s;
  s.AssignString("10");
  // A factor given with a string leaves no trace in the text: the result is the quoted string
  // without a K.
  std::unique_ptr<Literal> str(Literal::FromValue(s, Value::K));
  JovalinUnParser w;
  std::string out;
  w.Unparse(out, k.get());
  EXPECT_EQ(out, "10K");
  out.clear();
  w.Unparse(out, bad.get());
  EXPECT_EQ(out, "10<error:bad factor>");
  out.clear();
  w.Unparse(out, str.get());
  EXPECT_EQ(out, "\"10\"");

  // For a null tree the marker replaces the buffer instead of being appended, so "lost"
  // disappears.
  out = "lost";
  w.Unparse(out, nullptr);
  EXPECT_EQ(out, "<error:null expr>");
  out.clear();
  w.UnparseSelected(out, nullptr, NameSet{});
  EXPECT_EQ(out, "<error:null expr>");
}

// Texts the writer produces must read back as the same tree.
TEST(Writer, QuotedSelectedNamesAndInfiniteFactorsReadBack) {
  // Quoted names, even an empty one, must keep their quotes after the dot. 1e400 exceeds the range
  // of a double and becomes infinity; its T suffix is not written, since the text is now a call
  // and not a numeral.
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"a.'p<'", "a.'p<'"},
      {"a.''", "a.''"},
      {"a.b", "a.b"},
      {"1e400T", "real(\"INF\")"},
  };
  for (const auto& c : cases) {
    JovalinParser parser;
    std::unique_ptr<ExprTree> tree(parser.ParseExprText(c.text, true));
    ASSERT_NE(tree, nullptr) << c.text;
    JovalinUnParser w;
    std::string out;
    w.Unparse(out, tree.get());
    EXPECT_EQ(out, c.written) << c.text;
    // A separate parser reads the written text, so nothing left from the first parse can help it.
    JovalinParser again;
    std::unique_ptr<ExprTree> back(again.ParseExprString(out, true));
    EXPECT_NE(back, nullptr) << out;
  }
}

TEST(Writer, SelectedAttributes) {
  Jovalin r;
  r.InsertInt("a", 1);
  r.InsertInt("b", 2);
  r.InsertInt("c", 3);
  JovalinUnParser w;
  std::string out;
  // Names are matched without regard to case and written in the record's spelling. A name the
  // record lacks is skipped without an error marker, and "b" is left out because it was not asked
  // for.
  w.UnparseSelected(out, &r, NameSet{"C", "A", "zzz"});
  EXPECT_EQ(out, "[ a = 1; c = 3 ]");
}

TEST(Writer, PrettyRecordLayout) {
  Jovalin r;
  r.InsertInt("a", 1);
  PrettyPrint p;
  std::string out;
  p.Unparse(out, &r);
  // By default the record starts on a new line, its brackets indented by 4 and its attributes by
  // 8.
  EXPECT_EQ(out, "\n    [\n        a = 1\n    ]");
  // An indent of zero switches the layout off: the record returns to the one-line form, without
  // the leading newline.
  p.SetRecordIndent(0);
  out.clear();
  p.Unparse(out, &r);
  EXPECT_EQ(out, "[ a = 1 ]");
}

// A node of a kind no writer knows.
class UnknownNode : public ExprTree {
 public:
  Jovalin* ScopeRecord() const override { return nullptr; }
  ExprTree* Clone() const override { return nullptr; }
  // The cast produces a value that matches none of the kinds the writer handles, so writing this
  // node ends in its error path.
  Kind NodeKind() const override { return static_cast<Kind>(99); }
  bool IsIdentical(const ExprTree& other) const override { return other.Itself() == this; }
  void SetScope(Jovalin*) override {}
  bool DoComputeWithSig(EvalContext&, Value&, ExprTree*&) const override { return false; }
  bool DoCompute(EvalContext&, Value&) const override { return false; }
  bool DoReduce(EvalContext&, Value&, ExprTree*&, int*) const override { return false; }
};

// The writer's layout rules over nodes built directly, including shapes the
// parser never makes (null operands and arguments).
class WriterNodes : public ::testing::Test {
 protected:
  static ExprTree* Ref(const char* name) {
    return AttributeReference::Create(nullptr, name, false);
  }
  static ExprTree* Select(ExprTree* scope, const char* name) {
    return AttributeReference::Create(scope, name, false);
  }
  static ExprTree* Op(int kind, std::vector<ExprTree*> operands) {
    // Pads the list with nulls so that operands[2] exists for unary and binary operators as well.
    // The vector is passed by value, so the caller's list is not touched.
    operands.resize(3, nullptr);
    return Operation::Create(static_cast<Operation::OpKind>(kind), operands[0], operands[1],
                             operands[2]);
  }
  static ExprTree* Call(const char* name, std::vector<ExprTree*> args) {
    return FunctionCall::MakeFunctionCall(name, args);
  }
  static ExprTree* List(std::vector<ExprTree*> items) { return ExprList::FromVector(items); }
  // Kind 26 is an explicit parentheses node. Grouping is part of the tree, which lets the tests
  // see whether a writer keeps or drops it.
  static ExprTree* Parens(ExprTree* inner) { return Op(26, {inner}); }
  static ExprTree* Sum(const char* a, const char* b) { return Op(11, {Ref(a), Ref(b)}); }

  // Takes ownership of the tree and frees it on return, so a tree can be written only once. The
  // writer is passed in and may be reused with its settings; the buffer is new for each call.
  std::string Write(JovalinUnParser& w, ExprTree* tree) {
    std::unique_ptr<ExprTree> owned(tree);
    std::string out;
    w.Unparse(out, tree);
    return out;
  }
};

TEST_F(WriterNodes, OperationsByTheBaseWriter) {
  JovalinUnParser w;
  // Unary minus carries a space in front of it, which the expected texts further down show as
  // well.
  EXPECT_EQ(Write(w, Op(10, {Ref("x")})), " -x");
  // A missing middle operand turns the conditional into "?:" written as one token.
  EXPECT_EQ(Write(w, Op(28, {Ref("a"), nullptr, Ref("b")})), "a ?: b");
  EXPECT_EQ(Write(w, Op(28, {Ref("a"), Ref("b"), Ref("c")})), "a ? b : c");
  EXPECT_EQ(Write(w, Op(27, {Ref("a"), literal_from_integer(1)})), "a[1]");
  EXPECT_EQ(Write(w, Parens(Ref("a"))), "(a)");
  EXPECT_EQ(Write(w, Op(7, {Ref("a"), Ref("b")})), "a is b");
  EXPECT_EQ(Write(w, Op(25, {Ref("a"), Ref("b")})), "a >>> b");

  JovalinUnParser old;
  old.SetOldSyntax(true);
  // The identity operators have different spellings in the two syntaxes: "is" becomes "=?=" in the
  // old one.
  EXPECT_EQ(Write(old, Op(7, {Ref("a"), Ref("b")})), "a =?= b");
  EXPECT_EQ(Write(old, Op(8, {Ref("a"), Ref("b")})), "a =!= b");

  JovalinUnParser xml;
  xml.SetXmlEscape(true);
  EXPECT_EQ(Write(xml, Op(2, {Ref("a"), Ref("b")})), "a &lt;= b");
  // Turning on the old syntax overrides XML escaping for operators, although the escape setting is
  // still on.
  xml.SetOldSyntax(true);
  EXPECT_EQ(Write(xml, Op(2, {Ref("a"), Ref("b")})), "a <= b");
}

TEST_F(WriterNodes, ReferencesCallsAndLists) {
  JovalinUnParser w;
  // The last argument marks the reference as absolute, which shows as the leading dot.
  EXPECT_EQ(Write(w, AttributeReference::Create(nullptr, "top", true)), ".top");
  EXPECT_EQ(Write(w, Ref("my attr")), "'my attr'");
  EXPECT_EQ(Write(w, Select(Ref("s"), "my attr")), "s.'my attr'");
  EXPECT_EQ(Write(w, Call("strcat", {Ref("a"), Ref("b")})), "strcat(a,b)");
  // By the time the null argument is reached the buffer holds "f(a,". The error marker replaces
  // all of it, and the call then appends its closing parenthesis, which leaves this odd text.
  EXPECT_EQ(Write(w, Call("f", {Ref("a"), nullptr})), "<error:null expr>)");
  // Names that would not read back as the call's own are quoted, and a
  // number keeps its point apart from the selection's.
  EXPECT_EQ(Write(w, Call("", {})), "''()");
  EXPECT_EQ(Write(w, Call("true", {Ref("a")})), "'true'(a)");
  EXPECT_EQ(Write(w, Call("ToUpper", {Ref("a")})), "ToUpper(a)");
  EXPECT_EQ(Write(w, Select(literal_from_integer(1), "Y")), "1 .Y");
  EXPECT_EQ(Write(w, Select(Ref("s"), "Y")), "s.Y");
  EXPECT_EQ(Write(w, List({Ref("a"), Ref("b")})), "{ a,b }");
  EXPECT_EQ(Write(w, List({})), "{  }");

  PrettyPrint p;
  // The list layout has its own default indent of 3: braces at 3, items at 6, and the comma ends
  // the line.
  EXPECT_EQ(Write(p, List({Ref("a"), Ref("b")})), "\n   {\n      a,\n      b\n   }");
}

TEST_F(WriterNodes, MinimalParenthesesOnlyWhereThePrecedenceNeedsThem) {
  PrettyPrint p;
  p.SetMinimalParentheses(true);
  // The tree's parentheses are needed here because "a + b * c" would group differently. In this
  // mode they are written with inner and outer spaces, unlike the plain "(a + b)".
  EXPECT_EQ(Write(p, Op(13, {Parens(Sum("a", "b")), Ref("c")})), " ( a + b )  * c");
  EXPECT_EQ(Write(p, Op(11, {Op(13, {Ref("a"), Ref("b")}), Ref("c")})), "a * b + c");
  EXPECT_EQ(Write(p, Parens(Ref("a"))), "a");
  // Minimal mode spaces the missing middle operand differently from the base writer, which gives
  // "a ?: b".
  EXPECT_EQ(Write(p, Op(28, {Ref("a"), nullptr, Ref("b")})), "a ?  : b");

  PrettyPrint full;
  // Without the setting, a parentheses node is written just where it stands in the tree.
  EXPECT_EQ(Write(full, Op(13, {Parens(Sum("a", "b")), Ref("c")})), "(a + b) * c");
}

TEST_F(WriterNodes, MinimalParenthesesKeptWhereDroppingThemChangesTheParse) {
  PrettyPrint p;
  p.SetMinimalParentheses(true);
  // Without the parentheses this would read as (-a) + b. The same holds for the subscript and the
  // selection below, which would apply to b alone.
  EXPECT_EQ(Write(p, Op(10, {Parens(Sum("a", "b"))})), " -(a + b)");
  EXPECT_EQ(Write(p, Op(27, {Parens(Sum("a", "b")), literal_from_integer(1)})), "(a + b)[1]");
  EXPECT_EQ(Write(p, Select(Parens(Sum("a", "b")), "x")), "(a + b).x");
  // A subscript binds tighter than the minus, so " -a[1]" would negate the element instead of
  // indexing the negated value.
  EXPECT_EQ(Write(p, Op(27, {Parens(Op(10, {Ref("a")})), literal_from_integer(1)})), "( -a)[1]");
  // A conditional used as the condition of another needs its parentheses: "a ? b : c ? d : e"
  // reads as a ? b : (c ? d : e).
  EXPECT_EQ(Write(p, Op(28, {Parens(Op(28, {Ref("a"), Ref("b"), Ref("c")})), Ref("d"), Ref("e")})),
            "(a ? b : c) ? d : e");
  // Where the grouping is already what the reader would make, they go.
  EXPECT_EQ(Write(p, Op(10, {Parens(Ref("a"))})), " -a");
  EXPECT_EQ(Write(p, Op(27, {Parens(Op(27, {Ref("a"), Ref("i")})), Ref("j")})), "a[i][j]");
  EXPECT_EQ(Write(p, Select(Parens(Ref("s")), "x")), "s.x");
}

TEST_F(WriterNodes, UnknownKindsEmptyTheBuffer) {
  JovalinUnParser w;
  std::string out = "kept?";
  // The left operand is written before the unknown node is met, so this also covers a failure in
  // the middle of a text. The Write helper is not used, because the buffer must hold something
  // beforehand.
  std::unique_ptr<ExprTree> sum(Op(11, {Ref("a"), new UnknownNode}));
  w.Unparse(out, sum.get());
  EXPECT_EQ(out, "");
  EXPECT_EQ(LastErrorCode, 262);
  EXPECT_EQ(LastErrorText, "unknown expression type");
}

// Generated shapes whose text is far longer than their own: a deep record
// whose innermost level is wide (an indentation per level on every line), a
// wide list of strings that each byte escapes, one such string alone, and
// a record of many attributes. Each is printed by both writers outside an
// evaluation (the whole text), inside one (the same text, or cut at the size
// bound, each byte paid for) and inside one whose meter is nearly spent
// (cut soon after it is).
class WriterUnderAnEvaluation : public ::testing::Test {
 protected:
  struct Shape {
    const char* name;
    std::string text;
  };

  static std::vector<Shape> Shapes() {
    std::string deep = "[ w = 1";
    for (int i = 0; i < 3000; ++i) deep += "; w" + std::to_string(i) + " = " + std::to_string(i);
    deep += " ]";
    // Each round wraps the record in another one, with an attribute after it, so the writer has
    // work left on the way back out of all 300 levels.
    for (int i = 0; i < 300; ++i) deep = "[ a = " + deep + "; b = 2 ]";
    std::string escapes = "\"";
    // Each \001 is one byte after parsing and four characters when written, so a string of 4000
    // bytes becomes 16002 characters with its quotes.
    for (int i = 0; i < 4000; ++i) escapes += "\\001";
    escapes += "\"";
    std::string wideList = "{ " + escapes;
    for (int i = 0; i < 200; ++i) wideList += ", " + escapes;
    wideList += " }";
    std::string oneString = "\"";
    // A single node that writes 1,600,002 characters: a limit checked only between nodes would let
    // it run to its end.
    for (int i = 0; i < 400000; ++i) oneString += "\\001";
    oneString += "\"";
    std::string wideRecord = "[ a0 = 0";
    for (int i = 1; i < 20000; ++i) wideRecord += "; a" + std::to_string(i) + " = \"x\"";
    wideRecord += " ]";
    return {{"deep record, wide at its end", deep},
            {"wide list of escaped strings", wideList},
            {"one escaped string", oneString},
            {"wide record", wideRecord}};
  }

  static std::unique_ptr<ExprTree> Parsed(const std::string& text) {
    JovalinParser parser;
    return std::unique_ptr<ExprTree>(parser.ParseExprString(text, true));
  }

  // Prints with the plain or the indenting writer; true when it stopped.
  static bool Print(bool indented, const ExprTree* tree, std::string& text) {
    PrettyPrint pretty;
    JovalinUnParser plain;
    // The conditional yields a reference to the base class and copies nothing, so the call below
    // still reaches PrettyPrint's own layout.
    JovalinUnParser& writer = indented ? pretty : plain;
    writer.Unparse(text, tree);
    return writer.TextLimitReached();
  }

  // One node's own text at most is written past a check: the longest here
  // is a line's indentation at the deepest level.
  static constexpr std::size_t kOneNode = 8 * 1024;
};

TEST_F(WriterUnderAnEvaluation, PaysAsItGrowsAndStopsAtTheSizeBound) {
  for (const Shape& shape : Shapes()) {
    // Parsed before the evaluation starts, so the steps read later come from writing and not from
    // parsing.
    const std::unique_ptr<ExprTree> tree = Parsed(shape.text);
    ASSERT_NE(tree, nullptr) << shape.name;
    for (const bool indented : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (indented ? ", indented" : ""));
      std::string whole;
      // No meter is active yet, so this is the complete text, the reference for the metered run.
      Print(indented, tree.get(), whole);
      std::string text;
      uint64_t steps = 0;
      bool stopped = false;
      {
        const MeteredEvaluation evaluation;
        stopped = Print(indented, tree.get(), text);
        // The meter has to be read inside this block, while the evaluation object is alive.
        steps = ActiveMeter()->StepsTaken();
      }
      if (whole.size() <= kBuiltSizeBound) {
        EXPECT_FALSE(stopped);
        EXPECT_EQ(text, whole);
      } else {
        EXPECT_TRUE(stopped) << whole.size();
        EXPECT_GT(text.size(), kBuiltSizeBound);
        // The limit may be passed by the text of one node, because the check comes between pieces
        // and not before each byte.
        EXPECT_LE(text.size(), kBuiltSizeBound + kOneNode);
        EXPECT_EQ(whole.compare(0, text.size() - 1, text, 0, text.size() - 1), 0)
            << "a cut text is the whole one's start, but for a closing quote";
      }
      // A step per kBytesPerStep bytes written: of a whole text, save the
      // last few; of a cut one, all.
      EXPECT_GE(steps * kBytesPerStep + (stopped ? 0 : 256), text.size());
      // The upper side keeps the writer from overcharging: the paid bytes may exceed the written
      // ones by two steps' worth at most.
      EXPECT_LE(steps * kBytesPerStep, text.size() + 2 * kBytesPerStep);
    }
  }
}

TEST_F(WriterUnderAnEvaluation, StopsSoonAfterTheMeterIsSpent) {
  constexpr uint64_t kLeft = 1000;
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    const std::unique_ptr<ExprTree> tree = Parsed(shape.text);
    ASSERT_NE(tree, nullptr);
    const MeteredEvaluation evaluation;
    // Uses up the allowance except for kLeft steps, so the writer runs out early in each of the
    // shapes.
    ActiveMeter()->Charge(kWorkBoundSteps - kLeft);
    PrettyPrint writer;
    std::string text;
    writer.Unparse(text, tree.get());
    EXPECT_TRUE(writer.TextLimitReached());
    EXPECT_TRUE(ActiveMeter()->Spent());
    // The remaining steps pay for kLeft * kBytesPerStep bytes. On top come up to 256 bytes not yet
    // charged, the slack the test above also grants, and one node's own text.
    EXPECT_LE(text.size(), kLeft * kBytesPerStep + 256 + kOneNode);
  }
}

// An error text keeps the start of a long expression, marked as cut, and a
// short one whole.
TEST(Writer, ErrorTextsKeepAFewHundredBytes) {
  JovalinParser parser;
  std::string list = "{ 1";
  for (int i = 0; i < 20000; ++i) list += ", 1";
  list += " }";
  const std::unique_ptr<ExprTree> wide(parser.ParseExprString(list, true));
  ASSERT_NE(wide, nullptr);
  const std::string text = ErrorTextOf(wide.get());
  // The three extra characters are the dots that mark the cut.
  EXPECT_EQ(text.size(), kErrorTextExpressionBytes + 3);
  EXPECT_EQ(text.substr(0, 8), "{ 1,1,1,");
  EXPECT_EQ(text.substr(text.size() - 3), "...");
  const std::unique_ptr<ExprTree> longString(
      parser.ParseExprString("\"" + std::string(100000, 'x') + "\"", true));
  // The opening quote counts towards the limit, hence one x fewer, and no closing quote is added
  // before the dots.
  EXPECT_EQ(ErrorTextOf(longString.get()),
            "\"" + std::string(kErrorTextExpressionBytes - 1, 'x') + "...");
  const std::unique_ptr<ExprTree> sum(parser.ParseExprString("a + \"b\"", true));
  EXPECT_EQ(ErrorTextOf(sum.get()), "a + \"b\"");
}

}  // namespace
}  // namespace unparse_test
}  // namespace jovalin
