// Text from outside (a configuration line, a command-line value) as a
// message may show it: control characters, DEL included, become '?', so that
// the text cannot break or forge lines, and at most `longest` characters are
// kept, with "..." after a text that was cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarlo {

std::string shown_text(std::string_view text, size_t longest);

}  // namespace quarlo
