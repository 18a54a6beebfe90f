// Serialised fields as they arrive from a peer, quoted record values, and
// printf formats given in configuration macros.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quarlo_utils/strings/printf_format_scan.h"
#include "quarlo_utils/strings/serial_text.h"

// Passes one input, as NUL-terminated text, through three independent parsers in turn and checks
// none of their results.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();

  quarlo::SerialTextReader reader(c);
  for (int step = 0; step < 64; ++step) {
    int i;
    int64_t wide;
    uint64_t uwide;
    unsigned u;
    bool b;
    quarlo::MyString field;
    // The chain stops at the first reader that succeeds, so a later one runs only when those
    // before it failed in this step.
    const bool progressed = reader.readInt(i) || reader.readInt64(wide) ||
                            reader.readUInt64(uwide) || reader.readUInt(u) || reader.readBool(b) ||
                            reader.readStringUntil(field, "*");
    // The separator is tried even when no field was read; only both failing ends the loop early.
    if (!reader.expectSeparator("*") && !progressed) break;
  }

  quarlo::plain_quoted_string_length(c);

  const char* cursor = c;
  quarlo::PrintfConversion conv;
  while (*cursor != '\0') {
    const char* before = cursor;
    quarlo::scan_printf_conversion(&cursor, &conv);
    // Without this, a scan that leaves the cursor in place would repeat forever.
    if (cursor == before) break;
  }
  return 0;
}
