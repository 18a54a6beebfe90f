/*
 * Implements a growable, NUL-terminated string that tracks its length and capacity, with
 * comparison, formatting, searching, trimming and line reading built on it. Assignment and
 * appending go through two routines that cope with a source inside the string's own buffer, and
 * growth goes through a pair of helpers that can hand the old buffer back to the caller.
 * Null-tolerant reference comparisons, a tokenizer that cuts up its own copy of a text, file
 * status wrappers and hash functions complete it. Whatever edits the buffer must keep length_ and
 * the terminator in step.
 */
#include "quarlo_utils/strings/MyString.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "jovalin/support/keyed_hash.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/containers/HashTable.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// strncpy semantics without its overlap restriction: copies up to count
// characters, stopping at a NUL in source, and zero-fills the rest.
void copy_counted(char* target, const char* source, int count) {
  if (count <= 0) return;
  // A null source counts as empty, and strnlen never looks beyond count characters, so source
  // needs no terminator within them. Copying "ab" with count 5 writes a, b and three NULs.
  const size_t n = source ? strnlen(source, static_cast<size_t>(count)) : 0;
  if (n > 0) memmove(target, source, n);
  if (n < static_cast<size_t>(count)) memset(target + n, 0, static_cast<size_t>(count) - n);
}

// The cast is needed because isspace is undefined for negative values, which a plain char above
// 127 can have.
inline bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

inline int text_length(const char* text) { return text ? static_cast<int>(strlen(text)) : 0; }

}  // namespace

// ---- StrRef / StrRefNoCase ------------------------------------------------

StrRef::StrRef(const MyString& text) : ptr_(text.data()) {}

bool StrRef::operator==(const StrRef& other) const { return *this == other.ptr_; }

bool StrRef::operator==(const char* other) const {
  // Equal pointers cover the case of two nulls; after that a single null is unequal to everything,
  // the empty text included.
  if (ptr_ == other) return true;
  if (!ptr_ || !other) return false;
  return strcmp(ptr_, other) == 0;
}

bool StrRef::operator<(const StrRef& other) const { return *this < other.ptr_; }

bool StrRef::operator<(const char* other) const {
  // Null sorts before every non-null text, even "", and two nulls are equivalent, which keeps the
  // order usable for sorted containers.
  if (!ptr_) return other != nullptr;
  if (!other) return false;
  return strcmp(ptr_, other) < 0;
}

bool StrRefNoCase::operator==(const StrRefNoCase& other) const { return *this == other.ptr_; }

bool StrRefNoCase::operator==(const char* other) const {
  if (ptr_ == other) return true;
  if (!ptr_ || !other) return false;
  return stricmp_ascii(ptr_, other) == 0;
}

bool StrRefNoCase::operator<(const StrRefNoCase& other) const { return *this < other.ptr_; }

bool StrRefNoCase::operator<(const char* other) const {
  if (!ptr_) return other != nullptr;
  if (!other) return false;
  return stricmp_ascii(ptr_, other) < 0;
}

// ---- construction and assignment ------------------------------------------

MyString::MyString(const char* text) {
  // The members must be set before assignChars, which reads capacity_ and may delete data_.
  initEmpty();
  assignChars(text, text_length(text));
}

MyString::MyString(const MyString& other) {
  initEmpty();
  assignChars(other.data_, other.length_);
}

MyString::MyString(const std::string& text) {
  initEmpty();
  assignChars(text.data(), static_cast<int>(text.size()));
}

MyString::MyString(MyString&& other) noexcept
    : data_(other.data_), length_(other.length_), capacity_(other.capacity_) {
  // Emptying other leaves this string the sole owner; otherwise both destructors would delete the
  // same buffer.
  other.initEmpty();
}

MyString::~MyString() { delete[] data_; }

MyString& MyString::operator=(const MyString& other) {
  // Self-assignment needs no check: the text fits its own capacity, so it is copied onto itself in
  // place.
  assignChars(other.data_, other.length_);
  return *this;
}

