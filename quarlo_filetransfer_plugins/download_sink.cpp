#include "quarlo_filetransfer_plugins/download_sink.h"

#include <curl/header.h>
#include <stdlib.h>

#include "quarlo_platform/files/files.h"
#include "quarlo_utils/strings/ascii_compare.h"

#include "quarlo_filetransfer_plugins/transfer_attempt.h"

namespace quarlo {
namespace {

// Where the body of the current reply starts according to its Content-Range
// ("bytes START-END/TOTAL"), or -1 when it names none.
int64_t content_range_start(CURL* handle) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return -1;
  }
  const char* text = header->value;
  while (*text == ' ') ++text;
  if (quarlo::strnicmp_ascii(text, "bytes", 5) != 0) return -1;
  text += 5;
  while (*text == ' ') ++text;
  if (*text < '0' || *text > '9') return -1;
  char* end = nullptr;
  unsigned long long start = strtoull(text, &end, 10);
  if (*end != '-' || start > INT64_MAX) return -1;
  return static_cast<int64_t>(start);
}

}  // namespace

bool cut_output(FILE* out, int64_t length) {
  return fflush(out) == 0 &&
         quarlo_platform::resize_descriptor(quarlo_platform::stream_descriptor(out), length) == 0 &&
         fseeko(out, 0, SEEK_END) == 0;
}

bool DownloadSink::place_reply() {
  placed = true;
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  if (code != 206) return cut_output(out, 0);
  const int64_t start = content_range_start(handle);
  if (start < 0 || start > offset) {
    unplaceable = true;
    return false;
  }
  return start == offset || cut_output(out, start);
}

size_t download_body_writer(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  if (sink->resumed && !sink->placed && !sink->place_reply()) return 0;
  const size_t written = fwrite(data, size, count, sink->out);
  sink->written += static_cast<int64_t>(written * size);
  return written;
}

size_t ftp_sink_writer(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const size_t written = ftp_body_writer(data, size, count, sink->out);
  sink->written += static_cast<int64_t>(written * size);
  return written;
}

}  // namespace quarlo
