// The small texts of the token-request records: authorization lists split
// at blanks and commas and joined with commas, request numbers read from
// their text, and the error answers.
#pragma once

#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"

namespace quarlo {

class ErrorStack;

// The words of text between blanks and commas, empty words dropped.
std::vector<std::string> split_names(const std::string& text);
// The names joined with ",".
std::string join_names(const std::vector<std::string>& names);
// The leading decimal number of text (blanks and a sign allowed before it,
// anything after it ignored); false with no digits or outside int.
bool request_number_of(const std::string& text, int& number);

// An answer's error: its text and code, set together.
struct TokenReplyError {
  std::string text;
  int code = 0;
  bool present = false;
  bool set() const { return present; }
  void assign(const char* message, int error_code) {
    text = message;
    code = error_code;
    present = true;
  }
  // The stack's full text and the code of its newest entry.
  void assign(const ErrorStack& errors);
  // Inserts "ErrorString" and "ErrorCode" into the record.
  void insert_into(jovalin::Jovalin& record) const;
};

}  // namespace quarlo
