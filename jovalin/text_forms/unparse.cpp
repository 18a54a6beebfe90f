#include "jovalin/expressions/unparse.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/exprtree.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/text_forms/expr_cache.h"
#include "jovalin/text_forms/node_switch.h"
#include "jovalin/values/real_text.h"
#include "jovalin/values/time_util.h"
#include "jovalin/values/value_switch.h"

namespace jovalin {

namespace {

constexpr int kParens = 26;
constexpr int kSubscript = 27;
constexpr int kConditional = 28;
constexpr int kUnaryPrecedence = 11;
constexpr int kPostfixPrecedence = 12;

bool IsUnaryKind(int kind) { return kind == 9 || kind == 10 || kind == 16 || kind == 19; }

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

bool IsPlainIdentifier(const std::string& s) {
  if (s.empty() || !IsIdentifierStart(s[0])) return false;
  for (char c : s) {
    if (!IsIdentifierChar(c)) return false;
  }
  return true;
}

// The words the reader takes for values or operators whatever their case: a
// name spelled so must be quoted, or it would read back as the keyword.
bool ReadsAsKeyword(const std::string& s) {
  static constexpr std::string_view kKeywords[] = {"true",  "false", "undefined",
                                                   "error", "is",    "isnt"};
  // Most names are longer than every keyword.
  if (s.size() > 9) return false;
  for (std::string_view keyword : kKeywords) {
    if (EqualNoCase(s, keyword)) return true;
  }
  return false;
}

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

// The operation that decides how an operand binds: parentheses nodes are
// looked through. Null when the operand is not an operation.
const Operation* EffectiveOperation(const ExprTree* operand) {
  while (operand && operand->NodeKind() == ExprTree::OperationNode) {
    const Operation* op = static_cast<const Operation*>(operand);
    Operation::OpKind kind;
    ExprTree* operands[3];
    op->Decompose(kind, operands[0], operands[1], operands[2]);
    if (kind != kParens) return op;
    operand = operands[0];
  }
  return nullptr;
}

// A number written just before the "." of a selection would take the point
// as its own ("1.Y" reads as the real 1.0 and then a name): such a scope is
// written with a blank after it, as "1 .Y" is read.
bool IsNumberLiteral(const ExprTree* tree) {
  if (tree->NodeKind() != ExprTree::LiteralNode) return false;
  const Value::Type type = static_cast<const Literal*>(tree)->GetValue().GetType();
  return type == Value::IntegerValue || type == Value::RealValue;
}

const char* SelectionPoint(const ExprTree* scope) { return IsNumberLiteral(scope) ? " ." : "."; }

int KindOf(const Operation& op) {
  Operation::OpKind kind;
  ExprTree* operands[3];
  op.Decompose(kind, operands[0], operands[1], operands[2]);
  return kind;
}

}  // namespace

JovalinUnParser::~JovalinUnParser() = default;

namespace {

// The operator texts with their lengths, so that writing one measures nothing.
std::string_view OperatorView(int kind, bool old) {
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

}  // namespace

const char* JovalinUnParser::OperatorText(int kind, bool old) {
  return OperatorView(kind, old).data();  // every text is a literal, NUL-terminated
}

// A name after a dot is written as it is when it reads back as this name.
// Any other name (not a plain identifier, or a keyword) is quoted there too;
// the quoting also applies the XML escapes when they are on.
void JovalinUnParser::AppendSelectedName(std::string& buffer, const std::string& name) {
  if (IsPlainIdentifier(name) && !ReadsAsKeyword(name)) {
    buffer += name;
  } else {
    UnparseAttrName(buffer, name);
  }
}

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

struct JovalinUnParser::NodeText {
  JovalinUnParser& writer;
  std::string& buffer;

