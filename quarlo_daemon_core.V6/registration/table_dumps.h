// The one layout of the handler tables' dumps, which each table writes of
// itself (its `log`): a blank line, the title, the rule, a line per
// registered row and a blank line, each led by the indent, "DaemonCore--> "
// when none is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarlo {

// "NULL" for a missing text, as the dumps have always shown it.
const char* text_or_null(const char* text);
// One row of a dump, printf-style.
std::string table_row_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_handler_table(uint32_t flags, const char* indent, const char* title, const char* rule,
                       const std::vector<std::string>& rows);

}  // namespace quarlo
