/*
 * Implements helpers that format, compare, edit, split and read strings. Formatting into strings
 * ends in vsprintf_into_impl, while the realloc pair measures with vprintf_length and then prints
 * into the caller's C buffer; the variadic forms only open the va_list and forward it. Tokens come
 * either from the shared global_tokenizer, which has to be started first, or from a TokenIterator
 * that carries its own position. Line reading joins fgets chunks until a newline arrives.
 */
#include "quarlo_utils/strings/stl_string_utils.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/random/random_numbers.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

// ---- formatting -------------------------------------------------------------

int vsprintf_into_impl(bool append, std::string& target, const char* format, va_list args) {
  char local[500];
  va_list first;
  // vsnprintf uses up the va_list it is given, so each pass works on its own copy and args stays
  // usable for the second one.
  va_copy(first, args);
  const int n = std::vsnprintf(local, sizeof local, format, first);
  va_end(first);
  if (n < 0) return -1;  // a format error: the target is left as it was
  // n does not count the NUL: 499 characters still fit in the local buffer, 500 go to the heap
  // block.
  if (n < static_cast<int>(sizeof local)) {
    if (append)
      target.append(local, static_cast<size_t>(n));
    else
      target.assign(local, static_cast<size_t>(n));
    return n;
  }
  char* block = new (std::nothrow) char[static_cast<size_t>(n) + 1];
  if (block == nullptr) EXCEPT("Failed to allocate char buffer of %d chars", n + 1);
  va_list second;
  va_copy(second, args);
  const int m = std::vsnprintf(block, static_cast<size_t>(n) + 1, format, second);
  va_end(second);
  // The second pass must fit the block sized by the first; a result of n + 1 or more would have
  // been cut, so it is not stored.
  if (m < 0 || m >= n + 1) {
    delete[] block;
    EXCEPT("Insufficient buffer size (%d) for printing %d chars", n + 1, m);
  }
  if (append)
    target.append(block, static_cast<size_t>(m));
  else
    target.assign(block, static_cast<size_t>(m));
  delete[] block;
  return m;
}

int vsprintf_into(std::string& target, const char* format, va_list args) {
  return vsprintf_into_impl(false, target, format, args);
}

int vsprintf_append(std::string& target, const char* format, va_list args) {
  return vsprintf_into_impl(true, target, format, args);
}

int sprintf_into(std::string& target, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsprintf_into_impl(false, target, format, args);
  va_end(args);
  return n;
}

int sprintf_append(std::string& target, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsprintf_into_impl(true, target, format, args);
  va_end(args);
  return n;
}

int sprintf_into(MyString& target, const char* format, ...) {
  // Formatting goes to a temporary first, so a format error leaves the MyString as it was.
  std::string text;
  va_list args;
  va_start(args, format);
  const int n = vsprintf_into_impl(false, text, format, args);
  va_end(args);
  if (n >= 0) target = text;
  return n;
}

int sprintf_append(MyString& target, const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  const int n = vsprintf_into_impl(false, text, format, args);
  va_end(args);
  if (n >= 0) target += text;
  return n;
}

int vprintf_length(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // A null buffer of size 0 makes vsnprintf only count. Working on a copy lets vsprintf_realloc
  // print with the same args afterwards.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  return n;
}

int printf_length(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vprintf_length(format, args);
  va_end(args);
  return n;
}

