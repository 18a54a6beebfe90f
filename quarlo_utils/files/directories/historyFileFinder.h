// Finding a history file and its time-stamped predecessors
// ("<history>.<ISO 8601 local time>"), oldest first.
#pragma once

#include <cstdint>

namespace quarlo {

// Lists the rotated files of the file named by the knob, oldest first, then
// the file itself when it exists, then NULL. One allocation; free it with
// release_history_file_list. NULL (count untouched) when the knob is unset.
char** list_history_files(const char* knob_name, int* count);
void release_history_file_list(char** list);

// Whether name is a rotated file of the last base searched; *time gets its
// time stamp as seconds since the epoch, or -1.
bool is_history_file(const char* name, int64_t* time);

}  // namespace quarlo
