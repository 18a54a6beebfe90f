#include "quarlo_filetransfer_plugins/secret_redactor.h"

#include <algorithm>

#include "quarlo_filetransfer_plugins/url_password.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/base64.h"

namespace quarlo {
namespace {

const char kHidden[] = "***";

// A literal secret shorter than this is not searched for in free text: a
// password of a letter or two would turn every such letter of the account
// into "***". The forms the headers, PASS and URLs take are hidden whatever
// their length.
constexpr size_t kShortestLiteralSecret = 4;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with its %XX escapes decoded, as libcurl decodes a user part.
std::string percent_decoded(const std::string& text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

std::string base64_of(const std::string& text) {
  return base64_encode_bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool starts_with_name(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && strnicmp_ascii(line.data(), name.data(), name.size()) == 0;
}

// The length of the line ending ("\r\n", "\n" or none) at the end of `line`.
size_t ending_length(std::string_view line) {
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") return 2;
  if (!line.empty() && line.back() == '\n') return 1;
  return 0;
}

// The line's name (its first `name_length` characters) and then "***": with
// `keep_scheme`, a value of more than one word keeps its first, which names
// the scheme ("Authorization: Basic ***"); a value of one word is a
// credential alone (a token).
std::string hidden_value(std::string_view line, size_t name_length, bool keep_scheme) {
  const std::string_view ending = line.substr(line.size() - ending_length(line));
  const std::string_view value =
      line.substr(name_length, line.size() - name_length - ending.size());
  std::string shown(line.substr(0, name_length));
  shown += ' ';
  const size_t start = value.find_first_not_of(' ');
  const size_t space = start == std::string_view::npos ? start : value.find(' ', start);
  if (keep_scheme && space != std::string_view::npos) {
    shown += value.substr(start, space - start);
    shown += ' ';
  }
  shown += kHidden;
  shown += ending;
  return shown;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool ends_url_word(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' || c == '"' || c == '<' ||
         c == '>';
}

// Every URL in `line` (a scheme, "://" and the word after it) with the
// password of its user part hidden.
std::string hide_url_passwords(std::string_view line) {
  std::string shown;
  size_t done = 0;
  size_t mark = line.find("://");
  while (mark != std::string_view::npos) {
    size_t start = mark;
    while (start > done && is_scheme_char(line[start - 1])) --start;
    size_t end = mark + 3;
    while (end < line.size() && !ends_url_word(line[end])) ++end;
    shown += line.substr(done, start - done);
    shown += hide_url_password(std::string(line.substr(start, end - start)));
    done = end;
    mark = line.find("://", done);
  }
  shown += line.substr(done);
  return shown;
}

void replace_all(std::string& text, const std::string& secret) {
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + sizeof kHidden - 1)) {
    text.replace(at, secret.size(), kHidden);
  }
}

}  // namespace

void SecretRedactor::addUrl(const std::string& url) {
  const UrlUserPart part = url_user_part(url);
  if (!part.has_password) return;
  const std::string user = percent_decoded(part.user);
  const std::string password = percent_decoded(part.password);
  for (const std::string& form : {part.password, password, base64_of(user + ":" + password),
                                  base64_of(part.user + ":" + part.password)}) {
    if (form.size() < kShortestLiteralSecret) continue;
    if (std::find(secrets_.begin(), secrets_.end(), form) == secrets_.end()) {
      secrets_.push_back(form);
    }
  }
  // A longer form that holds a shorter one is replaced first, whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string SecretRedactor::redactLine(std::string_view line) const {
  static const std::string_view kCredentialHeaders[] = {"Authorization:", "Proxy-Authorization:"};
  for (std::string_view name : kCredentialHeaders) {
    if (starts_with_name(line, name)) return hidden_value(line, name.size(), true);
  }
  // The FTP login's password; its command is case-insensitive.
  if (starts_with_name(line, "PASS ") || starts_with_name(line, "PASS\t")) {
    return hidden_value(line, 4, false);
  }
  return hide_url_passwords(line);
}

std::string SecretRedactor::redact(std::string_view text) const {
  std::string shown;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    shown += redactLine(text.substr(start, end - start));
    start = end;
  }
  for (const std::string& secret : secrets_) replace_all(shown, secret);
  return shown;
}

}  // namespace quarlo
