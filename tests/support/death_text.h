// Death-test patterns from exact message texts.
#pragma once

#include <string>

namespace quarlo_test {

// The text with every POSIX extended-regex metacharacter quoted, so a
// death test can match a fatal message that holds parentheses or dots.
inline std::string regex_quoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace quarlo_test