// Works in three steps: measure, grow if needed, print. With *position 5, *size 8 and the text
// "abc", need is 5 + 3 + 1 = 9, so the buffer grows to 9 bytes and *position becomes 8, the index
// of the NUL. The next call starts there and overwrites that NUL, which joins the texts.
int vsprintf_realloc(char** buffer, size_t* position, size_t* size, const char* format,
                     va_list args) {
  if (buffer == nullptr || position == nullptr || size == nullptr || format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  errno = 0;
  const int n = vprintf_length(format, args);
  if (n < 0) {
    // vsnprintf may fail without setting errno; the caller is still given a reason.
    if (errno == 0) errno = EINVAL;
    return -1;
  }
  const size_t need = *position + static_cast<size_t>(n) + 1;
  if (*buffer == nullptr || need > *size) {
    char* grown = static_cast<char*>(std::realloc(*buffer, need));
    // The result is held in grown until it is known to be good, because a failed realloc leaves
    // the old block allocated and *buffer must keep pointing to it.
    if (grown == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    *buffer = grown;
    *size = need;
  }
  va_list copy;
  va_copy(copy, args);
  const int printed = std::vsnprintf(*buffer + *position, *size - *position, format, copy);
  va_end(copy);
  // *position advances only when the second pass printed exactly the measured length.
  if (printed != n) {
    if (errno == 0) errno = EINVAL;
    return -1;
  }
  *position += static_cast<size_t>(n);
  return n;
}

int sprintf_realloc(char** buffer, size_t* position, size_t* size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsprintf_realloc(buffer, position, size, format, args);
  va_end(args);
  return n;
}

int copy_text_bounded(char* destination, const char* source, int count) {
  if (count < 1) return 0;
  for (int i = 0; i < count; ++i) {
    destination[i] = source[i];
    if (source[i] == '\0') return i;
  }
  // Reached when no NUL was among the first count characters; the last one copied gives way to the
  // NUL. With count 4, "abc" returns 3, while "abcd" leaves "abc" and returns 4.
  destination[count - 1] = '\0';
  return count;
}

// ---- comparisons and tests -------------------------------------------------

namespace {
int compare(const std::string& left, const StrRef& right) {
  // The right side ends at its first NUL, but the left is compared over its full size, so a
  // std::string with an embedded NUL is greater than the C text that matches it up to there.
  return left.compare(right.ptr() ? right.ptr() : "");
}
}  // namespace

bool operator==(const std::string& l, const StrRef& r) { return compare(l, r) == 0; }
bool operator!=(const std::string& l, const StrRef& r) { return compare(l, r) != 0; }
bool operator<(const std::string& l, const StrRef& r) { return compare(l, r) < 0; }
bool operator<=(const std::string& l, const StrRef& r) { return compare(l, r) <= 0; }
bool operator>(const std::string& l, const StrRef& r) { return compare(l, r) > 0; }
bool operator>=(const std::string& l, const StrRef& r) { return compare(l, r) >= 0; }
// compare takes the std::string first, so in these mirrored operators the operands are swapped and
// the ordering tests are reversed: l < r holds when r compares greater than l.
bool operator==(const StrRef& l, const std::string& r) { return compare(r, l) == 0; }
bool operator!=(const StrRef& l, const std::string& r) { return compare(r, l) != 0; }
bool operator<(const StrRef& l, const std::string& r) { return compare(r, l) > 0; }
bool operator<=(const StrRef& l, const std::string& r) { return compare(r, l) >= 0; }
bool operator>(const StrRef& l, const std::string& r) { return compare(r, l) < 0; }
bool operator>=(const StrRef& l, const std::string& r) { return compare(r, l) <= 0; }

bool std_string_less_nocase(const std::string& a, const std::string& b) {
  return stricmp_ascii(a.c_str(), b.c_str()) < 0;
}

bool std_string_not_less_nocase(const std::string& a, const std::string& b) {
  return !std_string_less_nocase(a, b);
}

bool has_prefix(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr || prefix[0] == '\0') return false;
  const size_t n = std::strlen(prefix);
  // The length test comes first so that memcmp does not read past the end of text.
  return std::strlen(text) >= n && std::memcmp(text, prefix, n) == 0;
}

bool has_suffix(const char* text, const char* suffix) {
  if (text == nullptr || suffix == nullptr || suffix[0] == '\0') return false;
  const size_t n = std::strlen(suffix), len = std::strlen(text);
  return len >= n && std::memcmp(text + len - n, suffix, n) == 0;
}

namespace {
bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

bool has_prefix_nocase(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr || prefix[0] == '\0') return false;
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    const unsigned char t = static_cast<unsigned char>(text[i]);
    const unsigned char p = static_cast<unsigned char>(prefix[i]);
    if (t == '\0') return false;
    // Upper and lower case of an ASCII letter differ only in bit 0x20. The letter test is needed
    // because other pairs, such as '@' and '`', differ in that bit too.
    if (t != p && !((t ^ p) == 0x20 && is_ascii_letter(t))) return false;
  }
  return true;
}

bool is_blank_text(const char* text) {
  // Null counts as blank, unlike in the prefix and suffix tests, where it gives false.
  if (text == nullptr) return true;
  for (; *text; ++text) {
    if (!std::isspace(static_cast<unsigned char>(*text))) return false;
  }
  return true;
}

const char* find_substring_nocase(const char* haystack, const char* needle) {
  if (haystack == nullptr || needle == nullptr || haystack[0] == '\0') return nullptr;
  if (needle[0] == '\0') return haystack;
  const size_t n = std::strlen(needle);
  for (const char* p = haystack; *p; ++p) {
    if (strnicmp_ascii(p, needle, n) == 0) return p;
  }
  return nullptr;
}

