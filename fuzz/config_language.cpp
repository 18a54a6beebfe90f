// Configuration text: every line through the statement parser into a fresh
// knob table, then every stored value through the skipping and the
// fatal-error expansion engines. The fatal exits the language specifies
// (cycles, unknown functions, assertions) are outcomes, not findings: a
// fatal-error writer unwinds them back here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_utils/config/knob_parser.h"
#include "quarlo_utils/config/knob_table.h"
#include "quarlo_utils/config/logical_line_reader.h"
#include "quarlo_utils/config/macro_expansion.h"
#include "quarlo_utils/config/macro_stream.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace {

struct SpecifiedFatalExit {};

bool unwind_fatal_exit(const char*, int, const char*) { throw SpecifiedFatalExit{}; }

void free_text(char* text) { free(text); }

void expand_values(quarlo::KnobTable& table, quarlo::KnobLookupContext& context) {
  std::vector<std::string> values;
  for (int i = 0; i < table.count; ++i) values.emplace_back(table.items[i].text);
  const quarlo::KnobNameSet skip{"DOLLAR", "A", "B"};
  for (const std::string& text : values) {
    std::string value = text;
    std::string errmsg;
    quarlo::expand_knob_string_skipping(value, skip, table, context, errmsg);
    try {
      std::unique_ptr<char, void (*)(char*)> expanded(
          quarlo::expand_knob_text(text.c_str(), table, context), free_text);
    } catch (const SpecifiedFatalExit&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Logging set up with no outputs: nothing queues up waiting for set-up.
  static const bool logging_ready = (quarlo::dprintf_mark_configured(), true);
  (void)logging_ready;
  quarlo::set_fatal_error_writer(unwind_fatal_exit);
  // The first byte picks table options (comment style, pragmas, colon
  // warnings, metadata), full expansion and the compiled-in defaults.
  const unsigned selector = size ? data[0] : 0;
  const std::string text = size ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : "";
  quarlo::KnobTable table;
  quarlo::init_knob_table(table, selector & 0x1F);
  if (selector & 0x80) quarlo::attach_default_knobs(table, true);
  quarlo::KnobSource source;
  quarlo::add_knob_source("fuzz.conf", table, source);
  quarlo::KnobLookupContext context;
  context.local_name = "L";
  context.subsystem = "SCHEDD";
  context.count_bits = 3;
  std::string errmsg;
  try {
    quarlo::MacroStreamBuffer stream(text.data(), static_cast<int64_t>(text.size()), source);
    quarlo::parse_knob_stream(stream, table, (selector & 0x20) ? 0x2 : 0, context, errmsg);
  } catch (const SpecifiedFatalExit&) {
  }
  quarlo::reset_logical_line_buffer();
  quarlo::sort_knob_table(table);
  expand_values(table, context);
  quarlo::set_fatal_error_writer(nullptr);
  return 0;
}
