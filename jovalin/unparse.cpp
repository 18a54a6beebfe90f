/*
 * Writes expression trees and values as classic text into a caller's buffer. Unparse picks a
 * writer by node kind, taking nodes apart through the functions in Hooks(), and the writers call
 * Unparse again for their children, so the nesting of the text follows the tree. The settings
 * oldSyntax and xmlEscape steer the output, while delimiter, bracketRecords and currentIndent
 * change during a call and are put back before it returns. PrettyPrint redefines the list, record,
 * operation and reference writers to add indentation and to choose parentheses by precedence.
 */
#include "jovalin/unparse.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "jovalin/errors.h"
#include "jovalin/exprtree.h"
#include "jovalin/literal.h"
#include "jovalin/node_hooks.h"
#include "jovalin/time_util.h"

namespace jovalin {

namespace {

// Operation kinds that need a layout of their own. They share one numbering with the unary kinds
// below and the binary ones in OperatorText.
constexpr int kParens = 26;
constexpr int kSubscript = 27;
constexpr int kConditional = 28;
// Compared with the numbers that the precedenceOf hook returns, where a higher number binds
// tighter.
constexpr int kUnaryPrecedence = 11;
constexpr int kPostfixPrecedence = 12;

const char kNullExpr[] = "<error:null expr>";

bool IsUnaryKind(int kind) { return kind == 9 || kind == 10 || kind == 16 || kind == 19; }

// The leading blank keeps two signs apart, so a minus under a minus gives - - and not --. The last
// case serves kind 19: callers test IsUnaryKind first, so no other kind gets that far.
const char* UnaryText(int kind) {
  switch (kind) {
    case 9: return " +";
    case 10: return " -";
    case 16: return " !";
    default: return " ~";
  }
}

bool IsIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsIdentifierChar(char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

// Decides whether a name can be written without quotes: a1 can, 1a and the empty string cannot.
bool IsPlainIdentifier(const std::string& s) {
  if (s.empty() || !IsIdentifierStart(s[0])) return false;
  for (char c : s) {
    if (!IsIdentifierChar(c)) return false;
  }
  return true;
}

// An unknown factor shows up in the text as an error marker instead of being dropped silently.
const char* FactorSuffix(int32_t factor) {
  switch (factor) {
    case Value::NoFactor: return "";
    case Value::B: return "B";
    case Value::K: return "K";
    case Value::M: return "M";
    case Value::G: return "G";
    case Value::T: return "T";
    default: return "<error:bad factor>";
  }
}

// The vector is emptied first, so a list without a tree, or an unset hook, gives no items rather
// than the leftovers of an earlier use.
void CollectListItems(ExprList* list, std::vector<ExprTree*>& items) {
  items.clear();
  ExprTree* node = ListAsTree(list);
  if (node && Hooks().list.collectItems) Hooks().list.collectItems(*node, items);
}

// The operation that decides how an operand binds: parentheses nodes are
// looked through. False when the operand is not an operation.
bool EffectiveOperation(const ExprTree* operand, OperationParts& parts) {
  const OperationHooks& ops = Hooks().operation;
  while (operand && operand->NodeKind() == ExprTree::OperationNode && ops.decompose) {
    // A parentheses node sends the loop round again with its content, so for ((a + b)) the parts
    // end up as those of the sum. After a false result parts may still hold a parentheses node and
    // must not be used.
    if (!ops.decompose(*operand, parts)) return false;
    if (parts.kind != kParens) return true;
    operand = parts.operands[0];
  }
  return false;
}

// Without the hook every kind ranks -1: operations then compare equal to one another but stay
// below the fixed unary and postfix levels.
int PrecedenceOf(int kind) {
  return Hooks().operation.precedenceOf ? Hooks().operation.precedenceOf(kind) : -1;
}

}  // namespace

JovalinUnParser::~JovalinUnParser() = default;

// The blanks round an operator belong to the returned text. Only kinds 7 and 8 depend on the
// syntax. A kind that is not binary, such as a unary one, gives an empty string.
const char* JovalinUnParser::OperatorText(int kind, bool old) {
  switch (kind) {
    case 1: return " < ";
    case 2: return " <= ";
    case 3: return " != ";
    case 4: return " == ";
    case 5: return " >= ";
    case 6: return " > ";
    case 7: return old ? " =?= " : " is ";
    case 8: return old ? " =!= " : " isnt ";
    case 11: return " + ";
    case 12: return " - ";
    case 13: return " * ";
    case 14: return " / ";
    case 15: return " % ";
    case 17: return " || ";
    case 18: return " && ";
    case 20: return " | ";
    case 21: return " ^ ";
    case 22: return " & ";
    case 23: return " << ";
    case 24: return " >> ";
    case 25: return " >>> ";
    default: return "";
  }
}

// A name after a dot is written as it is, but inside XML text its markup
// characters must still be escaped, or the name could end the element.
void JovalinUnParser::AppendSelectedName(std::string& buffer, const std::string& name) {
  if (xmlEscape) {
    AppendXmlEscaped(buffer, name.c_str());
  } else {
    buffer += name;
  }
}

// Reads up to the first zero byte. Quotes are left alone, so the result fits element content but
// not a quoted attribute value.
void JovalinUnParser::AppendXmlEscaped(std::string& buffer, const char* text) {
  for (; *text; ++text) {
    switch (*text) {
      case '&': buffer += "&amp;"; break;
      case '<': buffer += "&lt;"; break;
      case '>': buffer += "&gt;"; break;
      default: buffer += *text;
    }
  }
}

// Appends the text of one tree, except in two cases that discard what the buffer already holds,
// text from outer calls included: a null tree, and a node that cannot be taken apart. A break out
// of the switch means the second case, where the buffer is emptied and an error recorded.
void JovalinUnParser::Unparse(std::string& buffer, const ExprTree* tree) {
  if (!tree) {
    buffer = kNullExpr;
    return;
  }
  const NodeHooks& hooks = Hooks();
  switch (tree->NodeKind()) {
    case ExprTree::LiteralNode: {
      // The literal's value is passed as it stands: writing never changes it.
      const Literal* lit = static_cast<const Literal*>(tree);
      UnparseLiteral(buffer, lit->GetValue(), lit->GetFactor());
      return;
    }
    case ExprTree::AttrRefNode: {
      AttrRefParts parts;
      if (!hooks.attrRef.decompose || !hooks.attrRef.decompose(*tree, parts)) break;
      UnparseAttrRef(buffer, parts.scope, parts.name, parts.absolute);
      return;
    }
    case ExprTree::OperationNode: {
      OperationParts parts;
      if (!hooks.operation.decompose || !hooks.operation.decompose(*tree, parts)) break;
      UnparseOperation(buffer, parts.kind, parts.operands[0], parts.operands[1],
                       parts.operands[2]);
      return;
    }
    case ExprTree::FunctionCallNode: {
      CallParts parts;
      if (!hooks.call.decompose || !hooks.call.decompose(*tree, parts)) break;
      UnparseCall(buffer, parts.name, parts.args);
      return;
    }
    case ExprTree::RecordNode: {
      Jovalin::AttrList attrs;
      static_cast<const Jovalin*>(tree)->CollectAttrs(attrs);
      UnparseRecord(buffer, attrs);
      return;
    }
    case ExprTree::ExprListNode: {
      if (!hooks.list.collectItems) break;
      std::vector<ExprTree*> items;
      hooks.list.collectItems(*tree, items);
      UnparseList(buffer, items);
      return;
    }
    case ExprTree::EnvelopeNode: {
      if (!hooks.envelope.materialize) break;
      // The envelope itself leaves no trace in the text. If materialize gives null, the recursive
      // call writes the null marker.
      Unparse(buffer, hooks.envelope.materialize(*tree));
      return;
    }
  }
  buffer.clear();
  RecordError(ERR_BAD_EXPRESSION, "unknown expression type");
}

// The type tag selects the matching getter, so the getters' own results are not checked. Records
// and lists go through the same writers as record and list nodes, which keeps the two forms alike.
void JovalinUnParser::UnparseValue(std::string& buffer, const Value& value) {
  switch (value.GetType()) {
    case Value::NullValue: buffer += "(null-value)"; return;
    case Value::ErrorValue: buffer += "error"; return;
    case Value::UndefinedValue: buffer += "undefined"; return;
    case Value::BooleanValue: {
      bool b = false;
      value.IsBooleanValue(b);
      buffer += b ? "true" : "false";
      return;
    }
    case Value::IntegerValue: {
      int64_t i = 0;
      value.IsIntegerValue(i);
      AppendInt64(i, buffer);
      return;
    }
    case Value::RealValue: {
      double r = 0;
      value.IsRealValue(r);
      UnparseReal(buffer, r);
      return;
    }
    case Value::RelativeTimeValue: {
      double secs = 0;
      value.IsRelativeTimeValue(secs);
      buffer += "relTime(\"";
      RelTimeToText(secs, buffer);
      buffer += "\")";
      return;
    }
    case Value::AbsoluteTimeValue: {
      AbsTime t;
      value.IsAbsoluteTimeValue(t);
      buffer += "absTime(\"";
      AbsTimeToText(t, buffer);
      buffer += "\")";
      return;
    }
    case Value::StringValue: UnparseString(buffer, *value.StringPtr()); return;
    case Value::RecordValue:
    case Value::SharedRecordValue: {
      Jovalin* record = nullptr;
      value.IsRecordValue(record);
      // Handled like a null tree: the marker replaces the whole buffer and is not appended to it.
      if (!record) {
        buffer = kNullExpr;
        return;
      }
      Jovalin::AttrList attrs;
      record->CollectAttrs(attrs);
      UnparseRecord(buffer, attrs);
      return;
    }
    case Value::ListValue:
    case Value::SharedListValue: {
      ExprList* list = nullptr;
      value.IsListValue(list);
      if (!list) {
        buffer = kNullExpr;
        return;
      }
      std::vector<ExprTree*> items;
      CollectListItems(list, items);
      UnparseList(buffer, items);
      return;
    }
  }
}

// Hands the chosen attributes to UnparseRecord, so a selection follows the same bracket and
// separator rules as a whole record.
void JovalinUnParser::UnparseSelected(std::string& buffer, const Jovalin* record,
                                      const NameSet& names) {
  if (!record) {
    buffer = kNullExpr;
    return;
  }
  Jovalin::AttrList attrs;
  record->CollectAttrsNamed(attrs, names);
  UnparseRecord(buffer, attrs);
}

// Zero, NaN and the infinities are sorted out before the general formats apply. Other numbers get
// at most 16 significant digits in either syntax: 0.5 is written as 0.5 in the old one and as
// 5.000000000000000E-01 in the new one.
void JovalinUnParser::UnparseReal(std::string& buffer, double r) {
  char buf[64];
  if (r == 0.0) {
    std::snprintf(buf, sizeof buf, "%.1f", r);  // keeps the sign of -0.0
  } else if (std::isnan(r)) {
    std::strcpy(buf, "real(\"NaN\")");
  } else if (std::isinf(r)) {
    std::strcpy(buf, r < 0 ? "real(\"-INF\")" : "real(\"INF\")");
  } else if (oldSyntax) {
    std::snprintf(buf, sizeof buf, "%.16G", r);
    // %G drops the point from whole numbers, so 3 would look like an integer; this makes it 3.0. A
    // text such as 1E+20 already shows that it is a real.
    if (!std::strpbrk(buf, ".Ee")) std::strcat(buf, ".0");
  } else {
    std::snprintf(buf, sizeof buf, "%1.15E", r);
  }
  buffer += buf;
}

// Puts double quotes round the text whatever delimiter is, and UnparseAttrName relies on that when
// it cuts them off. The delimiter only decides which quote character is escaped inside.
void JovalinUnParser::UnparseString(std::string& buffer, const std::string& s) {
  buffer += '"';
  for (char c : s) {
    // Plain char may be signed. The unsigned copy keeps bytes above 0x7F at 128 to 255, as the
    // range test and the octal format below need.
    const unsigned char u = static_cast<unsigned char>(c);
    // Tested ahead of the syntax checks because the delimiter is escaped in both syntaxes. The
    // other quote character passes through as it is.
    if (c == delimiter) {
      buffer += delimiter == '"' ? "\\\"" : "\\'";
      continue;
    }
    if (oldSyntax && (c == '\n' || c == '\r')) {
      // The old syntax has no escapes, but a raw line break would end the
      // "name = value" line and let the rest of the string read as attributes
      // of its own. These two bytes take the new syntax's octal escapes.
      buffer += c == '\n' ? "\\012" : "\\015";
      continue;
    }
    if (!oldSyntax) {
      const char* escape = nullptr;
      switch (c) {
        case '\a': escape = "\\a"; break;
        case '\b': escape = "\\b"; break;
        case '\t': escape = "\\t"; break;
        case '\n': escape = "\\n"; break;
        case '\v': escape = "\\v"; break;
        case '\f': escape = "\\f"; break;
        case '\r': escape = "\\r"; break;
        case '\\': escape = "\\\\"; break;
        default: break;
      }
      if (escape) {
        buffer += escape;
        continue;
      }
      // Three digits are written every time, so that a digit next in the text is not taken into
      // the escape: byte 1 followed by the character 2 gives \0012, where \12 would be a line
      // feed. Byte 0xE9 gives \351.
      if (u < 0x20 || u > 0x7E) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(u));
        buffer += octal;
        continue;
      }
    }
    if (xmlEscape && (c == '&' || c == '<' || c == '>')) {
      const char one[2] = {c, '\0'};
      AppendXmlEscaped(buffer, one);
    } else {
      buffer += c;
    }
  }
  buffer += '"';
}

