#include "quarlo_filetransfer_plugins/file_url_source.h"

#include <curl/curl.h>
#include <errno.h>

#include <memory>

#include "quarlo_filetransfer_plugins/same_file.h"
#include "quarlo_platform/files/files.h"

namespace quarlo {
namespace {

// Bytes read at a time: large enough that the calls cost little beside the
// copying, small enough to be nothing beside the program.
constexpr size_t kReadBytes = 256 * 1024;

}  // namespace

FileUrlSource::FileUrlSource(const char* url) : path_(file_url_path(url)) {}

FileUrlSource::~FileUrlSource() {
  if (descriptor_ >= 0) quarlo_platform::close_descriptor(descriptor_);
}

bool FileUrlSource::open() {
  // The open never blocks (a fifo) and refuses anything but a regular file.
  descriptor_ = quarlo_platform::open_regular_file_to_read(path_.c_str());
  if (descriptor_ < 0) error_ = errno;
  return descriptor_ >= 0;
}

int FileUrlSource::readInto(DownloadSink& sink) {
  const std::unique_ptr<char[]> buffer(new char[kReadBytes]);
  for (;;) {
    const int64_t got = quarlo_platform::read_descriptor(descriptor_, buffer.get(), kReadBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_ = errno != 0 ? errno : EIO;
      return CURLE_FILE_COULDNT_READ_FILE;
    }
    if (got == 0) return CURLE_OK;
    bytes_read_ += got;
    const size_t length = static_cast<size_t>(got);
    if (direct_sink_writer(buffer.get(), 1, length, &sink) != length) return CURLE_WRITE_ERROR;
  }
}

}  // namespace quarlo
