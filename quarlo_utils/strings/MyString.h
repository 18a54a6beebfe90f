// MyString: the runtime's own growable, counted, heap-allocated string, and
// its small companions: the non-owning keys StrRef and StrRefNoCase, the
// destructive splitter TextTokenizer, TokenizingString, and the file-status
// calls stat_tz/fstat_tz.
//
// Invariants of MyString:
//   - data is NULL (never held a buffer; length and capacity 0) or points at
//     capacity + 1 bytes from new[], NUL-terminated at data[length].
//   - A string without buffer and a string whose buffer holds "" are the same
//     value for == and != and read as "" wherever the text is handed out;
//     only ordering tells them apart (no buffer sorts first).
//   - Constructing from NULL, "" or an empty MyString allocates nothing;
//     emptying a string keeps its buffer.
//   - Appending grows the capacity by doubling (amortised constant time);
//     assignment sizes the buffer exactly.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "quarlo_platform/files/files.h"

namespace quarlo {

class MyString;
class MyStringSource;

// A non-owning reference to a NUL-terminated text, possibly NULL, usable as
// a key of hash tables and sorted maps. Compares bytes exactly.
class StrRef {
 public:
  constexpr StrRef(const char* text = nullptr) : ptr_(text) {}
  StrRef(const std::string& text) : ptr_(text.c_str()) {}
  StrRef(const MyString& text);

  const char* ptr() const { return ptr_; }

  // Same pointer: equal; exactly one NULL: unequal; else the bytes decide.
  bool operator==(const StrRef& other) const;
  bool operator==(const char* other) const;
  // NULL sorts before every text; otherwise unsigned byte order.
  bool operator<(const StrRef& other) const;
  bool operator<(const char* other) const;

 private:
  const char* ptr_;
};

// As StrRef, comparing without regard to the case of ASCII letters.
class StrRefNoCase {
 public:
  constexpr StrRefNoCase(const char* text = nullptr) : ptr_(text) {}
  StrRefNoCase(const std::string& text) : ptr_(text.c_str()) {}

  const char* ptr() const { return ptr_; }

  bool operator==(const StrRefNoCase& other) const;
  bool operator==(const char* other) const;
  bool operator<(const StrRefNoCase& other) const;
  bool operator<(const char* other) const;

 private:
  const char* ptr_;
};

class MyString {
 public:
  MyString() { initEmpty(); }
  MyString(const char* text);
  MyString(const MyString& other);
  MyString(const std::string& text);
  MyString(MyString&& other) noexcept;
  ~MyString();

  MyString& operator=(const MyString& other);
  MyString& operator=(const char* text);
  MyString& operator=(const std::string& text);
  MyString& operator=(MyString&& other) noexcept;

  // Sets the no-buffer state without releasing anything; for callers that
  // have taken the buffer over.
  void initEmpty() {
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
  }

  // The text; "" when there is no buffer. Never NULL.
  const char* c_str() const { return data_ ? data_ : ""; }
  // The buffer itself, NULL when there is none.
  char* data() { return data_; }
  const char* data() const { return data_; }
  int length() const { return length_; }
  int capacity() const { return capacity_; }
  bool isEmpty() const { return length_ == 0; }

  // Equality: see the invariants above.
  bool operator==(const MyString& other) const;
  bool operator==(const char* other) const;
  bool operator!=(const MyString& other) const { return !(*this == other); }
  bool operator!=(const char* other) const { return !(*this == other); }
  // Ordering: unsigned bytes when both have buffers; no buffer sorts first.
  bool operator<(const MyString& other) const;
  bool operator<=(const MyString& other) const { return *this < other || *this == other; }
  bool operator>(const MyString& other) const { return !(*this <= other); }
  bool operator>=(const MyString& other) const { return !(*this < other); }

  // The character at index, or NUL outside 0 ... length-1.
  char operator[](int index) const;
  // Ignored outside 0 ... length-1; storing NUL also cuts the length there.
  void setCharAt(int index, char value);
  void truncateAt(int n);
  void toLower();
  void toUpper();
  std::string toStdString() const;

  // Appends count characters of source (stopping early at a NUL in source;
  // the rest is zero-filled). source may point into this string's own buffer.
  void appendChars(const char* source, int count);
  // Replaces the contents with count characters of source (same rules).
  void assignChars(const char* source, int count);

  MyString& operator+=(const char* text);
  MyString& operator+=(const MyString& other);
  MyString& operator+=(const std::string& text);
  MyString& operator+=(char c);

  // Appends separator (when the string is not empty) and item, unless item
  // is NULL or empty.
  void appendListItem(const char* item, const char* separator);
  void appendListItem(const StrRef& item, const char* separator);