MyString& MyString::operator=(const char* text) {
  assignChars(text, text_length(text));
  return *this;
}

MyString& MyString::operator=(const std::string& text) {
  assignChars(text.data(), static_cast<int>(text.size()));
  return *this;
}

MyString& MyString::operator=(MyString&& other) noexcept {
  // Without this check a self-move would delete the buffer and then keep pointing to it.
  if (this != &other) {
    delete[] data_;
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.initEmpty();
  }
  return *this;
}

// ---- comparison -----------------------------------------------------------

bool MyString::operator==(const MyString& other) const {
  const bool thisEmpty = !data_ || length_ == 0;
  const bool otherEmpty = !other.data_ || other.length_ == 0;
  if (thisEmpty && otherEmpty) return true;
  if (!data_ || !other.data_) return false;
  if (length_ != other.length_) return false;
  return memcmp(data_, other.data_, static_cast<size_t>(length_)) == 0;
}

bool MyString::operator==(const char* other) const {
  const bool thisEmpty = !data_ || length_ == 0;
  const bool otherEmpty = !other || other[0] == '\0';
  if (thisEmpty && otherEmpty) return true;
  if (!data_ || !other) return false;
  return strcmp(data_, other) == 0;
}

bool operator==(const char* left, const MyString& right) { return right == left; }
bool operator!=(const char* left, const MyString& right) { return !(right == left); }

bool MyString::operator<(const MyString& other) const {
  if (data_ && other.data_) return strcmp(data_, other.data_) < 0;
  if (!data_) return other.data_ != nullptr;
  return false;
}

// ---- access and editing ---------------------------------------------------

char MyString::operator[](int index) const {
  // Reading outside the text yields NUL, so scanning loops may look one character past the end.
  if (index < 0 || index >= length_) return '\0';
  return data_[index];
}

void MyString::setCharAt(int index, char value) {
  if (index < 0 || index >= length_) return;
  data_[index] = value;
  // Storing a NUL cuts the text there: setting index 1 of "abcd" to NUL leaves length 1.
  if (value == '\0') length_ = index;
}

void MyString::truncateAt(int n) {
  if (n >= 0 && n < length_) {
    data_[n] = '\0';
    length_ = n;
  }
}

void MyString::toLower() {
  for (int i = 0; i < length_; ++i) {
    data_[i] = static_cast<char>(tolower(static_cast<unsigned char>(data_[i])));
  }
}

void MyString::toUpper() {
  for (int i = 0; i < length_; ++i) {
    data_[i] = static_cast<char>(toupper(static_cast<unsigned char>(data_[i])));
  }
}

std::string MyString::toStdString() const {
  return data_ ? std::string(data_, static_cast<size_t>(length_)) : std::string();
}

MyString operator+(const MyString& left, const MyString& right) {
  MyString result(left);
  result += right;
  return result;
}

// ---- growth ---------------------------------------------------------------

bool MyString::reserve(int n) { return reserve_buffer(n, nullptr); }

bool MyString::ensureCapacity(int n) { return ensure_buffer(n, nullptr); }

// Gives the string a buffer for exactly n characters plus the terminator. On failure it returns
// false with the string unchanged. If retired is given, the old buffer is stored there instead of
// being deleted, and the caller must release it with delete[].
bool MyString::reserve_buffer(int n, char** retired) {
  if (n < 0) return false;
  // Compares with the length, not the capacity: a request above the length reallocates to n even
  // if the buffer is already larger, while one at or below it is met by doing nothing, so text is
  // never cut.
  if (data_ && length_ >= n) return true;
  char* buffer = new (std::nothrow) char[static_cast<size_t>(n) + 1];
  if (!buffer) return false;
  if (data_) memcpy(buffer, data_, static_cast<size_t>(length_));
  buffer[length_] = '\0';
  if (retired) {
    *retired = data_;
  } else {
    delete[] data_;
  }
  data_ = buffer;
  capacity_ = n;
  return true;
}