  void WriteLiteral(const Value& value, int32_t factor) {
    writer.UnparseLiteral(buffer, value, factor);
  }
  void WriteAttrRef(const ExprTree* scope, const std::string& name, bool absolute) {
    writer.UnparseAttrRef(buffer, scope, name, absolute);
  }
  void WriteOperation(int kind, const ExprTree* op1, const ExprTree* op2, const ExprTree* op3) {
    writer.UnparseOperation(buffer, kind, op1, op2, op3);
  }
  void WriteCall(const std::string& name, const std::vector<ExprTree*>& args) {
    writer.UnparseCall(buffer, name, args);
  }
  void WriteRecord(const Jovalin::AttrList& attrs) { writer.UnparseRecord(buffer, attrs); }
  void WriteList(const std::vector<ExprTree*>& items) { writer.UnparseList(buffer, items); }
};

namespace {

// Bytes the text may grow by between two charges: small beside the size
// bound, and large enough that a print pays a charge per few dozen nodes.
constexpr std::size_t kBytesBetweenCharges = 256;

}  // namespace

bool JovalinUnParser::Stop() {
  textLimitReached = true;
  nextCheck = 0;  // every later check fails at once
  return false;
}

bool JovalinUnParser::CheckRoom(const std::string& buffer) {
  const std::size_t size = buffer.size();
  // Another buffer, or this one emptied or replaced (a null tree writes
  // over it): what it held before is not this writer's to charge.
  if (&buffer != chargedText || size < chargedUpTo) {
    chargedText = &buffer;
    chargedUpTo = size;
  }
  const std::size_t limit = Limit();
  const bool over = textLimitReached || size > limit;
  std::size_t next = kNoLimit;
  if (WorkMeter* meter = ActiveMeter()) {
    // Whole steps while the text grows; the last bytes too once it stops.
    const std::size_t grown = size - chargedUpTo;
    const std::size_t steps = (grown + (over ? kBytesPerStep - 1 : 0)) / kBytesPerStep;
    chargedUpTo = over ? size : chargedUpTo + steps * kBytesPerStep;
    if (steps != 0 && !meter->Charge(steps)) return Stop();
    next = chargedUpTo + kBytesBetweenCharges;
  }
  if (over) return Stop();
  if (limit != kNoLimit && limit < next) next = limit + 1;
  nextCheck = next;
  return true;
}

void JovalinUnParser::Unparse(std::string& buffer, const ExprTree* tree) {
  if (!HasRoom(buffer)) return;
  NodeText text{*this, buffer};
  SwitchOnNode(buffer, tree, text);
  HasRoom(buffer);
}

std::string ErrorTextOf(const ExprTree* expression) {
  JovalinUnParser writer;
  writer.SetTextLimit(kErrorTextExpressionBytes);
  std::string text;
  writer.Unparse(text, expression);
  if (writer.TextLimitReached()) {
    if (text.size() > kErrorTextExpressionBytes) text.resize(kErrorTextExpressionBytes);
    text += "...";
  }
  return text;
}

struct JovalinUnParser::ValueText {
  JovalinUnParser& writer;
  std::string& buffer;

