// getJovalinWithOptions: the record reader with parsing choices. Its fast
// path turns values that are plainly a boolean, a number or a simple quoted
// string into literals without running the parser.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/text_forms/parser.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/records/record_stream_items.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/serial_text.h"

namespace quarlo {

namespace {

using record_items::Item;
using record_items::ItemRead;

// Longest values the fast path looks at as numbers and as strings.
constexpr std::size_t kLongestNumber = 28;
constexpr std::size_t kLongestString = 126;

bool only_line_ends(const char* text) { return strspn(text, "\n\r") == strlen(text); }

// A number as the classic text writes it: '-'? digits, and for a real a
// '.' and perhaps an exponent. Anything strtod would read besides (hex,
// "inf", "nan") is left to the parser.
jovalin::Literal* number_literal(const char* value) {
  const std::size_t length = strlen(value);
  if (length == 0 || length > kLongestNumber) return nullptr;
  if (value[0] != '-' && !(value[0] >= '0' && value[0] <= '9')) return nullptr;
  const std::size_t body = strspn(value, "0123456789-+.eE");
  if (!only_line_ends(value + body)) return nullptr;
  char* end = nullptr;
  errno = 0;
  if (memchr(value, '.', body)) {
    const double real = strtod(value, &end);
    if (end == value || !only_line_ends(end)) return nullptr;
    return jovalin::literal_from_real(real);
  }
  const char* digits = value[0] == '-' ? value + 1 : value;
  if (!(digits[0] >= '0' && digits[0] <= '9')) return nullptr;
  const long long integer = strtoll(value, &end, 10);
  // An integer too large for 64 bits is the parser's to judge.
  if (errno == ERANGE || !only_line_ends(end)) return nullptr;
  return jovalin::literal_from_integer(integer);
}

// The value as a literal when it plainly is one; null otherwise.
jovalin::Literal* fast_literal(const char* value) {
  if (stricmp_ascii(value, "true") == 0) return jovalin::literal_from_bool(true);
  if (stricmp_ascii(value, "false") == 0) return jovalin::literal_from_bool(false);
  if (jovalin::Literal* number = number_literal(value)) return number;
  if (strlen(value) <= kLongestString) {
    const int64_t quoted = plain_quoted_string_length(value);
    if (quoted >= 2)
      return jovalin::literal_from_string(value + 1, static_cast<std::size_t>(quoted - 2));
  }
  return nullptr;
}

bool insert_value(jovalin::Jovalin& record, const std::string& name, const char* value,
                  int options) {
  if (options & READ_FAST_LITERALS) {
    if (jovalin::Literal* literal = fast_literal(value)) {
      if (record.InsertLiteral(name, literal)) return true;
      delete literal;
      return false;
    }
  }
  if ((options & READ_ALWAYS_PARSE) || value[0] == '[' || value[0] == '{') {
    jovalin::JovalinParser parser;
    parser.SetOldSyntax(true);
    jovalin::ExprTree* tree = parser.ParseExprText(value, true);
    if (!tree) return false;
    if (record.InsertExpr(name, tree)) return true;
    delete tree;
    return false;
  }
  return record.InsertExprText(name, value, (options & READ_DEFERRED_PARSE) != 0);
}

}  // namespace

bool getJovalinWithOptions(Stream& stream, jovalin::Jovalin& record, int options) {
  const bool merge = (options & READ_MERGE) != 0;
  if (!merge) record.RemoveAll();
  int count;
  if (!record_items::read_count(stream, count)) {
    dprintf(D_FULLDEBUG, "getJovalin FAILED to get number of expressions.\n");
    return false;
  }
  if (!merge) record.Reserve(record_items::reservation(count, 9));
  for (int i = 0; i < count; ++i) {
    Item item;
    const ItemRead read = record_items::read_item(stream, item);
    if (read == ItemRead::failed) {
      dprintf(D_FULLDEBUG, "getJovalin FAILED to get expression string.\n");
      return false;
    }
    if (read == ItemRead::secret_failed) {
      dprintf(D_FULLDEBUG, "getJovalin Failed to read encrypted Jovalin expression.\n");
      return false;
    }
    const char* secret_word = item.secret ? " secret" : "";
    if (item.secret && static_cast<std::size_t>(item.length) != strlen(item.text) + 1) {
      dprintf(D_FULLDEBUG, "getJovalin get_secret returned %d for string with 0 at %d\n",
              item.length, static_cast<int>(strlen(item.text)));
    }
    std::string name;
    const char* value = nullptr;
    if (!split_attr_assignment(item.text, name, &value)) {
      dprintf(D_FULLDEBUG, "getJovalin FAILED to split%s %s\n", secret_word,
              record_items::loggable(item).c_str());
      return false;
    }
    if (!insert_value(record, name, value, options)) {
      dprintf(D_FULLDEBUG, "getJovalin FAILED to insert%s %s\n", secret_word,
              record_items::loggable(item).c_str());
      return false;
    }
  }
  if (!(options & READ_NO_TYPES)) {
    if (!record_items::skip_type_string(stream)) {
      dprintf(D_FULLDEBUG, "getJovalin FAILED to get MyType\n");
      return false;
    }
    if (!record_items::skip_type_string(stream)) {
      dprintf(D_FULLDEBUG, "getJovalin FAILED to get TargetType\n");
      return false;
    }
  }
  return true;
}

}  // namespace quarlo
