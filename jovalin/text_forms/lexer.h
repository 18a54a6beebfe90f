// The lexer of the classic text form (and, in JSON mode, of JSON text).
//
// It reads from a LexerSource, keeps one token of lookahead and hands tokens
// out as a TokenKind plus a TokenValue. A source over memory (a text or a
// string) is read in place, runs of plain characters at a time, and token
// texts reuse the lexer's buffers; a file is read byte by byte. Malformed
// input only ever shows as LEX_TOKEN_ERROR; the parsers turn kinds into
// messages with TokenName.
//
// Modes: the default (new syntax), old syntax (strings without escapes) and
// JSON mode (null for undefined, no size suffixes, decimal integers, JSON
// escapes). The two special modes exclude each other. Lenient semantics also
// make integers decimal-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jovalin/text_forms/source.h"

namespace jovalin {

enum TokenKind : int32_t {
  LEX_TOKEN_ERROR = 0,
  LEX_END_OF_INPUT,
  LEX_TOKEN_TOO_LONG,
  LEX_INTEGER_VALUE,
  LEX_REAL_VALUE,
  LEX_BOOLEAN_VALUE,
  LEX_STRING_VALUE,
  LEX_UNDEFINED_VALUE,
  LEX_ERROR_VALUE,
  LEX_IDENTIFIER,
  LEX_SELECTION,
  LEX_MULTIPLY,
  LEX_DIVIDE,
  LEX_MODULUS,
  LEX_PLUS,
  LEX_MINUS,
  LEX_BITWISE_AND,
  LEX_BITWISE_OR,
  LEX_BITWISE_NOT,
  LEX_BITWISE_XOR,
  LEX_LEFT_SHIFT,
  LEX_RIGHT_SHIFT,
  LEX_URIGHT_SHIFT,
  LEX_LOGICAL_AND,
  LEX_LOGICAL_OR,
  LEX_LOGICAL_NOT,
  LEX_LESS_THAN,
  LEX_LESS_OR_EQUAL,
  LEX_GREATER_THAN,
  LEX_GREATER_OR_EQUAL,
  LEX_EQUAL,
  LEX_NOT_EQUAL,
  LEX_META_EQUAL,
  LEX_META_NOT_EQUAL,
  LEX_BOUND_TO,
  LEX_QMARK,
  LEX_COLON,
  LEX_COMMA,
  LEX_SEMICOLON,
  LEX_OPEN_BOX,
  LEX_CLOSE_BOX,
  LEX_OPEN_PAREN,
  LEX_CLOSE_PAREN,
  LEX_OPEN_BRACE,
  LEX_CLOSE_BRACE,
};

// The tokens that are a literal value on their own.
inline bool IsLiteralToken(int32_t kind) {
  return kind >= LEX_INTEGER_VALUE && kind <= LEX_ERROR_VALUE;
}

struct TokenValue {
  int32_t tokenType = LEX_TOKEN_ERROR;
  int32_t factor = 0;  // size suffix of a number: 0 none, 1 B .. 5 T
  int64_t intValue = 0;
  double realValue = 0.0;
  bool boolValue = false;
  bool quotedExpr = false;  // JSON mode: the raw string was \/ ... \/
  std::string strValue;     // strings and names
};

class Lexer {
 public:
  Lexer() = default;

  bool Initialize(LexerSource* source);
  bool Reinitialize();
  bool WasInitialized() const { return initialized; }

