// The text format of contact addresses: '<host:port?key=value&key>'.
//
// A host holding ':' is written in brackets ('<[::1]:9618>'). Parameters are
// percent-encoded pairs separated by '&' (';' is read as '&' too); a key
// without '=' has the empty value. These functions know only the text; the
// Sinful class gives the parts their meaning.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace quarlo {

using SinfulParams = std::map<std::string, std::string>;

// 1 when text is a well-formed contact text, else 0. On success each output
// that is not NULL receives a malloc'd copy of its part, or NULL when the
// part is absent (the host is always present, possibly empty). On failure
// every output is NULL. A bracketed host may hold neither '[' nor ']'.
int split_sinful_text(const char* text, char** host, char** port, char** params);

// Adds the decoded pairs of text to params (a repeated key keeps its last
// value); true when the whole text parsed. A key or value that decodes to
// a NUL byte fails. Pairs read before a failure stay.
// A NULL text is fatal.
bool parse_sinful_params(const char* str, SinfulParams& params);

// The 'key=value&key' text of params in key order, keys and values encoded;
// a pair with an empty value is written as its key alone.
std::string format_sinful_params(const SinfulParams& params);

// Appends text with every byte other than ASCII letters, digits and
// "#+-.:[]_" written as '%' and two lower-case hex digits.
void url_encode_into(const char* text, std::string& out);
// Appends the decoded first `length` characters of text (fewer when the
// text ends first). False on a '%' not followed, within those characters,
// by two hex digits.
bool url_decode_into(const char* text, size_t length, std::string& out);

// True when text holds two ':' and the second one comes before any '?': a
// bare IPv6 address (perhaps with parameters) that needs brackets.
bool host_needs_brackets(const char* text);

}  // namespace quarlo
