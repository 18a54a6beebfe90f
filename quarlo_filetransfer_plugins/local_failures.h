// What the statistics record cannot say about a download that failed on
// this machine: which local file, and the system's reason. Written to
// standard error beside the texts the record and the callers know.
#pragma once

namespace quarlo {

// After a file URL could not be read: "ERROR: could not read PATH: REASON"
// (REASON left out when the file now opens).
void report_unreadable_file_url(const char* url);

// After "ERROR: could not open output file DEST": "ERROR: DEST: REASON",
// the reason `error_number` (an errno) gives.
void report_unopened_output(const char* dest, int error_number);

}  // namespace quarlo
