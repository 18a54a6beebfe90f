/*
 * Takes contact texts apart and writes their parameter part. split_sinful_text cuts the text into
 * raw, still encoded parts; the parameter part can then go to parse_sinful_params, which cuts at
 * the separators first and decodes afterwards. format_sinful_params goes the other way through
 * url_encode_into, so a separator inside a value is not mistaken for a real one. The parts handed
 * out by split_sinful_text are malloc'd, and the caller frees them.
 */
#include "quarlo_utils/addresses/sinful_text.h"

#include <cstdlib>
#include <cstring>

#include "quarlo_utils/errors/except.h"

namespace quarlo {

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char* copy_of(const char* begin, size_t length) {
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy) {
    memcpy(copy, begin, length);
    copy[length] = '\0';
  }
  return copy;
}

}  // namespace

int split_sinful_text(const char* text, char** host, char** port, char** params) {
  if (host) *host = nullptr;
  if (port) *port = nullptr;
  if (params) *params = nullptr;
  if (!text || text[0] != '<') return 0;

  const char* at = text + 1;
  const char* host_begin;
  size_t host_length;
  if (*at == '[') {
    host_begin = at + 1;
    const char* close = strchr(host_begin, ']');
    if (!close) return 0;
    host_length = static_cast<size_t>(close - host_begin);
    // A '[' inside the brackets could never be written back as this host.
    if (memchr(host_begin, '[', host_length)) return 0;
    at = close + 1;
  } else {
    host_begin = at;
    host_length = strcspn(at, ":?>");
    at += host_length;
  }

  // The pointer, not the length, marks the part as present: "<host:>" gives an empty port text,
  // while "<host>" gives NULL.
  const char* port_begin = nullptr;
  size_t port_length = 0;
  if (*at == ':') {
    port_begin = ++at;
    while (*at >= '0' && *at <= '9') ++at;
    port_length = static_cast<size_t>(at - port_begin);
  }

  const char* params_begin = nullptr;
  size_t params_length = 0;
  if (*at == '?') {
    params_begin = ++at;
    params_length = strcspn(at, ">");
    at += params_length;
  }

  // Up to here the parts are only located. Copies are made after the whole text has passed, so a
  // malformed one allocates nothing.
  if (at[0] != '>' || at[1] != '\0') return 0;

  if (host) {
    *host = copy_of(host_begin, host_length);
    ASSERT(*host);
  }
  if (port && port_begin) *port = copy_of(port_begin, port_length);
  if (params && params_begin) *params = copy_of(params_begin, params_length);
  return 1;
}

bool parse_sinful_params(const char* str, SinfulParams& params) {
  ASSERT(str);
  const char* at = str;
  while (true) {
    while (*at == ';' || *at == '&') ++at;
    if (!*at) return true;

    const size_t key_length = strcspn(at, "=&;");
    // Separators were skipped above, so an empty key means that the item starts with '=', as in
    // "=1".
    if (key_length == 0) return false;
    std::string key;
    // Decoding after the cut keeps an escaped separator as data: "a%26b=1" gives the key "a&b".
    if (!url_decode_into(at, key_length, key)) return false;
    at += key_length;

    std::string value;
    if (*at == '=') {
      ++at;
      // A further '=' belongs to the value: "a=b=c" gives "b=c" for the key "a".
      const size_t value_length = strcspn(at, "&;");
      if (!url_decode_into(at, value_length, value)) return false;
      at += value_length;
    }
    // Parameters are handed out as C texts: a decoded NUL would cut them.
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return false;
    }
    params[key] = value;
  }
}

std::string format_sinful_params(const SinfulParams& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    url_encode_into(key.c_str(), out);
    if (!value.empty()) {
      out += '=';
      url_encode_into(value.c_str(), out);
    }
  }
  return out;
}

void url_encode_into(const char* text, std::string& out) {
  static const char digits[] = "0123456789abcdef";
  for (const char* at = text; *at; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    // '%', '&', ';', '=' and '>' are not in this list and come out escaped; a blank becomes "%20".
    if (is_ascii_alnum(c) || strchr("#+-.:[]_", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xf];
    }
  }
}

bool url_decode_into(const char* text, size_t length, std::string& out) {
  size_t at = 0;
  while (at < length && text[at]) {
    if (text[at] != '%') {
      out += text[at++];
      continue;
    }
    // The escape must lie wholly within the part being decoded.
    if (length - at < 3) return false;
    const int high = hex_value(text[at + 1]);
    // The second digit is read only after a valid first one, because the text may end right behind
    // the '%'.
    const int low = high < 0 ? -1 : hex_value(text[at + 2]);
    if (low < 0) return false;
    // For "%2F" this is 2 * 16 + 15 = 47, the character '/'.
    out += static_cast<char>(high * 16 + low);
    at += 3;
  }
  return true;
}

bool host_needs_brackets(const char* text) {
  if (!text) return false;
  const char* first = strchr(text, ':');
  if (!first) return false;
  const char* second = strchr(first + 1, ':');
  if (!second) return false;
  const char* question = strchr(text, '?');
  // "::1" gives true; "host:1?a=b:c" gives false, since its second ':' belongs to a parameter.
  return !question || second < question;
}

}  // namespace quarlo