void JovalinUnParser::UnparseAttrName(std::string& buffer, const std::string& name) {
  // A plain identifier has nothing to escape and is written as it is.
  if (IsPlainIdentifier(name)) {
    buffer += name;
    return;
  }
  // UnparseString supplies the escapes, with the delimiter switched so that single quotes are the
  // ones escaped. Its outer double quotes are then cut off and single ones put in their place:
  // it's becomes 'it\'s', and an empty name becomes a bare pair of quotes. The delimiter is set
  // back to a double quote, not to a saved value, so it must be a double quote whenever this is
  // called.
  std::string quoted;
  delimiter = '\'';
  UnparseString(quoted, name);
  delimiter = '"';
  const std::string inner = quoted.substr(1, quoted.size() - 2);
  if (IsPlainIdentifier(inner)) {
    buffer += inner;
  } else {
    buffer += '\'';
    buffer += inner;
    buffer += '\'';
  }
}

// In the old syntax a record written while bracketRecords is off has no brackets and one attribute
// per line. A record inside an attribute's value must have them, or its lines would pass for
// attributes of the outer record. An outer record with a nested one under b therefore contains the
// line b = [ x = 2 ].
void JovalinUnParser::UnparseRecord(std::string& buffer, const Jovalin::AttrList& attrs) {
  const bool bracketed = !oldSyntax || bracketRecords;
  if (bracketed) buffer += "[ ";
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (i > 0) buffer += bracketed ? "; " : "\n";
    UnparseAttrName(buffer, attrs[i].first);
    buffer += " = ";
    // Saved and restored rather than simply cleared, since this call may itself be writing a value
    // of an outer record that still needs the flag on.
    const bool savedBracket = bracketRecords;
    bracketRecords = true;
    Unparse(buffer, attrs[i].second);
    bracketRecords = savedBracket;
  }
  buffer += bracketed ? " ]" : "\n";
}

