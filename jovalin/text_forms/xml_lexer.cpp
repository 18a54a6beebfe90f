/*
 * Cuts a character source into tags and text runs, one token at a time. LoadToken fills the single
 * buffered token `current`, choosing LoadTag or LoadText by the first character it keeps, and
 * LoadTag hands the text between the angle brackets to InterpretTag for the name, type and
 * attributes. PeekToken and ConsumeToken share that buffer and differ in the pending flag they
 * leave. The token stays in `current` after it is consumed, because the next load looks at it to
 * decide about white space.
 */
#include "jovalin/text_forms/xml_lexer.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "jovalin/text_forms/unescape.h"

namespace jovalin {

namespace {

struct TagRow {
  const char* name;    // in the text
  const char* idName;  // as the debug print shows it
};

// A row's position is its XMLTagId, so rows and enum must change together: "s" is row 5 and
// XML_TAG_STRING is 5. The 16 rows also put XML_TAG_NOTAG, 16, just past the end.
const TagRow kTags[] = {
    {"jovalins", "jovalins"},
    {"c", "jovalin"},
    {"a", "attribute"},
    {"i", "integer"},
    {"r", "real"},
    {"s", "string"},
    {"b", "bool"},
    {"un", "undefined"},
    {"er", "error"},
    {"at", "absolutetime"},
    {"rt", "relativetime"},
    {"l", "list"},
    {"e", "expr"},
    {"?xml", "?xml"},
    {"?xml-stylesheet", "?xmlStyleSheet"},
    {"DOCTYPE", "DOCTYPE"},
};
constexpr int32_t kTagCount = sizeof kTags / sizeof kTags[0];

struct Entity {
  const char* text;
  char ch;
};
const Entity kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};

// A negative value marks the end of the input and is not space; the cast keeps isspace within the
// range it is defined for.
bool IsSpace(int c) { return c >= 0 && std::isspace(static_cast<unsigned char>(c)); }

// The character an entity text stands for, or 0 when it is none.
char EntityChar(const std::string& text) {
  for (const Entity& e : kEntities) {
    if (text == e.text) return e.ch;
  }
  return 0;
}

int32_t TagIdOf(const std::string& name) {
  for (int32_t id = 0; id < kTagCount; ++id) {
    if (name == kTags[id].name) return id;
  }
  return XML_TAG_NOTAG;
}

// Replaces the known entities in an attribute value. Scanning goes on after
// each replacement, so "&amp;lt;" becomes "&lt;". An "&" that no ";" follows
// is kept as it stands.
std::string DecodeEntities(const std::string& value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '&') {
      const size_t semi = value.find(';', i);
      if (semi != std::string::npos) {
        // The candidate runs to the next ";" wherever that is. In "a & b &lt;" the first one is "&
        // b &lt;", which matches nothing, so just the "&" is copied and the later entity is still
        // found.
        const std::string candidate = value.substr(i, semi - i + 1);
        if (char c = EntityChar(candidate)) {
          out += c;
          i = semi + 1;
          continue;
        }
      }
    }
    out += value[i++];
  }
  return out;
}

}  // namespace

const char* XMLTagName(int32_t id) { return id >= 0 && id < kTagCount ? kTags[id].name : ""; }

void XMLLexer::Token::Reset() {
  kind = TOKEN_NONE;
  tagType = TAG_INVALID;
  tagId = XML_TAG_NOTAG;
  text.clear();
  attributes.clear();
}

void XMLLexer::Token::Print() const {
  if (kind == TOKEN_TAG) {
    std::printf("TAG: \"%s\", ", text.c_str());
    // Indexed by TagType, so the order follows that enum.
    static const char* const kTypes[] = {"start, ", "end, ", "empty, ", "invalid, "};
    std::printf("  Type: %s", tagType >= 0 && tagType <= 3 ? kTypes[tagType] : "");
    std::printf("  ID: ");
    if (tagId >= 0 && tagId < kTagCount) {
      std::printf("%s\n", kTags[tagId].idName);
    } else if (tagId == XML_TAG_NOTAG) {
      std::printf("notag\n");
    }
    for (const auto& [name, value] : attributes) {
      std::printf("  Attribute: %s = \"%s\"\n", name.c_str(), value.c_str());
    }
  } else if (kind == TOKEN_TEXT) {
    std::printf("TEXT: \"%s\"\n", text.c_str());
  } else {
    std::printf("Invalid token.\n");
  }
}

bool XMLLexer::PeekToken(Token* out) {
  if (!tokenPending) {
    if (!LoadToken()) return false;
  }
  if (out) *out = current;
  tokenPending = true;
  return true;
}

bool XMLLexer::ConsumeToken(Token* out) {
  if (!tokenPending) {
    if (!LoadToken()) return false;
  }
  if (out) *out = current;
  tokenPending = false;
  return true;
}

