// Line sources: one interface through which a reader takes lines one by one,
// from a text held in memory or from an open stream. MyString's
// readLineFromSource reads through it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

class MyStringSource {
 public:
  virtual ~MyStringSource() = default;
  // Reads the next line, with its '\n' when it has one, replacing the
  // target's contents or appending to them; false when nothing is left.
  virtual bool nextLine(MyString& target, bool append) = 0;
  virtual bool atEnd() = 0;
};

// Lines of a NUL-terminated text. With `owns` the text is a C-heap block
// that the source frees.
class MyStringCharSource : public MyStringSource {
 public:
  MyStringCharSource(char* text, bool owns) : ptr_(text), ix_(0), owns_(owns) {}
  ~MyStringCharSource() override;
  MyStringCharSource(const MyStringCharSource&) = delete;
  MyStringCharSource& operator=(const MyStringCharSource&) = delete;

  // At the end, a replacing read empties the target; an appending one
  // leaves it alone.
  bool nextLine(MyString& target, bool append) override;
  bool atEnd() override;

 private:
  char* ptr_;
  int64_t ix_;  // next unread character
  bool owns_;
};

// Lines of an open stream. With `owns` the source closes it.
class MyStringFpSource : public MyStringSource {
 public:
  MyStringFpSource(FILE* file, bool owns) : fp_(file), owns_(owns) {}
  ~MyStringFpSource() override;
  MyStringFpSource(const MyStringFpSource&) = delete;
  MyStringFpSource& operator=(const MyStringFpSource&) = delete;

  bool nextLine(MyString& target, bool append) override;
  bool atEnd() override;

 private:
  FILE* fp_;
  bool owns_;
};

}  // namespace quarlo
