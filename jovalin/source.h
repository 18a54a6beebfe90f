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
  int32_t lastChar = -1;
};

class FileLexerSource : public LexerSource {
 public:
  FileLexerSource() = default;
  explicit FileLexerSource(FILE* f) : file(f) {}
  void Rebind(FILE* f) { file = f; }
  int NextChar() override;
  void PushBackChar() override;
  bool IsExhausted() override;

 private:
  FILE* file = nullptr;
};

class CharLexerSource : public LexerSource {
 public:
  CharLexerSource() = default;
  explicit CharLexerSource(const char* t, int32_t off = 0) : text(t), offset(off) {}
  void Rebind(const char* t, int32_t off = 0) {
    text = t;
    offset = off;
  }
  int32_t Position() const { return offset; }
  int NextChar() override;
  void PushBackChar() override;
  bool IsExhausted() override;

 private:
  const char* text = nullptr;
  int32_t offset = 0;
};

class StringLexerSource : public LexerSource {
 public:
  StringLexerSource() = default;
  explicit StringLexerSource(const std::string* s, int32_t off = 0) : text(s), offset(off) {}
  void Rebind(const std::string* s, int32_t off = 0) {
    text = s;
    offset = off;
  }
  int32_t Position() const { return offset; }
  int NextChar() override;
  void PushBackChar() override;
  bool IsExhausted() override;

 private:
  const std::string* text = nullptr;
  int32_t offset = 0;
};

}  // namespace jovalin
