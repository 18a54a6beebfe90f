/*
 * Four public matchers share one character walk, prefix_match; the dash forms first strip one or
 * two dashes in dash_match. They differ only in whether a ':' may end the word and whether its
 * position is reported.
 */
#include "quarlo_utils/strings/arg_prefix_match.h"

#include <cstring>

namespace quarlo {

namespace {

// The shared walk: `allow_colon` lets the word stop at a ':' that starts a
// value.
bool prefix_match(const char* word, const char* name, const char** colon, int minimum,
                  bool allow_colon) {
  // Cleared before any early return, so a failed match leaves NULL in the caller's pointer.
  if (colon) *colon = nullptr;
  if (word == nullptr || name == nullptr) return false;
  int matched = 0;
  while (word[matched] != '\0' && word[matched] == name[matched]) ++matched;
  if (word[matched] != '\0') {
    if (!allow_colon || word[matched] != ':') return false;
  }
  // For the name "verbose" with minimum 4, "verb" passes and "ver" fails; with a negative minimum
  // only "verbose" itself passes. A minimum of 0 lets an empty word match.
  if (minimum < 0) {
    if (name[matched] != '\0') return false;
  } else if (matched < minimum) {
    return false;
  }
  if (colon && word[matched] == ':') *colon = word + matched;
  return true;
}

bool dash_match(const char* word, const char* name, const char** colon, int minimum,
                bool allow_colon) {
  if (colon) *colon = nullptr;
  if (word == nullptr || word[0] != '-') return false;
  ++word;
  if (word[0] == '-') {
    ++word;
    // Forces the whole name, so "--verb" fails where "-verb" may pass.
    minimum = -1;
  }
  return prefix_match(word, name, colon, minimum, allow_colon);
}

}  // namespace

bool arg_prefix_matches(const char* word, const char* name, int minimum) {
  return prefix_match(word, name, nullptr, minimum, false);
}

bool arg_prefix_matches_colon(const char* word, const char* name, const char** colon, int minimum) {
  return prefix_match(word, name, colon, minimum, true);
}

bool dash_arg_prefix_matches(const char* word, const char* name, int minimum) {
  return dash_match(word, name, nullptr, minimum, false);
}

bool dash_arg_prefix_matches_colon(const char* word, const char* name, const char** colon,
                                   int minimum) {
  return dash_match(word, name, colon, minimum, true);
}

bool is_prefix_either_way(const char* a, const char* b) {
  // Neither argument may be NULL, as strlen reads both.
  const size_t la = std::strlen(a), lb = std::strlen(b);
  return std::strncmp(a, b, la < lb ? la : lb) == 0;
}

}  // namespace quarlo
