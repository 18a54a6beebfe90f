// Reader of the classic text form: records, expressions and lists, in the new
// and the old syntax (which differ only in how strings are read).
//
// A recursive-descent parser over the tokens of its own lexer. Failures give
// null or false; failures with a message record library error 282 with a text
// that ends with the name of the offending token.
//
// Besides the nesting limit of 1000 nested expressions, the parser bounds the
// height of the trees it builds, so that a long chain such as a + a + ... + a
// is refused here instead of overflowing the stack when the tree is later
// evaluated, copied, written or destroyed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "jovalin/text_forms/lexer.h"
#include "jovalin/text_forms/source.h"

namespace jovalin {

class ExprTree;
class Jovalin;

class JovalinParser {
 public:
  // Trees taller than this are refused. Every walk of a tree (evaluation,
  // copying, writing, reference collection, destruction) recurses once or
  // twice per level: at this height the heaviest of them takes about 1 MiB of
  // stack in an optimised build and under 5 MiB in a sanitizer build, well
  // inside the default 8 MiB.
  static constexpr int kMaxTreeHeight = 3000;
  // Expressions nested deeper than this (parentheses, records, lists,
  // arguments) are refused.
  static constexpr int kMaxNesting = 1000;

  JovalinParser() = default;
  JovalinParser(const JovalinParser&) = delete;
  JovalinParser& operator=(const JovalinParser&) = delete;

  // Records. The full forms require that the input end after the record.
  Jovalin* ParseRecordString(const std::string& text, bool full = false);
  Jovalin* ParseRecordText(const char* text, bool full = false);
  Jovalin* ParseRecordFile(FILE* file, bool full = false);
  Jovalin* ParseRecordSource(LexerSource* source, bool full = false);
  // Offset forms: read one record from the offset on and leave the offset
  // directly behind its closing bracket.
  Jovalin* ParseRecordStringAt(const std::string& text, int32_t& offset);
  Jovalin* ParseRecordTextAt(const char* text, int32_t& offset);
  // Into forms fill an existing record; on failure it is emptied.
  bool ParseRecordStringInto(const std::string& text, Jovalin& record, bool full = false);
  bool ParseRecordTextInto(const char* text, Jovalin& record, bool full = false);
  bool ParseRecordFileInto(FILE* file, Jovalin& record, bool full = false);
  bool ParseRecordSourceInto(LexerSource* source, Jovalin& record, bool full = false);
  bool ParseRecordStringIntoAt(const std::string& text, Jovalin& record, int32_t& offset);
  bool ParseRecordTextIntoAt(const char* text, Jovalin& record, int32_t& offset);

  // Expressions. When a full parse fails only because more input follows,
  // the Into forms leave the tree in the pointer; it belongs to the caller.
  ExprTree* ParseExprString(const std::string& text, bool full = false);
  ExprTree* ParseExprText(const char* text, bool full = false);
  ExprTree* ParseExprSource(LexerSource* source, bool full = false);
  bool ParseExprStringInto(const std::string& text, ExprTree*& tree, bool full = false);
  bool ParseExprTextInto(const char* text, ExprTree*& tree, bool full = false);
  bool ParseExprSourceInto(LexerSource* source, ExprTree*& tree, bool full = false);
  // The next expression from the source of the last source-based call, which
  // the caller keeps alive. Null when the last call read no caller's source.
  ExprTree* ParseNextExpr();

  int32_t PeekToken(TokenValue* value = nullptr);
  int32_t ConsumeToken(TokenValue* value = nullptr);
  // The kind of the last token the lexer read: after a failed parse, the
  // token at which it stopped.
  int32_t LastTokenKind() const { return lexer.LastTokenKind(); }

  void SetOldSyntax(bool on);
  bool GetOldSyntax() const { return oldSyntax; }

 private:
  // A tree being built and its height (a leaf is 1).
  struct Built {
    ExprTree* tree = nullptr;
    int height = 0;
  };

  void Bind(LexerSource* source, bool callerSource);
  bool ParseRecordInto(Jovalin& record, bool full);
  bool ParseExprInto(ExprTree*& tree, bool full);

  bool ParseExpression(Built& out, bool full);
  bool ParseBinary(int minLevel, Built& out);
  bool ParseUnary(Built& out);
  bool ParsePostfix(Built& out);
  bool ParsePrimary(Built& out);
  bool ParseLoneLiteral(Built& out);
  bool ParseArgumentList(std::vector<ExprTree*>& arguments, int& height);
  bool ParseFunctionCall(const std::string& name, Built& out);
  bool ParseRecord(Jovalin& record, bool full, int* height);
  bool ParseAttribute(Jovalin& record, int& tallest, int32_t kind);
  bool ParseExprList(Built& out, bool full);
  bool CheckHeight(int height);
  bool Fail(const std::string& text, int32_t kind, const char* after = "");

  Lexer lexer;
  int32_t depth = 0;
  bool oldSyntax = false;

  // Sources for the text and file entry points live as long as the parser.
  StringLexerSource stringSource;
  CharLexerSource charSource;
  FileLexerSource fileSource;
  bool nextFromCallerSource = false;
};

}  // namespace jovalin