  void WriteNull() { buffer += "(null-value)"; }
  void WriteError() { buffer += "error"; }
  void WriteUndefined() { buffer += "undefined"; }
  void WriteBool(bool b) { buffer += b ? "true" : "false"; }
  void WriteInteger(int64_t i) { AppendInt64(i, buffer); }
  void WriteReal(double r) { writer.UnparseReal(buffer, r); }
  void WriteRelTime(double secs) {
    buffer += "relTime(\"";
    RelTimeToText(secs, buffer);
    buffer += "\")";
  }
  void WriteAbsTime(const AbsTime& t) {
    buffer += "absTime(\"";
    AbsTimeToText(t, buffer);
    buffer += "\")";
  }
  void WriteString(const std::string& s) { writer.UnparseString(buffer, s); }
  void WriteRecord(const Jovalin* record) {
    if (!record) {
      buffer = kNullExpr;
      return;
    }
    Jovalin::AttrList attrs;
    record->CollectAttrs(attrs);
    writer.UnparseRecord(buffer, attrs);
  }
  void WriteList(const ExprList* list) {
    if (!list) {
      buffer = kNullExpr;
      return;
    }
    std::vector<ExprTree*> items;
    list->CollectItems(items);
    writer.UnparseList(buffer, items);
  }
};

void JovalinUnParser::UnparseValue(std::string& buffer, const Value& value) {
  if (!HasRoom(buffer)) return;
  ValueText text{*this, buffer};
  SwitchOnValue(value, text);
  HasRoom(buffer);
}

void JovalinUnParser::UnparseSelected(std::string& buffer, const Jovalin* record,
                                      const NameSet& names) {
  if (!record) {
    buffer = kNullExpr;
    return;
  }
  if (!HasRoom(buffer)) return;
  Jovalin::AttrList attrs;
  record->CollectAttrsNamed(attrs, names);
  UnparseRecord(buffer, attrs);
  HasRoom(buffer);
}

void JovalinUnParser::UnparseReal(std::string& buffer, double r) {
  char buf[64];
  if (r == 0.0) {
    std::snprintf(buf, sizeof buf, "%.1f", r);  // keeps the sign of -0.0
  } else if (std::isnan(r)) {
    std::strcpy(buf, "real(\"NaN\")");
  } else if (std::isinf(r)) {
    std::strcpy(buf, r < 0 ? "real(\"-INF\")" : "real(\"INF\")");
  } else {
    FormatFiniteReal(r, oldSyntax ? RealStyle::General : RealStyle::Exponent, buf, sizeof buf);
  }
  buffer += buf;
}

void JovalinUnParser::UnparseString(std::string& buffer, const std::string& s) {
  // Each byte writes at least one: past the room left, and past what the
  // steps left pay for, the rest is never read.
  std::size_t n = s.size();
  const std::size_t limit = Limit();
  std::size_t room = buffer.size() < limit ? limit - buffer.size() : 0;
  if (const WorkMeter* meter = ActiveMeter()) {
    const uint64_t paid = meter->StepsLeft() * kBytesPerStep + kBytesBetweenCharges;
    if (paid < room) room = static_cast<std::size_t>(paid);
  }
  bool cut = n > room;
  if (cut) n = room + 1;
  const std::size_t stopAt = buffer.size() + room;
  buffer += '"';
  // Bytes that no rule below changes are appended a run at a time.
  const auto unchanged = [this](unsigned char u) {
    if (u == static_cast<unsigned char>(delimiter)) return false;
    if (xmlEscape && (u == '&' || u == '<' || u == '>')) return false;
    if (oldSyntax) return u != '\n' && u != '\r';
    return u >= 0x20 && u <= 0x7E && u != '\\';
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t run = i;
    while (i < n && unchanged(static_cast<unsigned char>(s[i]))) ++i;
    buffer.append(s, run, i - run);
    if (i == n) break;
    // An escape writes up to four bytes for one.
    if (buffer.size() > stopAt) {
      cut = true;
      break;
    }
    const char c = s[i];
    const unsigned char u = static_cast<unsigned char>(c);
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
  if (cut) Stop();
}

void JovalinUnParser::UnparseAttrName(std::string& buffer, const std::string& name) {
  // A plain identifier has nothing to escape and is written as it is, unless
  // it reads as a keyword where the reader lexes it. A name at the start of an
  // old-syntax line is cut at its "=" by the line reader and is never lexed.
  const bool keyword = !nameStartsLine && ReadsAsKeyword(name);
  if (IsPlainIdentifier(name) && !keyword) {
    buffer += name;
    return;
  }
  std::string quoted;
  delimiter = '\'';
  UnparseString(quoted, name);
  delimiter = '"';
  const std::string inner = quoted.substr(1, quoted.size() - 2);
  if (IsPlainIdentifier(inner) && !keyword) {
    buffer += inner;
  } else {
    buffer += '\'';
    buffer += inner;
    buffer += '\'';
  }
}

void JovalinUnParser::UnparseRecord(std::string& buffer, const Jovalin::AttrList& attrs) {
  const bool bracketed = !oldSyntax || bracketRecords;
  if (bracketed) buffer += "[ ";
  for (std::size_t i = 0; i < attrs.size() && !textLimitReached; ++i) {
    if (i > 0) buffer += bracketed ? "; " : "\n";
    nameStartsLine = !bracketed;
    UnparseAttrName(buffer, attrs[i].first);
    nameStartsLine = false;
    buffer += " = ";
    const bool savedBracket = bracketRecords;
    bracketRecords = true;
    Unparse(buffer, attrs[i].second);
    bracketRecords = savedBracket;
  }
  if (!textLimitReached) buffer += bracketed ? " ]" : "\n";
}

void JovalinUnParser::UnparseList(std::string& buffer, const std::vector<ExprTree*>& items) {
  buffer += "{ ";
  for (std::size_t i = 0; i < items.size() && !textLimitReached; ++i) {
    if (i > 0) buffer += ",";
    Unparse(buffer, items[i]);
  }
  if (!textLimitReached) buffer += " }";
}

void JovalinUnParser::UnparseCall(std::string& buffer, const std::string& name,
                                  const std::vector<ExprTree*>& args) {
  // Quoted as a name after a dot is: a call read from '' () or 'true' (1)
  // must read back as a call of that name.
  AppendSelectedName(buffer, name);
  buffer += "(";
  for (std::size_t i = 0; i < args.size() && !textLimitReached; ++i) {
    if (i > 0) buffer += ",";
    Unparse(buffer, args[i]);
  }
  if (!textLimitReached) buffer += ")";
}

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
    if (!oldSyntax && xmlEscape) {
      AppendXmlEscaped(buffer, OperatorText(kind, false));
    } else {
      buffer += OperatorView(kind, oldSyntax);
    }
    Unparse(buffer, op2);
  }
}

void JovalinUnParser::UnparseAttrRef(std::string& buffer, const ExprTree* scope,
                                     const std::string& name, bool absolute) {
  if (scope) {
    Unparse(buffer, scope);
    buffer += SelectionPoint(scope);
    AppendSelectedName(buffer, name);
    return;
  }
  if (absolute) buffer += ".";
  UnparseAttrName(buffer, name);
}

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
  for (std::size_t i = 0; i < items.size() && HasRoom(buffer); ++i) {
    buffer += "\n";
    buffer.append(static_cast<std::size_t>(currentIndent), ' ');
    Unparse(buffer, items[i]);
    if (i + 1 < items.size() && !textLimitReached) buffer += ",";
  }
  currentIndent -= listIndent;
  if (!textLimitReached) {
    buffer += "\n";
    buffer.append(static_cast<std::size_t>(currentIndent), ' ');
    buffer += "}";
  }
  currentIndent -= listIndent;
}

