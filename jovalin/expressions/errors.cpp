/*
 * Each recording overwrites code and text together, so only the latest error is kept.
 */
#include "jovalin/expressions/errors.h"

namespace jovalin {

int32_t LastErrorCode = 0;
std::string LastErrorText;

void RecordError(int32_t code, const char* text) {
  LastErrorCode = code;
  // Assigning a null pointer to std::string is undefined behaviour.
  if (text) {
    LastErrorText = text;
  } else {
    LastErrorText.clear();
  }
}

void RecordError(int32_t code, const std::string& text) {
  LastErrorCode = code;
  LastErrorText = text;
}

}  // namespace jovalin
