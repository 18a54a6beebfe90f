#include "quarlo_filetransfer_plugins/url_password.h"

namespace quarlo {
namespace {

const char kAuthorityEnds[] = "/?#";

bool is_port_number(const std::string& text, size_t begin, size_t end) {
  if (begin >= end) return false;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The end of the authority that starts at `from`.
size_t authority_end(const std::string& url, size_t from) {
  const size_t end = url.find_first_of(kAuthorityEnds, from);
  return end == std::string::npos ? url.size() : end;
}

// The position of the '@' that ends the user part of the authority starting
// at `start`, or npos when there is no user part.
size_t user_part_end(const std::string& url, size_t start) {
  const size_t end = authority_end(url, start);
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start && at < end) return at;
  // No '@' before the first '/': either a plain "host:port/path", or a
  // password holding a '/' that ended the authority too early.
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon >= end || is_port_number(url, colon + 1, end)) {
    return std::string::npos;
  }
  const size_t next_at = url.find('@', end);
  if (next_at == std::string::npos) return std::string::npos;
  return url.rfind('@', authority_end(url, next_at) - 1);
}

}  // namespace

std::string hide_url_password(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const size_t at = user_part_end(url, start);
  if (at == std::string::npos) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;  // a user without a password
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace quarlo
