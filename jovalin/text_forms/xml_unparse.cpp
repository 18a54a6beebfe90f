/*
 * Writes expression trees, records and values as XML text into a buffer. Unparse hands a tree to
 * SwitchOnNode with a NodeText, and UnparseValue hands a value to SwitchOnValue with a ValueText;
 * these helpers carry the writer, the buffer and the indent. Both lead records and lists into
 * UnparseRecord and UnparseList, which call Unparse again for the members, so nested data recurses
 * along the same path. Line breaks and indentation are left out in compact mode.
 */
#include "jovalin/text_forms/xml_unparse.h"

#include <cmath>
#include <cstdio>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/expr_cache.h"
#include "jovalin/text_forms/node_switch.h"
#include "jovalin/values/real_text.h"
#include "jovalin/values/time_util.h"
#include "jovalin/values/value_switch.h"

namespace jovalin {

namespace {

// A string as the classic writer writes it (new syntax, XML escapes on),
// without the enclosing quotes.
std::string ClassicStringContents(const std::string& s, char delimiter) {
  JovalinUnParser writer;
  writer.SetXmlEscape(true);
  writer.SetDelimiter(delimiter);
  Value v;
  v.AssignString(s);
  std::string quoted;
  writer.UnparseValue(quoted, v);
  // Drops the delimiter at each end. The callers supply their own surroundings: quotes for an
  // attribute value, tags for a string element.
  return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string();
}

void AppendElement(std::string& buffer, int32_t tagId, const std::string& contents) {
  AppendXMLTag(buffer, tagId, XMLLexer::TAG_START);
  buffer += contents;
  AppendXMLTag(buffer, tagId, XMLLexer::TAG_END);
}

std::string RealText(double r) {
  // -0.0 compares equal to 0.0, so the sign bit has to tell them apart.
  if (r == 0.0) return std::signbit(r) ? "-0.0" : "0.0";
  // strtod accepts these spellings, so ParseScalar reads them back as NaN or an infinity.
  if (std::isnan(r)) return "NaN";
  if (std::isinf(r)) return r < 0 ? "-INF" : "INF";
  char text[64];
  FormatFiniteReal(r, RealStyle::Exponent, text, sizeof text);
  return text;
}

}  // namespace

// The attribute is written when both its name and value are given. The value goes in as it stands,
// so the caller must have escaped it. XML_TAG_BOOL, TAG_EMPTY, "v" and "t" give <b v="t"/>.
void AppendXMLTag(std::string& buffer, int32_t tagId, int32_t tagType, const char* attrName,
                  const char* attrValue) {
  buffer += '<';
  if (tagType == XMLLexer::TAG_END) buffer += '/';
  buffer += XMLTagName(tagId);
  if (attrName && attrValue) {
    buffer += ' ';
    buffer += attrName;
    buffer += "=\"";
    buffer += attrValue;
    buffer += '"';
  }
  if (tagType == XMLLexer::TAG_EMPTY) buffer += '/';
  buffer += '>';
}

JovalinXMLUnParser::~JovalinXMLUnParser() = default;

// Receives the node from SwitchOnNode. It holds references to the writer and the buffer, so it
// must not outlive the Unparse call that makes it.
struct JovalinXMLUnParser::NodeText {
  JovalinXMLUnParser& writer;
  std::string& buffer;
  int32_t indent;