void PrettyPrint::UnparseRecord(std::string& buffer, const Jovalin::AttrList& attrs) {
  if (recordIndent <= 0) {
    buffer += "[ ";
    for (std::size_t i = 0; i < attrs.size() && !textLimitReached; ++i) {
      if (i > 0) buffer += "; ";
      UnparseAttrName(buffer, attrs[i].first);
      buffer += " = ";
      Unparse(buffer, attrs[i].second);
    }
    if (!textLimitReached) buffer += " ]";
    return;
  }
  currentIndent += recordIndent;
  buffer += "\n";
  buffer.append(static_cast<std::size_t>(currentIndent), ' ');
  buffer += "[";
  currentIndent += recordIndent;
  for (std::size_t i = 0; i < attrs.size() && HasRoom(buffer); ++i) {
    buffer += "\n";
    buffer.append(static_cast<std::size_t>(currentIndent), ' ');
    UnparseAttrName(buffer, attrs[i].first);
    buffer += " = ";
    Unparse(buffer, attrs[i].second);
    if (i + 1 < attrs.size() && !textLimitReached) buffer += "; ";
  }
  currentIndent -= recordIndent;
  if (!textLimitReached) {
    buffer += "\n";
    buffer.append(static_cast<std::size_t>(currentIndent), ' ');
    buffer += "]";
  }
  currentIndent -= recordIndent;
}

void PrettyPrint::UnparseOperandAtLeast(std::string& buffer, const ExprTree* operand,
                                        int minPrecedence) {
  const Operation* op = EffectiveOperation(operand);
  if (op && Operation::PrecedenceOf(KindOf(*op)) < minPrecedence) {
    buffer += "(";
    Unparse(buffer, operand);
    buffer += ")";
  } else {
    Unparse(buffer, operand);
  }
}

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
    UnparseOperandAtLeast(buffer, op1, Operation::PrecedenceOf(kConditional) + 1);
    buffer += " ? ";
    if (op2) Unparse(buffer, op2);
    buffer += " : ";
    Unparse(buffer, op3);
  } else if (kind == kSubscript) {
    UnparseOperandAtLeast(buffer, op1, kPostfixPrecedence);
    buffer += "[";
    Unparse(buffer, op2);
    buffer += "]";
  } else {
    const int precedence = Operation::PrecedenceOf(kind);
    const ExprTree* operands[2] = {op1, op2};
    for (int i = 0; i < 2; ++i) {
      const ExprTree* operand = operands[i];
      Operation::OpKind innerKind;
      ExprTree* inner[3];
      const bool isOperation = operand && operand->NodeKind() == ExprTree::OperationNode;
      if (isOperation) {
        static_cast<const Operation*>(operand)->Decompose(innerKind, inner[0], inner[1], inner[2]);
      }
      if (isOperation && Operation::PrecedenceOf(innerKind) < precedence) {
        buffer += " ( ";
        UnparseOperation(buffer, innerKind, inner[0], inner[1], inner[2]);
        buffer += " ) ";
      } else {
        Unparse(buffer, operand);
      }
      if (i == 0) {
        if (!oldSyntax && xmlEscape) {
          AppendXmlEscaped(buffer, OperatorText(kind, false));
        } else {
          buffer += OperatorView(kind, oldSyntax);
        }
      }
    }
  }
}

void PrettyPrint::UnparseAttrRef(std::string& buffer, const ExprTree* scope,
                                 const std::string& name, bool absolute) {
  if (!minimalParentheses || !scope) {
    JovalinUnParser::UnparseAttrRef(buffer, scope, name, absolute);
    return;
  }
  UnparseOperandAtLeast(buffer, scope, kPostfixPrecedence);
  buffer += SelectionPoint(scope);
  AppendSelectedName(buffer, name);
}

}  // namespace jovalin
