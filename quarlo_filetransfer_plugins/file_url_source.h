// A file URL's file, read by the plugin itself. libcurl's reader stops where
// the file's status said it ends and takes a failed read for the end of the
// file: a file that grew was cut short, and one whose status says 0 bytes
// and whose read fails (/proc/self/mem) was a download of nothing reported
// as a success. Here the file is read to its end whatever its size said,
// and a read that fails fails the download with the system's reason.
//
// Only a regular file is read: a folder would read as an empty file, and a
// fifo nobody writes to, or a device, would hold the run for ever.
#pragma once

#include <cstdint>
#include <string>

#include "quarlo_filetransfer_plugins/download_sink.h"

namespace quarlo {

class FileUrlSource {
 public:
  // The file `url` names, as libcurl would open it; a URL libcurl reads no
  // file from names none (path() is empty) and is left to libcurl.
  explicit FileUrlSource(const char* url);
  ~FileUrlSource();
  FileUrlSource(const FileUrlSource&) = delete;
  FileUrlSource& operator=(const FileUrlSource&) = delete;

  const std::string& path() const { return path_; }
  // The errno of the open or read that failed, else 0.
  int error() const { return error_; }
  int64_t bytesRead() const { return bytes_read_; }

  // Opens the file when it is a regular file; false with error() set.
  bool open();
  // Reads the open file from its start to its end into the sink: CURLE_OK;
  // CURLE_WRITE_ERROR when the sink took less than it was given (its
  // write_error says why); CURLE_FILE_COULDNT_READ_FILE when a read failed.
  int readInto(DownloadSink& sink);

 private:
  std::string path_;
  int descriptor_ = -1;
  int error_ = 0;
  int64_t bytes_read_ = 0;
};

}  // namespace quarlo
