// Texts that the Jovalin library reads from outside: absolute and relative
// time texts, numbers with size suffixes, and escape sequences. Every string
// the writer escapes must read back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/unescape.h"
#include "jovalin/values/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::unique_ptr<jovalin::Literal> abs(jovalin::Literal::AbsTimeFromText(text));
  std::unique_ptr<jovalin::Literal> rel(jovalin::Literal::RelTimeFromText(text));
  if (!abs || !rel) std::abort();
  std::string written;
  jovalin::JovalinUnParser writer;
  writer.UnparseValue(written, abs->GetValue());
  writer.UnparseValue(written, rel->GetValue());

  jovalin::Value source, out;
  source.AssignString(text);
  jovalin::ConvertToInteger(source, out);
  jovalin::ConvertToReal(source, out);

  std::string classic = text, json = text;
  bool valid = false, marked = false;
  jovalin::UnescapeClassic(classic, valid);
  jovalin::UnescapeJson(json, valid, marked);

  // New-syntax string text, without its enclosing quotes, unescapes to the original.
  std::string quoted;
  writer.UnparseValue(quoted, source);
  std::string inner = quoted.substr(1, quoted.size() - 2);
  jovalin::UnescapeClassic(inner, valid);
  if (inner != text) std::abort();
  return 0;
}