namespace {
// 44 is the comma. The cast keeps bytes above 127 from turning negative and passing as separators;
// NUL does pass, so the loops in find_word_nocase test for the end of the list separately.
bool is_word_separator(char c) { return static_cast<unsigned char>(c) <= 44; }
}  // namespace

// Tries the word at the start of each list entry and accepts it only if the entry ends there too.
// For "ab" in "abc, AB" the first try stops at 'c', the scan skips to "AB", and the result points
// at the final NUL. The returned pointer lets a caller read on after the word.
const char* find_word_nocase(const char* word, const char* list) {
  if (word == nullptr || list == nullptr || list[0] == '\0') return nullptr;
  const char* p = list;
  for (;;) {
    size_t i = 0;
    while (word[i] != '\0' && p[i] != '\0' &&
           ((static_cast<unsigned char>(word[i]) ^ static_cast<unsigned char>(p[i])) & ~0x20u) ==
               0) {
      ++i;
    }
    if (word[i] == '\0' && (p[i] == '\0' || is_word_separator(p[i]))) return p + i;
    while (*p != '\0' && !is_word_separator(*p)) ++p;
    while (*p != '\0' && is_word_separator(*p)) ++p;
    if (*p == '\0') return nullptr;
  }
}

bool exit_code_is_exception(uint32_t code) {
  switch (code) {
    case 0x80000001u:
    case 0x80000002u:
    case 0x80000003u:
    case 0x80000004u:
    case 0xC0000005u:
    case 0xC0000006u:
    case 0xC0000008u:
    case 0xC000001Du:
    case 0xC0000025u:
    case 0xC0000026u:
    case 0xC00000FDu: return true;
    // Besides the codes listed one by one, the range counts with both its ends; 0xC00000FD lies
    // outside it and so has its own case. Any other code, 0 included, is normal.
    default: return code >= 0xC000008Cu && code <= 0xC0000096u;
  }
}

bool exit_code_is_normal(uint32_t code) { return !exit_code_is_exception(code); }

// ---- editing in place ------------------------------------------------------

void trim_whitespace(std::string& text) {
  // Both ends are found before anything is erased, and the tail goes first because erasing the
  // front would shift end. For " ab " begin is 1 and end is 3. In a text of white space only,
  // begin reaches end and the second erase empties it.
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  if (begin == 0 && end == text.size()) return;
  text.erase(end);
  text.erase(0, begin);
}

std::string trimmed_whitespace(std::string text) {
  trim_whitespace(text);
  return text;
}

bool strip_trailing_newline(std::string& text) {
  // Only one line ending is removed: "a\n\n" becomes "a\n", and a '\r' without a '\n' after it
  // stays.
  if (text.empty() || text.back() != '\n') return false;
  text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return true;
}

void ascii_lower(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

void ascii_upper(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
}

// after_space carries the state from one character to the next, and its last value is the result,
// so a caller can tell whether following text would begin a new word. Only white space starts a
// word: "foo-bar bAZ" becomes "Foo-bar Baz".
bool title_case(std::string& text) {
  bool after_space = true;
  for (char& c : text) {
    if (after_space && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - ('a' - 'A'));
    else if (!after_space && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + ('a' - 'A'));
    after_space = std::isspace(static_cast<unsigned char>(c)) != 0;
  }
  return after_space;
}

std::string escape_chars(const std::string& text, const std::string& set, char escape) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The escape character is itself escaped only if set contains it.
    if (set.find(c) != std::string::npos) out += escape;
    out += c;
  }
  return out;
}

// ---- paths -------------------------------------------------------------------

const char* path_basename_ptr(const char* path) {
  // path must not be null. A path that ends in a separator gives an empty tail, not the last
  // directory name.
  const char* tail = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') tail = p + 1;
  }
  return tail;
}

size_t path_basename_offset(const std::string& path) {
  const size_t at = path.find_last_of("/\\");
  // Adding 1 steps over the separator: "a/b" gives 2, and "b" gives 0.
  return at == std::string::npos ? 0 : at + 1;
}

// ---- lists and tokens ----------------------------------------------------------

void join_string_vector(const std::vector<std::string>& list, const char* separator,
                        std::string& output) {
  for (const std::string& item : list) {
    // The test looks at output, not at the item's index. Joining with ",", {"a", "", "b"} gives
    // "a,,b", but {"", "a"} into an empty output gives "a"; text already in output gets a
    // separator before the first item.
    if (!output.empty()) output += separator;
    output += item;
  }
}

// The three overloads feed the one tokenizer that next_global_token reads, so two walks cannot be
// interleaved; a TokenIterator suits nested use.
void start_global_tokens(const std::string& text) { global_tokenizer.start(text.c_str()); }
void start_global_tokens(const char* text) { global_tokenizer.start(text ? text : ""); }
void start_global_tokens(const StrRef& text) { start_global_tokens(text.ptr()); }