// Doubles the capacity so that repeated appends seldom reallocate, and asks for exactly n when
// doubling is not enough or fails. From capacity 16, a need of 17 gives 32 and a need of 40 gives
// 40. The doubling is done in 64 bits so that it cannot overflow int.
bool MyString::ensure_buffer(int n, char** retired) {
  if (capacity_ >= n && capacity_ > 0 && data_) return true;
  const int64_t doubled = 2 * static_cast<int64_t>(capacity_);
  if (doubled > n && doubled <= INT_MAX && reserve_buffer(static_cast<int>(doubled), retired)) {
    return true;
  }
  return reserve_buffer(n, retired);
}

// True when p points into this string's buffer (its terminating NUL
// included). std::less gives a total order over unrelated pointers.
static bool points_into(const char* p, const char* buffer, int capacity) {
  if (!p || !buffer) return false;
  std::less<const char*> before;
  // The accepted range is offsets 0 to capacity inclusive, the last being the terminator's place
  // in a full buffer.
  return !before(p, buffer) && before(p, buffer + capacity + 1);
}

void MyString::assignChars(const char* source, int count) {
  // Assigning nothing keeps the buffer and its capacity for reuse; a string without a buffer stays
  // without one.
  if (count < 1) {
    if (data_) {
      data_[0] = '\0';
      length_ = 0;
    }
    return;
  }
  if (count > capacity_) {
    // This plain new throws when memory runs out, unlike the growth helpers, and does so before
    // any member has changed.
    char* buffer = new char[static_cast<size_t>(count) + 1];
    // The source may lie in the old buffer: copy before releasing it.
    copy_counted(buffer, source, count);
    delete[] data_;
    data_ = buffer;
    capacity_ = count;
  } else {
    // In place; the source may overlap the target.
    copy_counted(data_, source, count);
  }
  // copy_counted writes exactly count characters and no terminator of its own after them.
  data_[count] = '\0';
  length_ = count;
}

void MyString::appendChars(const char* source, int count) {
  if (count < 0) return;
  // A source inside our own buffer would move or be overwritten by growth.
  char* ownCopy = nullptr;
  // For s += s the source is data_ itself, so the characters are set aside first; the copy is
  // deleted on each way out.
  if (points_into(source, data_, capacity_)) {
    ownCopy = new char[static_cast<size_t>(count) + 1];
    copy_counted(ownCopy, source, count);
    ownCopy[count] = '\0';
    source = ownCopy;
  }
  // The sum is formed in 64 bits, so a total beyond INT_MAX is detected rather than wrapping to a
  // negative length.
  if (static_cast<int64_t>(length_) + count > capacity_ || !data_) {
    // Out of memory: the string stays as it was.
    if (static_cast<int64_t>(length_) + count > INT_MAX || !ensureCapacity(length_ + count)) {
      delete[] ownCopy;
      return;
    }
  }
  copy_counted(data_ + length_, source, count);
  delete[] ownCopy;
  length_ += count;
  data_[length_] = '\0';
}

MyString& MyString::operator+=(const char* text) {
  if (text && text[0]) appendChars(text, text_length(text));
  return *this;
}

MyString& MyString::operator+=(const MyString& other) {
  appendChars(other.data_, other.length_);
  return *this;
}

MyString& MyString::operator+=(const std::string& text) {
  appendChars(text.data(), static_cast<int>(text.size()));
  return *this;
}

MyString& MyString::operator+=(char c) {
  // At length_ == capacity_ only the terminator's place is left, so one more character needs
  // growth. If that fails, the character is dropped and the string stays as it was.
  if ((length_ >= capacity_ || !data_) && !ensureCapacity(length_ + 1)) return *this;
  data_[length_] = c;
  data_[++length_] = '\0';
  return *this;
}

void MyString::appendListItem(const char* item, const char* separator) {
  // Skipping empty items avoids doubled separators: adding "a", "" and "b" with "," gives "a,b".
  if (!item || !item[0]) return;
  if (length_ != 0) *this += separator;
  *this += item;
}

