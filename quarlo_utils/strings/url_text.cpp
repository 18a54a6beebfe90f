/*
 * Finds the scheme of a URL and builds on that test to extract the scheme or to cut the query from
 * a copy of the text.
 */
#include "quarlo_utils/strings/url_text.h"

#include <cctype>
#include <cstring>

namespace quarlo {

const char* url_scheme_end(const char* text) {
  if (!text || !isalpha(static_cast<unsigned char>(text[0]))) return nullptr;
  const char* p = text + 1;
  while (isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.') ++p;
  // The tests run left to right and stop at a NUL, so nothing past the end is read.
  if (p[0] == ':' && p[1] == '/' && p[2] == '/' && p[3] != '\0') return p;
  return nullptr;
}

std::string url_scheme(const char* text, bool lastPartOnly) {
  const char* end = url_scheme_end(text);
  if (!end) return std::string();
  const char* begin = text;
  if (lastPartOnly) {
    for (const char* p = text; p < end; ++p) {
      if (*p == '+' || *p == '-' || *p == '.') begin = p + 1;
    }
  }
  return std::string(begin, end);
}

const char* redact_url_query(const char* text, std::string& buffer) {
  buffer = text ? text : "";
  if (url_scheme_end(buffer.c_str())) {
    const size_t query = buffer.find('?');
    if (query != std::string::npos) buffer.replace(query, std::string::npos, "?...");
  }
  return buffer.c_str();
}

const char* url_for_log(const char* text) {
  thread_local std::string buffers[2];
  thread_local int next = 0;
  std::string& buffer = buffers[next];
  // Alternates between 0 and 1.
  next = 1 - next;
  return redact_url_query(text, buffer);
}

}  // namespace quarlo
