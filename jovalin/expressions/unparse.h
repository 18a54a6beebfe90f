// The classic text writer and its pretty-printing variant.
//
// The new syntax (default) writes records in brackets, escapes strings and
// writes reals in full exponent form; the old syntax writes a top-level record
// as one "name = value" line per attribute, leaves string bytes as they are
// (only the quote is escaped, and a line feed or carriage return takes the
// octal escape \012 or \015 so that no value can start a line of its own) and
// writes reals in shortest general form.
// Writers only append to the caller's buffer, except that a null tree
// replaces the whole buffer by "<error:null expr>" and a node of unknown kind
// empties it (error 262).
//
// A writer is a short-lived stack object; one object serves one thread at a
// time, since bracketRecords, delimiter and the indentation change during a call.
//
// Every print an evaluation makes (string() of a list, unparse(), an error
// text, a trace line) goes through this writer, and a print can be far
// longer than what it prints (an indentation per level of a deep record, an
// escape per byte): so a writer used while an evaluation is under way pays
// that evaluation's meter as its text grows, a step per kBytesPerStep bytes
// checked at every node it enters and leaves, and stops at the size bound of
// a value the evaluation builds (kBuiltSizeBound), or at a lower limit its
// caller sets. Once stopped it writes nothing more and TextLimitReached
// says so: the text is then cut short and is not the value's text. Outside
// an evaluation only a limit the caller sets bounds it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/values/value.h"

namespace jovalin {

// What every unparser writes for a missing expression.
inline constexpr char kNullExpr[] = "<error:null expr>";

// Bytes of an expression an error text keeps: enough to recognise it, and
// never the whole of a peer's argument.
inline constexpr std::size_t kErrorTextExpressionBytes = 256;

class ExprTree;

// The classic text of an expression for an error text: at most
// kErrorTextExpressionBytes of it, followed by "..." when it was cut.
std::string ErrorTextOf(const ExprTree* expression);

class JovalinUnParser {
 public:
  JovalinUnParser() = default;
  virtual ~JovalinUnParser();

  virtual void UnparseAttrName(std::string& buffer, const std::string& name);
  virtual void UnparseList(std::string& buffer, const std::vector<ExprTree*>& items);
  virtual void UnparseRecord(std::string& buffer, const Jovalin::AttrList& attrs);
  virtual void UnparseCall(std::string& buffer, const std::string& name,
                           const std::vector<ExprTree*>& args);
  // Operands absent for the kind are null.
  virtual void UnparseOperation(std::string& buffer, int kind, const ExprTree* op1,
                                const ExprTree* op2, const ExprTree* op3);
  virtual void UnparseAttrRef(std::string& buffer, const ExprTree* scope, const std::string& name,
                              bool absolute);
  virtual void UnparseLiteral(std::string& buffer, const Value& value, int32_t factor);

  void Unparse(std::string& buffer, const ExprTree* tree);
  void UnparseValue(std::string& buffer, const Value& value);
  // The record restricted to the named attributes.
  void UnparseSelected(std::string& buffer, const Jovalin* record, const NameSet& names);

  void SetOldSyntax(bool old) { oldSyntax = old; }
  void SetOldSyntax(bool old, bool bracket) {
    oldSyntax = old;
    bracketRecords = bracket;
  }
  bool GetOldSyntax() const { return oldSyntax; }
  void SetDelimiter(char quote) { delimiter = quote; }
  // Stops writing once the buffer holds more than limit bytes (0: no limit
  // but the evaluation's), and says so in TextLimitReached: the text of a
  // value may be far longer than the value itself.
  void SetTextLimit(std::size_t limit) {
    textLimit = limit;
    nextCheck = 0;
  }
  // The writer stopped: its text passed the limit, or the evaluation's work
  // bound was met while it wrote.
  bool TextLimitReached() const { return textLimitReached; }
  void SetXmlEscape(bool on) { xmlEscape = on; }

  // The two-operand operator text of a kind in the given syntax.
  static const char* OperatorText(int kind, bool oldSyntax);

 protected:
  void UnparseReal(std::string& buffer, double r);
  void UnparseString(std::string& buffer, const std::string& s);
  void AppendXmlEscaped(std::string& buffer, const char* text);
  void AppendSelectedName(std::string& buffer, const std::string& name);

  // False once the writer has stopped. Every node entered and left asks, so
  // that no more than one node's own text is written past a check: the
  // charge and the limit are checked each time the text has grown by a
  // little since the last check (inline, so an honest print pays a compare).
  bool HasRoom(const std::string& buffer) { return buffer.size() < nextCheck || CheckRoom(buffer); }
  // The size past which the buffer may not grow.
  std::size_t Limit() const {
    const std::size_t bound = ActiveMeter() != nullptr ? kBuiltSizeBound : kNoLimit;
    return textLimit != 0 && textLimit < bound ? textLimit : bound;
  }

 private:
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  bool CheckRoom(const std::string& buffer);
  bool Stop();

  struct ValueText;  // this writer's side of the shared value switch
  struct NodeText;   // this writer's side of the shared node walk

 protected:
  bool oldSyntax = false;
  bool xmlEscape = false;
  char delimiter = '"';
  bool bracketRecords = false;
  std::size_t textLimit = 0;
  bool textLimitReached = false;
  bool nameStartsLine = false;  // the name begins an old-syntax "name = value" line

 private:
  // The buffer's size at which HasRoom next checks; the first check reads
  // whether an evaluation is under way.
  std::size_t nextCheck = 0;
  // The buffer whose bytes were last charged, and up to where: text that was
  // there before the writer first saw the buffer is not its own.
  const std::string* chargedText = nullptr;
  std::size_t chargedUpTo = 0;
};

class PrettyPrint : public JovalinUnParser {
 public:
  PrettyPrint() = default;
  ~PrettyPrint() override;

  void UnparseList(std::string& buffer, const std::vector<ExprTree*>& items) override;
  void UnparseRecord(std::string& buffer, const Jovalin::AttrList& attrs) override;
  void UnparseOperation(std::string& buffer, int kind, const ExprTree* op1, const ExprTree* op2,
                        const ExprTree* op3) override;
  // With minimal parentheses, keeps them around a scope expression that would
  // otherwise bind differently, as in (a + b).x.
  void UnparseAttrRef(std::string& buffer, const ExprTree* scope, const std::string& name,
                      bool absolute) override;

  void SetRecordIndent(int32_t indent) { recordIndent = indent; }
  int32_t GetRecordIndent() const { return recordIndent; }
  void SetListIndent(int32_t indent) { listIndent = indent; }
  int32_t GetListIndent() const { return listIndent; }
  void SetMinimalParentheses(bool on) { minimalParentheses = on; }
  bool GetMinimalParentheses() const { return minimalParentheses; }

 private:
  // Writes an operand that must bind at least as tightly as minPrecedence,
  // in parentheses when it would not.
  void UnparseOperandAtLeast(std::string& buffer, const ExprTree* operand, int minPrecedence);

  int32_t recordIndent = 4;
  int32_t listIndent = 3;
  bool minimalParentheses = false;
  int32_t currentIndent = 0;
};

}  // namespace jovalin
