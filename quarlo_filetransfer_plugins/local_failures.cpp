/*
 * Turns an errno, or a reason already in words, into one or two "ERROR:" lines on standard error,
 * which keeps them out of the statistics record on standard output. No state is shared and nothing
 * is returned, so a caller must save errno before another call can change it.
 */
#include "quarlo_filetransfer_plugins/local_failures.h"

#include <errno.h>
#include <stdio.h>

#include <cstring>
#include <string>

#include "quarlo_utils/strings/url_text.h"

namespace quarlo {

// EINVAL is caught before strerror, whose "Invalid argument" would not tell the user what is wrong
// with the path. Only the number arrives here, so a read failing with EINVAL gets the same words.
void report_unreadable_file(const std::string& path, int error_number) {
  const char* reason = error_number == EINVAL ? "not a regular file" : strerror(error_number);
  fprintf(stderr, "ERROR: could not read %s: %s\n", path.c_str(), reason);
}

void report_unopened_output(const char* dest, int error_number) {
  fprintf(stderr, "ERROR: %s: %s\n", dest, strerror(error_number));
}

void report_unmade_beside(const char* dest, const std::string& folder, int error_number) {
  fprintf(stderr,
          "ERROR: %s: no file can be made beside it in %s, to take its place when whole: %s\n",
          dest, folder.c_str(), strerror(error_number));
}

void report_unwritten_output(const char* dest, int error_number, bool kept_for_room) {
  // Only the exact word "-" means standard output; "./-" is reported as a file. Returning here
  // also skips the kept_for_room line, as there is no earlier file to keep.
  if (strcmp(dest, "-") == 0) {
    fprintf(stderr, "ERROR: could not write to standard output: %s\n", strerror(error_number));
    return;
  }
  fprintf(stderr, "ERROR: could not write output file %s: %s\n", dest, strerror(error_number));
  if (kept_for_room) {
    fprintf(stderr,
            "ERROR: %s is kept as it was: the file system has no room for the download beside "
            "it\n",
            dest);
  }
}

void report_unwritten_record(int error_number) {
  fprintf(stderr, "ERROR: could not write the statistics record to standard output: %s\n",
          strerror(error_number));
}

void report_unopened_upload_source(const char* source, const char* reason) {
  // Every word with a scheme the plugin downloads went to the download, so
  // a scheme here is one it does not know (an upper-case one included: the
  // schemes are compared as written).
  const std::string scheme = url_scheme(source, true);
  // Without a scheme the word is simply a local path, and the reason alone explains the failure.
  if (scheme.empty()) {
    fprintf(stderr, "ERROR: %s: %s\n", source, reason);
    return;
  }
  fprintf(stderr,
          "ERROR: %s: unknown URL scheme \"%s\" (pellimar takes http, https, ftp and file); as "
          "a local file: %s\n",
          source, scheme.c_str(), reason);
}

}  // namespace quarlo
