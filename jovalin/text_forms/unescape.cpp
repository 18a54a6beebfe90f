#include "jovalin/text_forms/unescape.h"

#include <algorithm>
#include <cstddef>

namespace jovalin {

namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits after text[at] ("\\u" ends at at), or -1.
long HexQuad(const std::string& text, std::size_t at) {
  // The last digit sits at at + 4, so that index must lie inside the text.
  if (at + 4 >= text.size()) return -1;
  long code = 0;
  for (std::size_t k = 1; k <= 4; ++k) {
    const int d = HexDigit(text[at + k]);
    if (d < 0) return -1;
    code = code * 16 + d;
  }
  return code;
}

bool IsHighSurrogate(long code) { return code >= 0xD800 && code <= 0xDBFF; }
bool IsLowSurrogate(long code) { return code >= 0xDC00 && code <= 0xDFFF; }

// Sets the lead byte by size and puts six bits in each following byte: 0xE9 becomes C3 A9.
// Surrogate codes are not refused; they take the three-byte branch.
void AppendUtf8(std::string& out, unsigned code) {
  if (code >= 0x10000) {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

void UnescapeClassic(std::string& text, bool& valid) {
  valid = true;
  const std::size_t first = text.find('\\');
  if (first == std::string::npos) return;  // most texts: nothing to rewrite
  const std::size_t n = text.size();
  // out never passes i, since each escape reads at least two bytes and writes one, so only bytes
  // already read are overwritten.
  std::size_t out = first;
  for (std::size_t i = first; i < n; ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 == n) {
      text[out++] = c;
      continue;
    }
    const char e = text[++i];
    char result;
    switch (e) {
      case 'a': result = '\a'; break;
      case 'b': result = '\b'; break;
      case 'f': result = '\f'; break;
      case 'n': result = '\n'; break;
      case 'r': result = '\r'; break;
      case 't': result = '\t'; break;
      case 'v': result = '\v'; break;
      default:
        if (IsOctal(e)) {
          unsigned value = static_cast<unsigned>(e - '0');
          if (i + 1 < n && IsOctal(text[i + 1])) {
            value = value * 8 + static_cast<unsigned>(text[++i] - '0');
            // The bound keeps the value within a byte: 31 * 8 + 7 is 255. So \101 gives 65, while
            // \477 stops at 39 and leaves the last 7 as an ordinary character.
            if (value < 32 && i + 1 < n && IsOctal(text[i + 1])) {
              value = value * 8 + static_cast<unsigned>(text[++i] - '0');
            }
          }
          result = static_cast<char>(value);
        } else {
          result = e;  // quotes, question mark, backslash and any other byte
        }
    }
    // The zero byte is still written and the rest still converted; only the flag tells the caller.
    if (result == '\0') valid = false;
    text[out++] = result;
  }
  text.resize(out);
}

void UnescapeJson(std::string& text, bool& valid, bool& marked) {
  const std::size_t n = text.size();
  // Four bytes are the least that hold both marks without overlap; the length test also keeps n -
  // 2 from wrapping.
  marked = n >= 4 && text[0] == '\\' && text[1] == '/' && text[n - 2] == '\\' && text[n - 1] == '/';
  valid = true;
  const std::size_t first = text.find('\\');
  if (first == std::string::npos) return;  // most texts: nothing to rewrite
  std::string result(text, 0, first);
  // No escape grows: six bytes give at most three and a surrogate pair's twelve give four, so n
  // bytes are enough.
  result.reserve(n);
  for (std::size_t i = first; i < n; ++i) {
    // The bytes up to the next backslash are copied as one run.
    const std::size_t stop = std::min(text.find('\\', i), n);
    result.append(text, i, stop - i);
    i = stop;
    if (i >= n) break;
    if (i + 1 == n) {
      result += '\\';  // a last lone backslash stands for itself
      break;
    }
    const char e = text[++i];
    switch (e) {
      case 'b': result += '\b'; break;
      case 'f': result += '\f'; break;
      case 'n': result += '\n'; break;
      case 'r': result += '\r'; break;
      case 't': result += '\t'; break;
      case 'u': {
        long code = HexQuad(text, i);
        // Covers both -1 for missing or bad digits and a zero code. The text then holds only what
        // was converted before this escape.
        if (code <= 0) {
          valid = false;
          text.swap(result);
          return;
        }
        // Leaves i on the last hex digit, so a following escape has its backslash at i + 1 and its
        // u at i + 2.
        i += 4;
        // A high surrogate with a low one right after it is one character
        // beyond the first plane; a lone surrogate keeps its own three bytes.
        if (IsHighSurrogate(code) && i + 2 < n && text[i + 1] == '\\' && text[i + 2] == 'u') {
          const long low = HexQuad(text, i + 2);
          // A failed read gives -1, which is no low surrogate; the second escape is then left for
          // the next round, which rejects it.
          if (IsLowSurrogate(low)) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        AppendUtf8(result, static_cast<unsigned>(code));
        break;
      }
      default: result += e;  // quote, backslash, slash and any other byte
    }
  }
  text.swap(result);
}

}  // namespace jovalin
