/*
 * Lays out handler-table dumps: a callback supplies each row's line, and the shared writer adds
 * the indent and skips empty ones.
 */
#include "quarlo_daemon_core.V6/registration/table_dumps.h"

#include <cstdarg>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

const char* text_or_null(const char* text) { return text ? text : "NULL"; }

std::string table_row_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  MyString text;
  text.vassignFormatted(format, args);
  va_end(args);
  // Copied into the returned std::string before the local MyString goes away.
  return text.c_str();
}

void log_handler_table(uint32_t flags, const char* indent, const char* title, const char* rule,
                       int count, const std::function<std::string(int)>& row_text) {
  // Tested first, so a disabled category costs no row formatting.
  if (!dprintf_category_enabled(flags)) return;
  if (!indent) indent = "DaemonCore--> ";
  dprintf(flags, "\n");
  dprintf(flags, "%s%s\n", indent, title);
  dprintf(flags, "%s%s\n", indent, rule);
  for (int i = 0; i < count; ++i) {
    const std::string row = row_text(i);
    // Passed as an argument, so a percent sign in a description is not read as a format.
    if (!row.empty()) dprintf(flags, "%s%s\n", indent, row.c_str());
  }
  dprintf(flags, "\n");
}

}  // namespace quarlo
