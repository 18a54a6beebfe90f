#include "quarlo_filetransfer_plugins/same_file.h"

#include <curl/curl.h>

#include <cstring>
#include <string>

#include "quarlo_platform/files/files.h"

namespace quarlo {

std::string file_url_path(const char* url) {
  std::string path;
  CURLU* parsed = curl_url();
  if (!parsed) return path;
  char* text = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PATH, &text, 0) == CURLUE_OK && text) {
    // Decoded as libcurl's file reader decodes it: any byte but a zero,
    // which would end the path early. (The URL interface's own decoding
    // refuses control characters too, and a name may hold them.)
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, text, 0, &length);
    if (decoded && memchr(decoded, '\0', static_cast<size_t>(length)) == nullptr) {
      path.assign(decoded, static_cast<size_t>(length));
    }
    curl_free(decoded);
  }
  curl_free(text);
  curl_url_cleanup(parsed);
  return path;
}

bool file_url_names(const char* url, const char* dest) {
  const std::string path = file_url_path(url);
  if (path.empty()) return false;
  quarlo_platform::FileStat source_status{}, dest_status{};
  return quarlo_platform::stat_path(path.c_str(), &source_status) == 0 &&
         quarlo_platform::stat_path(dest, &dest_status) == 0 &&
         source_status.device == dest_status.device && source_status.inode == dest_status.inode;
}

}  // namespace quarlo
