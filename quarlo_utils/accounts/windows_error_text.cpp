// Texts for the platform's error codes.
#include <cstring>
#include <string>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_utils/accounts/uids.h"

namespace quarlo {

const char* windows_error_text(uint32_t code) {
  thread_local std::string text;
  int host_errno = 0;
  bool from_host = false;
  if (code == 0) {
    code = quarlo_platform::last_error();
    host_errno = quarlo_platform::last_error_errno();
    from_host = host_errno != 0 || code == 0;
  }
  if (!from_host) {
    host_errno = quarlo_platform::errno_for_error_code(code);
    from_host = host_errno != 0;
  }
  if (from_host) {
    char buffer[256];
    text = strerror_r(host_errno, buffer, sizeof buffer);
  } else if (const char* own = quarlo_platform::emulated_error_text(code)) {
    text = own;
  } else {
    text = "Unknown error";
  }
  // Message texts may end in a line end, which callers never want.
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text.c_str();
}

}  // namespace quarlo
