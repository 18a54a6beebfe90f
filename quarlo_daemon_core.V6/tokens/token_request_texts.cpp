/*
 * Converts between the text and value forms used in token-request records, and carries an error
 * into a reply record.
 */
#include "quarlo_daemon_core.V6/tokens/token_request_texts.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "quarlo_utils/errors/error_stack.h"

namespace quarlo {

std::vector<std::string> split_names(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of(" ,", start);
    const size_t stop = end == std::string::npos ? text.size() : end;
    // Neighbouring separators give an empty stretch, which is dropped: "a, b" yields "a", then
    // nothing at the blank, then "b".
    if (stop > start) names.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return names;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ",";
    joined += name;
  }
  return joined;
}

bool request_number_of(const std::string& text, int& number) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // Cleared first because strtol sets errno on overflow but never resets it.
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  // The int bounds matter where long is wider. On false, number is left unchanged; "12abc" gives
  // 12.
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  number = static_cast<int>(value);
  return true;
}

void TokenReplyError::assign(const ErrorStack& errors) {
  text = errors.fullText();
  code = errors.codeAt(0);
  present = true;
}

void TokenReplyError::insert_into(jovalin::Jovalin& record) const {
  record.InsertString("ErrorString", text);
  record.InsertInt("ErrorCode", code);
}

}  // namespace quarlo
