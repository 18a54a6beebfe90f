// Command-line option matching by prefix: tools accept any long-enough
// prefix of an option name, after one dash, the whole name after two, and an
// optional ":value" tail. All comparisons are case-sensitive.
#pragma once

namespace quarlo {

// True when `word` is a prefix of `name` at least `minimum` characters long;
// a negative minimum demands the whole name.
bool arg_prefix_matches(const char* word, const char* name, int minimum);

// As arg_prefix_matches, but the word may go on with ':' and a value after
// the matched part; *colon receives a pointer to that ':' (else NULL).
bool arg_prefix_matches_colon(const char* word, const char* name, const char** colon, int minimum);

// The word must start with '-'. After one dash the rules above apply; after
// two the whole name is demanded whatever the minimum.
bool dash_arg_prefix_matches(const char* word, const char* name, int minimum);
bool dash_arg_prefix_matches_colon(const char* word, const char* name, const char** colon,
                                   int minimum);

// True when one text is a prefix of the other (the empty text is a prefix of
// every text).
bool is_prefix_either_way(const char* a, const char* b);

}  // namespace quarlo