void MyString::appendListItem(const StrRef& item, const char* separator) {
  appendListItem(item.ptr() ? item.ptr() : "", separator);
}

// ---- formatting -----------------------------------------------------------

bool MyString::vappendFormatted(const char* format, va_list args) {
  if (!format || !format[0]) return true;
  va_list measure;
  // Formatting consumes a va_list, so the measuring pass works on a copy and leaves args for the
  // real print.
  va_copy(measure, args);
  const int n = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) return false;
  const int64_t needed = static_cast<int64_t>(length_) + n;
  if (needed > INT_MAX) return false;
  // An argument may point into the current buffer (s.appendFormatted("%s",
  // s.c_str())): a buffer replaced by growth is released only after printing.
  char* retired = nullptr;
  if (capacity_ < needed || !data_) {
    if (!ensure_buffer(static_cast<int>(needed), &retired)) return false;
  }
  // n excludes the terminator, so the size passed is n + 1; the buffer holds at least length_ + n
  // characters and one more.
  vsnprintf(data_ + length_, static_cast<size_t>(n) + 1, format, args);
  delete[] retired;
  length_ += n;
  return true;
}

bool MyString::appendFormatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = vappendFormatted(format, args);
  va_end(args);
  return ok;
}

bool MyString::vassignFormatted(const char* format, va_list args) {
  // The old text is wiped before formatting, so arguments must not point into this string. The
  // buffer is kept for reuse.
  if (data_) {
    data_[0] = '\0';
    length_ = 0;
  }
  return vappendFormatted(format, args);
}

bool MyString::assignFormatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = vassignFormatted(format, args);
  va_end(args);
  return ok;
}

// ---- searching and substrings ----------------------------------------------

int MyString::indexOfChar(char c, int start) const {
  if (!data_ || start < 0 || start >= length_) return -1;
  // Searches by length instead of stopping at a NUL, and returns the offset from the start of the
  // string, not from start.
  const void* hit = memchr(data_ + start, c, static_cast<size_t>(length_ - start));
  return hit ? static_cast<int>(static_cast<const char*>(hit) - data_) : -1;
}

int MyString::indexOf(const char* pszToFind, int start) const {
  ASSERT(pszToFind != 0);
  if (pszToFind[0] == '\0') return 0;
  if (!data_ || start < 0 || start >= length_) return -1;
  const char* hit = strstr(data_ + start, pszToFind);
  return hit ? static_cast<int>(hit - data_) : -1;
}

MyString MyString::substring(int position, int count) const {
  MyString result;
  if (!data_ || position >= length_ || count <= 0) return result;
  // A negative position moves to 0 without shortening count, and the count is then clipped to what
  // remains. For "hello", (-2, 3) gives "hel" and (3, 10) gives "lo".
  if (position < 0) position = 0;
  const int n = length_ - position < count ? length_ - position : count;
  result.reserve(n);
  result.appendChars(data_ + position, n);
  return result;
}

MyString MyString::escapeChars(const MyString& set, char escape) const {
  MyString result;
  result.reserve(length_);
  for (int i = 0; i < length_; ++i) {
    // The escape character itself is escaped only if set contains it, so callers who need to
    // reverse the result must include it.
    if (set.indexOfChar(data_[i], 0) >= 0) result += escape;
    result += data_[i];
  }
  return result;
}

// ---- trimming and replacing -----------------------------------------------

int trim_buffer(char* buffer, int length) {
  if (!buffer || length <= 0) return 0;
  int end = length;
  while (end > 0 && is_space(buffer[end - 1])) --end;
  int begin = 0;
  while (begin < end && is_space(buffer[begin])) ++begin;
  const int kept = end - begin;
  if (begin > 0 && kept > 0) memmove(buffer, buffer + begin, static_cast<size_t>(kept));
  buffer[kept] = '\0';
  return kept;
}