bool XMLLexer::LoadToken() {
  // Must be worked out before Reset wipes the previous token. After <s> the white space belongs to
  // the string, so "<s>  x</s>" gives the text "  x", while "<i>  7</i>" gives "7".
  const bool keepSpace =
      current.kind == TOKEN_TAG && current.tagType == TAG_START && current.tagId == XML_TAG_STRING;
  current.Reset();
  if (!src || src->IsExhausted()) return false;
  int c = src->NextChar();
  while (c >= 0 && !keepSpace && IsSpace(c)) c = src->NextChar();
  if (c < 0) return false;
  if (c == '<') {
    LoadTag();
  } else {
    // The first character is part of the run, and may be an "&" that LoadText has to decode.
    src->PushBackChar();
    LoadText();
  }
  return true;
}

void XMLLexer::LoadTag() {
  current.kind = TOKEN_TAG;
  int c = src->NextChar();
  while (c >= 0 && IsSpace(c)) c = src->NextChar();
  if (c < 0) return;
  std::string text(1, static_cast<char>(c));
  // The first ">" ends the tag, even inside a quoted value, so a value has to carry it as &gt;.
  for (c = src->NextChar(); c >= 0 && c != '>'; c = src->NextChar()) text += static_cast<char>(c);
  if (c < 0) return;  // cut off before its ">": stays invalid
  InterpretTag(text);
}

// Works on the text between the brackets: "/c" is an end tag, "un/" an empty one and "c" a start
// tag. For the empty form `end` moves back by one, so the slash gets into neither the name nor an
// attribute.
void XMLLexer::InterpretTag(const std::string& text) {
  size_t i = 0, end = text.size();
  while (i < end && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < end && text[i] == '/') {
    current.tagType = TAG_END;
    ++i;
  } else if (end > i && text[end - 1] == '/') {
    current.tagType = TAG_EMPTY;
    --end;
  } else {
    current.tagType = TAG_START;
  }
  const size_t nameStart = i;
  while (i < end && !IsSpace(static_cast<unsigned char>(text[i]))) ++i;
  current.text = text.substr(nameStart, i - nameStart);
  current.tagId = TagIdOf(current.text);

  while (i < end) {
    while (i < end && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= end) break;
    const size_t attrStart = i;
    while (i < end && !IsSpace(static_cast<unsigned char>(text[i])) && text[i] != '=') ++i;
    const std::string name = text.substr(attrStart, i - attrStart);
    while (i < end && (IsSpace(static_cast<unsigned char>(text[i])) || text[i] == '=')) ++i;
    if (i < end) ++i;  // the opening quote, whatever it is
    // The value ends at a quote that follows an even run of backslashes.
    std::string value;
    size_t backslashes = 0;
    while (i < end && !(text[i] == '"' && backslashes % 2 == 0)) {
      backslashes = text[i] == '\\' ? backslashes + 1 : 0;
      value += text[i++];
    }
    if (i < end) ++i;  // the closing quote
    value = DecodeEntities(value);
    bool valid = true;
    UnescapeClassic(value, valid);
    if (!valid) {
      // One bad escape marks the whole tag invalid, though the remaining attributes are still
      // read. ParseRecord fails on an <a> tag in this state.
      current.tagType = TAG_INVALID;
      continue;
    }
    // Empty values are not stored, so a lookup cannot tell them from missing ones. This also drops
    // the closing "?" of an XML declaration, which reads as a name without a value. A repeated
    // name keeps its last non-empty value.
    if (!name.empty() && !value.empty()) current.attributes[name] = value;
  }
}

void XMLLexer::LoadText() {
  current.kind = TOKEN_TEXT;
  if (src->IsExhausted()) return;
  for (int c = src->NextChar(); c >= 0; c = src->NextChar()) {
    if (c == '<') {
      // The next LoadToken needs the "<" to recognise the tag.
      src->PushBackChar();
      return;
    }
    if (c != '&') {
      current.text += static_cast<char>(c);
      continue;
    }
    std::string entity = "&";
    for (;;) {
      const int e = src->NextChar();
      if (e < 0) return;  // an entity cut by the end of the input is dropped
      if (e == ' ') {
        current.text += entity + ' ';
        break;
      }
      // A second "&" may open a real entity: in "&x&lt;" the "&x" is kept as text and "&lt;"
      // becomes "<".
      if (e == '&') {
        current.text += entity;
        src->PushBackChar();
        break;
      }
      entity += static_cast<char>(e);
      if (e == ';') {
        char decoded = EntityChar(entity);
        if (decoded) {
          current.text += decoded;
        } else {
          // An unknown entity stays as written, so "&quot;" remains six characters.
          current.text += entity;
        }
        break;
      }
    }
  }
}

}  // namespace jovalin
