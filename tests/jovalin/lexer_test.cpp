// Tokens of the classic text form in its three modes.
#include "jovalin/text_forms/lexer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin {
namespace lexer_test {
namespace {

enum class Mode { Default, Old, Json, Lenient };

// Every token of a text in a compact form: the kind without its "LEX_"
// prefix, then the value where the kind has one, then "*factor" when set.
std::string Tokens(const std::string& text, Mode mode = Mode::Default) {
  Lexer lexer;
  if (mode == Mode::Old) lexer.SetOldSyntax(true);
  if (mode == Mode::Json) lexer.SetJsonMode(true);
  if (mode == Mode::Lenient) Jovalin::SetLenientSemantics(true);
  StringLexerSource source(&text);
  lexer.Initialize(&source);
  std::string out;
  for (int i = 0; i < 64; ++i) {
    TokenValue value;
    int32_t kind = lexer.ConsumeToken(&value);
    if (kind == LEX_END_OF_INPUT) break;
    if (!out.empty()) out += ' ';
    out += Lexer::TokenName(kind) + 4;
    switch (kind) {
      case LEX_INTEGER_VALUE: out += ":" + std::to_string(value.intValue); break;
      case LEX_REAL_VALUE: {
        char buf[40];
        std::snprintf(buf, sizeof buf, ":%g", value.realValue);
        out += buf;
        break;
      }
      case LEX_BOOLEAN_VALUE: out += value.boolValue ? ":true" : ":false"; break;
      case LEX_STRING_VALUE:
      case LEX_IDENTIFIER: out += ":<" + value.strValue + ">"; break;
      default: break;
    }
    if (value.factor) out += "*" + std::to_string(value.factor);
    if (value.quotedExpr) out += "(quoted)";
  }
  if (mode == Mode::Lenient) Jovalin::SetLenientSemantics(false);
  return out;
}

struct Case {
  Mode mode;
  const char* text;
  const char* tokens;
};

const Case kCases[] = {
    // A minus after an operand is the operator, elsewhere a sign.
    {Mode::Default, "a-1", "IDENTIFIER:<a> MINUS INTEGER_VALUE:1"},
    {Mode::Default, "a = -1", "IDENTIFIER:<a> BOUND_TO INTEGER_VALUE:-1"},
    {Mode::Default, "(x)-1", "OPEN_PAREN IDENTIFIER:<x> CLOSE_PAREN MINUS INTEGER_VALUE:1"},
    {Mode::Default, "- x", "MINUS IDENTIFIER:<x>"},
    {Mode::Default, "-.x", "MINUS SELECTION IDENTIFIER:<x>"},
    // Bases, reals and their malformed forms.
    {Mode::Default, "010 0x1F 0XfF 0",
     "INTEGER_VALUE:8 INTEGER_VALUE:31 INTEGER_VALUE:255 INTEGER_VALUE:0"},
    {Mode::Default, "08", "TOKEN_ERROR"},
    {Mode::Default, "08.5 09e1", "REAL_VALUE:8.5 REAL_VALUE:90"},
    {Mode::Default, "0x", "TOKEN_ERROR"},
    {Mode::Default, "0xFFFFFFFFFFFFFFFFFF", "INTEGER_VALUE:9223372036854775807"},
    {Mode::Default, "-9223372036854775808", "INTEGER_VALUE:-9223372036854775808"},
    {Mode::Lenient, "010", "TOKEN_ERROR"},
    {Mode::Lenient, "0x1F", "TOKEN_ERROR"},
    {Mode::Lenient, "10, 0, -7", "INTEGER_VALUE:10 COMMA INTEGER_VALUE:0 COMMA INTEGER_VALUE:-7"},
    {Mode::Json, "010", "TOKEN_ERROR"},
    {Mode::Default, ".5 (-.5) 1e3 2.5E-1 7E+2",
     "REAL_VALUE:0.5 OPEN_PAREN REAL_VALUE:-0.5 CLOSE_PAREN REAL_VALUE:1000 REAL_VALUE:0.25 "
     "REAL_VALUE:700"},
    {Mode::Default, ".", "SELECTION"},
    {Mode::Default, "5.", "TOKEN_ERROR"},
    {Mode::Default, "5.e3", "TOKEN_ERROR IDENTIFIER:<e3>"},
    {Mode::Default, "1e", "TOKEN_ERROR"},
    {Mode::Default, "1e+", "TOKEN_ERROR"},
    {Mode::Default, "a.5", "IDENTIFIER:<a> REAL_VALUE:0.5"},
    // Decimal integers of up to 18 digits are read where they stand; longer
    // ones saturate as before.
    {Mode::Default, "123456789012345678, -123456789012345678, 1234567890123456789",
     "INTEGER_VALUE:123456789012345678 COMMA INTEGER_VALUE:-123456789012345678 COMMA "
     "INTEGER_VALUE:1234567890123456789"},
    {Mode::Default, "99999999999999999999, -99999999999999999999",
     "INTEGER_VALUE:9223372036854775807 COMMA INTEGER_VALUE:-9223372036854775808"},
    {Mode::Default, "7+8 9-1 (-42M),5;",
     "INTEGER_VALUE:7 PLUS INTEGER_VALUE:8 INTEGER_VALUE:9 MINUS INTEGER_VALUE:1 OPEN_PAREN "
     "INTEGER_VALUE:-42*3 CLOSE_PAREN COMMA INTEGER_VALUE:5 SEMICOLON"},
    {Mode::Json, "[12, -3, 4.5]",
     "OPEN_BOX INTEGER_VALUE:12 COMMA INTEGER_VALUE:-3 COMMA REAL_VALUE:4.5 CLOSE_BOX"},
    // A number that began with its point takes no second one.
    {Mode::Default, ".5.3", "REAL_VALUE:0.5 REAL_VALUE:0.3"},
    {Mode::Default, "-.5.x", "REAL_VALUE:-0.5 SELECTION IDENTIFIER:<x>"},
    {Mode::Default, "a.b", "IDENTIFIER:<a> SELECTION IDENTIFIER:<b>"},
    // Size factors.
    {Mode::Default, "10K", "INTEGER_VALUE:10*2"},
    {Mode::Default, "1.5G", "REAL_VALUE:1.5*4"},
    {Mode::Default, "1b 2k 3m 4g 5t",
     "INTEGER_VALUE:1*1 INTEGER_VALUE:2*2 INTEGER_VALUE:3*3 INTEGER_VALUE:4*4 INTEGER_VALUE:5*5"},
    {Mode::Default, "3Kb", "INTEGER_VALUE:3*2 IDENTIFIER:<b>"},
    {Mode::Default, "3x", "INTEGER_VALUE:3 IDENTIFIER:<x>"},
    {Mode::Json, "10K", "INTEGER_VALUE:10 IDENTIFIER:<K>"},
    // Keywords and names.
    {Mode::Default, "TRUE False Is isNT UNDEFINED error",
     "BOOLEAN_VALUE:true BOOLEAN_VALUE:false META_EQUAL META_NOT_EQUAL UNDEFINED_VALUE "
     "ERROR_VALUE"},
    {Mode::Default, "true1 is_ _x null",
     "IDENTIFIER:<true1> IDENTIFIER:<is_> IDENTIFIER:<_x> IDENTIFIER:<null>"},
    {Mode::Json, "null undefined", "UNDEFINED_VALUE IDENTIFIER:<undefined>"},
    {Mode::Default, "'my attr', 'it' 's'", "IDENTIFIER:<my attr> COMMA IDENTIFIER:<its>"},
    // Strings: joining, escapes.
    {Mode::Default, "\"a\"  \n \"b\" \"c\"", "STRING_VALUE:<abc>"},
    {Mode::Old, "\"a\" \"b\"", "STRING_VALUE:<a> STRING_VALUE:<b>"},
    {Mode::Default, "\"a\" 'b'", "STRING_VALUE:<a> IDENTIFIER:<b>"},
    {Mode::Default, "\"a\\nb\"", "STRING_VALUE:<a\nb>"},
    {Mode::Old, "\"a\\nb\"", "STRING_VALUE:<a\\nb>"},
    {Mode::Default, "\"\\101\\t\\\"\\\\\"", "STRING_VALUE:<A\t\"\\>"},
    {Mode::Default, "\"\\\\\" x", "STRING_VALUE:<\\> IDENTIFIER:<x>"},
    {Mode::Default, "\"\\0\"", "TOKEN_ERROR"},
    {Mode::Default, "\"open", "TOKEN_ERROR"},
    {Mode::Default, "\"ends in escape\\\"", "TOKEN_ERROR"},
    {Mode::Old, "\"a\\\"b\"", "STRING_VALUE:<a\"b>"},
    {Mode::Old, "\"a\\\"\nx", "STRING_VALUE:<a\\> IDENTIFIER:<x>"},
    {Mode::Old, "\"a\\\"", "STRING_VALUE:<a\\>"},
    {Mode::Old, "\"open", "TOKEN_ERROR"},
    {Mode::Json, "\"\\u00e9\\u0041\"",
     "STRING_VALUE:<\xC3\xA9"
     "A>"},
    {Mode::Json, "\"\\u0000\"", "TOKEN_ERROR"},
    {Mode::Json, "\"\\/a + b\\/\"", "STRING_VALUE:</a + b/>(quoted)"},
    // Comments.
    {Mode::Default, "a // note\n b", "IDENTIFIER:<a> IDENTIFIER:<b>"},
    {Mode::Default, "a // at the end", "IDENTIFIER:<a>"},
    {Mode::Default, "a /* x * / */ b", "IDENTIFIER:<a> IDENTIFIER:<b>"},
    {Mode::Default, "/*/ still a comment */ b", "IDENTIFIER:<b>"},
    {Mode::Default, "a /* never closed", "IDENTIFIER:<a> TOKEN_ERROR"},
    {Mode::Default, "a / b", "IDENTIFIER:<a> DIVIDE IDENTIFIER:<b>"},
    // Operators.
    {Mode::Default,
     "* / % + - & | ~ ^ << >> >>> && || ! < <= > >= == != =?= =!= = ? : , ; [ ] ( ) { }",
     "MULTIPLY DIVIDE MODULUS PLUS MINUS BITWISE_AND BITWISE_OR BITWISE_NOT BITWISE_XOR LEFT_SHIFT "
     "RIGHT_SHIFT URIGHT_SHIFT LOGICAL_AND LOGICAL_OR LOGICAL_NOT LESS_THAN LESS_OR_EQUAL "
     "GREATER_THAN "
     "GREATER_OR_EQUAL EQUAL NOT_EQUAL META_EQUAL META_NOT_EQUAL BOUND_TO QMARK COLON COMMA "
     "SEMICOLON "
     "OPEN_BOX CLOSE_BOX OPEN_PAREN CLOSE_PAREN OPEN_BRACE CLOSE_BRACE"},
    {Mode::Default, "a=b", "IDENTIFIER:<a> BOUND_TO IDENTIFIER:<b>"},
    {Mode::Default, "=?x", "TOKEN_ERROR IDENTIFIER:<x>"},
    {Mode::Default, "@ a", "TOKEN_ERROR IDENTIFIER:<a>"},
    {Mode::Default, "\x80", "TOKEN_ERROR"},
    // "=!" is "=" then "!" unless a "=" follows; at the end of the text the
    // last character must not come back twice.
    {Mode::Default, "a =!b", "IDENTIFIER:<a> BOUND_TO LOGICAL_NOT IDENTIFIER:<b>"},
    {Mode::Default, "a =!=b", "IDENTIFIER:<a> META_NOT_EQUAL IDENTIFIER:<b>"},
    {Mode::Default, "a =!", "IDENTIFIER:<a> BOUND_TO LOGICAL_NOT"},
    {Mode::Default, "=!", "BOUND_TO LOGICAL_NOT"},
    {Mode::Default, "-.", "MINUS SELECTION"},
};

TEST(LexerTokens, TableOfTexts) {
  for (const Case& c : kCases) {
    EXPECT_EQ(Tokens(c.text, c.mode), c.tokens) << "text: " << c.text;
  }
}

TEST(LexerTokens, NamesOfKinds) {
  EXPECT_STREQ(Lexer::TokenName(LEX_TOKEN_ERROR), "LEX_TOKEN_ERROR");
  EXPECT_STREQ(Lexer::TokenName(LEX_TOKEN_TOO_LONG), "LEX_TOKEN_TOO_LONG");
  EXPECT_STREQ(Lexer::TokenName(LEX_CLOSE_BRACE), "LEX_CLOSE_BRACE");
  EXPECT_STREQ(Lexer::TokenName(45), "** Unknown **");
  EXPECT_STREQ(Lexer::TokenName(-1), "** Unknown **");
}

TEST(LexerTokens, PeekKeepsTheTokenUntilConsumed) {
  std::string text = "a 7";
  StringLexerSource source(&text);
  Lexer lexer;
  EXPECT_FALSE(lexer.WasInitialized());
  EXPECT_EQ(lexer.PeekToken(), LEX_END_OF_INPUT);  // no source bound yet
  lexer.Initialize(&source);
  EXPECT_TRUE(lexer.WasInitialized());
  TokenValue v;
  EXPECT_EQ(lexer.PeekToken(&v), LEX_IDENTIFIER);
  EXPECT_EQ(lexer.PeekToken(), LEX_IDENTIFIER);
  EXPECT_EQ(lexer.ConsumeToken(&v), LEX_IDENTIFIER);
  EXPECT_EQ(v.strValue, "a");
  EXPECT_EQ(lexer.ConsumeToken(&v), LEX_INTEGER_VALUE);
  EXPECT_EQ(v.intValue, 7);
  EXPECT_EQ(lexer.ConsumeToken(), LEX_END_OF_INPUT);
  EXPECT_EQ(lexer.ConsumeToken(), LEX_END_OF_INPUT);
}

TEST(LexerTokens, ModesExcludeEachOther) {
  Lexer lexer;
  EXPECT_FALSE(lexer.SetOldSyntax(true));
  EXPECT_FALSE(lexer.SetJsonMode(true));   // clears old syntax
  EXPECT_FALSE(lexer.SetOldSyntax(true));  // was cleared by JSON mode
  EXPECT_TRUE(lexer.SetOldSyntax(false));
  // Setting either mode, on or off, clears the other.
  EXPECT_FALSE(lexer.SetJsonMode(true));
  EXPECT_FALSE(lexer.SetOldSyntax(false));
  EXPECT_FALSE(lexer.SetJsonMode(false));
}

TEST(LexerTokens, NoReadPastAClosingBracket) {
  const char* text = "] rest";
  CharLexerSource source(text);
  Lexer lexer;
  lexer.Initialize(&source);
  EXPECT_EQ(lexer.ConsumeToken(), LEX_CLOSE_BOX);
  EXPECT_EQ(source.Position(), 1);
}

TEST(LexerSources, PushBackAfterTheEndGivesNothingBack) {
  const char* text = "ab";
  CharLexerSource chars(text);
  std::string str = "ab";
  StringLexerSource strings(&str);
  for (LexerSource* s : {static_cast<LexerSource*>(&chars), static_cast<LexerSource*>(&strings)}) {
    EXPECT_EQ(s->NextChar(), 'a');
    s->PushBackChar();
    EXPECT_EQ(s->NextChar(), 'a');
    EXPECT_EQ(s->NextChar(), 'b');
    EXPECT_EQ(s->NextChar(), -1);
    EXPECT_EQ(s->LastChar(), -1);
    s->PushBackChar();
    EXPECT_EQ(s->NextChar(), -1);
    EXPECT_TRUE(s->IsExhausted());
  }
}

TEST(LexerSources, StringSourceEndsAtAnInnerNul) {
  std::string text("a\0b", 3);
  StringLexerSource source(&text);
  EXPECT_EQ(source.NextChar(), 'a');
  EXPECT_EQ(source.NextChar(), -1);
  EXPECT_EQ(source.Position(), 1);
  source.Rebind(&text, 2);
  EXPECT_EQ(source.NextChar(), 'b');
}

TEST(LexerSources, FileSource) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("x = 0x10", f);
  std::rewind(f);
  FileLexerSource source(f);
  Lexer lexer;
  lexer.Initialize(&source);
  TokenValue v;
  EXPECT_EQ(lexer.ConsumeToken(), LEX_IDENTIFIER);
  EXPECT_EQ(lexer.ConsumeToken(), LEX_BOUND_TO);
  EXPECT_EQ(lexer.ConsumeToken(&v), LEX_INTEGER_VALUE);
  EXPECT_EQ(v.intValue, 16);
  EXPECT_EQ(lexer.ConsumeToken(), LEX_END_OF_INPUT);
  EXPECT_TRUE(source.IsExhausted());
  std::fclose(f);

