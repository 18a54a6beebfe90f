// Reading the classic text form: precedence, records, lists, the exact error
// texts, the nesting and height bounds, and the entry points.
#include "jovalin/text_forms/parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/expressions/unparse.h"
#include "tests/jovalin/tree_text.h"

namespace jovalin {
namespace {

// Returns the shape of the parsed tree, or the last recorded error in angle brackets so that a
// failed parse shows its reason in the comparison. Some failures record nothing, and then the text
// shown is from an earlier parse.
std::string Structure(const std::string& text, bool full = true) {
  JovalinParser parser;
  std::unique_ptr<ExprTree> tree(parser.ParseExprString(text, full));
  if (!tree) return "<no tree: " + LastErrorText + ">";
  return TreeStructure(tree.get());
}

// One text and the shape it must parse to. Parentheses in the text stay in the tree as a node of
// their own, written (()), so they show up in the shape as well.
struct StructureCase {
  const char* text;
  const char* structure;
};

// The structure is written prefix-style with the operator kinds' own texts:
// "(- (- a b) c)" is (a - b) - c.
const StructureCase kPrecedence[] = {
    {"a - b - c", "(- (- a b) c)"},
    {"a / b * c % d", "(% (* (/ a b) c) d)"},
    {"a + b * c", "(+ a (* b c))"},
    {"(a + b) * c", "(* (() (+ a b)) c)"},
    {"a || b && c | d ^ e & f == g < h << i + j * k",
     "(|| a (&& b (| c (^ d (& e (== f (< g (<< h (+ i (* j k))))))))))"},
    {"a * b + c << d > e != f & g ^ h | i && j || k",
     "(|| (&& (| (^ (& (!= (> (<< (+ (* a b) c) d) e) f) g) h) i) j) k)"},
    {"a == b != c is d isnt e =?= f =!= g", "(isnt (is (isnt (is (!= (== a b) c) d) e) f) g)"},
    {"a < b <= c > d >= e", "(>= (> (<= (< a b) c) d) e)"},
    {"a << b >> c >>> d", "(>>> (>> (<< a b) c) d)"},
    {"a ? b : c ? d : e", "(?: a b (?: c d e))"},
    {"a ? b ? c : d : e", "(?: a (?: b c d) e)"},
    {"a ?: b", "(?: a _ b)"},
    {"a || b ? c : d", "(?: (|| a b) c d)"},
    {"-x[1]", "(-u ([] x 1))"},
    {"!a.b", "(!u (. a b))"},
    {"- - x", "(-u (-u x))"},
    {"~+!x", "(~u (+u (!u x)))"},
    {"-5", "-5"},
    {"- 5", "(-u 5)"},
    {"a - -5", "(- a -5)"},
    {"a-1", "(- a 1)"},
    {"x.y.z", "(. (. x y) z)"},
    {".a", ".a"},
    {".a.b", "(. .a b)"},
    {"x[1][2].y", "(. ([] ([] x 1) 2) y)"},
    {"'my attr' + 1", "(+ my attr 1)"},
    {"r.'quoted name'", "(. r quoted name)"},
    {"f()", "(call f)"},
    {"Strcat(a, b + 1, {1, 2})", "(call Strcat a (+ b 1) {1 2})"},
    {"nosuchfunction(1)", "(call nosuchfunction 1)"},
    {"[a = 1; b = c].b", "(. [a=1 b=c] b)"},
    {"{}", "{}"},
    {"{ {}, [] }", "{{} []}"},
    {"10K + 1.5G", "(+ 10K 1.500000000000000E+00G)"},
    {"true && undefined || error", "(|| (&& true undefined) error)"},
    {"absTime(x)", "(call absTime x)"},
    {"relTime(\"1\", \"2\")", "(call relTime \"1\" \"2\")"},
};

// Some rows rest on finer rules. A minus directly before a digit belongs to the number where an
// operand may start, so "-5" is a literal, but "- 5" is a negation and "a-1" a subtraction. =?=
// and =!= come out as is and isnt. The conditional groups to the right, and a missing middle
// operand is shown as _.
TEST(ParserPrecedence, TableOfStructures) {
  for (const StructureCase& c : kPrecedence) {
    EXPECT_EQ(Structure(c.text), c.structure) << "text: " << c.text;
  }
}

// A time function with one string literal as its argument is replaced by a node of kind 0 while
// parsing, whatever the case of its name. The table above shows the other side: with an attribute
// or with two strings it stays a call.
TEST(ParserPrecedence, TimeTextsBecomeLiteralsWhenRead) {
  JovalinParser parser;
  for (const char* text :
       {"absTime(\"2023-11-16T10:20:30Z\")", "ABSTIME(\"2023-11-16T10:20:30+01:00\")",
        "relTime(\"1+02:03:04\")", "reltime(\"bad\")"}) {
    std::unique_ptr<ExprTree> tree(parser.ParseExprString(text, true));
    ASSERT_NE(tree, nullptr) << text;
    // This holds for relTime("bad") too: a string that is no time does not make the parse fail.
    EXPECT_EQ(tree->NodeKind(), 0) << text;
  }
  std::unique_ptr<ExprTree> rel(parser.ParseExprString("relTime(\"1+02:03:04\")", true));
  Value v;
  ASSERT_TRUE(rel->ComputeStandalone(v));
  double seconds = 0;
  ASSERT_EQ(v.GetType(), Value::RelativeTimeValue);
  ASSERT_TRUE(v.IsRelativeTimeValue(seconds));
  // One day, two hours, three minutes and four seconds: 86400 + 7200 + 180 + 4 = 93784. Whole
  // numbers of this size are exact in a double, so plain equality is enough.
  EXPECT_EQ(seconds, 93784.0);
}

TEST(ParserPrecedence, LenientModeAcceptsSemicolonsBetweenArguments) {
  EXPECT_EQ(Structure("f(a; b)"),
            "<no tree: expected LEX_COMMA or LEX_CLOSE_PAREN but got LEX_SEMICOLON>");
  // The mode is shared by the whole program and is switched back by hand below. Keep the check in
  // between an EXPECT: a failing ASSERT would return first and leave lenient mode on for later
  // tests.
  Jovalin::SetLenientSemantics(true);
  EXPECT_EQ(Structure("f(a; b)"), "(call f a b)");
  Jovalin::SetLenientSemantics(false);
}

// Chooses the entry point. The same text can fail with different words: "[a = 1] x" has its
// leftover reported one way when read as an expression and another way when read as a record.
enum class Reads { Expr, Record };

struct ErrorCase {
  Reads reads;
  const char* text;
  // Compared as a whole, so a change in the wording or spacing of a message must be made here too.
  const char* error;
};

// The texts are the system's own, spelling and double blanks included.
const ErrorCase kErrors[] = {
    {Reads::Expr, "a ? b c", "expected LEX_COLON, but got LEX_IDENTIFIER"},
    {Reads::Expr, "a ? b : c )",
     "expected LEX_END_OF_INPUT on full parse, but got LEX_CLOSE_PAREN"},
    {Reads::Expr, "[a = 1] x", "expected LEX_END_OF_INPUT on full parse, but got LEX_IDENTIFIER"},
    {Reads::Expr, "a.5", "expected LEX_END_OF_INPUT on full parse, but got LEX_REAL_VALUE"},
    {Reads::Expr, "a.(b)", "second argument of selector must be an identifier (gotLEX_OPEN_PAREN)"},
    {Reads::Expr, "a.true",
     "second argument of selector must be an identifier (gotLEX_BOOLEAN_VALUE)"},
    {Reads::Expr, ". 5", "need identifier in selection expression (gotLEX_INTEGER_VALUE)"},
    {Reads::Expr, "(a b", "exptected LEX_CLOSE_PAREN, but got LEX_IDENTIFIER"},
    {Reads::Expr, "f(a b)", "expected LEX_COMMA or LEX_CLOSE_PAREN but got LEX_IDENTIFIER"},
    {Reads::Expr, "{ 1, 2 3 }",
     "while parsing expression list:  expected LEX_CLOSE_BRACE or LEX_COMMA but got "
     "LEX_INTEGER_VALUE"},
    {Reads::Expr, "{ 1, ) }",
     "while parsing expression list:  expected LEX_CLOSE_BRACE or LEX_COMMA but got "
     "LEX_CLOSE_PAREN"},
    {Reads::Expr, "[a 1]",
     "while parsing jovalin:  expected LEX_BOUND_TO  but got LEX_INTEGER_VALUE"},
    {Reads::Record, "[a = 1] x",
     "while parsing jovalin:  expected LEX_END_OF_INPUT for full parse but got LEX_IDENTIFIER"},
    {Reads::Expr, "[a = 1",
     "while parsing jovalin:  expected LEX_SEMICOLON or LEX_CLOSE_BOX but got LEX_END_OF_INPUT"},
    {Reads::Record, "[;]",
     "while parsing jovalin:  expected LEX_IDENTIFIER  but got LEX_CLOSE_BOX"},
    {Reads::Record, "[1 = 2]",
     "while parsing jovalin:  expected LEX_IDENTIFIER  but got LEX_INTEGER_VALUE"},
    {Reads::Record, "[a = 1 b = 2]",
     "while parsing jovalin:  expected LEX_SEMICOLON or LEX_CLOSE_BOX but got LEX_IDENTIFIER"},
    {Reads::Record, "[a == 1]", "while parsing jovalin:  expected LEX_BOUND_TO  but got LEX_EQUAL"},
};

TEST(ParserErrors, TableOfMessages) {
  for (const ErrorCase& c : kErrors) {
    // Plants a known error first. A parse that fails without recording anything would leave code 0
    // and "stale", and the checks below would catch it.
    RecordError(0, "stale");
    JovalinParser parser;
    bool parsed;
    if (c.reads == Reads::Expr) {
      // The tree lives in this block only and is freed at its end; just the outcome is carried out
      // in parsed.
      std::unique_ptr<ExprTree> tree(parser.ParseExprString(c.text, true));
      parsed = tree != nullptr;
    } else {
      std::unique_ptr<Jovalin> record(parser.ParseRecordString(c.text, true));
      parsed = record != nullptr;
    }
    EXPECT_FALSE(parsed) << c.text;
    // The syntax errors in this table share one code, so the text is what tells them apart.
    EXPECT_EQ(LastErrorCode, 282) << c.text;
    EXPECT_EQ(LastErrorText, c.error) << c.text;
  }
}

// A few failures record nothing, so the previous error stays.
TEST(ParserErrors, SilentFailuresKeepThePreviousError) {
  // For these inputs the null result is the sole sign of failure. A caller that looks at the
  // recorded error would see whatever an earlier call left there.
  for (const char* text : {"", "x[1", "]", "a +", "f(", "f(a,", "(((((", "[a = \"open]"}) {
    // Recorded anew for each text, and neither 0 nor empty, so that a parse which cleared the
    // error would be noticed as well as one that replaced it.
    RecordError(7, "previous");
    JovalinParser parser;
    EXPECT_EQ(parser.ParseExprString(text, true), nullptr) << text;
    EXPECT_EQ(LastErrorCode, 7) << text;
    EXPECT_EQ(LastErrorText, "previous") << text;
  }
}

// Nested(2, "x") is "((x))".
std::string Nested(int levels, const std::string& inner) {
  return std::string(levels, '(') + inner + std::string(levels, ')');
}

// The limit is 1000 levels. The outermost expression is one of them, so 999 parentheses reach the
// limit exactly and 1000 parentheses pass it by one.
TEST(ParserBounds, NestingLimitCountsTheOutermostExpression) {
  JovalinParser parser;
  std::unique_ptr<ExprTree> ok(parser.ParseExprString(Nested(999, "x"), true));
  EXPECT_NE(ok, nullptr);
  std::unique_ptr<ExprTree> tooDeep(parser.ParseExprString(Nested(1000, "x"), true));
  EXPECT_EQ(tooDeep, nullptr);
  // The parser is usable again afterwards.
  std::unique_ptr<ExprTree> again(parser.ParseExprString("{ [a = {1}] }", true));
  // If the refused text had left its level count behind in the parser, even this shallow text
  // would be turned down.
  EXPECT_NE(again, nullptr);
}

// The number counts operands, not operators: Chain(3, "+") is "a+a+a". With one term or fewer the
// result is just "a".
std::string Chain(int terms, const char* op) {
  std::string text = "a";
  for (int i = 1; i < terms; ++i) (text += op) += "a";
  return text;
}

// Trees taller than the bound would overflow the stack when evaluated,
// copied, written or destroyed; they are refused when read.
TEST(ParserBounds, TallTreesAreRefusedWithAMessage) {
  struct TallCase {
    std::string text;
    // The name of the token that the message must end with, which is the operator being read when
    // the tree grew too tall.
    const char* at;
  };
  // Chains of binary operators lean to the left, so each further term adds one level although the
  // text has no nesting at all. Prefix operators add one level each in the same way.
  const TallCase cases[] = {
      {Chain(100000, "+"), "LEX_PLUS"},
      {Chain(100000, " || "), "LEX_LOGICAL_OR"},
      {std::string(100000, '!') + "x", "LEX_LOGICAL_NOT"},
      {std::string(100000, '-') + "x", "LEX_MINUS"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    JovalinParser parser;
    RecordError(0, "");
    EXPECT_EQ(parser.ParseExprString(cases[i].text, true), nullptr);
    EXPECT_EQ(LastErrorCode, 282);
    EXPECT_EQ(LastErrorText,
              "expression nested deeper than 3000 levels at " + std::string(cases[i].at));
  }
  // Selections and subscripts also lean to the left and grow by one level per suffix. For them the
  // error code is checked below, but not the token in the message.
  std::string selections = "x";
  for (int i = 0; i < 100000; ++i) selections += ".y";
  std::string subscripts = "x";
  for (int i = 0; i < 100000; ++i) subscripts += "[0]";
  for (const std::string& text : {selections, subscripts}) {
    JovalinParser parser;
    RecordError(0, "");
    EXPECT_EQ(parser.ParseExprString(text, true), nullptr);
    EXPECT_EQ(LastErrorCode, 282);
  }
}

// The tallest trees the parser accepts go through every walk of the library.
TEST(ParserBounds, TreesAtTheBoundSurviveEveryWalk) {
  const int bound = JovalinParser::kMaxTreeHeight;
  std::string selections = "x", subscripts = "x";
  // Starts at 1 because the lone x already has height 1. With a bound of 4 the text would be
  // "x.y.y.y", one name and three selections.
  for (int i = 1; i < bound; ++i) {
    selections += ".y";
    subscripts += "[0]";
  }
  // Each text has the height of the bound; with the addition it is one taller.
  const std::pair<std::string, std::string> texts[] = {
      {Chain(bound, " + "), " + a"},
      {Chain(bound, " || "), " || a"},
      {Chain(bound, " is "), " is a"},
      {std::string(bound - 1, '-') + "x", "-"},
      {std::string(bound - 1, '!') + "x", "!"},
      {selections, ".y"},
      {subscripts, "[0]"},
  };
  // Gives the chains of a a value to work on. The names x and y are left undefined, which
  // evaluation must also get through at full height.
  Jovalin record;
  ASSERT_TRUE(record.InsertExprText("a", "1"));
  for (const auto& [text, addition] : texts) {
    // Names the text in any failure below by its first characters; the whole text would be
    // thousands of characters long.
    SCOPED_TRACE(text.substr(0, 12));
    JovalinParser parser;
    std::unique_ptr<ExprTree> tree(parser.ParseExprString(text, true));
    ASSERT_NE(tree, nullptr) << LastErrorText;
    // The length of the addition decides the side. The one-character additions are the prefix
    // operators and go in front, the longer ones go behind. A new suffix of a single character
    // would land on the wrong end.
    const std::string taller = addition.size() == 1 ? addition + text : text + addition;
    EXPECT_EQ(std::unique_ptr<ExprTree>(parser.ParseExprString(taller, true)), nullptr);
    // Lets the standalone evaluations below find a in the record. The record is declared outside
    // the loop, so it outlives the tree that points to it.
    tree->SetScope(&record);
    Value v;
    ExprTree* other = nullptr;
    EXPECT_TRUE(tree->ComputeStandalone(v));
    EXPECT_TRUE(tree->ComputeStandaloneWithSig(v, other));
    delete other;
    // The two calls around this line can each hand over a tree that the caller must delete.
    // Without the reset, a second call that sets nothing would leave the old pointer to be deleted
    // twice.
    other = nullptr;
    EXPECT_TRUE(tree->Reduce(v, other));
    delete other;
    std::unique_ptr<ExprTree> copy(tree->Clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(tree->IsIdentical(*copy));
    // Neither the written text nor the collected names are compared. The point is that each walk
    // returns at this height; destroying tree and copy at the end of the round is one more such
    // walk.
    std::string written;
    JovalinUnParser().Unparse(written, tree.get());
    PrettyPrint pretty;
    pretty.SetMinimalParentheses(true);
    pretty.Unparse(written, tree.get());
    NameSet names;
    record.CollectExternalRefs(tree.get(), names, true);
    record.CollectInternalRefs(tree.get(), names, false);
  }
}

// Long but ordinary expressions still parse, and the trees can be used.
TEST(ParserBounds, ThousandsOfTermsStillParse) {
  JovalinParser parser;
  // The chain has 2500 terms of a and then true, so the last operand decides the value if a leaves
  // it open.
  std::unique_ptr<ExprTree> tree(parser.ParseExprString(Chain(2500, " || ") + " || true", true));
  ASSERT_NE(tree, nullptr);
  Jovalin record;
  // The value of a must leave the chain open. An undefined a does, since undefined || true is
  // true, while an error would make the whole chain an error.
  record.InsertExpr("a", Literal::FromValue(Value(), Value::NoFactor));
  Value v;
  EXPECT_TRUE(record.ComputeExpr(tree.get(), v));
  bool truth = false;
  EXPECT_TRUE(v.IsBooleanValue(truth));
  EXPECT_TRUE(truth);
  std::unique_ptr<ExprTree> copy(tree->Clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(tree->IsIdentical(*copy));
  JovalinUnParser writer;
  std::string text;
  writer.Unparse(text, tree.get());
  std::unique_ptr<ExprTree> reread(parser.ParseExprString(text, true));
  ASSERT_NE(reread, nullptr);
  // Writing must not add parentheses: they would be read back as nodes of their own, and the trees
  // would differ.
  EXPECT_TRUE(tree->IsIdentical(*reread));

  std::unique_ptr<ExprTree> prefixes(parser.ParseExprString(std::string(2500, '!') + "x", true));
  EXPECT_NE(prefixes, nullptr);
}

// ---- records ------------------------------------------------------------------

TEST(ParserRecords, AttributesSemicolonsAndQuotedNames) {
  JovalinParser parser;
  std::unique_ptr<Jovalin> record(
      parser.ParseRecordString("[ ; a = 1;; 'my attr' = \"x\"; A = 2; n = [ b = a ];; ]", true));
  ASSERT_NE(record, nullptr);
  // Names ignore case, so A = 2 replaces a = 1 and the later value stands. Extra semicolons
  // before, between and after attributes are skipped, although "[;]" with no attribute is an error
  // in the table above.
  EXPECT_EQ(TreeStructure(record->LookupExpr("a")), "2");
  EXPECT_EQ(TreeStructure(record->LookupExpr("my attr")), "\"x\"");
  int64_t b = 0;
  Value v;
  // b is evaluated in the inner record n, which has no a, so the search goes on to the enclosing
  // record and finds 2.
  ASSERT_TRUE(record->ComputeExprText("n.b", v));
  ASSERT_TRUE(v.IsIntegerValue(b));
  EXPECT_EQ(b, 2);

  std::unique_ptr<Jovalin> empty(parser.ParseRecordString("[]", true));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(TreeStructure(empty.get()), "[]");
}

// Over memory a value that is one literal ended by ";" or "]" is made on a
// shorter road, the "=" and ";" around it are passed in place, and after a
// ";" a whole "name = literal" is read where it stands; a file never takes
// these roads. Both give the same record or the same error, also where the
// literal only starts an expression, where "=" begins another operator, where
// a name is a keyword, a string has escapes or continues, for the operators
// read in place, and at the nesting bound.
TEST(ParserRecords, ShortRoadsReadAsFromAFile) {
  // Records nested in records: two levels would be "[a=[a=1]]". The outermost record counts as a
  // level, so 1000 is the most that may be read and 1001 is one too many.
  std::string deepest, tooDeep;
  for (int levels : {1000, 1001}) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "[a=";
    text += "1";
    text += std::string(levels, ']');
    (levels == 1000 ? deepest : tooDeep) = text;
  }
  // Many texts start with a = 0 so that the attribute under test follows a semicolon, where a
  // whole name and literal may be read in place.
  const std::string texts[] = {
      "[ i = 1; n = -1; k = 2.5K ; r = 1.5e3; s = \"s\"; t = true; u = undefined; e = error ]",
      "[ c = 1 /* note */; j = \"a\" \"b\"; p = 1 + 2; q = 1 ? 2 : 3; x = \"s\".y; z = 4 ]",
      "[ l = {1}[0]; m = 7\n]",
      "[a=1;b=\"s\";c=x;d=-1]",
      "[ a = 1 ;; b = 2 ; ]",
      "[a=!b; c= !d]",
      "[ a =!= 1 ]",
      "[ a == 1 ]",
      "[ a =?= 1 ]",
      "[ a = 1 b = 2 ]",
      "[ a = 1; ",
      "[ a ",
      "[ a = 0; b = TRUE; c = False; d = UNDEFINED; e = Error; f = -0; g = 0; h = 1G; i = 2.5e-3k "
      "]",
      "[ a = 0; _b = 1; c9 = \"\"; d = \"x\\ty\"; e = \"x\"\n \"y\"; f = \"x\"  ; g = 'q' ]",
      "[ a = 0; b = 0x1F; c = 017; e = 1234567890123456789012; f = .5; g = -.5; h = 1.0 ]",
      "[ a = 0; b = tru; c = true1; f = \"s\" + 1 ]",
      "[ a = 0; d = 09 ]",
      "[ a = 0; h = 1. ]",
      "[ a = 0; d = is ]",
      "[ a = 0; e = 1 2 ]",
      "[ a = 0; true = 1 ]",
      "[ a = 0; is = 1 ]",
      "[ a = 0; 'b c' = 1; d = 2 ]",
      "[ a = 0; b == 1 ]",
      "[ a = 0; b =!= 1 ]",
      "[ a = 0; b = \"open ]",
      "[ a = 0; b = 1 c ]",
      "[ a = 0; b = 1;; ; c = 2 ]",
      "[ ; ]",
      "[ a = b && c || !d; e = f != g; h = i <= j << 2; k = l >= m >> 1; n = o >>> 2; p = q < r ]",
      "[ t = u == v & w | x; y = z.a . b; c = .d; f = 1 + .5; g = (h > i) ]",
      "[ a = b &",
      "[ a = b.",
      "[ a = b >",
      "[ a = 0;b=1;c=\"\";d=e ]",
      deepest,
      tooDeep,
  };
  // One parser reads every text from both sources, so a failed text must not disturb the next one.
  JovalinParser parser;
  for (const std::string& text : texts) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    // Some failures record nothing. Without clearing, the error of an earlier text would be
    // compared instead of an empty one.
    LastErrorText.clear();
    std::unique_ptr<Jovalin> fromFile(parser.ParseRecordFile(f, true));
    std::fclose(f);
    // Copied now, because reading from memory may overwrite the shared error text.
    const std::string fileError = LastErrorText;
    LastErrorText.clear();
    std::unique_ptr<Jovalin> fromMemory(parser.ParseRecordString(text, true));
    // Must stop the test on a mismatch: the branch below looks at fromFile alone and then uses
    // both records.
    ASSERT_EQ(fromMemory == nullptr, fromFile == nullptr) << text.substr(0, 60);
    if (fromFile) {
      EXPECT_EQ(TreeStructure(fromMemory.get()), TreeStructure(fromFile.get()));
    } else {
      EXPECT_EQ(LastErrorText, fileError) << text.substr(0, 60);
    }
  }
  // The comparison above would also pass if both sources refused the deepest text or accepted the
  // one beyond it, so the outcomes themselves are checked here.
  EXPECT_NE(std::unique_ptr<Jovalin>(parser.ParseRecordString(deepest, true)), nullptr);
  EXPECT_EQ(std::unique_ptr<Jovalin>(parser.ParseRecordString(tooDeep, true)), nullptr);
}

// A text without a known length is measured a chunk at a time as reading
// reaches its end: attributes that straddle the end of what is measured so
// far read as they do from a string, whatever byte the chunk ends on.
TEST(ParserRecords, UnmeasuredTextsReadAcrossTheirChunks) {
  const std::string values[] = {"12345", "-7",       "2.5e3",    "\"text\"",
                                "true",  "x.y && z", "\"a\\nb\""};
  std::string text = "[ first = 0";
  // Goes on until the text has at least 3 * 4096 = 12288 bytes, so that reading has to go past
  // several chunk ends.
  for (int i = 0; text.size() < 3 * 4096; ++i) {
    text += "; attribute" + std::to_string(i) + " = " + values[i % std::size(values)];
    // There are seven values, so this remainder falls on "text" each time: that string is followed
    // by a blank, while the other values run straight into the semicolon.
    if (i % 7 == 3) text += " ";
  }
  text += " ]";
  JovalinParser parser;
  // Read from a string, whose length is known, this record is the reference for the reads below.
  std::unique_ptr<Jovalin> fromString(parser.ParseRecordString(text, true));
  ASSERT_NE(fromString, nullptr);
  // Each shift moves every chunk end to another byte of the attributes.
  for (size_t shift = 0; shift < 24; ++shift) {
    // Blanks before the record do not change its structure, so one reference serves every shift.
    const std::string shifted = std::string(shift, ' ') + text;
    // Passes a bare character pointer, so the parser is not told the length.
    std::unique_ptr<Jovalin> fromText(parser.ParseRecordText(shifted.c_str(), true));
    ASSERT_NE(fromText, nullptr) << shift;
    EXPECT_EQ(TreeStructure(fromText.get()), TreeStructure(fromString.get())) << shift;
  }
}

TEST(ParserRecords, IntoFormEmptiesTheRecordOnFailure) {
  JovalinParser parser;
  Jovalin record;
  record.InsertExpr("old", Literal::FromValue(Value(), Value::NoFactor));
  EXPECT_TRUE(parser.ParseRecordStringInto("[a = 1]", record, true));
  // A successful read replaces the contents of the record; it does not merge with them.
  EXPECT_EQ(record.LookupExpr("old"), nullptr);
  EXPECT_NE(record.LookupExpr("a"), nullptr);
  // Fails at the missing value of c, when b has already been read. The record ends up empty: it
  // keeps neither the new b nor the a it held before the call.
  EXPECT_FALSE(parser.ParseRecordTextInto("[b = 1; c = ]", record, true));
  EXPECT_EQ(record.LookupExpr("a"), nullptr);
  EXPECT_EQ(record.LookupExpr("b"), nullptr);
}

TEST(ParserRecords, OffsetFormsReadOneRecordAfterAnother) {
  const std::string text = "[a = 1] [b = 2]  [c = ]";
  JovalinParser parser;
  int32_t offset = 0;
  std::unique_ptr<Jovalin> first(parser.ParseRecordStringAt(text, offset));
  ASSERT_NE(first, nullptr);
  // "[a = 1]" takes bytes 0 to 6, so the offset stops right behind the bracket. The next read
  // skips the blank at 7, reads bytes 8 to 14 and stops at 15.
  EXPECT_EQ(offset, 7);
  std::unique_ptr<Jovalin> second(parser.ParseRecordStringAt(text, offset));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(offset, 15);
  EXPECT_NE(second->LookupExpr("b"), nullptr);
  EXPECT_EQ(parser.ParseRecordTextAt(text.c_str(), offset), nullptr);

  Jovalin into;
  // Set by hand, because the failed read above makes no promise about the offset it leaves. 8 is
  // the opening bracket of the second record.
  offset = 8;
  EXPECT_TRUE(parser.ParseRecordTextIntoAt(text.c_str(), into, offset));
  EXPECT_EQ(offset, 15);
  offset = 0;
  EXPECT_TRUE(parser.ParseRecordStringIntoAt(text, into, offset));
  EXPECT_NE(into.LookupExpr("a"), nullptr);
}

TEST(ParserRecords, OldSyntaxReadsStringsWithoutEscapes) {
  JovalinParser parser;
  // In old syntax a backslash stays an ordinary character except before a quote: the path keeps \t
  // and \n as two characters each, while \" still gives a quote.
  parser.SetOldSyntax(true);
  EXPECT_TRUE(parser.GetOldSyntax());
  std::unique_ptr<Jovalin> record(
      parser.ParseRecordString("[ p = \"C:\\temp\\new\"; q = \"say \\\"hi\\\"\" ]", true));
  ASSERT_NE(record, nullptr);
  std::string p, q;
  EXPECT_TRUE(record->ComputeAttrString("p", p));
  EXPECT_TRUE(record->ComputeAttrString("q", q));
  EXPECT_EQ(p, "C:\\temp\\new");
  EXPECT_EQ(q, "say \"hi\"");
  // The switch takes effect for the next text of the same parser, where \t is a tab again.
  parser.SetOldSyntax(false);
  std::unique_ptr<Jovalin> escaped(parser.ParseRecordString("[ p = \"a\\tb\" ]", true));
  ASSERT_TRUE(escaped->ComputeAttrString("p", p));
  EXPECT_EQ(p, "a\tb");
}

TEST(ParserEntryPoints, FilesSourcesAndTheNextExpression) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("[ x = 1 ]\n", f);
  std::rewind(f);
  JovalinParser parser;
  std::unique_ptr<Jovalin> fromFile(parser.ParseRecordFile(f, true));
  EXPECT_NE(fromFile, nullptr);
  // The first parse has read the file to its end, so it must be wound back before it is read
  // again.
  std::rewind(f);
  Jovalin into;
  EXPECT_TRUE(parser.ParseRecordFileInto(f, into, true));
  std::fclose(f);

  EXPECT_EQ(parser.ParseNextExpr(), nullptr);  // no caller's source yet
  const char* text = "a + 1  b  { 2 }";
  // The parser goes on reading from this source in the ParseNextExpr calls below, so the source
  // has to stay alive until the last of them.
  CharLexerSource source(text);
  // Without a full parse, reading stops at the first token that cannot continue the expression.
  // That is b here, which is left for the next call.
  std::unique_ptr<ExprTree> first(parser.ParseExprSource(&source, false));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(TreeStructure(first.get()), "(+ a 1)");
  std::unique_ptr<ExprTree> second(parser.ParseNextExpr());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(TreeStructure(second.get()), "b");
  std::unique_ptr<ExprTree> third(parser.ParseNextExpr());
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(TreeStructure(third.get()), "{2}");
  // At the end of the input there is no further expression, and the next token is the end marker.
  EXPECT_EQ(parser.ParseNextExpr(), nullptr);
  EXPECT_EQ(parser.PeekToken(), LEX_END_OF_INPUT);

  std::unique_ptr<ExprTree> fromText(parser.ParseExprText("x", true));
  EXPECT_NE(fromText, nullptr);
  EXPECT_EQ(parser.ParseNextExpr(), nullptr);  // the text was no caller's source

  CharLexerSource recordSource("[d = 4]");
  std::unique_ptr<Jovalin> fromSource(parser.ParseRecordSource(&recordSource, true));
  EXPECT_NE(fromSource, nullptr);

  JovalinParser fresh;
  // A parser that has never been given a text answers 0 to both calls instead of reading anything.
  EXPECT_EQ(fresh.PeekToken(), 0);
  EXPECT_EQ(fresh.ConsumeToken(), 0);
}

// The record's text inserts read old syntax; ComputeExprText reads new.
TEST(ParserEntryPoints, RecordTextInserts) {
  Jovalin record;
  // Blanks before the name are skipped, and the attribute is found again under any case of its
  // name.
  EXPECT_TRUE(record.InsertAssignmentText("  Rank = 1 + 2"));
  EXPECT_EQ(TreeStructure(record.LookupExpr("rank")), "(+ 1 2)");
  EXPECT_TRUE(record.InsertExprText("Path", "\"C:\\new\""));
  std::string path;
  EXPECT_TRUE(record.ComputeAttrString("Path", path));
  // In new syntax the \n would be a line break; the insert keeps the backslash and the n.
  EXPECT_EQ(path, "C:\\new");
  Value v;
  ASSERT_TRUE(record.ComputeExprText("\"a\\tb\"", v));
  std::string tab;
  ASSERT_TRUE(v.IsStringValue(tab));
  EXPECT_EQ(tab, "a\tb");

  RecordError(0, "");
  EXPECT_FALSE(record.InsertAssignmentText("Broken = (1"));
  EXPECT_EQ(LastErrorCode, 282);
  // A failed insert leaves no attribute behind, not even one without a value.
  EXPECT_EQ(record.LookupExpr("Broken"), nullptr);
  // An insert reads the whole text, so a valid expression with something left over is refused as
  // well. The same name can be inserted afterwards.
  EXPECT_FALSE(record.InsertExprCString("Whole", "1 2"));
  EXPECT_EQ(LastErrorText, "expected LEX_END_OF_INPUT on full parse, but got LEX_INTEGER_VALUE");
  EXPECT_TRUE(record.InsertExprCString("Whole", "1 + Rank"));
  EXPECT_FALSE(record.ComputeExprText("(", v));
}

// A leading minus is the sign of a number in every new text, whatever the
// previous text of the same parser ended with.
TEST(ParserEntryPoints, EveryTextStartsAfresh) {
  JovalinParser parser;
  // Reading stops at b, right after an operand. In that position a minus would mean subtraction,
  // as in a-1, so the next text must not inherit it.
  std::unique_ptr<ExprTree> first(parser.ParseExprString("a b", false));
  ASSERT_NE(first, nullptr);
  std::unique_ptr<ExprTree> second(parser.ParseExprString("-1", true));
  ASSERT_NE(second, nullptr);
  // A literal, and not a negation applied to 1.
  EXPECT_EQ(second->NodeKind(), ExprTree::LiteralNode);
}

TEST(ParserEntryPoints, FullParseFailingAtTheEndLeavesTheTreeToTheCaller) {
  JovalinParser parser;
  ExprTree* tree = nullptr;
  // The expression itself is complete and only the leftover parenthesis makes the call fail. The
  // tree is handed over all the same, so the caller must delete it even though the result is
  // false.
  EXPECT_FALSE(parser.ParseExprStringInto("a + 1 )", tree, true));
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(TreeStructure(tree), "(+ a 1)");
  delete tree;
  tree = nullptr;
  EXPECT_FALSE(parser.ParseExprTextInto("a +", tree, true));
  // When the expression itself is broken, no tree is handed over and there is nothing to delete.
  EXPECT_EQ(tree, nullptr);
  // The same text succeeds when a full parse is not asked for; the parenthesis is simply left
  // over.
  EXPECT_TRUE(parser.ParseExprTextInto("a + 1 )", tree, false));
  delete tree;
}

}  // namespace
}  // namespace jovalin
