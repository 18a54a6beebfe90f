// Wide text: UTF-16 (char16_t), the form the password store keeps and
// limits in bytes. Everywhere else texts are UTF-8.
#pragma once

#include <string>

namespace quarlo {

// UTF-8 to UTF-16. False for an invalid sequence (a stray continuation
// byte, a cut or overlong sequence, a surrogate, a code point above
// U+10FFFF); *wide is then unchanged.
bool utf8_to_utf16(const char* text, std::u16string* wide);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(const char16_t* wide);
std::string utf16_to_utf8(const std::u16string& wide);

// A new wide copy of a NUL-terminated text that the caller frees with
// delete[]; null for null or invalid text.
char16_t* to_wide_text(const char* text);

// Length in characters of a NUL-terminated wide text (0 for null).
size_t wide_length(const char16_t* text);

// Overwrites a wide text with zeros.
void wipe_wide(char16_t* text, size_t length);
void wipe_wide(std::u16string* text);

}  // namespace quarlo
