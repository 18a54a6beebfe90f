/*
 * Reads bytes from a stream, and keeps the window of readable bytes for sources over memory.
 * BindMemory resets position and window; ExtendMemory widens the window of a NUL-terminated text
 * when reading catches up with its end.
 */
#include "jovalin/text_forms/source.h"

#include <cstring>

namespace jovalin {

int FileLexerSource::NextChar() {
  if (!file) return lastChar = -1;
  lastChar = locked ? getc_unlocked(file) : std::fgetc(file);
  if (lastChar == EOF) lastChar = -1;
  return lastChar;
}

void FileLexerSource::PushBackChar() {
  if (file && lastChar >= 0) std::ungetc(lastChar, file);
}

bool FileLexerSource::IsExhausted() {
  // feof turns true only after a read has met the end, so even an empty file is not exhausted
  // before the first NextChar.
  return !file || (locked ? feof_unlocked(file) : std::feof(file));
}

void LexerSource::BindMemory(const char* text, int32_t start, int32_t length, bool nulTerminated) {
  static const char kEmpty[] = "";
  memory = text ? text : kEmpty;
  offset = start;
  lastChar = -1;
  openEnded = false;
  memoryEnd = start < 0 ? start : 0;  // nothing readable unless found below
  if (!text || start < 0) return;
  if (nulTerminated) {
    memoryEnd = start;
    openEnded = true;
    return;
  }
  if (start >= length) return;
  // A NUL inside a string ends it.
  const void* nul = std::memchr(text + start, '\0', static_cast<size_t>(length - start));
  memoryEnd = nul ? static_cast<int32_t>(static_cast<const char*>(nul) - text) : length;
}

bool LexerSource::ExtendMemory() {
  if (!openEnded) return false;
  constexpr size_t kChunk = 4096;
  // From offset 0, a 5000-byte text grows by 4096 and then by 904, which clears openEnded; one of
  // exactly 4096 needs a second call, which adds 0 and returns false.
  const size_t more = strnlen(memory + memoryEnd, kChunk);
  if (more < kChunk) openEnded = false;  // the NUL was found
  memoryEnd += static_cast<int32_t>(more);
  return more > 0;
}

void CharLexerSource::Rebind(const char* t, int32_t off) { BindMemory(t, off, 0, true); }

void StringLexerSource::Rebind(const std::string* s, int32_t off) {
  BindMemory(s ? s->data() : nullptr, off, s ? static_cast<int32_t>(s->size()) : 0, false);
}

}  // namespace jovalin
