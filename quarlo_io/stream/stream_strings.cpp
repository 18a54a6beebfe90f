// Strings on the stream: the NUL-terminated form, the length-prefixed form
// used while encrypting, and the null marker 0xAD.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_io/stream/stream.h"
#include "quarlo_io/stream/stream_direction.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

using stream_internal::bad_direction;

namespace {

// Compared only after a cast to unsigned char: where plain char is signed, the byte reads as -83
// and would never equal 173.
constexpr unsigned char kNullMarker = 0xAD;

}  // namespace

// ---- writing ------------------------------------------------------------------

int Stream::emit(const char* s, int length) {
  // A null pointer travels as the empty string, whatever length the caller gave, so the reader
  // gets "" and cannot tell the two apart; emit_nullstr keeps the difference.
  if (!s) {
    s = "";
    length = 1;
  }
  // Every string carries at least its NUL; a reader refuses less.
  if (length < 1) return 0;
  // The prefix counts the NUL and goes out only while encrypting, the same condition under which
  // get_string_ptr expects it. "abc" is then sent as the number 4 followed by four bytes.
  if (encrypting && !put(length)) return 0;
  return emit_bytes(s, length) == length;
}

int Stream::emit(const char* s) {
  if (!s) s = "";
  const size_t length = strlen(s) + 1;
  // Checked before the cast, since a larger size_t would not fit the int length.
  if (length > INT_MAX) return 0;
  return emit(s, static_cast<int>(length));
}

int Stream::emit(const MyString& s) {
  if (!s.data()) return emit("");
  return emit(s.c_str(), s.length() + 1);
}

// The marker stands alone, with no NUL after it. Under encryption its prefix is 1, the smallest
// length get_string_ptr accepts.
int Stream::emit_nullstr(const char* s) {
  if (s) return emit(s);
  if (encrypting && !put(1)) return 0;
  return put(static_cast<unsigned char>(kNullMarker));
}

// ---- reading ------------------------------------------------------------------

int Stream::get_string_ptr(const char*& s, int& length) {
  // Cleared first, so a failure and a null marker both leave s null; only the result (0 or 1)
  // tells them apart. A non-null s points into memory the stream holds, so callers that keep the
  // text copy it.
  s = nullptr;
  length = 0;
  if (encrypting) {
    // INT_MAX itself is refused below because the buffer needs declared + 1 bytes, and that sum
    // must still fit an int.
    int declared;
    if (!get(declared)) return 0;
    // A peer never makes us allocate more than it sent.
    if (declared < 1 || declared >= INT_MAX || !message_holds(declared)) {
      dprintf(D_NETWORK, "Stream::get_string_ptr: refused string length %d (%lld bytes left)\n",
              declared, static_cast<long long>(bytes_left_in_message()));
      return 0;
    }
    // The buffer is kept between calls and only grows: a declared length of 10 needs 11 bytes, and
    // a later string of 5 reuses them. The next encrypted string therefore overwrites the previous
    // one.
    if (!decrypt_buf || decrypt_buf_len < declared + 1) {
      free(decrypt_buf);
      decrypt_buf = static_cast<char*>(malloc(static_cast<size_t>(declared) + 1));
      ASSERT(decrypt_buf);
      decrypt_buf_len = declared + 1;
    }
    if (get_bytes(decrypt_buf, declared) != declared) return 0;
    // The peer's last byte should be a NUL; ours always is.
    decrypt_buf[declared] = '\0';
    if (static_cast<unsigned char>(decrypt_buf[0]) == kNullMarker) return 1;
    s = decrypt_buf;
    length = declared;
    return 1;
  }

  // Peeking leaves an ordinary string whole for borrow_string; only a marker is consumed here, as
  // exactly one byte.
  char next;
  if (!peek_byte(next)) return 0;
  if (static_cast<unsigned char>(next) == kNullMarker) {
    return get_bytes(&next, 1) == 1;
  }
  char* borrowed = nullptr;
  const int borrowed_length = borrow_string(borrowed, 0);
  if (borrowed_length < 1) return 0;
  s = borrowed;
  length = borrowed_length;
  return 1;
}

int Stream::get_string_ptr(const char*& s) {
  int length;
  return get_string_ptr(s, length);
}

// s must be null on entry, as its old value would be overwritten. The strdup copy is the caller's
// to free, and a null marker arrives as "".
int Stream::get(char*& s) {
  ASSERT(s == 0);
  const char* text;
  if (!get_string_ptr(text)) return 0;
  s = strdup(text ? text : "");
  ASSERT(s);
  return 1;
}

// Unlike get(char*&), a null marker leaves s null and still returns 1.
int Stream::get_nullstr(char*& s) {
  ASSERT(s == 0);
  const char* text;
  if (!get_string_ptr(text)) return 0;
  if (text) {
    s = strdup(text);
    ASSERT(s);
  }
  return 1;
}

// l is the whole buffer size, NUL included. With l = 4, "abc" fits and returns the read's result,
// while "abcd" is stored as "abc" and returns 0, although the string has been taken from the
// stream. A failed read fills the buffer with NULs.
int Stream::get(char* s, int l) {
  ASSERT(s != 0 && l > 0);
  const char* text = nullptr;
  const int result = get_string_ptr(text);
  if (!result || !text) text = "";
  const size_t length = strlen(text);
  if (length < static_cast<size_t>(l)) {
    strncpy(s, text, static_cast<size_t>(l));  // fills the rest with NULs
    return result;
  }
  memcpy(s, text, static_cast<size_t>(l) - 1);
  s[l - 1] = '\0';
  return 0;
}

// A failed read empties s rather than leaving its old value, so the result must be checked to tell
// it from an empty string.
int Stream::get(std::string& s) {
  const char* text = nullptr;
  const int result = get_string_ptr(text);
  s = (result && text) ? text : "";
  return result;
}

int Stream::get(MyString& s) {
  const char* text = nullptr;
  const int result = get_string_ptr(text);
  s = (result && text) ? text : "";
  return result;
}

// ---- both directions ---------------------------------------------------------

int Stream::code(char*& s) {
  // Decoding goes through get(char*&), so s must be null in that direction.
  switch (_coding) {
    case 1: return emit(s);
    case 0: return get(s);
    default: bad_direction(_coding, "code(char *&s)");
  }
}

int Stream::code_nullstr(char*& s) {
  switch (_coding) {
    case 1: return emit_nullstr(s);
    case 0: return get_nullstr(s);
    default: bad_direction(_coding, "code_nullstr(char *&s)");
  }
}

int Stream::code(MyString& s) {
  switch (_coding) {
    case 1: return emit(s);
    case 0: return get(s);
    default: bad_direction(_coding, "code(MyString &s)");
  }
}

int Stream::code(std::string& s) {
  switch (_coding) {
    case 1:
      // The size plus its NUL must fit an int, so INT_MAX - 1 characters is the longest string
      // sent.
      if (s.size() >= static_cast<size_t>(INT_MAX)) return 0;
      return emit(s.c_str(), static_cast<int>(s.size()) + 1);
    case 0: return get(s);
    default: bad_direction(_coding, "code(std::string &s)");
  }
}

}  // namespace quarlo
