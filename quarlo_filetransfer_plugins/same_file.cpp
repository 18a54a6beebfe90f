#include "quarlo_filetransfer_plugins/same_file.h"

#include <curl/curl.h>

#include <string>

#include "quarlo_platform/files/files.h"

namespace quarlo {

std::string file_url_path(const char* url) {
  std::string path;
  CURLU* parsed = curl_url();
  if (!parsed) return path;
  char* text = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PATH, &text, CURLU_URLDECODE) == CURLUE_OK && text) {
    path = text;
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
