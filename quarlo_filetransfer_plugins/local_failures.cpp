#include "quarlo_filetransfer_plugins/local_failures.h"

#include <errno.h>
#include <stdio.h>

#include <cstring>
#include <string>

#include "quarlo_filetransfer_plugins/same_file.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/strings/url_text.h"

namespace quarlo {

namespace {

// Why a file that opens could not be read from `offset` on: the same read
// again fails the same way (a bad block stays bad); "" when it now reads.
std::string read_failure_at(int descriptor, int64_t offset) {
  if (offset < 0) return "";
  char byte = 0;
  if (quarlo_platform::seek_descriptor(descriptor, offset, quarlo_platform::SeekFrom::Start) < 0) {
    return strerror(errno);
  }
  int64_t got = -1;
  do {
    got = quarlo_platform::read_descriptor(descriptor, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return strerror(errno);
  return got == 0 ? "the file ended after " + std::to_string(offset) + " bytes" : "";
}

}  // namespace

void report_unreadable_file_url(const char* url, int64_t offset) {
  const std::string path = file_url_path(url);
  if (path.empty()) return;
  // libcurl keeps the reason to itself: the same open again finds it. The
  // open never blocks (a FIFO) and reads nothing.
  const int descriptor = quarlo_platform::open_regular_file_to_read(path.c_str());
  if (descriptor >= 0) {
    const std::string reason = read_failure_at(descriptor, offset);
    quarlo_platform::close_descriptor(descriptor);
    if (reason.empty()) {
      fprintf(stderr, "ERROR: could not read %s\n", path.c_str());
    } else {
      fprintf(stderr, "ERROR: could not read %s: %s\n", path.c_str(), reason.c_str());
    }
    return;
  }
  // The open refuses anything but a regular file with EINVAL, which would
  // read as a fault of the call.
  const char* reason = errno == EINVAL ? "not a regular file" : strerror(errno);
  fprintf(stderr, "ERROR: could not read %s: %s\n", path.c_str(), reason);
}

void report_unopened_output(const char* dest, int error_number) {
  fprintf(stderr, "ERROR: %s: %s\n", dest, strerror(error_number));
}

void report_unwritten_output(const char* dest, int error_number) {
  if (strcmp(dest, "-") == 0) {
    fprintf(stderr, "ERROR: could not write to standard output: %s\n", strerror(error_number));
  } else {
    fprintf(stderr, "ERROR: could not write output file %s: %s\n", dest, strerror(error_number));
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
