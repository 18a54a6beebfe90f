#include "jovalin/source.h"

namespace jovalin {

int FileLexerSource::NextChar() {
  lastChar = file ? std::fgetc(file) : -1;
  if (lastChar == EOF) lastChar = -1;
  return lastChar;
}

void FileLexerSource::PushBackChar() {
  if (file && lastChar >= 0) std::ungetc(lastChar, file);
}

bool FileLexerSource::IsExhausted() { return !file || std::feof(file); }

int CharLexerSource::NextChar() {
  if (!text || text[offset] == '\0') {
    lastChar = -1;
    return lastChar;
  }
  lastChar = static_cast<unsigned char>(text[offset++]);
  return lastChar;
}

// Only a byte that was really taken can be given back: stepping back after
// the end would hand the last byte of the text out a second time.
void CharLexerSource::PushBackChar() {
  if (lastChar >= 0 && offset > 0) --offset;
}

bool CharLexerSource::IsExhausted() { return !text || text[offset] == '\0'; }

namespace {
// A string source ends at the end of the string or at a NUL byte inside it.
int ByteAt(const std::string* s, int32_t offset) {
  if (!s || offset < 0 || static_cast<size_t>(offset) >= s->size()) return -1;
  unsigned char c = static_cast<unsigned char>((*s)[offset]);
  return c == 0 ? -1 : c;
}
}  // namespace

int StringLexerSource::NextChar() {
  lastChar = ByteAt(text, offset);
  if (lastChar >= 0) ++offset;
  return lastChar;
}

void StringLexerSource::PushBackChar() {
  if (lastChar >= 0 && offset > 0) --offset;
}

bool StringLexerSource::IsExhausted() { return ByteAt(text, offset) < 0; }

}  // namespace jovalin
