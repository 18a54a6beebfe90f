/*
 * Expands a plain knob reference with an optional default after a colon, once on a bare body and
 * once on the text of a whole reference. In both forms an empty value counts as unset and gives
 * way to the default, or to empty text without one. An unknown kind raises EXCEPT in the first
 * form and returns -1 with a message in the second.
 */
#include "quarlo_utils/config/knob_functions.h"

#include <cstring>

#include "quarlo_utils/errors/except.h"

namespace quarlo {

const char* evaluate_knob_function(const char* /*name_text*/, int kind, char* body, bool& owned,
                                   KnobTable& table, KnobLookupContext& context) {
  owned = false;
  if (kind != KNOB_REF_PLAIN) EXCEPT("Unknown special config macro %d!", kind);
  char* colon = strchr(body, ':');
  const std::string name = colon ? std::string(body, static_cast<size_t>(colon - body)) : body;
  const char* value = lookup_knob(name.c_str(), table, context);
  if (value && *value) return value;
  // The default is a pointer into body, so it lasts only as long as that buffer. The first colon
  // splits, so "A:b:c" yields "b:c".
  return colon ? colon + 1 : "";
}

int evaluate_knob_function_text(int kind, std::string& reference,
                                const KnobReferencePositions& positions, KnobTable& table,
                                KnobLookupContext& context, std::string& errmsg) {
  if (kind != KNOB_REF_PLAIN) {
    const size_t name_length = positions.body > positions.start + 2
                                   ? positions.body - positions.start - 2
                                   : 0;
    const std::string name = reference.substr(positions.start + 1, name_length);
    errmsg = "$" + name + "() error: unknown macro function " + std::to_string(kind);
    return -1;
  }
  // In "$(PORT:80)" body is 2, default_start 7 and end 10, so close is 9, the name is "PORT" and
  // the default "80". A default_start of 0 means there is none.
  const size_t close = positions.end - 1;
  const size_t name_end = positions.default_start ? positions.default_start - 1 : close;
  const std::string name = reference.substr(positions.body, name_end - positions.body);
  const char* value = lookup_knob(name.c_str(), table, context);
  if (value && *value) {
    reference = value;
  } else if (positions.default_start) {
    reference = reference.substr(positions.default_start, close - positions.default_start);
  } else {
    reference.clear();
  }
  return static_cast<int>(reference.size());
}

}  // namespace quarlo