void JovalinUnParser::UnparseList(std::string& buffer, const std::vector<ExprTree*>& items) {
  buffer += "{ ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) buffer += ",";
    Unparse(buffer, items[i]);
  }
  buffer += " }";
}

void JovalinUnParser::UnparseCall(std::string& buffer, const std::string& name,
                                  const std::vector<ExprTree*>& args) {
  buffer += name;
  buffer += "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) buffer += ",";
    Unparse(buffer, args[i]);
  }
  buffer += ")";
}

// Writes the parentheses that the tree holds as nodes and adds none of its own, so the grouping in
// the text rests on those nodes.
void JovalinUnParser::UnparseOperation(std::string& buffer, int kind, const ExprTree* op1,
                                       const ExprTree* op2, const ExprTree* op3) {
  if (kind == kParens) {
    buffer += "(";
    Unparse(buffer, op1);
    buffer += ")";
  } else if (IsUnaryKind(kind)) {
    buffer += UnaryText(kind);
    Unparse(buffer, op1);
  } else if (kind == kConditional) {
    Unparse(buffer, op1);
    // A conditional without a middle operand is written with the joined sign ?: between its first
    // and third operands.
    if (op2) {
      buffer += " ? ";
      Unparse(buffer, op2);
      buffer += " : ";
    } else {
      buffer += " ?: ";
    }
    Unparse(buffer, op3);
  } else if (kind == kSubscript) {
    Unparse(buffer, op1);
    buffer += "[";
    Unparse(buffer, op2);
    buffer += "]";
  } else {
    Unparse(buffer, op1);
    // Operators such as < and && contain markup characters, so they take the same escapes as
    // string contents.
    if (!oldSyntax && xmlEscape) {
      AppendXmlEscaped(buffer, OperatorText(kind, false));
    } else {
      buffer += OperatorText(kind, oldSyntax);
    }
    Unparse(buffer, op2);
  }
}