  FileLexerSource none;
  EXPECT_EQ(none.NextChar(), -1);
  EXPECT_TRUE(none.IsExhausted());
}

TEST(LexerTokens, TraceLines) {
  std::string text = "a";
  StringLexerSource source(&text);
  Lexer lexer;
  lexer.SetTraceTokens(1);
  lexer.Initialize(&source);
  testing::internal::CaptureStdout();
  lexer.ConsumeToken();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Peek: LEX_IDENTIFIER\nConsume: LEX_IDENTIFIER\n");
}

}  // namespace
}  // namespace lexer_test
}  // namespace jovalin

namespace jovalin {
namespace lexer_test {
namespace {

// Sources over memory are read in place, runs at a time, and a NUL-terminated
// text is measured a chunk at a time; a file is read byte by byte. All three
// must give the same tokens, also where runs cross the chunk borders.
// Reals are compared by their exact binary value.
std::vector<std::string> TokensOf(LexerSource& source, bool oldSyntax, bool json = false) {
  Lexer lexer;
  lexer.SetOldSyntax(oldSyntax);
  if (json) lexer.SetJsonMode(true);
  lexer.Initialize(&source);
  std::vector<std::string> out;
  for (int i = 0; i < 100000; ++i) {
    TokenValue v;
    const int32_t kind = lexer.ConsumeToken(&v);
    char real[40];
    std::snprintf(real, sizeof real, "%a", v.realValue);
    out.push_back(std::string(Lexer::TokenName(kind)) + " " + v.strValue + " " +
                  std::to_string(v.intValue) + " " + real + " " + std::to_string(v.factor) +
                  (v.boolValue ? " t" : " f") + (v.quotedExpr ? " marked" : ""));
    if (kind == LEX_END_OF_INPUT) break;
  }
  return out;
}

// The tokens of text read byte by byte from a file, as the reference the
// in-memory sources must match.
std::vector<std::string> TokensOfFile(const std::string& text, bool oldSyntax, bool json = false) {
  FILE* f = std::tmpfile();
  if (!f) return {};
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  std::vector<std::string> tokens;
  {
    FileLexerSource file(f);
    tokens = TokensOf(file, oldSyntax, json);
  }
  std::fclose(f);
  return tokens;
}

TEST(LexerSources, InPlaceRunsGiveTheSameTokensAsByteByByteReading) {
  std::string text = "[ " + std::string(5000, ' ') + "Name_" + std::string(4500, 'x') + "9 = \"";
  for (int i = 0; i < 9000; ++i) text += static_cast<char>('a' + i % 26);
  text += "\\n\\\"\\101\" \"joined\"; // " + std::string(4200, '-') + "\n";
  text += "/* " + std::string(4100, '*') + " */ n = 0" + std::string(4090, '7') + "; ";
  text += "h = 0x" + std::string(10, 'F') + "K; r = -." + std::string(4095, '5') + "e+3; ";
  text += "q = '" + std::string(4096, 'q') + "'; t = TRUE; s = \"a\\\" b\" ]\n[ next = 1 ]";
  // Strings without escapes, taken from memory in one piece unless a literal
  // of the same quote follows or the input ends right after them.
  text += "\n[ u = \"plain\"\t\n ; v = \"adj\"  \"oined\" 'x'; w = 'quoted'=\"\"; ]\n";
  // Decimals, one-character tokens and blanks where a chunk of the text ends.
  for (const char* piece : {"12345", "(;)", "      ", "-678K"}) {
    text.append(4096 - text.size() % 4096 - 3, ' ');
    text += piece;
    text += " 1234567890123456789 + -42M * 19 - 7.5e1 % {[3]} ";
  }
  text += "\"last\"";

  for (bool oldSyntax : {false, true}) {
    CharLexerSource chars(text.c_str());
    StringLexerSource strings(&text);
    const std::vector<std::string> byFile = TokensOfFile(text, oldSyntax);
    ASSERT_GT(byFile.size(), 30u);
    EXPECT_EQ(TokensOf(chars, oldSyntax), byFile) << (oldSyntax ? "old syntax" : "new syntax");
    EXPECT_EQ(TokensOf(strings, oldSyntax), byFile) << (oldSyntax ? "old syntax" : "new syntax");
    EXPECT_EQ(chars.Position(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(strings.Position(), static_cast<int32_t>(text.size()));
  }
}

// Numbers are read in place where their end lies in memory: every form,
// malformed ones and the limits of the reals included, gives what the
// byte-by-byte reading of a file gives, bit for bit, in each mode.
TEST(LexerSources, NumbersInPlaceGiveWhatByteByByteReadingGives) {
  const std::string text =
      "0 -0 0.0 -0.0 00.5 0e5 08.5 07 0x1F -0x10 08 0 , 1.5e3 2.5E-1 7E+2 -7e-2 1.0E+06 0.001 "
      "0.1 0.30000000000000004 1.7976931348623157e308 2.2250738585072014e-308 4e-320 "
      "1e-400 -1e400 123456789.123456789e-5 9007199254740993.0 1234567890123456789012345.5 "
      "1.5.3 1.e5 1.5e 1.5e+ 1e 5. -.5 .5 12K 1.5M 0.5g -3T 2.5e2b 0x 007 -08 "
      "123456789012345678 1234567890123456789 -123456789012345678 a-1 (x)-2.5 a.5 x=-1.5;";
  for (int mode = 0; mode < 3; ++mode) {
    const bool oldSyntax = mode == 1;
    const bool json = mode == 2;
    const std::vector<std::string> byFile = TokensOfFile(text, oldSyntax, json);
    ASSERT_GT(byFile.size(), 60u);
    StringLexerSource strings(&text);
    EXPECT_EQ(TokensOf(strings, oldSyntax, json), byFile) << "mode " << mode;
  }
}

// Strings with escapes are unescaped from memory where their closing quote
// lies in it: valid and refused escapes, NULs, marked JSON texts, adjacent
// literals and a backslash at a chunk border of a NUL-terminated text give
// what the byte-by-byte reading of a file gives, in each mode.
TEST(LexerSources, EscapedStringsInPlaceGiveWhatByteByByteReadingGives) {
  // Commas keep the literals apart: adjacent ones of the same quote join.
  std::string text =
      R"("a\"b", "\101\n\t\?", 'n\'q', "\/Expr(x == \"y\")\/", "\/Expr(1)\/", "\u0041\u00e9", )"
      R"("\uD83D\uDE00", "\u0000x", "\u12", "\400", "\0", "cut\u0000off", "one\"" "two", "x\\", )";
  text.append(4096 - text.size() % 4096 - 2, ' ');
  text += "\"\\n\", \"end\\\"\"";  // a backslash as the last byte of a chunk
  for (int mode = 0; mode < 3; ++mode) {
    const bool oldSyntax = mode == 1;
    const bool json = mode == 2;
    const std::vector<std::string> byFile = TokensOfFile(text, oldSyntax, json);
    ASSERT_GT(byFile.size(), 15u);
    StringLexerSource strings(&text);
    EXPECT_EQ(TokensOf(strings, oldSyntax, json), byFile) << "mode " << mode;
    CharLexerSource chars(text.c_str());
    EXPECT_EQ(TokensOf(chars, oldSyntax, json), byFile) << "mode " << mode;
  }
}

TEST(LexerSources, SuccessiveRecordsFromALongTextKeepTheirOffsets) {
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += "[ a = \"" + std::string(i * 7, 'v') + "\"; n = " + std::to_string(i) + " ]  ";
  JovalinParser parser;
  int32_t offset = 0;
  for (int i = 0; i < 400; ++i) {
    std::unique_ptr<Jovalin> record(parser.ParseRecordTextAt(text.c_str(), offset));
    ASSERT_NE(record, nullptr) << i;
    int64_t n = -1;
    ASSERT_TRUE(record->ComputeAttrInt64("n", n));
    EXPECT_EQ(n, i);
    ASSERT_EQ(text[offset - 1], ']') << "the offset stands right behind the record";
  }
  EXPECT_EQ(parser.ParseRecordTextAt(text.c_str(), offset), nullptr);
}

}  // namespace
}  // namespace lexer_test
}  // namespace jovalin