void MyString::trimWhitespace() {
  if (data_) length_ = trim_buffer(data_, length_);
}

void MyString::removeAllWhitespace() {
  int kept = 0;
  for (int i = 0; i < length_; ++i) {
    // kept never passes i, so each write lands on a character already read.
    if (!is_space(data_[i])) data_[kept++] = data_[i];
  }
  if (data_) data_[kept] = '\0';
  length_ = kept;
}

bool MyString::stripTrailingNewline() {
  if (length_ == 0 || data_[length_ - 1] != '\n') return false;
  data_[--length_] = '\0';
  // A carriage return goes only together with a newline: "a\r\n" becomes "a", but "a\r" is left
  // alone.
  if (length_ > 0 && data_[length_ - 1] == '\r') data_[--length_] = '\0';
  return true;
}

bool MyString::removePrefix(const char* prefix) {
  const int n = text_length(prefix);
  if (length_ == 0 || n == 0 || n > length_) return false;
  if (memcmp(data_, prefix, static_cast<size_t>(n)) != 0) return false;
  // The extra character moves the terminator along with the rest.
  memmove(data_, data_ + n, static_cast<size_t>(length_ - n) + 1);
  length_ -= n;
  return true;
}

char MyString::removeSurroundingQuotes(const char* quotes) {
  // A lone quote must not count as both the opening and the closing one.
  if (length_ <= 1) return '\0';
  if (!quotes) quotes = "\"";
  const char quote = data_[0];
  // strchr also finds the terminator of quotes, so a NUL first character has to be ruled out
  // separately.
  if (!strchr(quotes, quote) || quote == '\0' || data_[length_ - 1] != quote) return '\0';
  memmove(data_, data_ + 1, static_cast<size_t>(length_ - 2));
  length_ -= 2;
  data_[length_] = '\0';
  return quote;
}

bool MyString::replaceAll(const char* pattern, const char* replacement, int start) {
  const int patternLength = text_length(pattern);
  // An empty pattern would be found at 0 each time, and the search loop below would never advance.
  if (patternLength == 0 || start > length_) return false;
  const int replacementLength = text_length(replacement);

  // Offsets of the non-overlapping occurrences, left to right.
  std::vector<int> hits;
  for (int from = start; from <= length_;) {
    const int hit = indexOf(pattern, from);
    if (hit < 0) break;
    hits.push_back(hit);
    // Continuing after the whole match keeps hits from overlapping: in "aaa" the pattern "aa" is
    // found once, at 0.
    from = hit + patternLength;
  }
  if (hits.empty()) return false;

  // Replacing "." by "::" in "a.b.c" gives 5 + 2 * (2 - 1) = 7 characters.
  const int64_t newLength =
      length_ + static_cast<int64_t>(hits.size()) * (replacementLength - patternLength);
  // The result is built in a separate buffer and the old one deleted last, so pattern and
  // replacement may point into this string.
  char* buffer = new char[static_cast<size_t>(newLength) + 1];
  char* out = buffer;
  int copied = 0;
  for (const int hit : hits) {
    memcpy(out, data_ + copied, static_cast<size_t>(hit - copied));
    out += hit - copied;
    if (replacementLength > 0) memcpy(out, replacement, static_cast<size_t>(replacementLength));
    out += replacementLength;
    copied = hit + patternLength;
  }
  memcpy(out, data_ + copied, static_cast<size_t>(length_ - copied) + 1);
  delete[] data_;
  data_ = buffer;
  length_ = capacity_ = static_cast<int>(newLength);
  return true;
}

// ---- lines ----------------------------------------------------------------

