// What a failure to connect could not reach, for the record: libcurl's
// result text says only that the connection failed, and its error buffer
// names the host and port it tried, which are the proxy's when the
// transfer went through one. The proxy setting is named beside them, its
// password shown as "***", so a run that failed at an unreachable proxy
// says so instead of blaming the server.
#pragma once

#include <string>

namespace quarlo {

// From libcurl's error buffer after a failure to connect or to resolve a
// name: "could not reach HOST port PORT" or "could not resolve HOST", then
// " (the proxy NAME=SETTING)" when HOST is that of the proxy setting libcurl
// takes for `url`'s scheme; "" when the buffer names no address.
std::string unreached_address(const char* error_buffer, const char* url);

// The proxy part of unreached_address alone (for an upload's record, whose
// text is libcurl's error buffer and names the address already).
std::string unreached_proxy(const char* error_buffer, const char* url);

}  // namespace quarlo
