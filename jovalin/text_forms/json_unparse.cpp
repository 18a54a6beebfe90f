/*
 * Appends expression trees and values to a caller's string as JSON. Unparse sorts a node through
 * SwitchOnNode into NodeText, whose records and lists come back to Unparse for their children and
 * whose literals go on to UnparseValue and ValueText. Classic text for what JSON cannot express
 * passes through WriteExprString. Nested levels share the writer's indent, raised and lowered in
 * pairs, and its scratch string is reused, so two threads must not use one writer at once.
 */
#include "jovalin/text_forms/json_unparse.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/expr_cache.h"
#include "jovalin/text_forms/node_switch.h"
#include "jovalin/values/real_text.h"
#include "jovalin/values/time_util.h"
#include "jovalin/values/value_switch.h"

namespace jovalin {

namespace {

// The byte 0, the slash, 127 and every byte from 128 up are written as they are.
constexpr bool NeedsJsonEscapeRule(unsigned char u) {
  return u == '"' || u == '\\' || (u >= 1 && u <= 31);
}

struct JsonEscapeTable {
  bool needs[256] = {};
  constexpr JsonEscapeTable() {
    for (int u = 0; u < 256; ++u) needs[u] = NeedsJsonEscapeRule(static_cast<unsigned char>(u));
  }
};
constexpr JsonEscapeTable kJsonEscapes;

bool NeedsJsonEscape(unsigned char u) { return kJsonEscapes.needs[u]; }

// The first byte from p on that needs an escape, or end. Eight bytes are
// tested at a time: the word's candidates (bytes below 32, quotes and
// backslashes) are flagged in their top bits, and the lowest flag is exact
// because borrows only run upwards. A NUL is a candidate that stands for
// itself; the search goes on after it.
const char* FindJsonEscape(const char* p, const char* const end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  // In this byte order the first byte in memory fills the lowest bits, so the lowest flag marks
  // the earliest byte. Other orders use the byte loop alone.
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      const uint64_t quote = word ^ (kOnes * '"');
      const uint64_t backslash = word ^ (kOnes * '\\');
      // A byte 0x1F minus 0x20 borrows and sets the top bit, so it is flagged; ~word clears that
      // bit for bytes from 128 up, which need no escape. A quote or backslash is 0 after its XOR,
      // and subtracting 1 flags it.
      const uint64_t flags = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                             ((backslash - kOnes) & ~backslash);
      const uint64_t candidates = flags & kHighs;
      if (candidates == 0) {
        p += 8;
        continue;
      }
      // Flags stand at bit 7 of their bytes: one in the third byte is bit 23, and 23 / 8 moves p
      // by 2.
      p += std::countr_zero(candidates) / 8;
      if (NeedsJsonEscape(static_cast<unsigned char>(*p))) return p;
      ++p;
    }
  }
  while (p < end && !NeedsJsonEscape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace

JovalinJsonUnParser::~JovalinJsonUnParser() = default;

void AppendJsonEscaped(std::string& buffer, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // Bytes that stand for themselves are appended a run at a time.
    const char* run = p;
    p = FindJsonEscape(p, end);
    buffer.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned char u = static_cast<unsigned char>(*p++);
    switch (u) {
      case '"': buffer.append("\\\"", 2); continue;
      case '\\': buffer.append("\\\\", 2); continue;
      case '\b': buffer.append("\\b", 2); continue;
      case '\t': buffer.append("\\t", 2); continue;
      case '\n': buffer.append("\\n", 2); continue;
      case '\f': buffer.append("\\f", 2); continue;
      case '\r': buffer.append("\\r", 2); continue;
      default: break;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char escape[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 15]};
    buffer.append(escape, sizeof escape);
  }
}

void JovalinJsonUnParser::LineBreak(std::string& buffer) const {
  buffer += '\n';
  // A negative count would turn into a huge size_t, hence the floor at 0.
  buffer.append(static_cast<size_t>(indent > 0 ? indent : 0), ' ');
}

void JovalinJsonUnParser::WriteExprString(std::string& buffer, const std::string& text) {
  // The marker is added raw, since AppendJsonEscaped would double its backslashes; the text
  // between needs the escapes. For real("NaN") the output is "\/Expr(real(\"NaN\"))\/".
  buffer += "\"\\/Expr(";
  AppendJsonEscaped(buffer, text);
  buffer += ")\\/\"";
}

void JovalinJsonUnParser::UnparseAsExpr(std::string& buffer, const ExprTree* tree) {
  // The classic text goes through scratch kept by the writer, so that a
  // writer used for many records allocates it once.
  exprText_.clear();
  JovalinUnParser().Unparse(exprText_, tree);
  WriteExprString(buffer, exprText_);
}

struct JovalinJsonUnParser::NodeText {
  JovalinJsonUnParser& writer;
  std::string& buffer;

