// What the statistics record cannot say about a download that failed on
// this machine: which local file, and the system's reason. Written to
// standard error beside the texts the record and the callers know.
#pragma once

#include <cstdint>
#include <string>

namespace quarlo {

// After a file URL's file could not be opened or read: "ERROR: could not
// read PATH: REASON", the reason `error_number` (an errno) gives; EINVAL,
// the open's refusal of anything but a regular file, is "not a regular
// file".
void report_unreadable_file(const std::string& path, int error_number);

// After "ERROR: could not open output file DEST": "ERROR: DEST: REASON",
// the reason `error_number` (an errno) gives.
void report_unopened_output(const char* dest, int error_number);

// After "ERROR: could not open output file DEST", where DEST is there and
// writable but no file could be made beside it in FOLDER: "ERROR: DEST: no
// file can be made beside it in FOLDER, to take its place when whole:
// REASON".
void report_unmade_beside(const char* dest, const std::string& folder, int error_number);

// After a write, cut, flush or close of the download's output failed, or
// its rename into DEST's place: "ERROR: could not write output file DEST:
// REASON", or for DEST "-" "ERROR: could not write to standard output:
// REASON". When DEST was there before and the file system had no room for
// the download beside it (`kept_for_room`), a second line says DEST was
// kept: "ERROR: DEST is kept as it was: the file system has no room for
// the download beside it".
void report_unwritten_output(const char* dest, int error_number, bool kept_for_room = false);

// After the statistics record could not be written whole:
// "ERROR: could not write the statistics record to standard output: REASON".
void report_unwritten_record(int error_number);

// After "ERROR: File SOURCE could not be opened" (or "fstat failed"):
// "ERROR: SOURCE: REASON"; for a SOURCE that looks like a URL of a scheme
// the plugin does not download, "ERROR: SOURCE: unknown URL scheme "S"
// (pellimar takes http, https, ftp and file); as a local file: REASON".
void report_unopened_upload_source(const char* source, const char* reason);

}  // namespace quarlo