// The absolute flag counts only without a scope, where it puts a dot before the name. With a scope
// the dot joins the two parts: scope r and name x give r.x.
void JovalinUnParser::UnparseAttrRef(std::string& buffer, const ExprTree* scope,
                                     const std::string& name, bool absolute) {
  if (scope) {
    Unparse(buffer, scope);
    buffer += ".";
    if (IsPlainIdentifier(name)) {
      AppendSelectedName(buffer, name);
    } else {
      // A name that is no plain identifier is quoted after the dot too, or
      // the text would not read back as this reference. The quoting also
      // applies the XML escapes when they are on.
      UnparseAttrName(buffer, name);
    }
    return;
  }
  if (absolute) buffer += ".";
  UnparseAttrName(buffer, name);
}

// The suffix follows the number directly, so the integer 10 with factor Value::K becomes 10K. For
// types other than integer and real the factor is ignored.
void JovalinUnParser::UnparseLiteral(std::string& buffer, const Value& value, int32_t factor) {
  UnparseValue(buffer, value);
  const Value::Type type = value.GetType();
  double real = 0;
  // NaN and the infinities are written as real("..."), which takes no suffix.
  if (type == Value::RealValue && value.IsRealValue(real) && !std::isfinite(real)) return;
  if (type == Value::IntegerValue || type == Value::RealValue) buffer += FactorSuffix(factor);
}

