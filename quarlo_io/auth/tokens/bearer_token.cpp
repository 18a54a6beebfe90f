#include "quarlo_io/auth/tokens/bearer_token.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarlo_platform/files/files.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

// A file this long or longer is refused.
constexpr size_t kTokenFileLimit = kLargestBearerToken + 1;

// Trims the text into token; false (token empty) when it holds "\r\n".
bool normalize_token(std::string text, std::string& token) {
  token.clear();
  trim_whitespace(text);
  if (text.find("\r\n") != std::string::npos) {
    dprintf(D_SECURITY,
            "Token discovery failure: token contains non-permitted character sequence "
            "(\\r\\n)\n");
    return false;
  }
  token = std::move(text);
  return true;
}

// A missing file is no failure: the token is then empty.
bool read_token_file(const char* path, std::string& token) {
  token.clear();
  dprintf(D_FULLDEBUG, "Looking for token in file %s\n", path);
  const int fd = safe_open_existing(path, quarlo_platform::_O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    const int error = errno;
    dprintf(D_SECURITY, "Token discovery failure: failed to open file %s: %s (errno=%d).\n", path,
            strerror(error), error);
    return false;
  }
  std::string bytes(kTokenFileLimit, '\0');
  const ptrdiff_t count = read_fully(fd, bytes.data(), bytes.size());
  const int error = errno;
  quarlo_platform::close_descriptor(fd);
  if (count < 0) {
    dprintf(D_SECURITY, "Token discovery failure: failed to read file %s: %s (errno=%d).\n", path,
            strerror(error), error);
    return false;
  }
  if (static_cast<size_t>(count) == kTokenFileLimit) {
    dprintf(D_SECURITY, "Token discovery failure: token was larger than 16KB limit.\n");
    return false;
  }
  bytes.resize(static_cast<size_t>(count));
  return normalize_token(std::move(bytes), token);
}

// The SciTokens library is never loaded here; the failure is not
// remembered, so every call says so.
bool start_scitokens_library() {
  dprintf(D_SECURITY, "SciTokens is not supported on Windows.\n");
  return false;
}

}  // namespace

std::string discover_bearer_token() {
  std::string token;
  const char* value = getenv("BEARER_TOKEN");
  if (value && *value) {
    if (!normalize_token(value, token)) return "";
    if (!token.empty()) return token;
  }
  if (const char* path = getenv("BEARER_TOKEN_FILE")) {
    if (!read_token_file(path, token)) return "";
    if (!token.empty()) return token;
  }
  return "";
}

bool validate_scitoken(const std::string&, std::string&, std::string&, int64_t&,
                       std::vector<std::string>&, std::vector<std::string>&,
                       std::vector<std::string>&, std::string&, int, ErrorStack* errors) {
  // Everything else a validation does (the audit decode, the audiences,
  // the claims) comes after the library has started, which it never does
  // here.
  start_scitokens_library();
  if (errors) errors->pushEntry("SCITOKENS", 1, "Failed to open SciTokens library.");
  return false;
}

}  // namespace quarlo
