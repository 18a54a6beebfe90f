// Reader of the JSON text form: the library's lexer in JSON mode with a small
// recursive-descent grammar on top.
//
// An object becomes a record, an array an expression list, null the undefined
// value, and a marked expression string ("\/Expr(...)\/" as it stands in the
// input) the expression its classic text describes. Objects accept extra
// commas before a member and before the closing brace; arrays accept none.
// Grammar errors record library error 282 with a text that ends with the
// offending token's name.
//
// A record read from a source leaves the source just after its closing brace,
// so successive records can be read from one text or file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "jovalin/text_forms/lexer.h"
#include "jovalin/text_forms/parser.h"
#include "jovalin/text_forms/source.h"

namespace jovalin {

class ExprTree;
class Jovalin;

class JovalinJsonParser : public Lexer {
 public:
  // Objects and arrays nested deeper than this are refused, so hostile input
  // cannot exhaust the stack.
  static constexpr int kMaxNesting = 1000;

  JovalinJsonParser();
  ~JovalinJsonParser();

  // Records: a new record or null. A full parse requires that the input end
  // after the record; the offset forms start at the offset and set it to the
  // position after the record.
  Jovalin* ParseRecordString(const std::string& text, int32_t& offset);
  Jovalin* ParseRecordString(const std::string& text, bool full = false);
  Jovalin* ParseRecordText(const char* text, int32_t& offset);
  Jovalin* ParseRecordText(const char* text, bool full = false);
  Jovalin* ParseRecordFile(FILE* file, bool full = false);
  Jovalin* ParseRecordSource(LexerSource* source, bool full = false);
  // Into an existing record; on failure the record is emptied.
  bool ParseRecordStringInto(const std::string& text, Jovalin& record, int32_t& offset);
  bool ParseRecordStringInto(const std::string& text, Jovalin& record, bool full = false);
  bool ParseRecordTextInto(const char* text, Jovalin& record, int32_t& offset);
  bool ParseRecordTextInto(const char* text, Jovalin& record, bool full = false);
  bool ParseRecordFileInto(FILE* file, Jovalin& record, bool full = false);
  bool ParseRecordSourceInto(LexerSource* source, Jovalin& record, bool full = false);

  // Single values. Text after the value is not checked.
  ExprTree* ParseExprString(const std::string& text, bool full = false);
  ExprTree* ParseExprSource(LexerSource* source, bool full = false);
  bool ParseExprStringInto(const std::string& text, ExprTree*& tree, bool full = false);
  bool ParseExprSourceInto(LexerSource* source, ExprTree*& tree, bool full = false);
  // The next value from the lexer's current position; null when the lexer
  // was never bound.
  ExprTree* ParseNextExpr();

  // The kind of the next token; LEX_TOKEN_ERROR when the lexer was never bound.
  int32_t ConsumeNextToken();
  int32_t PeekNextToken();

 private:
  bool ParseRecord(Jovalin& record, bool full);
  ExprTree* ParseValue();
  ExprTree* ParseList();
  ExprTree* ParseMarkedExpr(const std::string& text);
  bool Fail(const char* text, int32_t kind);

  int32_t nesting = 0;
  // Reads the marked expressions; made at the first one and kept, with the
  // buffer their texts are cut into.
  std::unique_ptr<JovalinParser> exprParser;
  std::string exprText;
};

}  // namespace jovalin
