// The XML text form: exact writer output, the tokenizer's rules, read-back of
// everything the writer produces, and successive records from one input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/text_forms/parser.h"
#include "jovalin/text_forms/xml_lexer.h"
#include "jovalin/text_forms/xml_parse.h"
#include "jovalin/text_forms/xml_unparse.h"
#include "tree_builders.h"

namespace jovalin {
namespace {

using namespace quarlo_test;

// Compact is the default here, while the layout with line breaks has to be asked for.
std::string Xml(const ExprTree* tree, bool compact = true) {
  JovalinXMLUnParser writer;
  writer.SetCompact(compact);
  std::string out;
  writer.Unparse(out, tree);
  return out;
}

// The value a one-attribute record read from the text binds to v, as classic text.
std::string ReadV(const std::string& xml) {
  // The parser hands over ownership of the record, or null when the text gives none. The two
  // marker strings keep a refused record apart from one that was read but lacks v, so tables can
  // expect either as plain text.
  std::unique_ptr<Jovalin> r(JovalinXMLParser().ParseRecordString(xml));
  if (!r) return "<no record>";
  const ExprTree* v = r->LookupOwnExpr("v");
  return v ? Text(v) : "<no v>";
}

// Wraps one element as attribute v, the name ReadV looks up.
std::string InRecord(const std::string& element) { return "<c><a n=\"v\">" + element + "</a></c>"; }

TEST(XmlWriter, WorkedExampleInBothLayouts) {
  std::unique_ptr<Jovalin> record(
      Rec({{"Count", Int(42)},
           {"Name", Str("x<y")},
           {"Big", JovalinParser().ParseExprString("Count + 1", true)}}));
  // The list fixes the output order as Count, Name, Big, so the exact text does not depend on how
  // the record iterates. Its pointers are borrowed from record, which must stay alive until both
  // texts are written.
  Jovalin::AttrList attrs;
  for (const char* name : {"Count", "Name", "Big"})
    attrs.emplace_back(name, record->LookupOwnExpr(name));

  JovalinXMLUnParser writer;
  std::string compact;
  writer.UnparseRecord(compact, attrs, 0);
  EXPECT_EQ(compact,
            "<c><a n=\"Count\"><i>42</i></a><a n=\"Name\"><s>x&lt;y</s></a>"
            "<a n=\"Big\"><e>Count + 1</e></a></c>");
  writer.SetCompact(false);
  std::string lines;
  writer.UnparseRecord(lines, attrs, 0);
  EXPECT_EQ(lines,
            "<c>\n"
            "    <a n=\"Count\"><i>42</i></a>\n"
            "    <a n=\"Name\"><s>x&lt;y</s></a>\n"
            "    <a n=\"Big\"><e>Count + 1</e></a>\n"
            "</c>\n");

  // Both layouts must give back the same record, so the line breaks and indentation carry no
  // content.
  for (const std::string& text : {compact, lines}) {
    std::unique_ptr<Jovalin> back(JovalinXMLParser().ParseRecordString(text));
    ASSERT_TRUE(back) << text;
    EXPECT_TRUE(back->IsIdentical(*record)) << text;
    // The e element must come back as a parsed expression tree, not as a string or a computed
    // value.
    EXPECT_EQ(back->LookupOwnExpr("Big")->NodeKind(), ExprTree::OperationNode);
  }
}

// Each nesting level adds four spaces. The inner record opens on its attribute's line, and its
// closing tag is indented to that attribute's level, with the attribute's end tag directly behind
// it.
TEST(XmlWriter, NestedRecordIndentation) {
  std::unique_ptr<ExprTree> outer(Rec({{"in", Rec({{"x", Int(1)}})}}));
  EXPECT_EQ(Xml(outer.get(), false),
            "<c>\n"
            "    <a n=\"in\"><c>\n"
            "        <a n=\"x\"><i>1</i></a>\n"
            "    </c></a>\n"
            "</c>\n");
}

TEST(XmlWriter, ValuesAndStrings) {
  struct Case {
    // The table owns these trees through raw pointers, and the loop deletes each after its last
    // use.
    ExprTree* tree;
    const char* xml;
  };
  Value k10;
  k10.AssignInt(10);
  // A factor is applied before writing: 10 with K becomes 10 * 1024 = 10240, written as a real
  // because the i form has no place for a factor. In strings, backslash escapes come first and
  // markup entities second: the tab becomes \t, byte 0xC3 becomes octal \303, and & becomes &amp;.
  // Quotes stay bare, since element text needs no quoting.
  const Case cases[] = {
      {Literal::FromValue(k10, Value::K), "<r>1.024000000000000E+04</r>"},
      {Real(2.5), "<r>2.500000000000000E+00</r>"},
      {Real(1e20), "<r>1.000000000000000E+20</r>"},
      {Real(0.0), "<r>0.0</r>"},
      {Real(-0.0), "<r>-0.0</r>"},
      {Real(NAN), "<r>NaN</r>"},
      {Real(-INFINITY), "<r>-INF</r>"},
      {Real(INFINITY), "<r>INF</r>"},
      {Int(-5), "<i>-5</i>"},
      {Bool(true), "<b v=\"t\"/>"},
      {Undef(), "<un/>"},
      {Err(), "<er/>"},
      {Str(std::string("\"\t\xC3'\\&>", 7)), "<s>\"\\t\\303'\\\\&amp;&gt;</s>"},
      {List({Int(1), Int(2)}), "<l><i>1</i><i>2</i></l>"},
      {JovalinParser().ParseExprString("a < \"b&c\" && f(x)", true),
       "<e>a &lt; \"b&amp;c\" &amp;&amp; f(x)</e>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Xml(c.tree), c.xml);
    EXPECT_EQ(Xml(c.tree, false), c.xml) << "only records break lines";
    delete c.tree;
  }
  // The buffer starts with text to show that a null tree replaces the content with the error
  // marker instead of appending to it.
  std::string buffer = "kept";
  JovalinXMLUnParser().Unparse(buffer, nullptr);
  EXPECT_EQ(buffer, "<error:null expr>");
  buffer = "kept";
  JovalinXMLUnParser().UnparseSelected(buffer, nullptr, {});
  EXPECT_EQ(buffer, "<error:null expr>");
}

// Whatever the writer produces reads back unchanged, names included: a quote
// ends an attribute value only after an even run of backslashes.
TEST(XmlReadBack, EveryValueAndNameSurvives) {
  Value relTime, absTime;
  // 3725 seconds is 1:02:05, so hours, minutes and seconds all have to survive the text form.
  relTime.AssignRelTime(int64_t{3725});
  absTime.AssignAbsTime(AbsTime{1700000000, 3600});
  // The odd names test the escaping of attribute values. A name ending in one backslash is written
  // with two, so the closing quote follows an even run and still ends the value; left single, it
  // would escape that quote and swallow what follows.
  std::unique_ptr<Jovalin> record(Rec({
      {"neg0", Real(-0.0)},
      {"nan", Real(NAN)},
      {"inf", Real(INFINITY)},
      {"ninf", Real(-INFINITY)},
      {"tenth", Real(0.1)},
      {"str", Str("\"\t\xC3 lead and trail  \x01")},
      {"empty", Str("")},
      {"rel", Literal::FromValue(relTime)},
      {"abs", Literal::FromValue(absTime)},
      {"list", List({Int(1), Str("<two>"), List({}), Rec({{"z", Bool(false)}})})},
      {"expr", JovalinParser().ParseExprString("x.y >= 'odd name' ? \"a\\\"b\" : {1}[0]", true)},
      {"a\"b", Int(1)},
      {"ends\\", Int(2)},
      {"ends\\\\", Int(3)},
      {"\\\"", Int(4)},
      {"a<b&c>d", Int(5)},
      {"tab\tname\xC3", Int(6)},
  }));
  for (bool compact : {true, false}) {
    const std::string text = Xml(record.get(), compact);
    std::unique_ptr<Jovalin> back(JovalinXMLParser().ParseRecordString(text));
    ASSERT_TRUE(back) << text;
    // The loop below looks up expected names only, so an extra attribute made by a badly split
    // name would show up here alone.
    EXPECT_EQ(back->size(), record->size()) << text;
    for (const auto& [name, tree] : *record) {
      const ExprTree* got = back->LookupOwnExpr(name);
      ASSERT_NE(got, nullptr) << name << " in " << text;
      if (name == "nan") continue;  // NaN is identical to nothing; checked below
      EXPECT_TRUE(got->IsIdentical(*tree)) << name << ": " << Text(got) << " vs " << Text(tree);
    }
    double r = 0;
    ASSERT_TRUE(
        static_cast<const Literal*>(back->LookupOwnExpr("neg0"))->GetValue().IsRealValue(r));
    // 0.0 and -0.0 compare equal as values, so a lost sign would pass the identity check above and
    // needs its own test.
    EXPECT_TRUE(std::signbit(r));
    ASSERT_TRUE(static_cast<const Literal*>(back->LookupOwnExpr("nan"))->GetValue().IsRealValue(r));
    EXPECT_TRUE(std::isnan(r));
  }
}

TEST(XmlLexer, AttributesEntitiesAndQuotes) {
  struct Case {
    const char* tag;
    int32_t type;
    const char* name;
    std::map<std::string, std::string> attributes;
  };
  // Entities are decoded once, so &amp;lt; yields &lt; and not a bare bracket. &quot; and an
  // entity without its semicolon stay as written. An attribute with an empty value is left out of
  // the map, a blank after the slash leaves an end tag without a name, and an escaped zero byte
  // makes the whole tag invalid.
  const Case cases[] = {
      {"<a n=\"x\" m=\"y\">", XMLLexer::TAG_START, "a", {{"m", "y"}, {"n", "x"}}},
      {"<a n=\"&amp;lt;\"/>", XMLLexer::TAG_EMPTY, "a", {{"n", "&lt;"}}},
      {"<a n=\"1\\\"2\">", XMLLexer::TAG_START, "a", {{"n", "1\"2"}}},
      {"<a n=\"x\\\\\" m=\"y\">", XMLLexer::TAG_START, "a", {{"m", "y"}, {"n", "x\\"}}},
      {"<a n=\"\" m=\"&quot;\">", XMLLexer::TAG_START, "a", {{"m", "&quot;"}}},
      {"<a n=\"&amp\">", XMLLexer::TAG_START, "a", {{"n", "&amp"}}},
      {"</c >", XMLLexer::TAG_END, "c", {}},
      {"</ c>", XMLLexer::TAG_END, "", {}},
      {"<a n=\"\\0\">", XMLLexer::TAG_INVALID, "a", {}},
      {"< !DOCTYPE x>", XMLLexer::TAG_START, "!DOCTYPE", {}},
  };
  for (const Case& c : cases) {
    // Held in a named string because the source takes its address; it has to outlive the lexer's
    // reads.
    const std::string text = c.tag;
    StringLexerSource source(&text);
    XMLLexer lexer;
    lexer.SetSource(&source);
    XMLLexer::Token token;
    ASSERT_TRUE(lexer.ConsumeToken(&token)) << c.tag;
    EXPECT_EQ(token.kind, XMLLexer::TOKEN_TAG);
    EXPECT_EQ(token.tagType, c.type) << c.tag;
    EXPECT_EQ(token.text, c.name) << c.tag;
    EXPECT_EQ(token.attributes, c.attributes) << c.tag;
    // A null argument just asks whether another token exists. None may remain, so the tag was
    // consumed to its last character.
    EXPECT_FALSE(lexer.PeekToken(nullptr)) << "nothing after " << c.tag;
  }
}

TEST(XmlLexer, TextRunsAndEntities) {
  // Known entities are decoded in one pass, while an unknown one and a bare & go through
  // unchanged. The &lt; right before the tag must not be taken for the start of markup.
  const std::string text = "a &lt;b&gt; &amp;amp; &nope; &x y&z&lt;<i>";
  StringLexerSource source(&text);
  XMLLexer lexer;
  lexer.SetSource(&source);
  XMLLexer::Token token;
  ASSERT_TRUE(lexer.ConsumeToken(&token));
  EXPECT_EQ(token.kind, XMLLexer::TOKEN_TEXT);
  EXPECT_EQ(token.text, "a <b> &amp; &nope; &x y&z<");
  // Peeking fills the token too, and the i element is recognised by its tag id right after the
  // text run ends.
  ASSERT_TRUE(lexer.PeekToken(&token));
  EXPECT_EQ(token.tagId, XML_TAG_INTEGER);
}

// Separates bad content that still gives a value from content that refuses the whole record. Text
// that is no number, as in <i>abc</i>, reads as error, but an empty i element loses the record,
// even from inside a list.
TEST(XmlReader, ElementRules) {
  struct Case {
    std::string xml;
    const char* v;
  };
  // Blanks around an integer are skipped but kept in a string. A boolean is true for t or T alone,
  // so v="true" reads as false. A list passes over loose text and elements that are no values. An
  // expression ends at the first token that cannot continue it, so "1 + 2 ]junk" gives 1 + 2,
  // while the unfinished "1 +" fails.
  const Case cases[] = {
      {InRecord("<i> 42 </i>"), "42"},
      {InRecord("<i>abc</i>"), "error"},
      {InRecord("<r>-INF</r>"), "real(\"-INF\")"},
      {InRecord("<s>  a </s>"), "\"  a \""},
      {InRecord("<s></s>"), "\"\""},
      {InRecord("<b v=\"T\"/>"), "true"},
      {InRecord("<b v=\"true\"/>"), "false"},
      {InRecord("<b v=\"t\"></b>"), "true"},
      {InRecord("<un></un>"), "undefined"},
      {InRecord("<rt>1:00:00</rt>"), "relTime(\"01:00:00\")"},
      {InRecord("<l>text<a/><i>1</i></l>"), "{ 1 }"},
      {InRecord("<e>1 + 2 ]junk</e>"), "1 + 2"},
      {InRecord("<i></i>"), "<no record>"},
      {InRecord("<l><i>1</i><i></i></l>"), "<no record>"},
      {InRecord("<e>1 +</e>"), "<no record>"},
      {InRecord("<s>\\0</s>"), "<no record>"},
      {"<c><a><i>1</i></a></c>", "<no record>"},
      {"<c><a n=\"v\" m=\"\\0\"><i>1</i></a></c>", "<no record>"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadV(c.xml), c.v) << c.xml;
}

TEST(XmlReader, DocumentFramingAndRecordBounds) {
  // The declaration, the DOCTYPE, the wrapping element and loose text are passed over on the way
  // to the first record.
  EXPECT_EQ(ReadV("<?xml version=\"1.0\"?>\n<!DOCTYPE jovalins SYSTEM \"x.dtd\">\n<jovalins>text" +
                  InRecord("<i>1</i>") + "</jovalins>"),
            "1");
  // A closing tag ahead of any record stops the search, even though a complete record follows.
  EXPECT_EQ(ReadV("</c>" + InRecord("<i>1</i>")), "<no record>");
  EXPECT_EQ(ReadV("<c><a n=\"v\"><i>7</i></a>"), "7") << "the end of the input ends the record";
  // A stray element between attributes does not cost the record what was read before it.
  EXPECT_EQ(ReadV("<c><a n=\"v\"><i>7</i></a><i>8</i><a n=\"w\"><i>9</i></a></c>"), "7");
  // A processing instruction inside the record is skipped and adds no attribute, hence the size of
  // 1.
  std::unique_ptr<Jovalin> framed(JovalinXMLParser().ParseRecordString(
      "<c><?xml version=\"1.0\"?><a n=\"v\"><i>1</i></a></c>"));
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->size(), 1u);

  Jovalin target;
  target.InsertInt("old", 1);
  // x is read before y's empty element fails the parse. Callers that see false must therefore
  // treat the target as partly filled, neither empty nor restored.
  EXPECT_FALSE(JovalinXMLParser().ParseRecordStringInto(
      "<c><a n=\"x\"><i>1</i></a><a n=\"y\"><i></i></a></c>", target));
  EXPECT_EQ(target.LookupOwnExpr("old"), nullptr) << "emptied first";
  EXPECT_NE(target.LookupOwnExpr("x"), nullptr) << "keeps what was read";
}

TEST(XmlReader, SuccessiveRecordsFromOneStringAndFile) {
  const std::string text =
      "<jovalins>" + InRecord("<i>1</i>") + "\n" + InRecord("<i>2</i>") + "</jovalins>";
  JovalinXMLParser parser;
  // The parser advances this offset past each record it returns, which lets the next call continue
  // there. The closing wrapper tag then yields null and ends the loop.
  int32_t offset = 0;
  std::vector<std::string> seen;
  while (Jovalin* r = parser.ParseRecordString(text, offset)) {
    seen.push_back(Text(r->LookupOwnExpr("v")));
    // Each record returned by pointer belongs to the caller.
    delete r;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));

  FILE* f = std::tmpfile();
  std::fputs((InRecord("<s>a</s>") + InRecord("<s>b</s>") + InRecord("<s>c</s>")).c_str(), f);
  // Writing left the position at the end. Going back is also what the C library requires between
  // writing and reading the same stream.
  std::rewind(f);
  seen.clear();
  // One record serves all three reads. Each read empties it first, so v shows the latest record.
  // The records sit on one line without separators, so a read that took input beyond its own
  // record would lose the next one.
  Jovalin into;
  while (parser.ParseRecordFileInto(f, into)) seen.push_back(Text(into.LookupOwnExpr("v")));
  std::fclose(f);
  EXPECT_EQ(seen, (std::vector<std::string>{"\"a\"", "\"b\"", "\"c\""}));
}

// A limit on depth keeps hostile or broken input from driving the reader into unbounded recursion.
TEST(XmlReader, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < JovalinXMLParser::kMaxNesting + 5; ++i) deep += "<l>";
  EXPECT_EQ(ReadV(InRecord(deep)), "<no record>");
  // These 50 lists are left unclosed as well and still give a record, which shows that the deep
  // text is refused for its depth and not for its missing end tags.
  std::string fine;
  for (int i = 0; i < 50; ++i) fine += "<l>";
  EXPECT_NE(ReadV(InRecord(fine)), "<no record>");
}

}  // namespace
}  // namespace jovalin

