// Rotation of full log files: renaming them away to "<log>.old" or to
// "<log>.<YYYYmmddTHHMMSS>", and cleaning up so that at most the configured
// number of rotated files remain ("<log>.old" always holds the oldest
// surviving lines).
#pragma once

#include <cstdint>

namespace quarlo {

// time minus (time modulo interval); time itself when interval is 0.
int64_t align_rotation_time(int64_t time, int64_t interval);

// "old" when max_num <= 1; else the local time stamp of time when text is
// NULL; else text. The result lives until the next call.
const char* rotation_suffix(const char* text, int max_num, int64_t time);

// Remembers the path whose rotated files the calls below handle.
void set_rotation_base(const char* path);

// Renames the base path to "<base>.<suffix>" (with retry); 0 on success,
// -2 when only a copy could be made, else an error code.
int rotate_log_to_suffix(const char* text, int max_num, int64_t time);
int rotate_log_to_old();

// Folds the oldest rotated files into "<base>.old" until at most max_num
// remain. Returns 0.
int cleanup_rotated_logs(int max_num);

// Moves old_name over new_name, across file systems by copying. 0 on
// success; with retry: -2 when the move failed twice but a copy was made,
// else an error number. Without retry: -1 after logging the failure.
int rotate_file_with_retry(const char* old_name, const char* new_name, bool retry);
int rotate_file(const char* old_name, const char* new_name);

}  // namespace quarlo
