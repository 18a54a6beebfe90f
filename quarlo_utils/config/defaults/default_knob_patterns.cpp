// The pattern rows: a name built at run time (MAX_TESTD_LOG, SEC_READ_
// SESSION_DURATION) finds the type and range of its kind here. Each pattern
// holds one "<WORD>", which stands for one or more letters, digits or '_';
// the fixed text around it compares without case. A match costs one pass
// over the name, whatever its length.
#include <cctype>
#include <cstring>

#include "quarlo_utils/config/defaults/default_knobs.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool matches_pattern(const char* pattern, const char* name) {
  const char* open = strchr(pattern, '<');
  const char* close = open ? strchr(open, '>') : nullptr;
  if (!close) return stricmp_ascii(pattern, name) == 0;
  const size_t prefix = static_cast<size_t>(open - pattern);
  const char* suffix = close + 1;
  const size_t suffix_length = strlen(suffix);
  const size_t length = strlen(name);
  if (length < prefix + suffix_length + 1) return false;
  if (strnicmp_ascii(name, pattern, prefix) != 0) return false;
  if (stricmp_ascii(name + length - suffix_length, suffix) != 0) return false;
  for (const char* c = name + prefix; c != name + length - suffix_length; ++c) {
    if (!is_word_char(*c)) return false;
  }
  return true;
}

}  // namespace

const DefaultKnobRow* default_knob_pattern_row(const char* name) {
  if (!name) return nullptr;
  // The pattern with the most fixed text wins: "<SUBSYS>" alone matches
  // every name, "<SUBSYS>_DEBUG_WAIT" only those it should.
  const DefaultKnobRow* best = nullptr;
  for (const DefaultKnobRow& row : default_knob_patterns) {
    if (matches_pattern(row.name, name) && (!best || strlen(row.name) > strlen(best->name))) {
      best = &row;
    }
  }
  return best;
}

}  // namespace quarlo