// ---- PrettyPrint ----

PrettyPrint::~PrettyPrint() = default;

// Indents in two steps, one for the braces and one for the items: with listIndent 4 and
// currentIndent 0, the braces follow 4 blanks and the items 8. Each increase is undone on the way
// out, so currentIndent ends as it began, which whatever is written next depends on. An indent of
// 0 or less selects the one-line form.
void PrettyPrint::UnparseList(std::string& buffer, const std::vector<ExprTree*>& items) {
  if (listIndent <= 0) {
    JovalinUnParser::UnparseList(buffer, items);
    return;
  }
  currentIndent += listIndent;
  buffer += "\n";
  buffer.append(static_cast<std::size_t>(currentIndent), ' ');
  buffer += "{";
  currentIndent += listIndent;
  for (std::size_t i = 0; i < items.size(); ++i) {
    buffer += "\n";
    buffer.append(static_cast<std::size_t>(currentIndent), ' ');
    Unparse(buffer, items[i]);
    if (i + 1 < items.size()) buffer += ",";
  }
  currentIndent -= listIndent;
  buffer += "\n";
  buffer.append(static_cast<std::size_t>(currentIndent), ' ');
  buffer += "}";
  currentIndent -= listIndent;
}

// Uses the same two-step layout as the list writer, with recordIndent as the step. Brackets are
// written in both forms whatever oldSyntax says, unlike in the base class.
void PrettyPrint::UnparseRecord(std::string& buffer, const Jovalin::AttrList& attrs) {
  if (recordIndent <= 0) {
    buffer += "[ ";
    for (std::size_t i = 0; i < attrs.size(); ++i) {
      if (i > 0) buffer += "; ";
      UnparseAttrName(buffer, attrs[i].first);
      buffer += " = ";
      Unparse(buffer, attrs[i].second);
    }
    buffer += " ]";
    return;
  }
  currentIndent += recordIndent;
  buffer += "\n";
  buffer.append(static_cast<std::size_t>(currentIndent), ' ');
  buffer += "[";
  currentIndent += recordIndent;
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    buffer += "\n";
    buffer.append(static_cast<std::size_t>(currentIndent), ' ');
    UnparseAttrName(buffer, attrs[i].first);
    buffer += " = ";
    Unparse(buffer, attrs[i].second);
    // Written between attributes only, so nothing but the line break follows the last one.
    if (i + 1 < attrs.size()) buffer += "; ";
  }
  currentIndent -= recordIndent;
  buffer += "\n";
  buffer.append(static_cast<std::size_t>(currentIndent), ' ');
  buffer += "]";
  currentIndent -= recordIndent;
}

