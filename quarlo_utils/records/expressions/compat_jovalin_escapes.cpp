/*
 * Rewrites backslashes and quotes so that text can move between the old and new syntaxes.
 * Conversion appends to the caller's string, while quoting empties it first. The static variant
 * keeps its result in one shared buffer that the next call overwrites.
 */
#include "quarlo_utils/records/expressions/compat_jovalin_escapes.h"

#include "jovalin/expressions/unparse.h"
#include "jovalin/values/value.h"

namespace quarlo {

namespace {

bool is_trailing_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A quote that more of the line follows.
bool is_inner_quote(const char* at) {
  return at[0] == '"' && at[1] != '\0' && at[1] != '\n' && at[1] != '\r';
}

}  // namespace

void convert_old_escapes_to_new(const char* text, std::string& out) {
  for (const char* p = text ? text : ""; *p != '\0'; ++p) {
    out += *p;
    // C:\dir becomes C:\\dir, while \"x keeps its single backslash. Reading past the quote is fine
    // because p + 1 is at most the terminator.
    if (*p == '\\' && !is_inner_quote(p + 1)) out += '\\';
  }
  while (out.size() > 1 && is_trailing_blank(out.back())) out.pop_back();
}

const char* convert_old_escapes_to_new_static(const char* text) {
  static std::string buffer;
  buffer.clear();
  convert_old_escapes_to_new(text, buffer);
  return buffer.c_str();
}

const char* quote_string_literal(const char* text, std::string& out) {
  if (text == nullptr) return nullptr;
  out.clear();
  jovalin::JovalinUnParser unparser;
  unparser.SetOldSyntax(true, true);
  jovalin::Value value;
  value.AssignCString(text);
  unparser.UnparseValue(out, value);
  return out.c_str();
}

}  // namespace quarlo
