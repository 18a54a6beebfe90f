// Recognising URLs by their scheme, and keeping their queries (which may
// carry credentials) out of logs.
//
// A URL here is a letter, then letters, digits, '+', '-' or '.', then "://"
// and at least one more character.
#pragma once

#include <string>

namespace quarlo {

// The ':' that ends the scheme, or NULL when text (possibly NULL) is no URL.
const char* url_scheme_end(const char* text);

// The scheme, or "" when text is no URL. With lastPartOnly, only the part
// after the scheme's last '+', '-' or '.' ("a+https" gives "https").
std::string url_scheme(const char* text, bool lastPartOnly);

// Copies text into buffer; for a URL, everything from its first '?' on
// becomes "?...". Returns buffer's text.
const char* redact_url_query(const char* text, std::string& buffer);

// redact_url_query into a buffer of the calling thread. Each thread has two
// buffers used in turn, so the results of two consecutive calls (a source
// and a destination in one log line) are valid at once; each stays valid
// until the calling thread's next call but one.
const char* url_for_log(const char* text);

}  // namespace quarlo
