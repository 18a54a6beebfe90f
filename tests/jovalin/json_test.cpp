// The JSON text form: exact writer output, read-back, successive records and
// the reader's error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/text_forms/json_parse.h"
#include "jovalin/text_forms/json_unparse.h"
#include "jovalin/text_forms/parser.h"
#include "tree_builders.h"

namespace jovalin {
namespace {

using namespace quarlo_test;

std::string Json(const ExprTree* tree, bool oneLine = true) {
  std::string out;
  JovalinJsonUnParser(oneLine).Unparse(out, tree);
  return out;
}

std::string JsonValue(const Value& v) {
  std::string out;
  JovalinJsonUnParser(true).UnparseValue(out, v);
  return out;
}

// The whole text must be one expression, and the caller owns the returned tree.
ExprTree* Classic(const std::string& text) { return JovalinParser().ParseExprString(text, true); }

// The worked example: Count, Name and Next in that order.
Jovalin::AttrList ExampleAttrs(std::unique_ptr<Jovalin>& owner) {
  // The owner keeps the record alive, because the list holds plain pointers into it. The list is
  // built by name so that the output order is fixed and does not depend on how the record
  // enumerates.
  owner.reset(Rec({{"Count", Int(42)}, {"Name", Str("a\"b")}, {"Next", Classic("Count + 1")}}));
  Jovalin::AttrList attrs;
  for (const char* name : {"Count", "Name", "Next"})
    attrs.emplace_back(name, owner->LookupOwnExpr(name));
  return attrs;
}

TEST(JsonWriter, WorkedExampleInBothLayouts) {
  std::unique_ptr<Jovalin> record;
  const Jovalin::AttrList attrs = ExampleAttrs(record);
  std::string multi, single;
  JovalinJsonUnParser().UnparseRecord(multi, attrs);
  // The one-line layout keeps the blank after a colon but puts none after a comma. An expression
  // with no JSON counterpart is written as a string marked with \/Expr( and )\/.
  JovalinJsonUnParser(true).UnparseRecord(single, attrs);
  EXPECT_EQ(multi,
            "{\n"
            "  \"Count\": 42,\n"
            "  \"Name\": \"a\\\"b\",\n"
            "  \"Next\": \"\\/Expr(Count + 1)\\/\"\n"
            "}");
  EXPECT_EQ(single, "{\"Count\": 42,\"Name\": \"a\\\"b\",\"Next\": \"\\/Expr(Count + 1)\\/\"}");

  for (const std::string& text : {multi, single}) {
    std::unique_ptr<Jovalin> back(JovalinJsonParser().ParseRecordString(text, true));
    ASSERT_TRUE(back) << LastErrorText;
    EXPECT_TRUE(back->IsIdentical(*record)) << text;
    // The marker is recognised on reading, so "Next" returns as a parsed operation and not as a
    // string holding its text.
    EXPECT_EQ(back->LookupOwnExpr("Next")->NodeKind(), ExprTree::OperationNode);
  }
}

TEST(JsonWriter, NestingAndEmptyContainers) {
  std::unique_ptr<ExprTree> nested(Rec({{"L", List({Int(1), Rec({})})}}));
  // In the multi-line layout an empty record still puts its closing brace on a line of its own,
  // and an empty list does the same with its bracket.
  EXPECT_EQ(Json(nested.get(), false),
            "{\n"
            "  \"L\": [\n"
            "    1,\n"
            "    {\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(Json(nested.get()), "{\"L\": [1,{}]}");
  std::unique_ptr<ExprTree> empty(List({}));
  EXPECT_EQ(Json(empty.get()), "[]");
  EXPECT_EQ(Json(empty.get(), false), "[\n]");
  std::string buffer = "kept";
  // For a null tree the error text replaces what the buffer held; it is not added after "kept".
  JovalinJsonUnParser().Unparse(buffer, nullptr);
  EXPECT_EQ(buffer, "<error:null expr>");
  buffer = "kept";
  JovalinJsonUnParser().UnparseSelected(buffer, nullptr, {});
  EXPECT_EQ(buffer, "<error:null expr>");
}

TEST(JsonWriter, ValuesAndEscapes) {
  struct Case {
    ExprTree* tree;
    const char* json;
  };
  Value k10;
  k10.AssignInt(10);
  Value relTime;
  relTime.AssignRelTime(int64_t{90});
  // The factor is applied on writing, so 10 with K becomes the real 10240.0. JSON has no number
  // for NaN or infinity, so these go out as marked calls. In the last case the explicit length 6
  // covers the bytes, the lone 0xC3 passes unchanged, and the slash is not escaped, so an ordinary
  // string cannot produce the \/Expr( marker.
  const Case cases[] = {
      {Literal::FromValue(k10, Value::K), "10240.0"},
      {Real(0.5), "0.5"},
      {Real(3.0), "3.0"},
      {Real(1e100), "1E+100"},
      {Real(-0.0), "-0.0"},
      {Real(NAN), "\"\\/Expr(real(\\\"NaN\\\"))\\/\""},
      {Real(-INFINITY), "\"\\/Expr(real(\\\"-INF\\\"))\\/\""},
      {Err(), "\"\\/Expr(error)\\/\""},
      {Undef(), "null"},
      {Bool(false), "false"},
      {Int(-7), "-7"},
      {Literal::FromValue(relTime), "\"\\/Expr(relTime(\\\"01:30\\\"))\\/\""},
      {Str(std::string("\x01\x1f/\xC3\\\t", 6)), "\"\\u0001\\u001F/\xC3\\\\\\t\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Json(c.tree), c.json);
    // The table holds raw pointers, so each tree is freed once its text has been compared.
    delete c.tree;
  }
  EXPECT_EQ(JsonValue(Value()), "null") << "a fresh value is undefined";
}

// Plain runs are searched a word at a time: every byte that needs an escape,
// and every neighbour of one that does not, is tried at each place of a text
// longer than two words, so no byte of a word is skipped or escaped wrongly.
TEST(JsonWriter, EscapesAtEveryPlaceOfAWord) {
  // A slow, byte-by-byte statement of the rules that the fast search is measured against.
  const auto expected_escape = [](unsigned char u) -> std::string {
    switch (u) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
      default: break;
    }
    if (u >= 1 && u <= 31) {
      char text[8];
      std::snprintf(text, sizeof text, "\\u%04X", u);
      return text;
    }
    return std::string(1, static_cast<char>(u));
  };
  // 0x21 and 0x23 sit either side of the quote, '[' and ']' either side of the backslash, and 0x1F
  // and 0x20 at the edge of the control range. 0xA2 and 0xDC are the quote and backslash with the
  // top bit set, which a word-wide search that ignores that bit would mistake for them.
  const unsigned char bytes[] = {0x00, 0x01, 0x08, 0x0A, 0x1F, 0x20, 0x21, '"',  0x23,
                                 '/',  '[',  '\\', ']',  0x7F, 0x80, 0xA2, 0xDC, 0xFF};
  for (unsigned char u : bytes) {
    // 19 bytes are two 8-byte words and 3 left over, so the byte is tried in both words and in the
    // tail.
    for (size_t place = 0; place < 19; ++place) {
      std::string text(19, 'a');
      text[place] = static_cast<char>(u);
      // The leading "<" shows that the function appends and leaves earlier output alone.
      std::string out = "<";
      AppendJsonEscaped(out, text);
      const std::string want =
          "<" + std::string(place, 'a') + expected_escape(u) + std::string(18 - place, 'a');
      EXPECT_EQ(out, want) << "byte " << int{u} << " at " << place;
    }
  }
  // Two candidates in one word, the first of them a NUL that stays as it is.
  std::string out;
  // The literal is split because a hex escape takes every hex digit after it, so "\x01efgh" would
  // swallow the "ef". The input has 11 bytes. The quote grows by 1 and the 0x01 by 5, giving the
  // 17 expected below.
  AppendJsonEscaped(out, std::string("ab\0c\"d\x01"
                                     "efgh",
                                     11));
  EXPECT_EQ(out, std::string("ab\0c\\\"d\\u0001efgh", 17));
}

TEST(JsonReader, ValuesReadBack) {
  Value k10;
  k10.AssignInt(10);
  Value relTime;
  relTime.AssignRelTime(int64_t{90});
  ExprTree* sources[] = {Real(-0.0),
                         Real(2.5),
                         Int(-3),
                         Bool(true),
                         Undef(),
                         Err(),
                         Literal::FromValue(relTime),
                         Str("x\"\\\n\x01y"),
                         List({Int(1), Str("two"), List({})}),
                         Rec({{"a", Classic("b.c + f(1, {2})")}})};
  for (ExprTree* source : sources) {
    // Each source is written and read back, and the trees are compared, not the texts. That also
    // covers values without a JSON form, such as the error value and the relative time, which
    // travel as marked expressions.
    const std::string text = Json(source);
    std::unique_ptr<ExprTree> back(JovalinJsonParser().ParseExprString(text));
    ASSERT_TRUE(back) << text << ": " << LastErrorText;
    EXPECT_TRUE(back->IsIdentical(*source)) << text << " read back as " << Text(back.get());
    delete source;
  }
  // NaN comes back as the call real("NaN").
  std::unique_ptr<ExprTree> nanLiteral(Real(NAN));
  std::unique_ptr<ExprTree> nan(JovalinJsonParser().ParseExprString(Json(nanLiteral.get())));
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->NodeKind(), ExprTree::FunctionCallNode);
  EXPECT_EQ(Text(nan.get()), "real(\"NaN\")");
}

// Escaped characters beyond the first plane arrive as surrogate pairs; they
// are read as Python's json module reads them (its UTF-8 with lone
// surrogates passed through): a pair is one four-byte character, a lone
// surrogate keeps its three bytes.
TEST(JsonReader, SurrogatePairsAreOneCharacter) {
  const struct {
    const char* json;
    const char* bytes;
  } cases[] = {
      {R"("\ud83d\ude39")", "\xF0\x9F\x98\xB9"},
      {R"("\uD83D\uDE39")", "\xF0\x9F\x98\xB9"},
      {R"("a\ud800\udc00b")",
       "a\xF0\x90\x80\x80"
       "b"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud83d")", "\xED\xA0\xBD"},
      {R"("\ude39")", "\xED\xB8\xB9"},
      {R"("\ud83d\u0041")",
       "\xED\xA0\xBD"
       "A"},
      {R"("\ude39\ud83d")", "\xED\xB8\xB9\xED\xA0\xBD"},
      {R"("\ud83d\ud83d\ude39")", "\xED\xA0\xBD\xF0\x9F\x98\xB9"},
      {R"("\ud83dx")",
       "\xED\xA0\xBD"
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::unique_ptr<ExprTree> tree(JovalinJsonParser().ParseExprString(c.json));
    ASSERT_TRUE(tree) << LastErrorText;
    Value value;
    ASSERT_TRUE(tree->ComputeStandalone(value));
    // The pointer leads into the value, so the value has to stay in scope while the text is
    // compared.
    const std::string* text = value.StringPtr();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, c.bytes);
  }
}

TEST(JsonReader, MarkedExpressionStrings) {
  struct Case {
    const char* json;
    ExprTree::Kind kind;
    const char* classic;
  };
  // The word Expr may be in either case, but the slashes must be written as \/. With plain slashes
  // the text remains an ordinary string. A marked string literal is unwrapped to the literal "s".
  const Case cases[] = {
      {R"("\/Expr(a + 1)\/")", ExprTree::OperationNode, "a + 1"},
      {R"("\/expr(a + 1)\/")", ExprTree::OperationNode, "a + 1"},
      {R"("/Expr(a + 1)/")", ExprTree::LiteralNode, "\"/Expr(a + 1)/\""},
      {R"("\/Expr(\"s\")\/")", ExprTree::LiteralNode, "\"s\""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ExprTree> tree(JovalinJsonParser().ParseExprString(c.json));
    ASSERT_TRUE(tree) << c.json;
    EXPECT_EQ(tree->NodeKind(), c.kind) << c.json;
    EXPECT_EQ(Text(tree.get()), c.classic);
  }
  // The code is cleared so that the check below sees this parse and not an earlier failure. The
  // inner text holds a complete record followed by a stray x, which is refused.
  LastErrorCode = 0;
  EXPECT_EQ(JovalinJsonParser().ParseRecordString(R"({"a": "\/Expr([a = 1] x)\/"})"), nullptr)
      << "the inner text must end after the expression";
  EXPECT_EQ(LastErrorCode, ERR_PARSE_ERROR);
}

TEST(JsonReader, ObjectsToleratesExtraCommasArraysDoNot) {
  // Leading, doubled and trailing commas are skipped between members. At least one is still
  // required there, as the error table below shows.
  std::unique_ptr<Jovalin> r(JovalinJsonParser().ParseRecordString(R"({, "a": 1,, "b": 2,})"));
  ASSERT_TRUE(r) << LastErrorText;
  EXPECT_EQ(r->size(), 2u);
  r.reset(JovalinJsonParser().ParseRecordString("{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 0u);
  r.reset(JovalinJsonParser().ParseRecordString(R"({"a": null, "A": 2})"));
  ASSERT_TRUE(r);
  // Names fold case, so "A" lands on the binding made for "a", and the size stays 1.
  EXPECT_EQ(r->size(), 1u) << "a later member of the same name replaces the earlier one";
}

TEST(JsonReader, ErrorTexts) {
  struct Case {
    const char* json;
    bool full;
    const char* error;
  };
  // The messages are compared in full, including the double blanks around the token names, so any
  // change of wording has to be made here too. The bool asks for nothing to follow the record.
  const Case cases[] = {
      {"[1]", false, "putative JSON did not begin with open brace"},
      {R"({"a" 1})", false,
       "while parsing jovalin:  expected LEX_COLON  but got LEX_INTEGER_VALUE"},
      {R"({"a": 1 "b": 2})", false,
       "while parsing jovalin:  expected LEX_COMMA or LEX_CLOSE_BRACE but got LEX_STRING_VALUE"},
      {"{,}", false, "while parsing jovalin:  expected LEX_STRING_VALUE  but got LEX_CLOSE_BRACE"},
      {"{a: 1}", false,
       "while parsing jovalin:  expected LEX_STRING_VALUE  but got LEX_IDENTIFIER"},
      {R"({"a": 1} x)", true,
       "while parsing jovalin:  expected LEX_END_OF_INPUT for full parse but got LEX_IDENTIFIER"},
      {R"({"a": [1,,2]})", false,
       "while parsing expression list:  expected LEX_CLOSE_BOX or LEX_COMMA but got LEX_COMMA"},
      {R"({"a": [1,]})", false,
       "while parsing expression list:  expected LEX_CLOSE_BOX or LEX_COMMA but got LEX_CLOSE_BOX"},
      {R"({"a": [1 2]})", false,
       "while parsing expression list:  expected LEX_CLOSE_BOX or LEX_COMMA but got "
       "LEX_INTEGER_VALUE"},
  };
  for (const Case& c : cases) {
    // Both error globals keep their last content, so they are cleared for each case. Otherwise a
    // parse that failed silently could pass on the message of the case before.
    LastErrorCode = 0;
    LastErrorText.clear();
    Jovalin target;
    target.InsertInt("old", 1);
    EXPECT_FALSE(JovalinJsonParser().ParseRecordStringInto(c.json, target, c.full)) << c.json;
    // The old attribute is gone even when the very first token is wrong, so a caller cannot fall
    // back on the previous contents after a failure.
    EXPECT_EQ(target.size(), 0u) << "the target is emptied";
    EXPECT_EQ(LastErrorCode, ERR_PARSE_ERROR) << c.json;
    EXPECT_EQ(LastErrorText, c.error) << c.json;
  }
  LastErrorCode = 0;
  EXPECT_EQ(JovalinJsonParser().ParseRecordString(R"({"": 1})"), nullptr);
  EXPECT_EQ(LastErrorCode, ERR_MISSING_ATTRNAME);
  EXPECT_EQ(JovalinJsonParser().ParseRecordString(R"({"a": 01})"), nullptr);
  std::unique_ptr<Jovalin> partial(JovalinJsonParser().ParseRecordString(R"({"a": 1} x)", false));
  EXPECT_TRUE(partial) << "without full, text after the record is left alone";
}

TEST(JsonReader, NestingIsBounded) {
  // Five levels above the limit, with balanced brackets, so depth is the only reason left to
  // refuse the text. The 100 levels further down are within the limit.
  const int depth = JovalinJsonParser::kMaxNesting + 5;
  std::string deep = "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(JovalinJsonParser().ParseRecordString(deep), nullptr);
  std::string fine = "{\"a\": " + std::string(100, '[') + std::string(100, ']') + "}";
  std::unique_ptr<Jovalin> r(JovalinJsonParser().ParseRecordString(fine));
  EXPECT_TRUE(r);
}

TEST(JsonReader, SuccessiveRecordsFromOneTextAndFile) {
  const std::string text = R"([{"a": 1}, {"a": 2},{"a": 3}])";
  JovalinJsonParser parser;
  int32_t offset = 0;
  std::vector<int64_t> seen;
  // The parser moves offset past what it has read, which drives the loop. The guard ends it after
  // 10 rounds should the offset stop moving, and a call that returns no record is simply skipped.
  for (int guard = 0; guard < 10 && offset < static_cast<int32_t>(text.size()); ++guard) {
    std::unique_ptr<Jovalin> r(parser.ParseRecordString(text, offset));
    int64_t a = 0;
    if (r && r->ComputeAttrInt64("a", a)) seen.push_back(a);
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));

  FILE* f = std::tmpfile();
  // The first two records touch, so the parser must not lose the opening brace of the second when
  // it finishes the first.
  std::fputs("{\"a\": 1}{\"b\": {\"c\": 2}}\n{\"d\": 3}", f);
  std::rewind(f);
  std::vector<std::string> names;
  // A null result ends the loop at the end of the file. Each record belongs to the caller and is
  // deleted in the body.
  while (Jovalin* r = parser.ParseRecordFile(f)) {
    Jovalin::AttrList attrs;
    r->CollectAttrs(attrs);
    names.push_back(attrs.at(0).first);
    delete r;
  }
  std::fclose(f);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "d"}));
}

// Over memory the ":" and "," between members and items are passed in place
// and escaped strings unescaped from memory; a file is read byte by byte.
// Both give the same record or the same error.
TEST(JsonReader, MemoryReadsAsAFile) {
  const char* const texts[] = {
      R"({"a":1,"b":[1,2,"x"],"c":{"d":"e\"f"},"g":"\/Expr(x + \"y\")\/"})",
      R"({ , "a" : 1 , , "b" : [ 1 , 2 ] , })",
      R"({"a" 1})",
      R"({"a":[1,,2]})",
      R"({"a":[1 2]})",
      R"({"a":1;"b":2})",
      R"({"a":"\u12"})",
      R"({"a":"x\u0000y", "b": "\/Expr(1 +)\/"})",
  };
  JovalinJsonParser parser;
  for (const char* text : texts) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::rewind(f);
    LastErrorText.clear();
    std::unique_ptr<Jovalin> fromFile(parser.ParseRecordFile(f, true));
    std::fclose(f);
    const std::string fileError = LastErrorText;
    // Clearing between the two reads stops the file's message from standing in for a missing one
    // from memory.
    LastErrorText.clear();
    std::unique_ptr<Jovalin> fromMemory(parser.ParseRecordString(text, true));
    // This is fatal on a mismatch because the branch below dereferences both records.
    ASSERT_EQ(fromMemory == nullptr, fromFile == nullptr) << text;
    if (fromFile) {
      EXPECT_EQ(Json(fromMemory.get()), Json(fromFile.get())) << text;
    } else {
      EXPECT_EQ(LastErrorText, fileError) << text;
    }
  }
}

