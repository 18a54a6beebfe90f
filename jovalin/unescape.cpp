#include "jovalin/unescape.h"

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

// Four hex digits reach at most 0xFFFF, so three bytes are enough: 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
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
  // Each escape yields one byte from at least two, so out never passes i and the text can be
  // rewritten in its own storage.
  std::size_t out = first;
  for (std::size_t i = first; i < n; ++i) {
    const char c = text[i];
    // A backslash as the last byte has nothing to escape and stays in the text.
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
            // A third digit is taken only below 32, which keeps the value in one byte: \377 gives
            // 31 * 8 + 7 = 255, while \400 is read as \40 followed by the character 0.
            if (value < 32 && i + 1 < n && IsOctal(text[i + 1])) {
              value = value * 8 + static_cast<unsigned>(text[++i] - '0');
            }
          }
          result = static_cast<char>(value);
        } else {
          result = e;  // quotes, question mark, backslash and any other byte
        }
    }
    if (result == '\0') valid = false;
    text[out++] = result;
  }
  text.resize(out);
}

void UnescapeJson(std::string& text, bool& valid, bool& marked) {
  const std::size_t n = text.size();
  // Tested before decoding, which turns \/ into a plain slash. The minimum length of 4 keeps the
  // opening and closing pairs from sharing bytes.
  marked = n >= 4 && text[0] == '\\' && text[1] == '/' && text[n - 2] == '\\' && text[n - 1] == '/';
  valid = true;
  const std::size_t first = text.find('\\');
  if (first == std::string::npos) return;  // most texts: nothing to rewrite
  std::string result(text, 0, first);
  result.reserve(n);
  for (std::size_t i = first; i < n; ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 == n) {
      result += c;
      continue;
    }
    const char e = text[++i];
    switch (e) {
      case 'b': result += '\b'; break;
      case 'f': result += '\f'; break;
      case 'n': result += '\n'; break;
      case 'r': result += '\r'; break;
      case 't': result += '\t'; break;
      case 'u': {
        unsigned code = 0;
        // i is at the u, so the last of the four digits is at i + 4, which must lie inside the
        // text.
        bool ok = i + 4 < n;
        for (std::size_t k = 1; ok && k <= 4; ++k) {
          const int d = HexDigit(text[i + k]);
          if (d < 0) ok = false;
          code = code * 16 + static_cast<unsigned>(d);
        }
        // On a bad or zero code the text keeps just what was decoded before it.
        if (!ok || code == 0) {
          valid = false;
          text = result;
          return;
        }
        AppendUtf8(result, code);
        i += 4;
        break;
      }
      default: result += e;  // quote, backslash, slash and any other byte
    }
  }
  text = result;
}

}  // namespace jovalin