  // A parser asks for the same token several times, once per grammar level:
  // the plain forms answer a token already lexed without a call.
  int32_t PeekToken() { return tokenConsumed ? LexToken(nullptr) : tokenType; }
  int32_t PeekToken(TokenValue* value);
  int32_t ConsumeToken() {
    if (traceTokens) return ConsumeToken(nullptr);
    if (tokenConsumed) LexToken(nullptr);
    tokenConsumed = true;
    return tokenType;
  }
  int32_t ConsumeToken(TokenValue* value);
  // Over memory, with the last token consumed: when the next token is the
  // one-character token c (one of ";,:" or a lone "="), passes it where it
  // stands and makes it the last token read, as ConsumeToken would. False,
  // with nothing changed, otherwise. Record readers use it for the
  // punctuation between names and values, which would otherwise take a
  // full lexing round each.
  bool ConsumeInPlace(char c);
  // A record's attribute "name = literal" read where it stands: the name
  // (letters, digits and "_", no keyword), a lone "=", then a number, a
  // string without escapes, a boolean, undefined or error that ";" or "]"
  // follows. The name and a string's text are views of the source's bytes;
  // any other literal's value is in CurrentValue().
  struct LoneAttribute {
    std::string_view name;
    std::string_view text;
    int32_t kind = LEX_TOKEN_ERROR;  // the literal's token
  };
  // Over memory, with the last token consumed: when such an attribute comes
  // next, passes it as ConsumeToken would pass its name, "=" and literal,
  // leaving the literal as the last token read. False, with nothing
  // changed, otherwise (the general path reads it then).
  bool ConsumeLoneAttribute(LoneAttribute& out);
  // The kind of the last token read (peeked or consumed); after a failed
  // parse, the token at which it stopped. LEX_END_OF_INPUT before the first.
  int32_t LastTokenKind() const { return tokenType; }

  // Set a mode, clear the other one, return the mode's previous value.
  bool SetOldSyntax(bool on);
  bool SetJsonMode(bool on);

  void SetTraceTokens(int32_t on) { traceTokens = on; }

  static const char* TokenName(int32_t kind);

  // Over memory, after a peek: whether the token after the peeked one
  // begins with byte a or b, looked at without lexing it. False whenever
  // that cannot be told in place.
  bool FollowingTokenStartsWith(char a, char b) const;

  // The value of the current token, valid until the next token is lexed. A
  // parser may move its text out.
  TokenValue& CurrentValue() { return currentValue; }

 private:
  // Lexes the next token (the current one has been consumed).
  int32_t LexToken(TokenValue* value);
  void ResetCurrentValue();
  int ReadChar();
  template <class Pred>
  void AdvanceWhile(Pred pred);
  void Fetch();
  void Advance();
  void LazyAdvance();
  void StartCollecting();
  void StopCollecting() { collecting = false; }

  int32_t LexInPlace(int32_t previous);
  int32_t LexOperatorInPlace(int32_t at);
  int32_t LexNumber();
  bool LexNumberInPlace(int32_t* kind);
  static int32_t DigitsEnd(const char* memory, int32_t at, int32_t end);
  int32_t LexName();
  bool LexNameInPlace(int32_t* kind);
  int32_t KeywordKind(std::string_view word);
  static int32_t KeywordKindOf(std::string_view word, bool json, bool& boolValue);
  int32_t LexString();
  bool LexStringInPlace(int quote, int32_t* kind);
  // Undoes the escapes of the literal in lexBuffer as the current mode
  // reads them and cuts it at its first NUL; false when an escape is
  // invalid. marked: a JSON text that stands for an expression.
  bool UnescapeLexBuffer(bool& marked);
  int32_t LexOldSyntaxString();
  int32_t LexOperator();
  int32_t FinishSingle(int32_t kind);
  bool SkipBlanksAndComments(bool* malformed);

  std::string lexBuffer;
  bool initialized = false;
  int32_t tokenType = LEX_END_OF_INPUT;
  LexerSource* lexSource = nullptr;
  bool inMemory = false;  // the source's bytes are read in place
  int32_t ch = -2;        // lookahead: 0..255, -1 at the end, -2 not fetched yet
  bool collecting = false;
  bool jsonMode = false;
  bool oldSyntax = false;
  int32_t traceTokens = 0;
  TokenValue currentValue;
  bool tokenConsumed = true;
};

}  // namespace jovalin
