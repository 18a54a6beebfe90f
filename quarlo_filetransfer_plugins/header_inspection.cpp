// What caches said about a response: the value after "X-Cache:" and the
// host after "Via:" and its protocol, as header lines arrive.
#include <string>

#include "quarlo_filetransfer_plugins/transfer_attempt.h"

namespace quarlo {

size_t header_line_callback(char* line, size_t size, size_t count, void* context) {
  const size_t length = size * count;
  // libcurl hands a counted line, not a C string.
  const std::string text(line, length);
  static const char kSeparators[] = " \r\n";
  size_t pos = 0;
  auto next = [&]() -> std::string {
    size_t start = text.find_first_not_of(kSeparators, pos);
    if (start == std::string::npos) {
      pos = text.size();
      return "";
    }
    size_t end = text.find_first_of(kSeparators, start);
    if (end == std::string::npos) end = text.size();
    pos = end;
    return text.substr(start, end - start);
  };
  TransferStats* stats = static_cast<TransferStats*>(context);
  for (std::string token = next(); !token.empty(); token = next()) {
    if (token == "X-Cache:") {
      std::string value = next();
      if (!value.empty() && stats) stats->cache_hit_or_miss = value;
    } else if (token == "Via:") {
      next();  // the protocol
      std::string host = next();
      if (!host.empty() && stats) stats->cache_host = host;
    }
  }
  return length;
}

}  // namespace quarlo
