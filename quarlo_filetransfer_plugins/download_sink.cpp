#include "quarlo_filetransfer_plugins/download_sink.h"

#include <curl/header.h>
#include <errno.h>
#include <stdlib.h>

#include "quarlo_platform/files/file_protection.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/strings/ascii_compare.h"

#include "quarlo_filetransfer_plugins/transfer_attempt.h"

namespace quarlo {
namespace {

// A reply whose status is above this fails the download (400 itself counts
// as success).
constexpr long kLastSucceedingStatus = 400;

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
  if (code > kLastSucceedingStatus && !store_error_body) {
    error_reply = true;
    return true;
  }
  if (!resumed) return true;
  bool cut = true;
  if (code != 206) {
    cut = cut_output(out, 0);
  } else {
    const int64_t start = content_range_start(handle);
    if (start < 0 || start > offset) {
      unplaceable = true;
      return false;
    }
    cut = start == offset || cut_output(out, start);
  }
  if (!cut) write_error = errno;
  return cut;
}

namespace {

// Bytes written between two starts of the write ahead (see write_ahead).
constexpr int64_t kWriteAheadBytes = 8 * 1024 * 1024;

// Counts what reached the output, and keeps the reason of a short write.
size_t count_written(DownloadSink& sink, size_t written, size_t size, size_t count) {
  if (written < count && sink.write_error == 0) sink.write_error = errno;
  sink.written += static_cast<int64_t>(written * size);
  if (sink.write_ahead && sink.written - sink.written_ahead >= kWriteAheadBytes) {
    sink.written_ahead = sink.written;
    // The whole file from its start: pages already on their way are passed
    // over at no cost. A file system that cannot is synced at the end alone.
    quarlo_platform::start_writeback(quarlo_platform::stream_descriptor(sink.out), 0);
  }
  return written;
}

}  // namespace

size_t download_body_writer(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  if (!sink->placed && !sink->place_reply()) return 0;
  if (sink->error_reply) return size * count;
  return count_written(*sink, fwrite(data, size, count, sink->out), size, count);
}

size_t direct_sink_writer(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  return count_written(*sink, ftp_body_writer(data, size, count, sink->out), size, count);
}

}  // namespace quarlo