namespace jovalin {
namespace {

TEST(XmlLexer, DebugPrint) {
  const std::string text = "<a n=\"x\" m=\"y\"/>text<?xml-stylesheet?>";
  StringLexerSource source(&text);
  XMLLexer lexer;
  lexer.SetSource(&source);
  // Print writes to standard output, so the stream is captured until GetCapturedStdout returns the
  // text and ends the capture.
  testing::internal::CaptureStdout();
  XMLLexer::Token token;
  while (lexer.ConsumeToken(&token)) token.Print();
  // A default-made token has no kind yet and must print as invalid.
  XMLLexer::Token().Print();
  // Attributes print in name order, m before n, because they are kept in a sorted map and not in
  // the order of the text.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "TAG: \"a\",   Type: empty,   ID: attribute\n"
            "  Attribute: m = \"y\"\n"
            "  Attribute: n = \"x\"\n"
            "TEXT: \"text\"\n"
            "TAG: \"?xml-stylesheet?\",   Type: start,   ID: notag\n"
            "Invalid token.\n");
}

}  // namespace
}  // namespace jovalin

namespace jovalin {
namespace {

// A name after a dot that is no plain identifier is quoted, and inside an
// expr element its markup characters are escaped, so a name cannot close the
// element and smuggle attributes into the record.
TEST(XmlWriter, SelectedNamesCannotEndTheElement) {
  const std::string evil = "x</e></a><a n=\"evil\"><i>1</i></a><a n=\"w\"><e>y";
  // The reference is built directly, without the expression parser, so the name reaches the writer
  // exactly as given.
  std::unique_ptr<Jovalin> record(
      Rec({{"v", new AttributeReference(quarlo_test::Ref("a"), evil, false)}}));
  const std::string text = Xml(record.get());
  // Two checks on the text: the raw tag must be absent, and the name must be present in quoted and
  // escaped form. The first alone would also pass if the name had been dropped.
  EXPECT_EQ(text.find("<a n=\"evil\">"), std::string::npos) << text;
  EXPECT_NE(text.find("a.'x&lt;/e&gt;&lt;/a&gt;"), std::string::npos) << text;
  std::unique_ptr<Jovalin> back(JovalinXMLParser().ParseRecordString(text));
  // Either outcome of reading back is accepted, a refused record or one without the extra
  // attribute. What must not happen is that part of the name turns into an attribute.
  EXPECT_TRUE(!back || !back->LookupOwnExpr("evil")) << text;
}

}  // namespace
}  // namespace jovalin

namespace jovalin {
namespace {

TEST(XmlWriter, SelectedAttributes) {
  std::unique_ptr<Jovalin> r(Rec({{"a", Int(1)}, {"B", Int(2)}, {"c", Int(3)}}));
  std::string out;
  // Names match without regard to case, so "b" selects B, and the output uses the record's own
  // spelling. A name the record lacks is skipped without an error or an empty element.
  JovalinXMLUnParser().UnparseSelected(out, r.get(), {"b", "c", "missing"});
  EXPECT_EQ(out, "<c><a n=\"B\"><i>2</i></a><a n=\"c\"><i>3</i></a></c>");
}

}  // namespace
}  // namespace jovalin