const char* next_global_token(const char* delimiters, bool skip_empty) {
  return global_tokenizer.nextToken(delimiters, skip_empty);
}

bool TokenIterator::is_delimiter(char c) const {
  // strchr also finds the NUL that ends the delimiter list, so without the test on c the end of
  // the text would count as a delimiter. With null delimiters the whole text is one token.
  return delimiters_ != nullptr && c != '\0' && std::strchr(delimiters_, c) != nullptr;
}

// Skips delimiters, then runs to the next delimiter or the end, leaving position_ just behind the
// token. For "a, b" with delimiters ", " the calls give start 0, then start 3, each with length 1,
// then -1. Further calls keep giving -1, since position_ rests on the NUL.
int TokenIterator::nextBounds(int& length) {
  length = 0;
  if (text_ == nullptr) return -1;
  while (text_[position_] != '\0' && is_delimiter(text_[position_])) ++position_;
  const int start = position_;
  while (text_[position_] != '\0' && !is_delimiter(text_[position_])) ++position_;
  if (position_ == start) return -1;
  length = position_ - start;
  return start;
}

const std::string* TokenIterator::next() {
  int length = 0;
  const int start = nextBounds(length);
  if (start < 0) return nullptr;
  // The token is copied into current_, so text_ needs no NUL behind each token and stays
  // unchanged.
  current_.assign(text_ + start, static_cast<size_t>(length));
  return &current_;
}

bool TokenIterator::nextInto(MyString& target) {
  int length = 0;
  const int start = nextBounds(length);
  if (start < 0) {
    target.assignChars("", 0);
    return false;
  }
  target.assignChars(text_ + start, length);
  return true;
}

// ---- random strings ------------------------------------------------------------

void random_string_from(std::string& target, const char* alphabet, int n) {
  target.clear();
  if (alphabet == nullptr || n <= 0) return;
  const size_t size = std::strlen(alphabet);
  if (size == 0) return;
  target.reserve(static_cast<size_t>(n));
  // Converting to size_t before the % keeps the index within 0 to size - 1 even for a negative
  // random number. A character listed twice in the alphabet is drawn from two positions.
  for (int i = 0; i < n; ++i) target += alphabet[static_cast<size_t>(random_int()) % size];
}

void random_hex_string(std::string& target, int n) {
  // n counts digits, not bytes: n = 8 spells four bytes.
  random_string_from(target, "0123456789abcdef", n);
}

void random_printable_string(std::string& target, int n) {
  random_string_from(target,
                     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                     "!@#$%^&*()-_=+,<.>/?",
                     n);
}

// ---- files -----------------------------------------------------------------------

namespace {

// The bytes one fgets call read, NUL bytes among them: fgets ends what it
// read with a NUL and leaves the rest of the chunk alone, so in a chunk
// filled with non-NUL bytes first, the last NUL is that end. Taking the
// chunk as a C string instead would drop what follows a NUL byte, newline
// included, and run the line into the next one.
size_t chunk_length(const char* chunk, size_t size) {
  // If fgets read "ab\n", the chunk holds these three bytes, a NUL at index 3 and then the filler;
  // the backward search stops with end = 4 and the length is 3.
  size_t end = size;
  while (end > 0 && chunk[end - 1] != '\0') --end;
  return end > 0 ? end - 1 : 0;
}

bool read_chunk(char (&chunk)[1024], FILE* fp, size_t& length) {
  // The filler must not be NUL, or chunk_length would take the end of the array for the end of the
  // text.
  std::memset(chunk, '\n', sizeof chunk);
  if (!std::fgets(chunk, sizeof chunk, fp)) return false;
  length = chunk_length(chunk, sizeof chunk);
  return true;
}

}  // namespace

bool read_line_into(std::string& target, FILE* fp, bool append) {
  ASSERT(fp);
  char chunk[1024];
  size_t length = 0;
  if (!read_chunk(chunk, fp, length)) return false;
  if (append)
    target.append(chunk, length);
  else
    target.assign(chunk, length);
  // A chunk holds at most 1023 characters, so a line of 1500 bytes arrives as 1023 and then 477;
  // only a final '\n' shows that the line is complete.
  while (target.empty() || target.back() != '\n') {
    // At the end of the file the characters read so far stay in target. Replace mode reports this
    // unterminated last line as a success, append mode as false.
    if (!read_chunk(chunk, fp, length)) return !append;
    target.append(chunk, length);
  }
  return true;
}

}  // namespace quarlo