  // A factor is applied: XML has no scaled numbers.
  void WriteLiteral(const Value& value, int32_t factor) {
    if (factor == Value::NoFactor) {
      writer.UnparseValue(buffer, value, indent);
      return;
    }
    // The factor goes into a copy, so the literal in the tree keeps its own value and factor.
    Value scaled(value);
    scaled.ApplyFactor();
    writer.UnparseValue(buffer, scaled, indent);
  }
  // The classic text, XML-escaped, as an expression element.
  void WriteExpression(const ExprTree* tree) {
    JovalinUnParser classic;
    // Escaping lets an operator such as < stand inside the element; the lexer undoes it before
    // ParseExpr hands the text to the classic parser.
    classic.SetXmlEscape(true);
    classic.SetDelimiter('"');
    std::string text;
    classic.Unparse(text, tree);
    AppendElement(buffer, XML_TAG_EXPR, text);
  }
  void WriteRecord(const Jovalin::AttrList& attrs) { writer.UnparseRecord(buffer, attrs, indent); }
  void WriteList(const std::vector<ExprTree*>& items) { writer.UnparseList(buffer, items, indent); }
};

void JovalinXMLUnParser::Unparse(std::string& buffer, const ExprTree* tree, int32_t indent) {
  NodeText text{*this, buffer, indent};
  SwitchOnNode(buffer, tree, text);
}

void JovalinXMLUnParser::UnparseSelected(std::string& buffer, const Jovalin* record,
                                         const NameSet& names) {
  if (!record) {
    buffer = kNullExpr;
    return;
  }
  Jovalin::AttrList attrs;
  record->CollectAttrsNamed(attrs, names);
  // Indent 0 makes this an outermost record, with a line break after </c> unless compact.
  UnparseRecord(buffer, attrs, 0);
}

// Outside compact mode a record at indent 0 puts its attributes after 4 spaces and </c> after
// none; one nested in an attribute gets indent 4, so 8 and 4. The opening tag is not indented,
// because a nested one follows its <a> on the same line. The lexer skips this white space between
// tags, so both layouts read alike.
void JovalinXMLUnParser::UnparseRecord(std::string& buffer, const Jovalin::AttrList& attrs,
                                       int32_t indent) {
  AppendXMLTag(buffer, XML_TAG_JOVALIN, XMLLexer::TAG_START);
  if (!compact) buffer += '\n';
  for (const auto& [name, tree] : attrs) {
    if (!compact) buffer.append(static_cast<size_t>(indent + 4), ' ');
    // The name ends up between double quotes, so that character is the delimiter the classic
    // writer has to escape.
    const std::string quotedName = ClassicStringContents(name, '"');
    AppendXMLTag(buffer, XML_TAG_ATTRIBUTE, XMLLexer::TAG_START, "n", quotedName.c_str());
    Unparse(buffer, tree, indent + 4);
    AppendXMLTag(buffer, XML_TAG_ATTRIBUTE, XMLLexer::TAG_END);
    if (!compact) buffer += '\n';
  }
  if (!compact) buffer.append(static_cast<size_t>(indent), ' ');
  AppendXMLTag(buffer, XML_TAG_JOVALIN, XMLLexer::TAG_END);
  // A record nested in an attribute leaves the line break to the attribute line around it.
  if (!compact && indent == 0) buffer += '\n';
}

void JovalinXMLUnParser::UnparseList(std::string& buffer, const std::vector<ExprTree*>& items,
                                     int32_t indent) {
  AppendXMLTag(buffer, XML_TAG_LIST, XMLLexer::TAG_START);
  // Items follow one another without a break, at the list's own indent; a record among them still
  // breaks its own lines unless compact.
  for (const ExprTree* item : items) Unparse(buffer, item, indent);
  AppendXMLTag(buffer, XML_TAG_LIST, XMLLexer::TAG_END);
}

// Receives the value from SwitchOnValue, under the same lifetime rule as NodeText. Records and
// lists held in a value go back to the writer, so they look like those in a tree.
struct JovalinXMLUnParser::ValueText {
  JovalinXMLUnParser& writer;
  std::string& buffer;
  int32_t indent;

  void WriteNull() {}
  void WriteError() { AppendXMLTag(buffer, XML_TAG_ERROR, XMLLexer::TAG_EMPTY); }
  void WriteUndefined() { AppendXMLTag(buffer, XML_TAG_UNDEFINED, XMLLexer::TAG_EMPTY); }
  void WriteBool(bool b) {
    AppendXMLTag(buffer, XML_TAG_BOOL, XMLLexer::TAG_EMPTY, "v", b ? "t" : "f");
  }
  void WriteInteger(int64_t i) {
    std::string text;
    AppendInt64(i, text);
    AppendElement(buffer, XML_TAG_INTEGER, text);
  }
  void WriteReal(double r) { AppendElement(buffer, XML_TAG_REAL, RealText(r)); }
  void WriteRelTime(double secs) {
    std::string text;
    RelTimeToText(secs, text);
    AppendElement(buffer, XML_TAG_RELTIME, text);
  }
  void WriteAbsTime(const AbsTime& t) {
    std::string text;
    AbsTimeToText(t, text);
    AppendElement(buffer, XML_TAG_ABSTIME, text);
  }
  void WriteString(const std::string& s) {
    // A string element has no quotes around its text, so no quote is passed as the delimiter.
    AppendElement(buffer, XML_TAG_STRING, ClassicStringContents(s, '\0'));
  }
  void WriteRecord(const Jovalin* record) {
    // A null pointer writes nothing, not even an empty pair of tags.
    if (!record) return;
    Jovalin::AttrList attrs;
    record->CollectAttrs(attrs);
    writer.UnparseRecord(buffer, attrs, indent);
  }
  void WriteList(const ExprList* list) {
    if (!list) return;
    std::vector<ExprTree*> items;
    // The collected pointers are just read here and not freed.
    list->CollectItems(items);
    writer.UnparseList(buffer, items, indent);
  }
};

void JovalinXMLUnParser::UnparseValue(std::string& buffer, const Value& value, int32_t indent) {
  ValueText text{*this, buffer, indent};
  SwitchOnValue(value, text);
}

}  // namespace jovalin
