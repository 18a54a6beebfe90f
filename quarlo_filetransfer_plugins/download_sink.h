// The body sink of every download.
//
// A resumed attempt asks for the bytes from an offset on, and the reply
// decides where its body belongs: a 206 from that offset is appended; a 206
// from an earlier offset (caches align ranges to blocks) is written where it
// says it starts, after the output is cut back there; any other reply is the
// whole body and replaces the output. A 206 that starts past the offset, or
// names no start, cannot be placed: the download must start again from the
// beginning. So the finished file never holds a byte twice or a gap.
//
// The body of a reply whose status fails the download (above 400) is stored
// only where the output is written as it goes and was opened afresh
// (standard output, a device, a fifo): the run's file beside DEST holds no
// byte of an error page, and a partial download kept for resuming is
// neither cut nor added to.
#pragma once

#include <curl/curl.h>
#include <stdio.h>

#include <cstddef>
#include <cstdint>

namespace quarlo {

struct DownloadSink {
  FILE* out = nullptr;
  CURL* handle = nullptr;
  bool resumed = false;  // this attempt asked for a range from `offset`
  int64_t offset = 0;
  bool placed = false;           // the reply's place has been decided
  bool unplaceable = false;      // ... and it has none
  int64_t written = 0;           // body bytes this attempt handed to the output
  bool store_error_body = true;  // see above
  bool error_reply = false;      // the reply's status fails it, and its body is dropped
  int write_error = 0;           // errno of the write or cut that failed, else 0
  // The output is synced to disk before it is used (the staged file): its
  // bytes are sent on to the device while the body comes, every few
  // megabytes, so the sync at the end waits for little more than the last.
  bool write_ahead = false;
  int64_t written_ahead = 0;  // `written` when the last write ahead started

  // Decides where the current reply's body goes (nowhere for a dropped error
  // reply), cutting the output back as needed; false when the body must not
  // be written.
  bool place_reply();
};

// The libcurl write function over a DownloadSink.
size_t download_body_writer(char* data, size_t size, size_t count, void* sink);

// The write function of a body whose place needs no deciding (an ftp
// download's, a file URL's) over a DownloadSink: ftp_body_writer into the
// sink's output, counted.
size_t direct_sink_writer(char* data, size_t size, size_t count, void* sink);

// Cuts the output back to `length` bytes; later writes append from there.
bool cut_output(FILE* out, int64_t length);

}  // namespace quarlo
