// Character sources for the lexer: a file, a NUL-terminated text or a
// std::string. A source hands out one byte at a time (0 to 255, -1 at the
// end) and can give back the byte it handed out last.
//
// Sources never own what they read; the parser's entry points make one
// around their input for the duration of a parse.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace jovalin {

class LexerSource {
 public:
  virtual ~LexerSource() = default;
  // Next byte as 0..255, or -1 at the end. Stored as the last character.
  virtual int NextChar() = 0;
  int LastChar() const { return lastChar; }
  // Gives the last byte handed out back to the source. After the end of the
  // input (the last NextChar gave -1) there is nothing to give back.
  virtual void PushBackChar() = 0;
  virtual bool IsExhausted() = 0;

 protected:
  friend class Lexer;  // reads sources over memory in place, runs at a time

  // A source over bytes in memory sets memory; the bytes known readable are
  // [offset, memoryEnd). A NUL-terminated text is measured a chunk at a time
  // as reading reaches the end of what is known (openEnded), so reading a few
  // records from the front of a long text never measures all of it. The
  // lexer advances offset and lastChar itself exactly as NextChar would.
  void BindMemory(const char* text, int32_t start, int32_t length, bool nulTerminated);
  // Makes more of a NUL-terminated text readable; false when none is left.
  // Reached once per 4 KiB of text and at its end: kept out of line and off
  // the per-byte path, whose callers (the virtual NextChar of each source)
  // would otherwise save and restore the registers it needs on every byte.
  [[gnu::cold, gnu::noinline]] bool ExtendMemory();
  int MemoryNextChar() {
    if (offset >= memoryEnd && !ExtendMemory()) [[unlikely]] {
      lastChar = -1;
    } else {
      lastChar = static_cast<unsigned char>(memory[offset++]);
    }
    return lastChar;
  }
  void MemoryPushBack() {
    if (lastChar >= 0 && offset > 0) --offset;
  }
  bool MemoryExhausted() { return offset >= memoryEnd && !ExtendMemory(); }

  int32_t lastChar = -1;
  const char* memory = nullptr;  // null: bytes come only through NextChar
  int32_t memoryEnd = 0;
  int32_t offset = 0;
  bool openEnded = false;
};

// Characters from a stream. A source made for one parse (given its file at
// construction) holds the stream's lock for its whole life and reads with
// the unlocked calls: one lock per record instead of one per character. A
// source rebound to a file takes the lock per character, as it may outlive
// the parse.
class FileLexerSource : public LexerSource {
 public:
  FileLexerSource() = default;
  explicit FileLexerSource(FILE* f) : file(f), locked(f != nullptr) {
    if (locked) flockfile(file);
  }
  ~FileLexerSource() override {
    if (locked) funlockfile(file);
  }
  FileLexerSource(const FileLexerSource&) = delete;
  FileLexerSource& operator=(const FileLexerSource&) = delete;
  void Rebind(FILE* f) {
    if (locked) funlockfile(file);
    locked = false;
    file = f;
  }
  int NextChar() override;
  void PushBackChar() override;
  bool IsExhausted() override;

 private:
  FILE* file = nullptr;
  bool locked = false;
};

class CharLexerSource : public LexerSource {
 public:
  CharLexerSource() { Rebind(nullptr); }
  explicit CharLexerSource(const char* t, int32_t off = 0) { Rebind(t, off); }
  void Rebind(const char* t, int32_t off = 0);
  int32_t Position() const { return offset; }
  int NextChar() override { return MemoryNextChar(); }
  void PushBackChar() override { MemoryPushBack(); }
  bool IsExhausted() override { return MemoryExhausted(); }
};

// A string source ends at the end of the string or at a NUL byte inside it.
class StringLexerSource : public LexerSource {
 public:
  StringLexerSource() { Rebind(nullptr); }
  explicit StringLexerSource(const std::string* s, int32_t off = 0) { Rebind(s, off); }
  void Rebind(const std::string* s, int32_t off = 0);
  int32_t Position() const { return offset; }
  int NextChar() override { return MemoryNextChar(); }
  void PushBackChar() override { MemoryPushBack(); }
  bool IsExhausted() override { return MemoryExhausted(); }
};

}  // namespace jovalin
