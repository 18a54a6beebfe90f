// Tokenizer of the XML text form: cuts the text into tags and text runs.
//
// Only the tag names of the record form are known (table in xml_lexer.cpp),
// and only three entities: &amp; &lt; &gt;. Attribute values may carry
// backslash escapes; a double quote ends a value only after an even run of
// backslashes, so an escaped quote or a value ending in an escaped backslash
// reads back as it was written. White space is skipped between tokens,
// except right after the start tag of a string element.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "jovalin/text_forms/source.h"

namespace jovalin {

// Tag ids; the names in the text are in the table of xml_lexer.cpp.
enum XMLTagId : int32_t {
  XML_TAG_JOVALINS = 0,
  XML_TAG_JOVALIN = 1,
  XML_TAG_ATTRIBUTE = 2,
  XML_TAG_INTEGER = 3,
  XML_TAG_REAL = 4,
  XML_TAG_STRING = 5,
  XML_TAG_BOOL = 6,
  XML_TAG_UNDEFINED = 7,
  XML_TAG_ERROR = 8,
  XML_TAG_ABSTIME = 9,
  XML_TAG_RELTIME = 10,
  XML_TAG_LIST = 11,
  XML_TAG_EXPR = 12,
  XML_TAG_XML = 13,
  XML_TAG_STYLESHEET = 14,
  XML_TAG_DOCTYPE = 15,
  XML_TAG_NOTAG = 16,
};

// The name of a tag id in the text ("" for XML_TAG_NOTAG and ids outside the table).
const char* XMLTagName(int32_t id);

class XMLLexer {
 public:
  enum TokenKind : int32_t { TOKEN_TAG = 0, TOKEN_TEXT = 1, TOKEN_NONE = 2 };
  enum TagType : int32_t { TAG_START = 0, TAG_END = 1, TAG_EMPTY = 2, TAG_INVALID = 3 };

  struct Token {
    int32_t kind = TOKEN_NONE;
    int32_t tagType = TAG_INVALID;
    int32_t tagId = XML_TAG_NOTAG;
    std::string text;  // a tag's name, or the decoded text
    std::map<std::string, std::string> attributes;

    void Reset();
    // Debug aid: the token on standard output.
    void Print() const;
  };

  void SetSource(LexerSource* source) {
    src = source;
    tokenPending = false;
    current.Reset();
  }
  // Loads the next token unless one is pending, copies it out (when given)
  // and leaves it pending; false when there is none.
  bool PeekToken(Token* out);
  // As PeekToken, but the token is consumed.
  bool ConsumeToken(Token* out);

 private:
  bool LoadToken();
  void LoadTag();
  void LoadText();
  void InterpretTag(const std::string& text);

  Token current;
  bool tokenPending = false;
  LexerSource* src = nullptr;
};

}  // namespace jovalin
