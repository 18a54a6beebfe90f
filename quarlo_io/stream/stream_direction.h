// The fatal end of a code() call whose direction is neither decode nor
// encode; shared by the stream's units.
#pragma once

namespace quarlo::stream_internal {

// what names the overload, e.g. "code(int &i)".
[[noreturn]] void bad_direction(int coding, const char* what);

}  // namespace quarlo::stream_internal
