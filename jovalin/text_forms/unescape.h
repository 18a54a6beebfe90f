// Escape sequences of string literals, rewritten in place.
#pragma once

#include <string>

namespace jovalin {

// Classic escapes: \" \' \? \\, \a \b \f \n \r \t \v, octal \ooo (a third
// digit only while the first two are below 32), any other byte after a
// backslash stands for itself. valid turns false when an escape gives byte 0.
void UnescapeClassic(std::string& text, bool& valid);

// JSON escapes, \uXXXX written as UTF-8; a high surrogate escape followed
// by a low one is the one character they encode together. marked is set
// when the text is enclosed in \/ ... \/ (checked before anything changes).
// A bad or zero \u escape makes the text invalid and stops the conversion.
void UnescapeJson(std::string& text, bool& valid, bool& marked);

}  // namespace jovalin
