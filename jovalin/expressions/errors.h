// The library's last-error state.
//
// A failing library operation records a code and a text here; success never
// clears them. Process-wide and unsynchronized: the library is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace jovalin {

// Codes recorded by the library.
enum ErrorCode : int32_t {
  ERR_MEM_ALLOC = 1,            // a node, list, record or copy could not be made
  ERR_BAD_LITERAL = 255,        // a record or list offered as a literal
  ERR_MISSING_ATTRNAME = 261,   // insertion without attribute name
  ERR_BAD_EXPRESSION = 262,     // insertion without expression; unknown node kind
  ERR_MISSING_ATTRIBUTE = 264,  // deletion of an attribute that does not exist
  ERR_PARSE_ERROR = 282,        // a text did not parse
  ERR_SHARED_LIBRARY = 296,     // user function libraries
};

extern int32_t LastErrorCode;
extern std::string LastErrorText;

// Sets both globals; a null text leaves the text empty.
void RecordError(int32_t code, const char* text);
void RecordError(int32_t code, const std::string& text);

}  // namespace jovalin
