// What the statistics record cannot say about a download that failed on
// this machine: which local file, and the system's reason. Written to
// standard error beside the texts the record and the callers know.
#pragma once

#include <cstdint>

namespace quarlo {

// After a file URL could not be read: "ERROR: could not read PATH: REASON"
// (REASON left out when the file now opens and reads from `offset` on,
// the bytes the attempt received; a negative offset reads nothing).
void report_unreadable_file_url(const char* url, int64_t offset = -1);

// After "ERROR: could not open output file DEST": "ERROR: DEST: REASON",
// the reason `error_number` (an errno) gives.
void report_unopened_output(const char* dest, int error_number);

// After a write, cut, flush or close of the download's output failed:
// "ERROR: could not write output file DEST: REASON", or for DEST "-"
// "ERROR: could not write to standard output: REASON".
void report_unwritten_output(const char* dest, int error_number);

// After the statistics record could not be written whole:
// "ERROR: could not write the statistics record to standard output: REASON".
void report_unwritten_record(int error_number);

// After "ERROR: File SOURCE could not be opened" (or "fstat failed"):
// "ERROR: SOURCE: REASON"; for a SOURCE that looks like a URL of a scheme
// the plugin does not download, "ERROR: SOURCE: unknown URL scheme "S"
// (pellimar takes http, https, ftp and file); as a local file: REASON".
void report_unopened_upload_source(const char* source, const char* reason);

}  // namespace quarlo
