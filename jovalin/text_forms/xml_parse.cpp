/*
 * Builds records and expression trees from lexer tokens by recursive descent. An entry point lends
 * the lexer a source, lets ParseRecord find and read one record, and takes the source away again.
 * ParseRecord passes each attribute to ParseAttribute, whose value goes through ParseElement, and
 * that picks a reader by tag id; records and lists lead back into ParseElement. The element
 * readers are entered with their opening tag still pending and consume it themselves. A null tree
 * means failure, and the record or list around it then fails as well.
 */
#include "jovalin/text_forms/xml_parse.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/text_forms/parser.h"
#include "jovalin/text_forms/unescape.h"

namespace jovalin {

namespace {

using Token = XMLLexer::Token;

bool IsTag(const Token& t, int32_t id) { return t.kind == XMLLexer::TOKEN_TAG && t.tagId == id; }

}  // namespace

JovalinXMLParser::~JovalinXMLParser() = default;

// ---- entry points ----

Jovalin* JovalinXMLParser::ParseRecordString(const std::string& text, int32_t& offset) {
  // The source lives on the stack and the lexer holds a bare pointer to it, so it must be detached
  // before the return. The position is read after a failure too, so offset is updated in that case
  // as well.
  StringLexerSource source(&text, offset);
  lexer.SetSource(&source);
  Jovalin* record = ParseRecord(nullptr);
  offset = source.Position();
  lexer.SetSource(nullptr);
  return record;
}

Jovalin* JovalinXMLParser::ParseRecordString(const std::string& text) {
  int32_t offset = 0;
  return ParseRecordString(text, offset);
}

Jovalin* JovalinXMLParser::ParseRecordFile(FILE* file) {
  FileLexerSource source(file);
  lexer.SetSource(&source);
  Jovalin* record = ParseRecord(nullptr);
  lexer.SetSource(nullptr);
  return record;
}

bool JovalinXMLParser::ParseRecordStringInto(const std::string& text, int32_t& offset,
                                             Jovalin& record) {
  StringLexerSource source(&text, offset);
  lexer.SetSource(&source);
  // On success the pointer is the caller's own record again, so it is tested and not kept.
  const bool ok = ParseRecord(&record) != nullptr;
  offset = source.Position();
  lexer.SetSource(nullptr);
  return ok;
}

bool JovalinXMLParser::ParseRecordStringInto(const std::string& text, Jovalin& record) {
  int32_t offset = 0;
  return ParseRecordStringInto(text, offset, record);
}

bool JovalinXMLParser::ParseRecordFileInto(FILE* file, Jovalin& record) {
  FileLexerSource source(file);
  lexer.SetSource(&source);
  const bool ok = ParseRecord(&record) != nullptr;
  lexer.SetSource(nullptr);
  return ok;
}

// ---- records ----

Jovalin* JovalinXMLParser::ParseRecord(Jovalin* target) {
  Token token;
  // Skip to the first record tag.
  for (;;) {
    if (!lexer.ConsumeToken(&token)) return nullptr;
    if (!IsTag(token, XML_TAG_JOVALIN)) continue;
    // An empty or end tag opens nothing, so <c/> or a stray </c> gives null with the token
    // consumed. For a nested record the tag met here is the one ParseElement peeked at.
    if (token.tagType != XMLLexer::TAG_START) return nullptr;
    break;
  }
  Jovalin* record = target;
  if (record) {
    record->RemoveAll();
  } else {
    record = new (std::nothrow) Jovalin;
    if (!record) {
      RecordError(ERR_MEM_ALLOC, "");
      return nullptr;
    }
  }
  // Deletes just a record made here. A caller's target stays alive with the attributes inserted so
  // far.
  auto fail = [&]() -> Jovalin* {
    if (record != target) delete record;
    return nullptr;
  };

  for (;;) {
    if (!lexer.PeekToken(&token)) return record;  // the end of the input ends the record
    if (token.kind != XMLLexer::TOKEN_TAG) {
      lexer.ConsumeToken(nullptr);
      continue;
    }
    switch (token.tagId) {
      case XML_TAG_ATTRIBUTE: {
        if (token.tagType == XMLLexer::TAG_INVALID) return fail();
        // An empty <a/> or a stray </a> has no value to read; it is stepped over and does not fail
        // the record.
        if (token.tagType != XMLLexer::TAG_START) {
          lexer.ConsumeToken(nullptr);
          continue;
        }
        std::string name;
        ExprTree* tree = nullptr;
        if (!ParseAttribute(name, tree)) return fail();
        // Until InsertExpr succeeds the tree belongs to this method, so a refusal has to free it.
        if (!record->InsertExpr(name, tree)) {
          delete tree;
          return fail();
        }
        continue;
      }
      case XML_TAG_JOVALIN:
        lexer.ConsumeToken(nullptr);
        if (token.tagType == XMLLexer::TAG_END) return record;
        continue;
      case XML_TAG_JOVALINS:
      case XML_TAG_XML:
      case XML_TAG_STYLESHEET:
      case XML_TAG_DOCTYPE:
        // Document framing has no place inside a record; step over it.
        lexer.ConsumeToken(nullptr);
        continue;
      default:
        // An element outside an attribute ends the record as it stands.
        lexer.ConsumeToken(nullptr);
        return record;
    }
  }
}

// Expects the <a> start tag to be pending. A missing or empty n gives false without reading the
// element. The end tag is looked for even when the value failed.
bool JovalinXMLParser::ParseAttribute(std::string& name, ExprTree*& tree) {
  Token token;
  lexer.ConsumeToken(&token);
  auto n = token.attributes.find("n");
  name = n == token.attributes.end() ? std::string() : n->second;
  tree = name.empty() ? nullptr : ParseElement();
  SwallowEndTag(XML_TAG_ATTRIBUTE);
  return tree != nullptr;
}

// Takes the next token only if it is exactly the wanted end tag; anything else stays pending for
// the caller. This tolerates a missing end tag: in <a n="x"><i>1</a> ParseScalar finds no </i>,
// and ParseAttribute then takes the </a>.
void JovalinXMLParser::SwallowEndTag(int32_t tagId) {
  Token token;
  if (lexer.PeekToken(&token) && IsTag(token, tagId) && token.tagType == XMLLexer::TAG_END) {
    lexer.ConsumeToken(nullptr);
  }
}

// ---- elements ----

ExprTree* JovalinXMLParser::ParseElement() {
  Token token;
  if (!lexer.PeekToken(&token) || token.kind != XMLLexer::TOKEN_TAG) return nullptr;
  // nesting counts the ParseElement calls now active. At the limit the element is refused, and the
  // null fails the attribute or list that asked for it. The increment and decrement below pair up,
  // so the count is back at 0 between entry-point calls.
  if (nesting >= kMaxNesting) return nullptr;
  ++nesting;
  ExprTree* tree = nullptr;
  switch (token.tagId) {
    case XML_TAG_JOVALIN: tree = ParseRecord(nullptr); break;
    case XML_TAG_INTEGER:
    case XML_TAG_REAL:
    case XML_TAG_STRING: tree = ParseScalar(token.tagId); break;
    case XML_TAG_BOOL: tree = ParseBool(); break;
    case XML_TAG_UNDEFINED:
    case XML_TAG_ERROR: tree = ParseUndefinedOrError(token.tagId); break;
    case XML_TAG_ABSTIME:
    case XML_TAG_RELTIME: tree = ParseTime(token.tagId); break;
    case XML_TAG_LIST: tree = ParseList(); break;
    case XML_TAG_EXPR: tree = ParseExpr(); break;
    default: break;
  }
  --nesting;
  return tree;
}

ExprTree* JovalinXMLParser::ParseScalar(int32_t tagId) {
  lexer.ConsumeToken(nullptr);
  Token text;
  // <s></s> yields no text token, because the lexer meets the "<" at once. A string then becomes
  // "", while a number without text fails.
  const bool haveText = lexer.PeekToken(&text) && text.kind == XMLLexer::TOKEN_TEXT;
  if (haveText) lexer.ConsumeToken(nullptr);
  Value value;
  if (tagId == XML_TAG_STRING) {
    if (haveText) {
      bool valid = true;
      UnescapeClassic(text.text, valid);
      if (!valid) return nullptr;  // its end tag stays in place
      value.AssignString(text.text);
    } else {
      value.AssignString("");
    }
  } else if (!haveText) {
    SwallowEndTag(tagId);
    return nullptr;
  } else {
    const char* start = text.text.c_str();
    char* end = nullptr;
    if (tagId == XML_TAG_INTEGER) {
      // Digits at the start are enough: "12 " and "12x" both give 12, and a number out of range
      // gives the nearest long long limit. With no digits `end` stays at the start, and the
      // element becomes an error value rather than a failed parse.
      const long long i = std::strtoll(start, &end, 10);
      if (end == start) {
        value.AssignError();
      } else {
        value.AssignInt(i);
      }
    } else {
      // strtod also takes NaN, INF and -INF, the spellings RealText in xml_unparse.cpp writes.
      const double r = std::strtod(start, &end);
      if (end == start) {
        value.AssignError();
      } else {
        value.AssignReal(r);
      }
    }
  }
  ExprTree* literal = Literal::FromValue(value);
  SwallowEndTag(tagId);
  return literal;
}

ExprTree* JovalinXMLParser::ParseBool() {
  Token token;
  lexer.ConsumeToken(&token);
  auto v = token.attributes.find("v");
  // Just "t" and "T" are true; another value, or no v at all, is false.
  const bool b = v != token.attributes.end() && (v->second == "t" || v->second == "T");
  // An empty tag such as <b v="t"/> has no end tag of its own, so nothing after it may be
  // swallowed.
  if (token.tagType == XMLLexer::TAG_START) SwallowEndTag(XML_TAG_BOOL);
  return literal_from_bool(b);
}

ExprTree* JovalinXMLParser::ParseUndefinedOrError(int32_t tagId) {
  Token token;
  lexer.ConsumeToken(&token);
  Value value;
  // A Value as constructed serves for undefined, so that tag needs no assignment.
  if (tagId == XML_TAG_ERROR) value.AssignError();
  ExprTree* literal = Literal::FromValue(value);
  if (token.tagType == XMLLexer::TAG_START) SwallowEndTag(tagId);
  return literal;
}

ExprTree* JovalinXMLParser::ParseTime(int32_t tagId) {
  lexer.ConsumeToken(nullptr);
  Token text;
  // Without text there is no time to read: the result is null, and the token found instead stays
  // pending.
  if (!lexer.PeekToken(&text) || text.kind != XMLLexer::TOKEN_TEXT) return nullptr;
  lexer.ConsumeToken(nullptr);
  ExprTree* literal = tagId == XML_TAG_ABSTIME ? Literal::AbsTimeFromText(text.text)
                                               : Literal::RelTimeFromText(text.text);
  SwallowEndTag(tagId);
  return literal;
}

// Elements that give no tree fail the list, as they fail a record; tags that
// are no element and stray text are stepped over; an end tag other than </l>
// ends the list where its own end tag is missing.
ExprTree* JovalinXMLParser::ParseList() {
  lexer.ConsumeToken(nullptr);
  // These trees are owned here until FromVector returns a list, so both failure paths run
  // dropItems.
  ExprList::Items items;
  auto dropItems = [&items]() {
    for (ExprTree* item : items) delete item;
    items.clear();
  };
  Token token;
  // The end of the input closes the list too, with the items read so far.
  while (lexer.PeekToken(&token)) {
    if (token.kind != XMLLexer::TOKEN_TAG) {
      lexer.ConsumeToken(nullptr);
      continue;
    }
    if (token.tagType == XMLLexer::TAG_END) {
      // With </l> missing, as in <a n="x"><l><i>1</i></a>, the </a> ends the list but stays
      // pending for ParseAttribute to swallow.
      if (token.tagId == XML_TAG_LIST) lexer.ConsumeToken(nullptr);
      break;
    }
    switch (token.tagId) {
      case XML_TAG_JOVALINS:
      case XML_TAG_ATTRIBUTE:
      case XML_TAG_XML:
      case XML_TAG_STYLESHEET:
      case XML_TAG_DOCTYPE:
      case XML_TAG_NOTAG: lexer.ConsumeToken(nullptr); continue;
      default: break;
    }
    ExprTree* item = ParseElement();
    if (!item) {
      dropItems();
      return nullptr;
    }
    items.push_back(item);
  }
  ExprList* list = ExprList::FromVector(items);
  if (!list) dropItems();
  return list;
}

ExprTree* JovalinXMLParser::ParseExpr() {
  lexer.ConsumeToken(nullptr);
  Token text;
  if (!lexer.PeekToken(&text) || text.kind != XMLLexer::TOKEN_TEXT) return nullptr;
  lexer.ConsumeToken(nullptr);
  JovalinParser parser;
  // The lexer has already decoded the entities, so an &lt; in the element reaches the classic
  // parser as <.
  ExprTree* tree = parser.ParseExprString(text.text, /*full=*/false);
  SwallowEndTag(XML_TAG_EXPR);
  return tree;
}

}  // namespace jovalin