  // A factor is applied: JSON has no scaled numbers.
  void WriteLiteral(const Value& value, int32_t factor) {
    if (factor == Value::NoFactor) {
      writer.UnparseValue(buffer, value);
      return;
    }
    // Scaled on a copy, so the literal in the tree keeps its own number and factor.
    Value scaled(value);
    scaled.ApplyFactor();
    writer.UnparseValue(buffer, scaled);
  }
  void WriteExpression(const ExprTree* tree) { writer.UnparseAsExpr(buffer, tree); }
  void WriteRecord(const Jovalin::AttrList& attrs) { writer.UnparseRecord(buffer, attrs); }
  void WriteList(const std::vector<ExprTree*>& items) { writer.UnparseList(buffer, items); }
};

void JovalinJsonUnParser::Unparse(std::string& buffer, const ExprTree* tree) {
  NodeText text{*this, buffer};
  SwitchOnNode(buffer, tree, text);
}

void JovalinJsonUnParser::UnparseSelected(std::string& buffer, const Jovalin* record,
                                          const NameSet& names) {
  if (!record) {
    buffer = kNullExpr;
    return;
  }
  Jovalin::AttrList attrs;
  // The names choose among this record's own attributes; a nested record is written whole.
  record->CollectAttrsNamed(attrs, names);
  UnparseRecord(buffer, attrs);
}

void JovalinJsonUnParser::UnparseRecord(std::string& buffer, const Jovalin::AttrList& attrs) {
  buffer += '{';
  // Raised for the members and lowered before the closing brace: an outermost record has its
  // members at 2 blanks and its brace at 0. An empty record in the multi-line form still gets a
  // line break between the braces.
  indent += indentStep;
  bool first = true;
  for (const auto& [name, tree] : attrs) {
    if (!first) buffer += ',';
    first = false;
    if (!oneLine) LineBreak(buffer);
    buffer += '"';
    AppendJsonEscaped(buffer, name);
    buffer += "\": ";
    Unparse(buffer, tree);
  }
  indent -= indentStep;
  if (!oneLine) LineBreak(buffer);
  buffer += '}';
}

void JovalinJsonUnParser::UnparseList(std::string& buffer, const std::vector<ExprTree*>& items) {
  buffer += '[';
  indent += indentStep;
  bool first = true;
  for (const ExprTree* item : items) {
    // Placed before each item but the first, because ParseList refuses a comma before the closing
    // bracket.
    if (!first) buffer += ',';
    first = false;
    if (!oneLine) LineBreak(buffer);
    Unparse(buffer, item);
  }
  indent -= indentStep;
  if (!oneLine) LineBreak(buffer);
  buffer += ']';
}

struct JovalinJsonUnParser::ValueText {
  JovalinJsonUnParser& writer;
  std::string& buffer;

  void WriteNull() { buffer += "(null-value)"; }
  void WriteError() { writer.WriteExprString(buffer, "error"); }
  void WriteUndefined() { buffer += "null"; }
  void WriteBool(bool b) { buffer += b ? "true" : "false"; }
  void WriteInteger(int64_t i) { AppendInt64(i, buffer); }
  void WriteReal(double r) {
    char text[64];
    // The order of the tests matters: -0.0 equals 0.0 and is caught here, and NaN and the
    // infinities must be gone before FormatFiniteReal. The written point makes the lexer read 0.0
    // back as a real, not an integer.
    if (r == 0.0) {
      std::snprintf(text, sizeof text, "%.1f", r);  // keeps the sign of -0.0
    } else if (std::isnan(r)) {
      writer.WriteExprString(buffer, "real(\"NaN\")");
      return;
    } else if (std::isinf(r)) {
      writer.WriteExprString(buffer, r < 0 ? "real(\"-INF\")" : "real(\"INF\")");
      return;
    } else {
      FormatFiniteReal(r, RealStyle::General, text, sizeof text);
    }
    buffer += text;
  }
  void WriteRelTime(double secs) {
    // Built apart from the buffer, because the quotes inside the finished text still have to be
    // escaped by WriteExprString.
    std::string text = "relTime(\"";
    RelTimeToText(secs, text);
    text += "\")";
    writer.WriteExprString(buffer, text);
  }
  void WriteAbsTime(const AbsTime& t) {
    std::string text = "absTime(\"";
    AbsTimeToText(t, text);
    text += "\")";
    writer.WriteExprString(buffer, text);
  }
  void WriteString(const std::string& s) {
    buffer += '"';
    // Slashes stay bare, so a string value /Expr(x)/ is not taken for a marked expression when
    // read back.
    AppendJsonEscaped(buffer, s);
    buffer += '"';
  }
  void WriteRecord(const Jovalin* record) { writer.Unparse(buffer, record); }
  void WriteList(const ExprList* list) { writer.Unparse(buffer, list); }
};

void JovalinJsonUnParser::UnparseValue(std::string& buffer, const Value& value) {
  ValueText text{*this, buffer};
  SwitchOnValue(value, text);
}

}  // namespace jovalin