bool MyString::readLineFromFile(FILE* fp, bool append) {
  ASSERT(fp);
  char chunk[1024];
  // At end of file nothing has been stored yet, so the string keeps its old text.
  if (!fgets(chunk, sizeof chunk, fp)) return false;
  if (append) {
    *this += chunk;
  } else {
    *this = chunk;
  }
  // fgets delivers at most 1023 characters here, so a 2500-character line arrives as 1023, 1023
  // and 454, and reading goes on until the newline shows up.
  while (length_ == 0 || data_[length_ - 1] != '\n') {
    if (!fgets(chunk, sizeof chunk, fp)) return !append;
    *this += chunk;
  }
  return true;
}

// ---- tokenizing -----------------------------------------------------------

TextTokenizer global_tokenizer;

// The cursor points into the heap buffer, which does not move, so both pointers can simply be
// taken over; nulling them in other prevents a second free.
TextTokenizer::TextTokenizer(TextTokenizer&& other) noexcept
    : buffer_(other.buffer_), cursor_(other.cursor_) {
  other.buffer_ = nullptr;
  other.cursor_ = nullptr;
}

TextTokenizer& TextTokenizer::operator=(TextTokenizer&& other) noexcept {
  if (this != &other) {
    clear();
    buffer_ = other.buffer_;
    cursor_ = other.cursor_;
    other.buffer_ = nullptr;
    other.cursor_ = nullptr;
  }
  return *this;
}

void TextTokenizer::clear() {
  // The buffer comes from strdup, so it takes free rather than delete[].
  free(buffer_);
  buffer_ = nullptr;
  cursor_ = nullptr;
}

void TextTokenizer::start(const char* text) {
  // Copy before clearing: text may be a token of the current buffer.
  char* copy = text ? strdup(text) : nullptr;
  clear();
  buffer_ = copy;
  // For null or empty text the cursor stays null, so the first nextToken returns null even when
  // empty tokens are wanted.
  if (buffer_ && buffer_[0]) cursor_ = buffer_;
}

// Cuts the buffer in place by writing a NUL over each delimiter and returns pointers into it,
// which stay valid until the next start or clear. "a,,b" gives "a", "" and "b", or only "a" and
// "b" with skipEmpty. A trailing delimiter leaves the cursor on the final NUL, so "a," yields one
// last empty token unless those are skipped.
char* TextTokenizer::nextToken(const char* delimiters, bool skipEmpty) {
  if (!delimiters || !delimiters[0]) return nullptr;
  while (cursor_) {
    char* token = cursor_;
    char* end = token + strcspn(token, delimiters);
    if (*end) {
      *end = '\0';
      cursor_ = end + 1;
    } else {
      cursor_ = nullptr;
    }
    if (!skipEmpty || token[0]) return token;
  }
  return nullptr;
}

TokenizingString& TokenizingString::operator=(TokenizingString&& other) noexcept {
  // The cast selects copying assignment, so other keeps its text while its tokenizer state moves
  // over.
  MyString::operator=(static_cast<const MyString&>(other));
  tokens_ = std::move(other.tokens_);
  return *this;
}

// ---- file status ----------------------------------------------------------

int stat_tz(const char* path, quarlo_platform::FileStat* status) {
  quarlo_platform::refresh_time_zone();
  return quarlo_platform::stat_path(path, status);
}

int fstat_tz(int descriptor, quarlo_platform::FileStat* status) {
  quarlo_platform::refresh_time_zone();
  return quarlo_platform::stat_descriptor(descriptor, status);
}

// The hash functions HashTable.h declares for the counted strings: they are
// defined here, with the strings, so the containers stay below them.
uint64_t hash_mystring(const MyString& key) { return hash_string(key.c_str()); }

uint64_t hash_mystring_keyed(const MyString& key) {
  const char* text = key.c_str();
  // A string_view cannot be built from a null pointer, so null text hashes as empty. The result
  // depends on the process key too, so it only compares with hashes made under the same key.
  return jovalin::SipHash13(jovalin::ProcessHashKey(), text ? std::string_view(text) : "");
}

// Uses the same function as hash_mystring, so a reference and a string with the same text hash
// alike.
uint64_t hash_strref(const StrRef& key) { return hash_string(key.ptr()); }

}  // namespace quarlo
