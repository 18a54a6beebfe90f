// Base64 (the standard alphabet, with '=' padding and no line breaks) for
// byte data carried in text, such as credentials.
//
// Decoding never fails: it skips line feeds and stops at the first '=' or at
// any other character outside the alphabet; what came before is the data.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quarlo {

// "A"..."Z", "a"..."z", "0"..."9", "+", "/": a character's value is its position.
extern const std::string base64_alphabet;

std::string base64_encode_bytes(const unsigned char* bytes, size_t length);
// The encoded text as a malloc'ed C string that the caller frees.
char* base64_encode_to_cstring(const unsigned char* bytes, size_t length);

std::vector<unsigned char> base64_decode_bytes(const std::string& text);
// Decodes text (NULL reads as ""), stores the byte count in *length and, when
// it is above 0, a malloc'ed block with the bytes in *buffer, which the caller
// then owns. With no bytes *buffer is left as it was.
void base64_decode_to_buffer(const char* text, unsigned char** buffer, int* length);

}  // namespace quarlo
