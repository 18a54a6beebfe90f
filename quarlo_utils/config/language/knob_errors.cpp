/*
 * Formats a printf-style message and delivers it to one place. The table's error stack wins over
 * the stream, and with neither the message is dropped.
 */
#include "quarlo_utils/config/language/knob_errors.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "quarlo_utils/errors/error_stack.h"

namespace quarlo {

void report_knob_error(KnobTable& table, FILE* stream, int code, const char* prefix,
                       const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring call uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string message;
  bool formatted = length >= 0;
  if (formatted) {
    // The extra byte is for the terminator vsnprintf writes; it is cut off again below.
    message.resize(static_cast<size_t>(length) + 1);
    formatted = vsnprintf(message.data(), message.size(), format, again) >= 0;
    message.resize(static_cast<size_t>(length));
  }
  va_end(again);

  if (table.error_stack) {
    const char* tag = (table.option_bits & KNOB_TABLE_SUBMIT_MODE) ? "Submit" : "Config";
    table.error_stack->pushEntry(tag, code, formatted ? message.c_str() : "null");
    return;
  }
  if (!stream) return;
  if (!formatted) {
    fprintf(stream, "ERROR %d", code);
    return;
  }
  if (prefix && *prefix) {
    const size_t n = strlen(prefix);
    // The prefix is not empty here, so n - 1 is a valid index.
    fprintf(stream, prefix[n - 1] == '\n' ? "%s%s" : "%s %s", prefix, message.c_str());
  } else {
    fputs(message.c_str(), stream);
  }
  fflush(stream);
}

}  // namespace quarlo
