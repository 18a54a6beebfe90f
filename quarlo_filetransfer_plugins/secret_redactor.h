// Text fit to show an operator when the URLs of a run carry credentials.
// libcurl's account of a transfer (-diagnostic) holds the credentials of the
// URLs in other forms than the URL itself: the Basic authorization header
// (base64 of "user:password"), an FTP PASS command, a redirect's URL. A
// SecretRedactor takes every such form out of a text: the values of the
// Authorization and Proxy-Authorization headers, the argument of PASS, the
// password of a user part in any URL, and the passwords of the run's own URLs
// (as written, percent-decoded, and in the base64 of "user:password")
// wherever else they stand. Each reads "***"; the rest of the text stays.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

class SecretRedactor {
 public:
  // Notes the credentials of `url` (a URL or any word: a word without a user
  // part adds nothing).
  void addUrl(const std::string& url);

  // `text` with every secret form replaced by "***". Lines are judged one by
  // one, so a block of header lines may be given whole.
  std::string redact(std::string_view text) const;

 private:
  std::string redactLine(std::string_view line) const;

  std::vector<std::string> secrets_;  // literal forms, longest first
};

}  // namespace quarlo
