#include "quarlo_filetransfer_plugins/upload_source.h"

#include <curl/curl.h>
#include <errno.h>

#include <algorithm>
#include <cstring>

#include "quarlo_platform/files/files.h"

namespace quarlo {

std::string UploadSource::failure(const char* path) const {
  const char* reason = read_error != 0 ? strerror(read_error) : "the file ended early";
  return "Could not read " + std::string(path) + " after " + std::to_string(sent) + " of " +
         std::to_string(size) + " bytes: " + reason;
}

size_t upload_source_reader(char* buffer, size_t size, size_t count, void* user) {
  auto* source = static_cast<UploadSource*>(user);
  const int64_t left = source->size - source->sent;
  if (left <= 0) return 0;
  const size_t wanted = static_cast<size_t>(std::min<int64_t>(left, int64_t(size * count)));
  int64_t got = -1;
  do {
    got = quarlo_platform::read_descriptor(source->descriptor, buffer, wanted);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    source->read_error = errno != 0 ? errno : EIO;
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) {
    source->ended_early = true;
    return CURL_READFUNC_ABORT;
  }
  source->sent += got;
  return static_cast<size_t>(got);
}

}  // namespace quarlo
