// The reader of an upload's source: libcurl takes the local file through it,
// and every read is checked. A read that fails, or a file that ends before
// the size the upload announced, aborts the transfer at once, so a server is
// never left waiting for bytes that will not come and a short file is never
// taken for a whole one; a file that grew sends only the size announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarlo {

struct UploadSource {
  int descriptor = -1;
  int64_t size = 0;          // the bytes the upload announced
  int64_t sent = 0;          // the bytes handed to libcurl so far
  int read_error = 0;        // errno of the read that failed, else 0
  bool ended_early = false;  // the file ended before `size` bytes

  // True when the reader ended the transfer (a failed read or an early end).
  bool failed() const { return read_error != 0 || ended_early; }
  // Why the source could not be sent whole, for the record and standard
  // error: "Could not read SOURCE after SENT of SIZE bytes: REASON".
  std::string failure(const char* source) const;
};

// The libcurl read function over an UploadSource.
size_t upload_source_reader(char* buffer, size_t size, size_t count, void* source);

}  // namespace quarlo