// Judges an operand by the operation inside any parentheses nodes, because with minimalParentheses
// on those nodes write only their content. An operand of precedence 9 under a minimum of 11 gets a
// pair, one of 11 does not, and neither does an operand that is no operation.
void PrettyPrint::UnparseOperandAtLeast(std::string& buffer, const ExprTree* operand,
                                        int minPrecedence) {
  OperationParts parts;
  if (EffectiveOperation(operand, parts) && PrecedenceOf(parts.kind) < minPrecedence) {
    buffer += "(";
    Unparse(buffer, operand);
    buffer += ")";
  } else {
    Unparse(buffer, operand);
  }
}

// With minimalParentheses off, the base class writes the tree's own parentheses. With it on,
// parentheses nodes add nothing themselves and pairs come from comparing precedences.
void PrettyPrint::UnparseOperation(std::string& buffer, int kind, const ExprTree* op1,
                                   const ExprTree* op2, const ExprTree* op3) {
  if (!minimalParentheses) {
    JovalinUnParser::UnparseOperation(buffer, kind, op1, op2, op3);
    return;
  }
  if (kind == kParens) {
    // The enclosing node decides whether the operand needs them.
    Unparse(buffer, op1);
  } else if (IsUnaryKind(kind)) {
    buffer += UnaryText(kind);
    UnparseOperandAtLeast(buffer, op1, kUnaryPrecedence);
  } else if (kind == kConditional) {
    // A conditional as first operand would regroup to the right.
    UnparseOperandAtLeast(buffer, op1, PrecedenceOf(kConditional) + 1);
    buffer += " ? ";
    if (op2) Unparse(buffer, op2);
    buffer += " : ";
    Unparse(buffer, op3);
  } else if (kind == kSubscript) {
    // A looser operand needs parentheses, or the subscript would apply to its last part only: (a +
    // b)[0] differs from a + b[0]. The index needs none, since the brackets already enclose it.
    UnparseOperandAtLeast(buffer, op1, kPostfixPrecedence);
    buffer += "[";
    Unparse(buffer, op2);
    buffer += "]";
  } else {
    const int precedence = PrecedenceOf(kind);
    const ExprTree* operands[2] = {op1, op2};
    for (int i = 0; i < 2; ++i) {
      const ExprTree* operand = operands[i];
      OperationParts parts;
      const bool isOperation = operand && operand->NodeKind() == ExprTree::OperationNode &&
                               Hooks().operation.decompose &&
                               Hooks().operation.decompose(*operand, parts);
      if (isOperation && PrecedenceOf(parts.kind) < precedence) {
        buffer += " ( ";
        // The operand has just been taken apart, so its parts go straight into a recursive call
        // instead of through Unparse, which would decompose it again.
        UnparseOperation(buffer, parts.kind, parts.operands[0], parts.operands[1],
                         parts.operands[2]);
        buffer += " ) ";
      } else {
        Unparse(buffer, operand);
      }
      // The operator belongs between the operands, so it is written once, at the end of the first
      // pass.
      if (i == 0) {
        if (!oldSyntax && xmlEscape) {
          AppendXmlEscaped(buffer, OperatorText(kind, false));
        } else {
          buffer += OperatorText(kind, oldSyntax);
        }
      }
    }
  }
}

// Differs from the base class only for a reference with a scope while minimalParentheses is on. A
// scope that binds less tightly than a postfix operator then gets parentheses: (a + b).x selects
// from the sum, while a + b.x would select from b alone.
void PrettyPrint::UnparseAttrRef(std::string& buffer, const ExprTree* scope,
                                 const std::string& name, bool absolute) {
  if (!minimalParentheses || !scope) {
    JovalinUnParser::UnparseAttrRef(buffer, scope, name, absolute);
    return;
  }
  UnparseOperandAtLeast(buffer, scope, kPostfixPrecedence);
  buffer += ".";
  AppendSelectedName(buffer, name);
}

}  // namespace jovalin
