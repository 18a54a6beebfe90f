// Configuration text: every line through the statement parser into a fresh
// knob table (conditionals, use lines with the compiled-in templates, error
// and warning lines; include statements are refused), the same text as
// template text and as template arguments, every line as a condition and as
// a remote use request, then every stored value through the skipping, the
// text and the fatal-error expansion engines (every special function in both
// evaluators). The fatal exits the language specifies (cycles, function
// errors, assertions) are outcomes, not findings: a fatal-error writer
// unwinds them back here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/config/expansion/macro_expansion.h"
#include "quarlo_utils/config/language/knob_conditions.h"
#include "quarlo_utils/config/language/knob_parser.h"
#include "quarlo_utils/config/language/logical_line_reader.h"
#include "quarlo_utils/config/language/macro_stream.h"
#include "quarlo_utils/config/language/metaknob_use.h"
#include "quarlo_utils/config/table/knob_table.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/random/random_numbers.h"

namespace {

struct SpecifiedFatalExit {};

bool unwind_fatal_exit(const char*, int, const char*) { throw SpecifiedFatalExit{}; }

void free_text(char* text) { free(text); }
using Text = std::unique_ptr<char, void (*)(char*)>;

// Runs one step; a specified fatal exit ends only that step.
template <typename Step>
void guarded(Step step) {
  try {
    step();
  } catch (const SpecifiedFatalExit&) {
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from <= text.size() && lines.size() < 64) {
    const size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

void expand_values(quarlo::KnobTable& table, quarlo::KnobLookupContext& context) {
  std::vector<std::string> values;
  for (int i = 0; i < table.count; ++i) values.emplace_back(table.items[i].text);
  const quarlo::KnobNameSet skip{"DOLLAR", "A", "B"};
  for (const std::string& text : values) {
    std::string value = text;
    std::string errmsg;
    quarlo::expand_knob_string_skipping(value, skip, table, context, errmsg);
    guarded([&] {
      std::string in_place = text;
      quarlo::expand_knob_string(in_place, 0, table, context);
    });
    guarded(
        [&] { Text expanded(quarlo::expand_knob_text(text.c_str(), table, context), free_text); });
  }
}

// The text as conditions and remote use requests, line by line.
void evaluate_lines(const std::string& text, quarlo::KnobTable& table,
                    quarlo::KnobLookupContext& context) {
  for (const std::string& line : lines_of(text)) {
    guarded([&] {
      bool value = false;
      std::string errmsg;
      quarlo::evaluate_if_condition(line.c_str(), value, errmsg, table, context);
    });
    Text reference(quarlo::use_line_to_template_ref(line.c_str()), free_text);
  }
}

// The text as a template, and its first line as the arguments of the rest.
void parse_as_template(const std::string& text, quarlo::KnobTable& table,
                       quarlo::KnobLookupContext& context) {
  const size_t newline = text.find('\n');
  const std::string arguments = text.substr(0, newline);
  const std::string body = newline == std::string::npos ? "" : text.substr(newline + 1);
  Text substituted(quarlo::substitute_use_arguments(body.c_str(), arguments.c_str()), free_text);
  quarlo::KnobSource source;
  quarlo::add_knob_source("template", table, source);
  guarded([&] {
    quarlo::parse_knob_text(source, 1, substituted ? substituted.get() : body.c_str(), table,
                            context);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Logging set up with no outputs: nothing queues up waiting for set-up.
  static const bool ready = (quarlo::dprintf_mark_configured(), quarlo::seed_random(1), true);
  (void)ready;
  quarlo::set_fatal_error_writer(unwind_fatal_exit);
  // The first byte picks table options (comment style, pragmas, colon
  // warnings, metadata), full expansion, a record scope for complex
  // conditions and $EVAL, and the compiled-in defaults.
  const unsigned selector = size ? data[0] : 0;
  const std::string text =
      size ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : "";
  quarlo::KnobTable table;
  quarlo::init_knob_table(table, selector & 0x1F);
  if (selector & 0x80) quarlo::attach_default_knobs(table, true);
  quarlo::KnobSource source;
  quarlo::add_knob_source("fuzz.conf", table, source);
  quarlo::KnobLookupContext context;
  context.local_name = "L";
  context.subsystem = "SCHEDD";
  context.directory = "/work";
  context.count_bits = 3;
  jovalin::Jovalin record;
  record.InsertExprCString("version", "9.0");
  record.InsertExprCString("Memory", "2048");
  if (selector & 0x40) {
    context.record_mode = true;
    context.record = &record;
  }
  const unsigned options = quarlo::KNOB_PARSE_NO_INCLUDE | ((selector & 0x20) ? 0x2 : 0);
  std::string errmsg;
  guarded([&] {
    quarlo::MacroStreamBuffer stream(text.data(), static_cast<int64_t>(text.size()), source);
    quarlo::parse_knob_stream(stream, table, options, context, errmsg);
  });
  quarlo::reset_logical_line_buffer();
  parse_as_template(text, table, context);
  evaluate_lines(text, table, context);
  quarlo::sort_knob_table(table);
  expand_values(table, context);
  quarlo::set_fatal_error_writer(nullptr);
  return 0;
}
