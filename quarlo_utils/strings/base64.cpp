/*
 * Converts between bytes and base64 text, three bytes to four characters. Both encoders go through
 * base64_encode_bytes and both decoders through the local decode; the C-style forms only repackage
 * the result in malloc'ed memory for the caller to free.
 */
#include "quarlo_utils/strings/base64.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace quarlo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of an alphabet character; the caller has checked membership.
unsigned base64_value_of(char c) { return static_cast<unsigned>(strchr(kAlphabet, c) - kAlphabet); }

// The cast keeps bytes above 127 from reaching isalnum as negative values, which it does not
// accept.
bool in_alphabet(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

std::vector<unsigned char> decode(const char* text) {
  std::vector<unsigned char> out;
  unsigned group[4];
  int collected = 0;
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') continue;
    if (*p == '=' || !in_alphabet(*p)) break;
    // Characters gather until four 6-bit values make 24 bits. "TWFu" gives 19, 22, 5, 46, which
    // become the bytes 77, 97, 110, or "Man".
    group[collected++] = base64_value_of(*p);
    if (collected == 4) {
      out.push_back(static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4)));
      out.push_back(static_cast<unsigned char>(((group[1] & 0xF) << 4) | (group[2] >> 2)));
      out.push_back(static_cast<unsigned char>(((group[2] & 0x3) << 6) | group[3]));
      collected = 0;
    }
  }
  // A final group of 2 or 3 characters gives 1 or 2 bytes; a lone one nothing.
  if (collected >= 2) {
    for (int i = collected; i < 4; ++i) group[i] = 0;
    out.push_back(static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4)));
    if (collected == 3) {
      out.push_back(static_cast<unsigned char>(((group[1] & 0xF) << 4) | (group[2] >> 2)));
    }
  }
  return out;
}

}  // namespace

const std::string base64_alphabet = kAlphabet;

std::string base64_encode_bytes(const unsigned char* bytes, size_t length) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  const size_t rest = length - i;
  if (rest > 0) {
    // Missing bytes count as zero bits and '=' fills the group. The single byte 77 gives 19 and
    // 16, so "TQ==".
    const unsigned v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

char* base64_encode_to_cstring(const unsigned char* bytes, size_t length) {
  return strdup(base64_encode_bytes(bytes, length).c_str());
}

std::vector<unsigned char> base64_decode_bytes(const std::string& text) {
  // Passing c_str() means that decoding ends at the first NUL inside text.
  return decode(text.c_str());
}

void base64_decode_to_buffer(const char* text, unsigned char** buffer, int* length) {
  const std::vector<unsigned char> bytes = decode(text ? text : "");
  *length = static_cast<int>(bytes.size());
  if (bytes.empty()) return;
  *buffer = static_cast<unsigned char*>(malloc(bytes.size()));
  // When malloc fails the length goes back to 0, so the caller never sees a count without a block
  // behind it.
  if (*buffer) {
    memcpy(*buffer, bytes.data(), bytes.size());
  } else {
    *length = 0;
  }
}

}  // namespace quarlo