TEST(JsonReader, TokensBeforeBinding) {
  JovalinJsonParser parser;
  // No text or file has been given to the parser yet, so peeking, consuming and parsing must
  // answer with failure values and not try to read.
  EXPECT_EQ(parser.PeekNextToken(), LEX_TOKEN_ERROR);
  EXPECT_EQ(parser.ConsumeNextToken(), LEX_TOKEN_ERROR);
  EXPECT_EQ(parser.ParseNextExpr(), nullptr);
}

}  // namespace
}  // namespace jovalin

namespace jovalin {
namespace {

TEST(JsonWriter, SelectedAttributesAndTextOffsets) {
  std::unique_ptr<Jovalin> r(Rec({{"a", Int(1)}, {"B", Int(2)}, {"c", Int(3)}}));
  std::string out;
  // "b" finds "B" and is written in the stored spelling, and the name that is not bound leaves no
  // trace in the output.
  JovalinJsonUnParser(true).UnparseSelected(out, r.get(), {"b", "c", "missing"});
  EXPECT_EQ(out, "{\"B\": 2,\"c\": 3}");

  const char* text = "{\"a\": 1} {\"b\": 2}";
  JovalinJsonParser parser;
  Jovalin into;
  int32_t offset = 0;
  ASSERT_TRUE(parser.ParseRecordTextInto(text, into, offset));
  // {"a": 1} is 8 bytes long, so the offset now stands on the blank before the second record. The
  // next call skips that blank.
  EXPECT_EQ(offset, 8);
  ASSERT_TRUE(parser.ParseRecordTextInto(text, into, offset));
  EXPECT_NE(into.LookupOwnExpr("b"), nullptr);
  // The target is emptied for each record, so nothing of the first remains after the second is
  // read.
  EXPECT_EQ(into.LookupOwnExpr("a"), nullptr);
  EXPECT_FALSE(parser.ParseRecordTextInto(text, into, offset)) << "nothing left";
}

}  // namespace
}  // namespace jovalin
