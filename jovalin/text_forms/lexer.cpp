#include "jovalin/text_forms/lexer.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "jovalin/support/case_blind_names.h"
#include "jovalin/support/lenient_semantics.h"
#include "jovalin/text_forms/unescape.h"

namespace jovalin {

namespace {

// Character classes of the "C" locale: bytes from 128 up are neither
// letters, digits nor white space.
constexpr bool IsDigitCode(int c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsXDigit(int c) {
  return IsDigitCode(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool IsSpaceCode(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool WordEqualsKeyword(std::string_view word, const char* keyword) {
  size_t i = 0;
  for (; keyword[i]; ++i) {
    if (i >= word.size()) return false;
    if (FoldAsciiCase(word[i]) != keyword[i]) return false;
  }
  return i == word.size();
}

constexpr bool IsNameChar(int c) { return IsAlpha(c) || IsDigitCode(c) || c == '_'; }

// The same two classes by table, for the runs of a name read in place.
struct NameBytes {
  uint8_t of[256] = {};  // 1: a letter, 2: a digit or "_"
  constexpr NameBytes() {
    for (int c = 0; c < 256; ++c) {
      if (IsAlpha(c)) of[c] = 1;
      if (IsDigitCode(c) || c == '_') of[c] = 2;
    }
  }
};
constexpr NameBytes kNameBytes;
bool IsLetterByte(char c) { return kNameBytes.of[static_cast<unsigned char>(c)] == 1; }
bool IsNameByte(char c) { return kNameBytes.of[static_cast<unsigned char>(c)] != 0; }

// A character class as a type, so that the runs AdvanceWhile scans test it
// inline rather than through a pointer.
template <bool (*Test)(int)>
struct CharClass {
  bool operator()(int c) const { return Test(c); }
};

// The first position from `at` on (or `end`) that holds the quote, a
// backslash or a NUL. Eight bytes are tested at a time where eight are left.
int32_t FindStringStop(const char* memory, int32_t at, int32_t end, unsigned char quote) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const uint64_t quotes = kOnes * quote;
  const uint64_t backslashes = kOnes * static_cast<unsigned char>('\\');
  // A byte of x is zero: its high bit is set in the result (the exact
  // position of the first one is found byte by byte below).
  const auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  for (; end - at >= 8; at += 8) {
    uint64_t word;
    std::memcpy(&word, memory + at, sizeof word);
    if (zeroByte(word) | zeroByte(word ^ quotes) | zeroByte(word ^ backslashes)) break;
  }
  while (at < end) {
    const unsigned char c = static_cast<unsigned char>(memory[at]);
    if (c == quote || c == '\\' || c == 0) break;
    ++at;
  }
  return at;
}

// Kinds after which a "-" is the operator rather than the sign of a number.
bool EndsAnOperand(int32_t kind) {
  if (IsLiteralToken(kind)) return true;
  switch (kind) {
    case LEX_IDENTIFIER:
    case LEX_SELECTION:
    case LEX_CLOSE_BOX:
    case LEX_CLOSE_PAREN:
    case LEX_CLOSE_BRACE: return true;
    default: return false;
  }
}

int32_t FactorOf(int c) {
  switch (c) {
    case 'B':
    case 'b': return 1;
    case 'K':
    case 'k': return 2;
    case 'M':
    case 'm': return 3;
    case 'G':
    case 'g': return 4;
    case 'T':
    case 't': return 5;
    default: return 0;
  }
}

const char* const kTokenNames[] = {
    "LEX_TOKEN_ERROR",    "LEX_END_OF_INPUT",    "LEX_TOKEN_TOO_LONG",
    "LEX_INTEGER_VALUE",  "LEX_REAL_VALUE",      "LEX_BOOLEAN_VALUE",
    "LEX_STRING_VALUE",   "LEX_UNDEFINED_VALUE", "LEX_ERROR_VALUE",
    "LEX_IDENTIFIER",     "LEX_SELECTION",       "LEX_MULTIPLY",
    "LEX_DIVIDE",         "LEX_MODULUS",         "LEX_PLUS",
    "LEX_MINUS",          "LEX_BITWISE_AND",     "LEX_BITWISE_OR",
    "LEX_BITWISE_NOT",    "LEX_BITWISE_XOR",     "LEX_LEFT_SHIFT",
    "LEX_RIGHT_SHIFT",    "LEX_URIGHT_SHIFT",    "LEX_LOGICAL_AND",
    "LEX_LOGICAL_OR",     "LEX_LOGICAL_NOT",     "LEX_LESS_THAN",
    "LEX_LESS_OR_EQUAL",  "LEX_GREATER_THAN",    "LEX_GREATER_OR_EQUAL",
    "LEX_EQUAL",          "LEX_NOT_EQUAL",       "LEX_META_EQUAL",
    "LEX_META_NOT_EQUAL", "LEX_BOUND_TO",        "LEX_QMARK",
    "LEX_COLON",          "LEX_COMMA",           "LEX_SEMICOLON",
    "LEX_OPEN_BOX",       "LEX_CLOSE_BOX",       "LEX_OPEN_PAREN",
    "LEX_CLOSE_PAREN",    "LEX_OPEN_BRACE",      "LEX_CLOSE_BRACE",
};

// Tokens of one character that begins no other token, by character.
struct SingleCharTokens {
  int8_t kinds[256] = {};
  constexpr SingleCharTokens() {
    kinds['%'] = LEX_MODULUS;
    kinds['('] = LEX_OPEN_PAREN;
    kinds[')'] = LEX_CLOSE_PAREN;
    kinds['*'] = LEX_MULTIPLY;
    kinds['+'] = LEX_PLUS;
    kinds[','] = LEX_COMMA;
    kinds[':'] = LEX_COLON;
    kinds[';'] = LEX_SEMICOLON;
    kinds['?'] = LEX_QMARK;
    kinds['['] = LEX_OPEN_BOX;
    kinds[']'] = LEX_CLOSE_BOX;
    kinds['^'] = LEX_BITWISE_XOR;
    kinds['{'] = LEX_OPEN_BRACE;
    kinds['}'] = LEX_CLOSE_BRACE;
    kinds['~'] = LEX_BITWISE_NOT;
  }
};
constexpr SingleCharTokens kSingleCharTokens;

// What a byte can begin, so that a token over memory is told by one
// dispatch rather than by a row of tests.
enum ByteClass : uint8_t {
  kOtherByte,
  kSingleByte,  // a token of its own (kSingleCharTokens)
  kEqualsByte,
  kNameByte,
  kDigitByte,
  kMinusByte,
  kQuoteByte,
  kOperatorByte,  // the first of one or more operators: ! & | < > .
};
struct ByteClasses {
  uint8_t of[256] = {};
  constexpr ByteClasses() {
    for (int c = 0; c < 256; ++c) {
      if (kSingleCharTokens.kinds[c] != LEX_TOKEN_ERROR) of[c] = kSingleByte;
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') of[c] = kNameByte;
    }
    for (int c = '0'; c <= '9'; ++c) of[c] = kDigitByte;
    of['='] = kEqualsByte;
    of['-'] = kMinusByte;
    of['"'] = kQuoteByte;
    of['\''] = kQuoteByte;
    for (char c : {'!', '&', '|', '<', '>', '.'}) of[static_cast<unsigned char>(c)] = kOperatorByte;
  }
};
constexpr ByteClasses kByteClasses;

}  // namespace

const char* Lexer::TokenName(int32_t kind) {
  if (kind < 0 || kind > LEX_CLOSE_BRACE) return "** Unknown **";
  return kTokenNames[kind];
}

bool Lexer::Initialize(LexerSource* source) {
  lexSource = source;
  inMemory = source && source->memory;
  initialized = true;
  // A new text has no token before its first one, so a leading "-" always
  // starts a number, whatever the previous parse ended on.
  tokenType = LEX_END_OF_INPUT;
  return Reinitialize();
}

bool Lexer::Reinitialize() {
  ch = -2;
  lexBuffer.clear();
  collecting = false;
  tokenConsumed = true;
  return true;
}

bool Lexer::SetOldSyntax(bool on) {
  bool previous = oldSyntax;
  oldSyntax = on;
  jsonMode = false;
  return previous;
}

bool Lexer::SetJsonMode(bool on) {
  bool previous = jsonMode;
  jsonMode = on;
  oldSyntax = false;
  return previous;
}

int Lexer::ReadChar() {
  if (inMemory) return lexSource->MemoryNextChar();
  return lexSource ? lexSource->NextChar() : -1;
}

void Lexer::Fetch() {
  if (ch == -2) ch = ReadChar();
}

void Lexer::Advance() {
  if (collecting && ch >= 0) lexBuffer.push_back(static_cast<char>(ch));
  ch = ReadChar();
}

// Advance() while pred(ch) holds (pred is false for -1 and -2). Over memory
// the run is found in place and collected in one append: the held character
// is always the byte just before the source's offset.
template <class Pred>
void Lexer::AdvanceWhile(Pred pred) {
  if (!inMemory) {
    while (pred(ch)) Advance();
    return;
  }
  LexerSource& source = *lexSource;
  while (pred(ch)) {
    const char* memory = source.memory;
    const int32_t start = source.offset - 1;
    const int32_t end = source.memoryEnd;
    int32_t i = source.offset;
    while (i < end && pred(static_cast<unsigned char>(memory[i]))) ++i;
    if (collecting) lexBuffer.append(memory + start, static_cast<size_t>(i - start));
    source.offset = i;
    ch = source.MemoryNextChar();
  }
}

// Passes the held character without reading the next one yet, so that no
// read happens past the last token of a text before it is needed.
void Lexer::LazyAdvance() {
  if (collecting && ch >= 0) lexBuffer.push_back(static_cast<char>(ch));
  ch = -2;
}

void Lexer::StartCollecting() {
  lexBuffer.clear();
  collecting = true;
}

int32_t Lexer::PeekToken(TokenValue* value) {
  if (tokenConsumed) return LexToken(value);
  if (value) *value = currentValue;
  return tokenType;
}

// Reset field by field: the text keeps its storage for the next token.
void Lexer::ResetCurrentValue() {
  currentValue.tokenType = LEX_TOKEN_ERROR;
  currentValue.factor = 0;
  currentValue.intValue = 0;
  currentValue.realValue = 0.0;
  currentValue.boolValue = false;
  currentValue.quotedExpr = false;
  currentValue.strValue.clear();
}

int32_t Lexer::LexToken(TokenValue* value) {
  tokenConsumed = false;
  int32_t previous = tokenType;
  ResetCurrentValue();
  int32_t kind = inMemory ? LexInPlace(previous) : LEX_TOKEN_ERROR;
  bool malformed = false;
  if (kind != LEX_TOKEN_ERROR) {
    // taken where it stands
  } else if ((Fetch(), (IsSpaceCode(ch) || ch == '/') && !SkipBlanksAndComments(&malformed))) {
    kind = malformed ? LEX_TOKEN_ERROR : LEX_DIVIDE;
  } else if (ch == 0 || ch == -1) {
    kind = LEX_END_OF_INPUT;
  } else if (ch == '-') {
    kind = EndsAnOperand(previous) ? FinishSingle(LEX_MINUS) : LexNumber();
  } else if (IsDigitCode(ch) || ch == '.') {
    kind = LexNumber();
  } else if (IsAlpha(ch) || ch == '_') {
    kind = LexName();
  } else if (ch == '"' || ch == '\'') {
    kind = oldSyntax ? LexOldSyntaxString() : LexString();
  } else {
    kind = LexOperator();
  }
  collecting = false;
  tokenType = kind;
  currentValue.tokenType = kind;
  if (traceTokens) std::printf("Peek: %s\n", TokenName(kind));
  if (value) *value = currentValue;
  return kind;
}

// Skips the blanks before a token over memory and takes the token where it
// stands when it can: one character that no other token begins ("(", ";",
// ...), a lone "=", a name, a plain decimal integer, a string without
// escapes. For any other token gives LEX_TOKEN_ERROR with its first
// character held (the general path below reads it), or with nothing held
// when the blanks ran to the end of the bytes known readable.
int32_t Lexer::LexInPlace(int32_t previous) {
  if (ch == -1) return LEX_TOKEN_ERROR;
  LexerSource& source = *lexSource;
  const char* memory = source.memory;
  const int32_t end = source.memoryEnd;
  // The held character is the byte just before the offset.
  const int32_t start = ch == -2 ? source.offset : source.offset - 1;
  int32_t at = start;
  while (at < end && IsSpaceCode(static_cast<unsigned char>(memory[at]))) ++at;
  if (at >= end) {
    if (at > start) {
      source.offset = at;
      ch = -2;
    }
    return LEX_TOKEN_ERROR;
  }
  const unsigned char c = static_cast<unsigned char>(memory[at]);
  source.offset = at + 1;
  source.lastChar = c;
  ch = c;
  int32_t kind = LEX_TOKEN_ERROR;
  switch (kByteClasses.of[c]) {
    case kSingleByte: ch = -2; return kSingleCharTokens.kinds[c];
    case kEqualsByte:
      // "=" is bound-to unless "=", "?" or "!" follows: as LexOperator reads
      // it, holding the character after it.
      if (at + 1 < end) {
        const unsigned char next = static_cast<unsigned char>(memory[at + 1]);
        if (next != '=' && next != '?' && next != '!') {
          source.offset = at + 2;
          source.lastChar = next;
          ch = next;
          return LEX_BOUND_TO;
        }
        if (next == '=') {
          source.offset = at + 2;
          source.lastChar = next;
          ch = -2;
          return LEX_EQUAL;
        }
      }
      return LEX_TOKEN_ERROR;
    case kNameByte: return LexNameInPlace(&kind) ? kind : LEX_TOKEN_ERROR;
    case kDigitByte: return LexNumberInPlace(&kind) ? kind : LEX_TOKEN_ERROR;
    case kMinusByte:
      if (EndsAnOperand(previous)) {
        ch = -2;
        return LEX_MINUS;
      }
      return LexNumberInPlace(&kind) ? kind : LEX_TOKEN_ERROR;
    case kQuoteByte:
      if (oldSyntax) return LEX_TOKEN_ERROR;
      return LexStringInPlace(c, &kind) ? kind : LEX_TOKEN_ERROR;
    case kOperatorByte: return LexOperatorInPlace(at);
    default: return LEX_TOKEN_ERROR;
  }
}

// The operators that start with ! & | < > or ".", read as LexOperator and
// LexNumber read them: a token of two characters leaves nothing held, one of
// a single character holds the byte after it. A "." before a digit starts a
// number, and ">>" (which needs a third byte) is left to them, as is any
// operator whose next byte is not known yet (LEX_TOKEN_ERROR, first byte held).
int32_t Lexer::LexOperatorInPlace(int32_t at) {
  LexerSource& source = *lexSource;
  const char* memory = source.memory;
  if (at + 1 >= source.memoryEnd) return LEX_TOKEN_ERROR;
  const unsigned char next = static_cast<unsigned char>(memory[at + 1]);
  int32_t pair = LEX_TOKEN_ERROR;  // the token when `next` completes it
  int32_t single = LEX_TOKEN_ERROR;
  switch (memory[at]) {
    case '!':
      pair = next == '=' ? LEX_NOT_EQUAL : LEX_TOKEN_ERROR;
      single = LEX_LOGICAL_NOT;
      break;
    case '&':
      pair = next == '&' ? LEX_LOGICAL_AND : LEX_TOKEN_ERROR;
      single = LEX_BITWISE_AND;
      break;
    case '|':
      pair = next == '|' ? LEX_LOGICAL_OR : LEX_TOKEN_ERROR;
      single = LEX_BITWISE_OR;
      break;
    case '<':
      pair = next == '<' ? LEX_LEFT_SHIFT : next == '=' ? LEX_LESS_OR_EQUAL : LEX_TOKEN_ERROR;
      single = LEX_LESS_THAN;
      break;
    case '>':
      if (next == '>') return LEX_TOKEN_ERROR;
      pair = next == '=' ? LEX_GREATER_OR_EQUAL : LEX_TOKEN_ERROR;
      single = LEX_GREATER_THAN;
      break;
    default:  // "."
      if (IsDigitCode(next)) return LEX_TOKEN_ERROR;
      single = LEX_SELECTION;
      break;
  }
  if (pair != LEX_TOKEN_ERROR) {
    source.offset = at + 2;
    source.lastChar = next;
    ch = -2;
    return pair;
  }
  source.offset = at + 2;
  source.lastChar = next;
  ch = next;
  return single;
}

// The same token and the same state that LexInPlace and ConsumeToken give:
// a single-character token leaves nothing held, a lone "=" holds the byte
// after it.
bool Lexer::ConsumeInPlace(char c) {
  if (!inMemory || !tokenConsumed || ch == -1 || traceTokens) return false;
  LexerSource& source = *lexSource;
  const char* memory = source.memory;
  const int32_t end = source.memoryEnd;
  // The held character is the byte just before the offset.
  int32_t at = ch == -2 ? source.offset : source.offset - 1;
  while (at < end && IsSpaceCode(static_cast<unsigned char>(memory[at]))) ++at;
  if (at >= end || memory[at] != c) return false;
  int32_t kind;
  if (c == '=') {
    if (at + 1 >= end) return false;
    const unsigned char next = static_cast<unsigned char>(memory[at + 1]);
    if (next == '=' || next == '?' || next == '!') return false;
    source.offset = at + 2;
    source.lastChar = next;
    ch = next;
    kind = LEX_BOUND_TO;
  } else {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (kByteClasses.of[byte] != kSingleByte) return false;
    kind = kSingleCharTokens.kinds[byte];
    source.offset = at + 1;
    source.lastChar = byte;
    ch = -2;
  }
  ResetCurrentValue();
  currentValue.tokenType = kind;
  tokenType = kind;
  tokenConsumed = true;
  return true;
}

namespace {

int32_t SkipSpaces(const char* memory, int32_t at, int32_t end) {
  while (at < end && IsSpaceCode(static_cast<unsigned char>(memory[at]))) ++at;
  return at;
}

// The end of a name that starts at `at` (a letter or "_") and whether it is
// letters only; `end` when the name runs to the end of the bytes known.
int32_t NameEnd(const char* memory, int32_t at, int32_t end, bool* lettersOnly) {
  int32_t i = at + 1;
  while (i < end && IsLetterByte(memory[i])) ++i;
  const int32_t lettersEnd = i;
  while (i < end && IsNameByte(memory[i])) ++i;
  *lettersOnly = i == lettersEnd && IsLetterByte(memory[at]);
  return i;
}

}  // namespace

// The same checks, in the same order, that the general path makes on the
// name, the "=" and a lone literal (ParseRecord, ParseLoneLiteral); any
// case it does not settle here goes back to that path untouched.
bool Lexer::ConsumeLoneAttribute(LoneAttribute& out) {
  if (!inMemory || !tokenConsumed || ch == -1 || traceTokens) return false;
  LexerSource& source = *lexSource;
  const char* memory = source.memory;
  const int32_t end = source.memoryEnd;
  // The held character is the byte just before the offset.
  int32_t at = SkipSpaces(memory, ch == -2 ? source.offset : source.offset - 1, end);
  if (at >= end || kByteClasses.of[static_cast<unsigned char>(memory[at])] != kNameByte)
    return false;
  bool lettersOnly = false;
  const int32_t nameEnd = NameEnd(memory, at, end, &lettersOnly);
  if (nameEnd >= end) return false;
  const std::string_view name(memory + at, static_cast<size_t>(nameEnd - at));
  bool boolValue = false;
  if (lettersOnly && KeywordKindOf(name, jsonMode, boolValue) != LEX_IDENTIFIER) return false;
  at = SkipSpaces(memory, nameEnd, end);
  if (at + 1 >= end || memory[at] != '=') return false;
  if (memory[at + 1] == '=' || memory[at + 1] == '?' || memory[at + 1] == '!') return false;
  at = SkipSpaces(memory, at + 1, end);
  if (at >= end) return false;

  const int32_t savedOffset = source.offset;
  const int32_t savedLast = source.lastChar;
  const int32_t savedCh = ch;
  const int32_t savedKind = currentValue.tokenType;
  const auto giveUp = [&] {
    source.offset = savedOffset;
    source.lastChar = savedLast;
    ch = savedCh;
    ResetCurrentValue();
    currentValue.tokenType = savedKind;
    return false;
  };
  ResetCurrentValue();
  const unsigned char c = static_cast<unsigned char>(memory[at]);
  std::string_view text;
  int32_t kind = LEX_TOKEN_ERROR;
  switch (kByteClasses.of[c]) {
    case kDigitByte:
    case kMinusByte:  // after "=", a sign
      source.offset = at + 1;
      source.lastChar = c;
      ch = c;
      if (!LexNumberInPlace(&kind)) return giveUp();
      break;
    case kQuoteByte: {
      if (c != '"' || oldSyntax) return giveUp();
      const int32_t start = at + 1;
      // A backslash or a NUL before the closing quote: the general path.
      const int32_t close = FindStringStop(memory, start, end, c);
      if (close >= end || memory[close] != '"') return giveUp();
      // A literal of the same quote after blanks continues this one.
      const int32_t after = SkipSpaces(memory, close + 1, end);
      if (after >= end || memory[after] == '"') return giveUp();
      text = std::string_view(memory + start, static_cast<size_t>(close - start));
      source.offset = after + 1;
      source.lastChar = static_cast<unsigned char>(memory[after]);
      ch = source.lastChar;
      kind = LEX_STRING_VALUE;
      break;
    }
    case kNameByte: {
      const int32_t wordEnd = NameEnd(memory, at, end, &lettersOnly);
      if (wordEnd >= end || !lettersOnly) return giveUp();
      const std::string_view word(memory + at, static_cast<size_t>(wordEnd - at));
      kind = KeywordKindOf(word, jsonMode, currentValue.boolValue);
      if (!IsLiteralToken(kind)) return giveUp();
      source.offset = wordEnd + 1;
      source.lastChar = static_cast<unsigned char>(memory[wordEnd]);
      ch = source.lastChar;
      break;
    }
    default: return giveUp();
  }
  // The literal stands alone when ";" or "]" comes next.
  const int32_t following = SkipSpaces(memory, ch == -2 ? source.offset : source.offset - 1, end);
  if (following >= end || (memory[following] != ';' && memory[following] != ']')) return giveUp();
  out.name = name;
  out.text = text;
  out.kind = kind;
  currentValue.tokenType = kind;
  tokenType = kind;
  tokenConsumed = true;
  return true;
}

bool Lexer::FollowingTokenStartsWith(char a, char b) const {
  if (!inMemory || tokenConsumed || ch == -1) return false;
  const LexerSource& source = *lexSource;
  // The held character is the byte just before the offset.
  int32_t at = ch == -2 ? source.offset : source.offset - 1;
  while (at < source.memoryEnd && IsSpaceCode(static_cast<unsigned char>(source.memory[at]))) ++at;
  return at < source.memoryEnd && (source.memory[at] == a || source.memory[at] == b);
}

int32_t Lexer::ConsumeToken(TokenValue* value) {
  if (value) *value = currentValue;
  if (tokenConsumed) PeekToken(value);
  if (traceTokens) std::printf("Consume: %s\n", TokenName(tokenType));
  tokenConsumed = true;
  return tokenType;
}

// Skips white space and comments. Returns false when a "/" that starts no
// comment was met (it is the division operator, already passed) or when a
// block comment never ends (*malformed is set then).
bool Lexer::SkipBlanksAndComments(bool* malformed) {
  for (;;) {
    Fetch();
    if (IsSpaceCode(ch)) {
      AdvanceWhile(CharClass<IsSpaceCode>{});
      continue;
    }
    if (ch != '/') return true;
    Advance();
    if (ch == '/') {
      AdvanceWhile([](int c) { return c > 0 && c != '\n'; });
      continue;
    }
    if (ch == '*') {
      Advance();  // the "*" of the opening does not close the comment
      for (;;) {
        AdvanceWhile([](int c) { return c > 0 && c != '*'; });
        if (ch == -1 || ch == 0) {
          *malformed = true;
          return false;
        }
        if (ch == '*') {
          Advance();
          if (ch == '/') {
            Advance();
            break;
          }
          continue;
        }
        Advance();
      }
      continue;
    }
    return false;  // a lone "/": division, the next character is held
  }
}

int32_t Lexer::FinishSingle(int32_t kind) {
  LazyAdvance();
  return kind;
}

// The end of a run of decimal digits from `at` (or `end`).
int32_t Lexer::DigitsEnd(const char* memory, int32_t at, int32_t end) {
  while (at < end && IsDigitCode(static_cast<unsigned char>(memory[at]))) ++at;
  return at;
}

// A number whose following character lies in the bytes known readable is
// read where it stands when it is a decimal integer of at most 18 digits
// (no leading zero but a lone "0", so neither octal nor hexadecimal, and
// never out of range) or a real with digits before its point: what the
// collecting code below gives for it. False, with nothing changed, for any
// other number.
bool Lexer::LexNumberInPlace(int32_t* kind) {
  LexerSource& source = *lexSource;
  const char* memory = source.memory;
  const int32_t end = source.memoryEnd;
  int32_t i = source.offset;  // just after the held character
  const bool negative = ch == '-';
  if (negative) {
    if (i >= end || !IsDigitCode(static_cast<unsigned char>(memory[i]))) return false;
    ++i;
  }
  const int32_t first = i - 1;
  if (!IsDigitCode(static_cast<unsigned char>(memory[first]))) return false;  // ".5", "."
  i = DigitsEnd(memory, i, end);
  if (i >= end) return false;
  unsigned char next = static_cast<unsigned char>(memory[i]);
  if (next == '.' || next == 'e' || next == 'E') {
    if (next == '.') {
      const int32_t fraction = i + 1;
      i = DigitsEnd(memory, fraction, end);
      if (i == fraction || i >= end) return false;
      next = static_cast<unsigned char>(memory[i]);
    }
    if (next == 'e' || next == 'E') {
      int32_t exponent = i + 1;
      if (exponent < end && (memory[exponent] == '+' || memory[exponent] == '-')) ++exponent;
      i = DigitsEnd(memory, exponent, end);
      if (i == exponent || i >= end) return false;
      next = static_cast<unsigned char>(memory[i]);
    }
    const char* text = memory + first - (negative ? 1 : 0);
    const std::from_chars_result read = std::from_chars(text, memory + i, currentValue.realValue);
    if (read.ec != std::errc() || read.ptr != memory + i) {
      lexBuffer.assign(text, memory + i);
      currentValue.realValue = std::strtod(lexBuffer.c_str(), nullptr);
    }
    *kind = LEX_REAL_VALUE;
  } else {
    const int32_t digits = i - first;
    if (digits > 18 || (memory[first] == '0' && (digits > 1 || next == 'x' || next == 'X'))) {
      return false;
    }
    int64_t number = 0;
    for (int32_t d = first; d < i; ++d) number = number * 10 + (memory[d] - '0');
    currentValue.intValue = negative ? -number : number;
    *kind = LEX_INTEGER_VALUE;
  }
  source.offset = i + 1;
  source.lastChar = next;
  ch = next;
  if (!jsonMode) {
    if (const int32_t factor = FactorOf(ch)) {
      currentValue.factor = factor;
      LazyAdvance();
    }
  }
  return true;
}

int32_t Lexer::LexNumber() {
  int32_t inPlace = LEX_TOKEN_ERROR;
  if (inMemory && LexNumberInPlace(&inPlace)) return inPlace;
  StartCollecting();
  bool integer = true;
  bool fractionTaken = false;  // a leading point has had its digits already
  bool malformed = false;
  if (ch == '-') {
    Advance();
    if (ch == '.') {
      // "-.5" is a number; "-.x" is a minus before a selection.
      int after = ReadChar();
      if (lexSource) lexSource->PushBackChar();
      if (!IsDigitCode(after)) return LEX_MINUS;
    } else if (!IsDigitCode(ch)) {
      return LEX_MINUS;
    }
  }
  if (ch == '.') {
    Advance();
    if (!IsDigitCode(ch)) {
      // A point before anything but a digit is the selection operator;
      // only "-." followed by a digit reaches here with a sign, so this is
      // a lone ".".
      return LEX_SELECTION;
    }
    integer = false;
    fractionTaken = true;
    AdvanceWhile(CharClass<IsDigitCode>{});
  } else if (ch == '0') {
    Advance();
    if (ch == 'x' || ch == 'X') {
      Advance();
      if (!IsXDigit(ch)) return LEX_TOKEN_ERROR;
      AdvanceWhile(CharClass<IsXDigit>{});
    } else {
      const size_t digitsFrom = lexBuffer.size();
      AdvanceWhile(CharClass<IsDigitCode>{});
      const bool notOctal = lexBuffer.find_first_of("89", digitsFrom) != std::string::npos;
      if (ch == '.' || ch == 'e' || ch == 'E') {
        integer = false;
      } else if (notOctal) {
        malformed = true;
      }
    }
  } else {
    AdvanceWhile(CharClass<IsDigitCode>{});
    if (ch == '.' || ch == 'e' || ch == 'E') integer = false;
  }

  if (!integer) {
    // ".5.3" is two numbers: only an integer part takes a point.
    if (ch == '.' && !fractionTaken) {
      Advance();
      if (!IsDigitCode(ch)) return LEX_TOKEN_ERROR;
      AdvanceWhile(CharClass<IsDigitCode>{});
    }
    if (ch == 'e' || ch == 'E') {
      Advance();
      if (ch == '+' || ch == '-') Advance();
      if (!IsDigitCode(ch)) return LEX_TOKEN_ERROR;
      AdvanceWhile(CharClass<IsDigitCode>{});
    }
  }
  StopCollecting();
  if (malformed) return LEX_TOKEN_ERROR;

  int32_t kind;
  if (integer) {
    const char* digits = lexBuffer.c_str();
    if (*digits == '-') ++digits;
    int base = 10;
    if (jsonMode || LenientSemanticsOn()) {
      if (digits[0] == '0' && digits[1] != '\0') return LEX_TOKEN_ERROR;
    } else if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
    } else if (digits[0] == '0') {
      base = 8;
    }
    currentValue.intValue = std::strtoll(lexBuffer.c_str(), nullptr, base);
    kind = LEX_INTEGER_VALUE;
  } else {
    // The text is plain decimal here; what from_chars cannot give (a value
    // out of range) comes from strtod as before.
    const char* text = lexBuffer.data();
    if (std::from_chars(text, text + lexBuffer.size(), currentValue.realValue).ec != std::errc()) {
      currentValue.realValue = std::strtod(text, nullptr);
    }
    kind = LEX_REAL_VALUE;
  }
  if (!jsonMode) {
    int32_t factor = FactorOf(ch);
    if (factor) {
      currentValue.factor = factor;
      LazyAdvance();
    }
  }
  return kind;
}

// The kind of a name of letters only: a keyword (two to nine letters, any
// case) or an identifier.
int32_t Lexer::KeywordKind(std::string_view word) {
  return KeywordKindOf(word, jsonMode, currentValue.boolValue);
}

// boolValue is set for the two boolean keywords only.
int32_t Lexer::KeywordKindOf(std::string_view word, bool json, bool& boolValue) {
  if (word.size() < 2 || word.size() > 9) return LEX_IDENTIFIER;
  // Every keyword starts with one of these letters: most names are decided
  // by their first one.
  switch (FoldAsciiCase(word[0])) {
    case 't':
    case 'f':
    case 'u':
    case 'n':
    case 'e':
    case 'i': break;
    default: return LEX_IDENTIFIER;
  }
  if (WordEqualsKeyword(word, "true") || WordEqualsKeyword(word, "false")) {
    boolValue = (word.size() == 4);
    return LEX_BOOLEAN_VALUE;
  }
  if (json ? WordEqualsKeyword(word, "null") : WordEqualsKeyword(word, "undefined")) {
    return LEX_UNDEFINED_VALUE;
  }
  if (WordEqualsKeyword(word, "error")) return LEX_ERROR_VALUE;
  if (WordEqualsKeyword(word, "is")) return LEX_META_EQUAL;
  if (WordEqualsKeyword(word, "isnt")) return LEX_META_NOT_EQUAL;
  return LEX_IDENTIFIER;
}

// A name whose following character lies in the bytes known readable is read
// where it stands: what the collecting loop below gives for it. False, with
// nothing changed, otherwise.
bool Lexer::LexNameInPlace(int32_t* kind) {
  LexerSource& source = *lexSource;
  const char* memory = source.memory;
  const int32_t end = source.memoryEnd;
  const int32_t start = source.offset - 1;  // the held first letter
  int32_t i = source.offset;
  while (i < end && IsLetterByte(memory[i])) ++i;
  const int32_t lettersEnd = i;
  while (i < end && IsNameByte(memory[i])) ++i;
  if (i >= end) return false;
  const std::string_view word(memory + start, static_cast<size_t>(i - start));
  *kind = i > lettersEnd ? LEX_IDENTIFIER : KeywordKind(word);
  if (*kind == LEX_IDENTIFIER) currentValue.strValue.assign(word);
  source.offset = i + 1;
  source.lastChar = static_cast<unsigned char>(memory[i]);
  ch = source.lastChar;
  return true;
}

int32_t Lexer::LexName() {
  int32_t inPlace = LEX_TOKEN_ERROR;
  if (inMemory && LexNameInPlace(&inPlace)) return inPlace;
  StartCollecting();
  AdvanceWhile(CharClass<IsAlpha>{});
  if (IsDigitCode(ch) || ch == '_') {
    AdvanceWhile(CharClass<IsNameChar>{});
    StopCollecting();
    currentValue.strValue.swap(lexBuffer);
    return LEX_IDENTIFIER;
  }
  StopCollecting();
  const int32_t kind = KeywordKind(lexBuffer);
  if (kind == LEX_IDENTIFIER) currentValue.strValue.swap(lexBuffer);
  return kind;
}

// A string whose closing quote and the character after the blanks that
// follow it lie in the bytes known readable, that holds no NUL and no escape
// the unescaping refuses, and that no literal of the same quote continues,
// is taken from memory: what the loop below would give for it (a text
// without a backslash is copied as it stands). False, with nothing changed,
// for any other.
bool Lexer::LexStringInPlace(int quote, int32_t* kind) {
  LexerSource& source = *lexSource;
  const char* memory = source.memory;
  const int32_t end = source.memoryEnd;
  const int32_t start = source.offset;  // just after the opening quote
  const unsigned char closing = static_cast<unsigned char>(quote);
  bool escaped = false;
  int32_t close = FindStringStop(memory, start, end, closing);
  // The byte after a backslash never ends the string.
  while (close < end && memory[close] == '\\') {
    if (close + 1 >= end || memory[close + 1] == 0) return false;
    escaped = true;
    close = FindStringStop(memory, close + 2, end, closing);
  }
  if (close >= end || memory[close] != quote) return false;
  int32_t next = close + 1;
  while (next < end && IsSpaceCode(static_cast<unsigned char>(memory[next]))) ++next;
  if (next >= end || static_cast<unsigned char>(memory[next]) == quote) return false;
  if (escaped) {
    lexBuffer.assign(memory + start, static_cast<size_t>(close - start));
    bool marked = false;
    if (!UnescapeLexBuffer(marked)) return false;
    currentValue.strValue.swap(lexBuffer);
    currentValue.quotedExpr = marked;
  } else {
    currentValue.strValue.assign(memory + start, static_cast<size_t>(close - start));
  }
  source.offset = next + 1;
  source.lastChar = static_cast<unsigned char>(memory[next]);
  ch = source.lastChar;
  *kind = quote == '"' ? LEX_STRING_VALUE : LEX_IDENTIFIER;
  return true;
}

int32_t Lexer::LexString() {
  const int quote = ch;
  int32_t plain = LEX_TOKEN_ERROR;
  if (inMemory && LexStringInPlace(quote, &plain)) return plain;
  Advance();  // the opening quote is not part of the text
  StartCollecting();
  for (;;) {
    for (;;) {
      AdvanceWhile([quote](int c) { return c > 0 && c != quote && c != '\\'; });
      if (ch == quote) break;
      if (ch == -1 || ch == 0) return LEX_TOKEN_ERROR;
      Advance();  // the backslash; the byte after it never ends the string
      if (ch == -1 || ch == 0) return LEX_TOKEN_ERROR;
      Advance();
    }
    // Adjacent literals of the same quote, separated only by white space,
    // continue the same token.
    StopCollecting();
    int next = ReadChar();
    while (IsSpaceCode(next)) next = ReadChar();
    if (next != quote) {
      ch = next;
      break;
    }
    collecting = true;
    ch = ReadChar();
  }
  bool marked = false;
  const bool valid = UnescapeLexBuffer(marked);
  if (jsonMode) currentValue.quotedExpr = marked;
  if (!valid) return LEX_TOKEN_ERROR;
  currentValue.strValue.swap(lexBuffer);
  return quote == '"' ? LEX_STRING_VALUE : LEX_IDENTIFIER;
}

bool Lexer::UnescapeLexBuffer(bool& marked) {
  bool valid = true;
  if (jsonMode) {
    UnescapeJson(lexBuffer, valid, marked);
  } else {
    UnescapeClassic(lexBuffer, valid);
  }
  if (!valid) return false;
  const size_t nul = lexBuffer.find('\0');  // the text ends at its first NUL
  if (nul != std::string::npos) lexBuffer.resize(nul);
  return true;
}

// Old syntax knows a single escape: a backslash before the quote, unless the
// quote ends the line or the text, in which case the backslash is kept and the
// quote closes the string.
int32_t Lexer::LexOldSyntaxString() {
  const int quote = ch;
  Advance();
  StartCollecting();
  for (;;) {
    AdvanceWhile([quote](int c) { return c > 0 && c != quote; });
    if (ch == -1 || ch == 0) return LEX_TOKEN_ERROR;
    if (lexBuffer.empty() || lexBuffer.back() != '\\') {
      StopCollecting();
      LazyAdvance();
      break;
    }
    int next = ReadChar();
    if (next == -1 || next == 0 || next == '\n') {
      StopCollecting();
      ch = next;
      break;
    }
    lexBuffer.back() = static_cast<char>(quote);
    ch = next;
  }
  currentValue.strValue.swap(lexBuffer);
  return quote == '"' ? LEX_STRING_VALUE : LEX_IDENTIFIER;
}

int32_t Lexer::LexOperator() {
  const int first = ch;
  switch (first) {
    case '!': Advance(); return ch == '=' ? FinishSingle(LEX_NOT_EQUAL) : LEX_LOGICAL_NOT;
    case '&': Advance(); return ch == '&' ? FinishSingle(LEX_LOGICAL_AND) : LEX_BITWISE_AND;
    case '|': Advance(); return ch == '|' ? FinishSingle(LEX_LOGICAL_OR) : LEX_BITWISE_OR;
    case '<':
      Advance();
      if (ch == '<') return FinishSingle(LEX_LEFT_SHIFT);
      if (ch == '=') return FinishSingle(LEX_LESS_OR_EQUAL);
      return LEX_LESS_THAN;
    case '>':
      Advance();
      if (ch == '=') return FinishSingle(LEX_GREATER_OR_EQUAL);
      if (ch == '>') {
        Advance();
        return ch == '>' ? FinishSingle(LEX_URIGHT_SHIFT) : LEX_RIGHT_SHIFT;
      }
      return LEX_GREATER_THAN;
    case '=':
      Advance();
      if (ch == '=') return FinishSingle(LEX_EQUAL);
      if (ch == '?') {
        Advance();
        return ch == '=' ? FinishSingle(LEX_META_EQUAL) : LEX_TOKEN_ERROR;
      }
      if (ch == '!') {
        // "=!=" or "=" followed by a "!" that starts the next token.
        int after = ReadChar();
        if (lexSource) lexSource->PushBackChar();
        if (after == '=') {
          Advance();
          return FinishSingle(LEX_META_NOT_EQUAL);
        }
      }
      return LEX_BOUND_TO;
    case '%': return FinishSingle(LEX_MODULUS);
    case '(': return FinishSingle(LEX_OPEN_PAREN);
    case ')': return FinishSingle(LEX_CLOSE_PAREN);
    case '*': return FinishSingle(LEX_MULTIPLY);
    case '+': return FinishSingle(LEX_PLUS);
    case ',': return FinishSingle(LEX_COMMA);
    case '-': return FinishSingle(LEX_MINUS);
    case '.': return FinishSingle(LEX_SELECTION);
    case '/': return FinishSingle(LEX_DIVIDE);
    case ':': return FinishSingle(LEX_COLON);
    case ';': return FinishSingle(LEX_SEMICOLON);
    case '?': return FinishSingle(LEX_QMARK);
    case '[': return FinishSingle(LEX_OPEN_BOX);
    case ']': return FinishSingle(LEX_CLOSE_BOX);
    case '^': return FinishSingle(LEX_BITWISE_XOR);
    case '{': return FinishSingle(LEX_OPEN_BRACE);
    case '}': return FinishSingle(LEX_CLOSE_BRACE);
    case '~': return FinishSingle(LEX_BITWISE_NOT);
    default:
      LazyAdvance();  // the lexer goes on after the bad character
      return LEX_TOKEN_ERROR;
  }
}

}  // namespace jovalin