  // printf-style formatting, straight into the buffer. The assign forms
  // empty the string first. False (the string unchanged, or empty for the
  // assign forms) when the buffer cannot grow or the format is invalid.
  bool vappendFormatted(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  bool appendFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool vassignFormatted(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  bool assignFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Offset of the first c at or after start; -1 when none.
  int indexOfChar(char c, int start = 0) const;
  // Offset of the first occurrence of pszToFind at or after start; 0 for "",
  // -1 when none. A NULL text is a fatal assertion.
  int indexOf(const char* pszToFind, int start = 0) const;
  // At most count characters from position (negative counts as 0).
  MyString substring(int position, int count) const;
  // A copy in which every character found in set is preceded by escape.
  MyString escapeChars(const MyString& set, char escape) const;

  void trimWhitespace();
  void removeAllWhitespace();
  // Removes a final '\n' and a '\r' before it; true when a '\n' went.
  bool stripTrailingNewline();
  bool removePrefix(const char* prefix);
  // Removes matching quotes around the text (quote set NULL means '"') and
  // returns the quote character, or NUL when nothing was removed.
  char removeSurroundingQuotes(const char* quotes = nullptr);
  // Replaces every non-overlapping occurrence at or after start; true when
  // anything was replaced.
  bool replaceAll(const char* pattern, const char* replacement, int start = 0);

  // Sizes the buffer to exactly n characters unless the text is already at
  // least n long; may shrink. False (unchanged) when allocation fails.
  bool reserve(int n);
  // Makes room for n characters, doubling the capacity when that suffices.
  bool ensureCapacity(int n);

  // Reads one line (with its '\n') from fp, replacing the contents or
  // appending to them. False at end of file before anything was read; in
  // append mode also when the file ended before a '\n'.
  bool readLineFromFile(FILE* fp, bool append = false);

  // The line source and serial-text members are defined with the line
  // sources and the serial text reader.
  bool readLineFromSource(MyStringSource& source, bool append = false);
  bool appendSerialInt(int value);
  bool appendSerialLong(int32_t value);
  bool appendSerialInt64(int64_t value);
  bool appendSerialUInt(unsigned value);
  bool appendSerialULong(uint32_t value);
  bool appendSerialUInt64(uint64_t value);
  bool appendSerialBool(bool value);

 private:
  // reserve and ensureCapacity; when retired is given, the replaced buffer
  // is handed to the caller instead of being released.
  bool reserve_buffer(int n, char** retired);
  bool ensure_buffer(int n, char** retired);

  char* data_;
  int length_;
  int capacity_;
};

bool operator==(const char* left, const MyString& right);
bool operator!=(const char* left, const MyString& right);
MyString operator+(const MyString& left, const MyString& right);

// Removes leading and trailing white space from a NUL-terminated buffer of
// the given length in place; returns the new length.
int trim_buffer(char* buffer, int length);

// Splits a private copy of a text into tokens, destructively (delimiters in
// the copy are overwritten with NUL).
class TextTokenizer {
 public:
  constexpr TextTokenizer() = default;
  TextTokenizer(const TextTokenizer&) = delete;
  TextTokenizer& operator=(const TextTokenizer&) = delete;
  TextTokenizer(TextTokenizer&& other) noexcept;
  TextTokenizer& operator=(TextTokenizer&& other) noexcept;
  ~TextTokenizer() { clear(); }

  void clear();
  // Starts on a copy of text; an empty or NULL text has no tokens.
  void start(const char* text);
  // The next token ended by any character of delimiters, or NULL when none
  // is left or delimiters is NULL or empty. With skipEmpty, empty tokens
  // (between adjacent delimiters, or after a final one) are passed over.
  // The token stays valid until the next start(), clear() or destruction.
  char* nextToken(const char* delimiters, bool skipEmpty);

 private:
  char* buffer_ = nullptr;
  char* cursor_ = nullptr;
};

// The program-wide tokenizer behind the global tokenizing functions.
extern TextTokenizer global_tokenizer;

// A string that carries its own tokenizer.
class TokenizingString : public MyString {
 public:
  TokenizingString() = default;
  TokenizingString(const MyString& text) : MyString(text) {}
  TokenizingString(const char* text) : MyString(text) {}
  // Copies the string part and moves the tokenizer part.
  TokenizingString& operator=(TokenizingString&& other) noexcept;

  // Starts splitting a copy of the current text.
  void startTokens() { tokens_.start(c_str()); }
  char* nextToken(const char* delimiters, bool skipEmpty) {
    return tokens_.nextToken(delimiters, skipEmpty);
  }

 private:
  TextTokenizer tokens_;
};

// stat/fstat after refreshing the time-zone state; 0, or -1 with errno.
int stat_tz(const char* path, quarlo_platform::FileStat* status);
int fstat_tz(int descriptor, quarlo_platform::FileStat* status);

}  // namespace quarlo
