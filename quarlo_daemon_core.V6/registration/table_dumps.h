// The one layout of the handler tables' dumps, which each table writes of
// itself (its `log`): a blank line, the title, the rule, a line per
// registered row and a blank line, each led by the indent, "DaemonCore--> "
// when none is given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quarlo {

// "NULL" for a missing text, as the dumps have always shown it.
const char* text_or_null(const char* text);
// One row of a dump, printf-style.
std::string table_row_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The line of a command's or reaper's row: "NUM: DESCRIPTION HANDLER", or
// an empty text for a free slot (no handler).
template <class Row>
std::string handler_row_text(const Row& row) {
  if (!row.handler && !row.handlercpp) return std::string();
  return table_row_text("%d: %s %s", row.num, text_or_null(row.descrip),
                        text_or_null(row.handler_descrip));
}

// Writes the dump when `flags` are logged: `row_text(i)` gives the line of
// row i of the `count`, or an empty text for a free slot, which is skipped.
void log_handler_table(uint32_t flags, const char* indent, const char* title, const char* rule,
                       int count, const std::function<std::string(int)>& row_text);

}  // namespace quarlo
