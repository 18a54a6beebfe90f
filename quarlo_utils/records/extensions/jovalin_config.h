// Applies the configuration to the record language: strict evaluation, the
// expression cache, user function libraries and the user maps; on the first
// call it also adds the extension functions and routes evaluation traces
// into the log. The configuration load ends with it, first load and reloads.
#pragma once

#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

void configure_jovalin_support();

// The evaluation trace printer: the line as given, at D_FULLDEBUG.
void jovalin_trace_to_log(const char* line);

// Paths of the user libraries (and the user Python library) that loaded;
// each is loaded at most once per process.
StringList& loaded_user_libraries();

// Tests: forget registration and loaded libraries, so the next call behaves
// as the first. The function table itself keeps what was added.
void reset_jovalin_support_for_tests();

}  // namespace quarlo
