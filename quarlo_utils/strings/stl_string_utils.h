// Utilities on standard strings and C texts: printf-style formatting into
// strings and growable C buffers, comparisons and prefix tests, in-place
// edits, path tails, word and token iteration, random strings, line reading
// and the classification of exception exit codes.
//
// Formatting first prints into a 500-byte local buffer and only for longer
// results into one heap block of the exact size: at most two passes.
#pragma once

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// ---- formatting -------------------------------------------------------------
// Each returns the number of characters formatted.

int vsprintf_into_impl(bool append, std::string& target, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int sprintf_into(std::string& target, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int sprintf_append(std::string& target, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int vsprintf_into(std::string& target, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
int vsprintf_append(std::string& target, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
int sprintf_into(MyString& target, const char* format, ...) __attribute__((format(printf, 2, 3)));
int sprintf_append(MyString& target, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The length the format would produce; -1 on a format error.
int printf_length(const char* format, ...) __attribute__((format(printf, 1, 2)));
int vprintf_length(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Appends formatted text at *position of a C-heap buffer of *size bytes,
// growing it to the exact need. Returns the count, or -1 with errno (EINVAL
// for missing arguments or a format error, ENOMEM) and the old buffer intact.
int vsprintf_realloc(char** buffer, size_t* position, size_t* size, const char* format,
                     va_list args) __attribute__((format(printf, 4, 0)));
int sprintf_realloc(char** buffer, size_t* position, size_t* size, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Copies up to count characters including the NUL; the characters before the
// NUL, or count (with destination[count - 1] = NUL) when the source did not
// fit. 0 and nothing written for count < 1.
int copy_text_bounded(char* destination, const char* source, int count);

// ---- comparisons and tests -------------------------------------------------
// A NULL StrRef counts as the empty text; order is unsigned bytes.

bool operator==(const std::string& left, const StrRef& right);
bool operator!=(const std::string& left, const StrRef& right);
bool operator<(const std::string& left, const StrRef& right);
bool operator<=(const std::string& left, const StrRef& right);
bool operator>(const std::string& left, const StrRef& right);
bool operator>=(const std::string& left, const StrRef& right);
bool operator==(const StrRef& left, const std::string& right);
bool operator!=(const StrRef& left, const std::string& right);
bool operator<(const StrRef& left, const std::string& right);
bool operator<=(const StrRef& left, const std::string& right);
bool operator>(const StrRef& left, const std::string& right);
bool operator>=(const StrRef& left, const std::string& right);

// Orderings for case-insensitive maps and sets.
bool std_string_less_nocase(const std::string& a, const std::string& b);
bool std_string_not_less_nocase(const std::string& a, const std::string& b);

// An empty prefix or suffix never matches.
bool has_prefix(const char* text, const char* prefix);
bool has_suffix(const char* text, const char* suffix);
// Letters of the text may differ from the prefix in case.
bool has_prefix_nocase(const char* text, const char* prefix);
// Only white space, or nothing.
bool is_blank_text(const char* text);
// One white-space character.
inline bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
// The text, or NULL when it is NULL or empty.
inline const char* none_when_empty(const char* text) { return (text && *text) ? text : nullptr; }
// Frees the field's copy and holds a fresh copy of text (NULL for NULL).
inline void replace_text(char*& field, const char* text) {
  if (field == text) return;
  free(field);
  field = text ? strdup(text) : nullptr;
}
// The first place where needle occurs ignoring case; NULL for an empty
// haystack, the haystack itself for an empty needle.
const char* find_substring_nocase(const char* haystack, const char* needle);
// Finds `word` as a whole word of `list` ignoring case (words are separated
// by control characters, blanks and ! " # $ % & ' ( ) * + ,); the position
// just after the word in the list, or NULL.
const char* find_word_nocase(const char* word, const char* list);

// Whether a child's exit code says that it was killed by an exception.
bool exit_code_is_exception(uint32_t exit_code);
bool exit_code_is_normal(uint32_t exit_code);

// ---- editing in place ------------------------------------------------------

void trim_whitespace(std::string& text);
// A copy of text without white space at either end.
std::string trimmed_whitespace(std::string text);
// Removes a final '\n' and a '\r' before it; true when a '\n' went.
bool strip_trailing_newline(std::string& text);
void ascii_lower(std::string& text);
void ascii_upper(std::string& text);
// Upper-cases the first letter of each word and lower-cases the rest;
// returns whether the text ended in white space (true for "").
bool title_case(std::string& text);
// A copy in which each character found in `set` is preceded by `escape`.
std::string escape_chars(const std::string& text, const std::string& set, char escape);

// ---- paths -------------------------------------------------------------------

// Just after the last '/' or '\' (the path itself when there is none).
const char* path_basename_ptr(const char* path);
size_t path_basename_offset(const std::string& path);

// ---- lists and tokens ----------------------------------------------------------

// Appends each element, preceded by the separator whenever output is not
// empty at that moment.
void join_string_vector(const std::vector<std::string>& list, const char* separator,
                        std::string& output);

// The program-wide tokenizer (NULL reads as "").
void start_global_tokens(const std::string& text);
void start_global_tokens(const char* text);
void start_global_tokens(const StrRef& text);
const char* next_global_token(const char* delimiters, bool skip_empty);

// Walks the tokens of a text without changing it; runs of delimiters count
// as one gap.
class TokenIterator {
 public:
  TokenIterator(const char* text, const char* delimiters)
      : text_(text), delimiters_(delimiters), position_(0) {}

  // The start offset of the next token with its length; -1 at the end.
  int nextBounds(int& length);
  // The next token, valid until the next call; NULL at the end.
  const std::string* next();
  // The next token into target (emptied at the end); true when there was one.
  bool nextInto(MyString& target);

 private:
  bool is_delimiter(char c) const;

  const char* text_;
  const char* delimiters_;
  int position_;
  std::string current_;
};

// ---- random strings ------------------------------------------------------------

// n characters drawn from the alphabet; empty for a NULL alphabet or n < 1.
void random_string_from(std::string& target, const char* alphabet, int n);
void random_hex_string(std::string& target, int n);
void random_printable_string(std::string& target, int n);

// ---- files -----------------------------------------------------------------------

// Reads one line (with its '\n'), replacing or appending; NUL bytes in the
// line are kept in it. False, with the string untouched, when nothing could
// be read; in append mode also when the file ended before a '\n'.
bool read_line_into(std::string& target, FILE* fp, bool append = false);

}  // namespace quarlo
