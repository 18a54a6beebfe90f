/*
 * Hands out lines from a text or a stream behind one interface. The text source finds each line
 * itself and advances its index, while the stream source leaves the reading to
 * MyString::readLineFromFile.
 */
#include "quarlo_utils/files/opening/line_source.h"

#include <cstdlib>
#include <cstring>

#include "quarlo_utils/errors/except.h"

namespace quarlo {

bool MyString::readLineFromSource(MyStringSource& source, bool append) {
  return source.nextLine(*this, append);
}

MyStringCharSource::~MyStringCharSource() {
  if (owns_) std::free(ptr_);
  ptr_ = nullptr;
}

bool MyStringCharSource::nextLine(MyString& target, bool append) {
  const char* ptr = ptr_;
  const int64_t ix = ix_;
  // The condition is the message's own text, spaced as the message has it.
  // clang-format off
  ASSERT(ptr || ! ix);
  // clang-format on
  if (ptr == nullptr || ptr[ix] == '\0') {
    if (!append) target.assignChars("", 0);
    return false;
  }
  const char* start = ptr + ix;
  const char* newline = std::strchr(start, '\n');
  // The newline is counted too: in "ab\ncd" the first read takes 3 characters and the second takes
  // 2, which leaves ix_ at the NUL.
  const int64_t count = newline ? (newline - start) + 1 : static_cast<int64_t>(std::strlen(start));
  if (append)
    target.appendChars(start, static_cast<int>(count));
  else
    target.assignChars(start, static_cast<int>(count));
  ix_ += count;
  return true;
}

bool MyStringCharSource::atEnd() { return ptr_ == nullptr || ptr_[ix_] == '\0'; }

MyStringFpSource::~MyStringFpSource() {
  if (owns_ && fp_ != nullptr) std::fclose(fp_);
  fp_ = nullptr;
}

bool MyStringFpSource::nextLine(MyString& target, bool append) {
  return target.readLineFromFile(fp_, append);
}

// feof turns true only after a read has met the end, so false here does not promise another line.
bool MyStringFpSource::atEnd() { return std::feof(fp_) != 0; }

}  // namespace quarlo
