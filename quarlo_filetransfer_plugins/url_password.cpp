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

// Where the user part of `url` begins, its password's ':' (npos when it has
// no password) and the '@' that ends it (npos when there is no user part).
struct UserPartBounds {
  size_t start = 0;
  size_t colon = std::string::npos;
  size_t at = std::string::npos;
};

UserPartBounds user_part_bounds(const std::string& url) {
  UserPartBounds bounds;
  const size_t scheme_end = url.find("://");
  bounds.start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  bounds.at = user_part_end(url, bounds.start);
  if (bounds.at == std::string::npos) return bounds;
  const size_t colon = url.find(':', bounds.start);
  if (colon != std::string::npos && colon < bounds.at) bounds.colon = colon;
  return bounds;
}

}  // namespace

std::string hide_url_password(const std::string& url) {
  const UserPartBounds bounds = user_part_bounds(url);
  if (bounds.at == std::string::npos || bounds.colon == std::string::npos) return url;
  return url.substr(0, bounds.colon + 1) + "***" + url.substr(bounds.at);
}

UrlUserPart url_user_part(const std::string& url) {
  const UserPartBounds bounds = user_part_bounds(url);
  UrlUserPart part;
  if (bounds.at == std::string::npos) return part;
  const size_t user_end = bounds.colon == std::string::npos ? bounds.at : bounds.colon;
  part.user = url.substr(bounds.start, user_end - bounds.start);
  if (bounds.colon != std::string::npos) {
    part.has_password = true;
    part.password = url.substr(bounds.colon + 1, bounds.at - bounds.colon - 1);
  }
  return part;
}

}  // namespace quarlo
