// Writer of the JSON text form.
//
// A record is an object, a list an array; numbers, booleans, strings and the
// undefined value (null) are written as JSON. Every other expression, and
// every value JSON cannot hold (error, NaN, the infinities, times), is written
// as a marked expression string: "\/Expr(" classic text ")\/" in quotes.
//
// The multi-line form puts each member and element on its own line, indented
// indentStep blanks per level; the one-line form has no blanks except one
// after each colon. No line break follows the outermost closing bracket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/values/value.h"

namespace jovalin {

class JovalinJsonUnParser {
 public:
  JovalinJsonUnParser() = default;
  explicit JovalinJsonUnParser(bool oneLine) : oneLine(oneLine) {}
  virtual ~JovalinJsonUnParser();

  // Appends the tree's JSON text. A null tree replaces the whole buffer by
  // "<error:null expr>"; a node of unknown kind empties it (error 262).
  void Unparse(std::string& buffer, const ExprTree* tree);
  // The record restricted to the named attributes, as one object.
  void UnparseSelected(std::string& buffer, const Jovalin* record, const NameSet& names);
  void UnparseRecord(std::string& buffer, const Jovalin::AttrList& attrs);
  void UnparseValue(std::string& buffer, const Value& value);
  // The text as a marked expression string.
  void WriteExprString(std::string& buffer, const std::string& text);
  // The tree's classic text as a marked expression string.
  void UnparseAsExpr(std::string& buffer, const ExprTree* tree);

 private:
  struct ValueText;  // this writer's side of the shared value switch
  struct NodeText;   // this writer's side of the shared node walk

  void UnparseList(std::string& buffer, const std::vector<ExprTree*>& items);
  void LineBreak(std::string& buffer) const;

  int32_t indent = 0;
  int32_t indentStep = 2;
  bool oneLine = false;
  std::string exprText_;  // scratch for UnparseAsExpr
};

// Appends the bytes with JSON escapes: quote, backslash, \b \t \n \f \r and
// \u00XX for the other bytes 1 to 31. Every other byte, NUL and bytes from
// 128 up included, is written unchanged.
void AppendJsonEscaped(std::string& buffer, std::string_view text);

}  // namespace jovalin
