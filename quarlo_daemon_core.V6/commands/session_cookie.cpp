/*
 * Keeps the cookie in force and the one it last replaced; matching accepts either, while copying
 * hands out only the current one.
 */
#include "quarlo_daemon_core.V6/commands/session_cookie.h"

#include <cstdlib>
#include <cstring>

namespace quarlo {

bool SessionCookie::set(int length, const unsigned char* bytes) {
  if (has_cookie_) {
    previous_cookie_ = cookie_;
    has_previous_cookie_ = true;
  }
  has_cookie_ = bytes != nullptr && length > 0;
  cookie_.assign(has_cookie_ ? reinterpret_cast<const char*>(bytes) : "",
                 has_cookie_ ? static_cast<size_t>(length) : 0);
  return true;
}

bool SessionCookie::matches(const char* text) const {
  if (!text) return false;
  // A cookie is text: its bytes may end in the NUL that was set with it.
  return (has_cookie_ && std::strcmp(cookie_.c_str(), text) == 0) ||
         (has_previous_cookie_ && std::strcmp(previous_cookie_.c_str(), text) == 0);
}

bool SessionCookie::copy(int& length, unsigned char*& bytes) const {
  // A pointer that is already set is refused, since overwriting it would lose the caller's buffer.
  if (bytes || !has_cookie_) return false;
  // The extra byte holds the closing NUL, which length leaves out. The caller owns the buffer and
  // releases it with free().
  bytes = static_cast<unsigned char*>(std::malloc(cookie_.size() + 1));
  if (!bytes) return false;
  std::memcpy(bytes, cookie_.data(), cookie_.size());
  bytes[cookie_.size()] = 0;
  length = static_cast<int>(cookie_.size());
  return true;
}

}  // namespace quarlo
