/*
 * Works out the replacement text of one knob reference, through one entry point for each kind of
 * engine. Both handle plain references and $ENV themselves, since those split their body at a ':',
 * and hand other kinds to evaluate(), which picks the function by number. The functions return a
 * Result holding text or an error, and use KnobFunctionCall to look up knobs and expand what they
 * hold. Its fatal flag also selects a dialect: argument splitting and messages differ. Without
 * that flag, errors from nested expansions collect in nested_error, which has to be checked after
 * the function returns.
 */
#include "quarlo_utils/config/expansion/knob_functions.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quarlo_utils/config/expansion/knob_function_call.h"
#include "quarlo_utils/config/expansion/macro_expansion.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/random/random_numbers.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

// ---- shared readings

std::vector<std::string> comma_fields(const std::string& text) {
  // Blank fields are kept, so positions hold: "a,,b" gives "a", "" and "b". Empty text gives one
  // empty field, so there is at least one entry, and choice_function() relies on that when it
  // takes arguments[0].
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    fields.push_back(
        trimmed_whitespace(text.substr(from, comma == std::string::npos ? comma : comma - from)));
    if (comma == std::string::npos) return fields;
    from = comma + 1;
  }
}

// Blank fields drop out here, so later entries move up: "a,,b" has "b" at index 1, and a text of
// blanks and commas gives no entries.
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> entries;
  for (const std::string& field : comma_fields(text)) {
    if (!field.empty()) entries.push_back(field);
  }
  return entries;
}

namespace {

// How deep expansions started by special functions nest right now. A value
// that reaches itself through a function ('P = $DIRNAME(P)') would recurse
// without end: each level is a new expansion with its own replacement count.
int function_expansion_depth = 0;

// Puts the depth back on each way out of expand(), early returns and exceptions included. A copy
// would lower the count twice for one raise, so copying is deleted.
struct ExpansionLevel {
  ExpansionLevel() { ++function_expansion_depth; }
  ~ExpansionLevel() { --function_expansion_depth; }
  ExpansionLevel(const ExpansionLevel&) = delete;
  ExpansionLevel& operator=(const ExpansionLevel&) = delete;
};

}  // namespace

std::string KnobFunctionCall::expand(const std::string& text, bool dollar_too) const {
  const ExpansionLevel level;
  // The counter already includes this call, so a depth equal to the limit still runs. Without the
  // fatal flag the text goes back unexpanded, and the recorded message later fails the whole
  // reference.
  if (function_expansion_depth > KNOB_FUNCTION_NESTING_LIMIT) {
    const std::string message = "iteration limit exceeded while macro expanding: " + text;
    if (fatal) EXCEPT("%s", message.c_str());
    if (nested_error.empty()) nested_error = message;
    return text;
  }
  if (fatal) {
    OwnedCString expanded(expand_knob_text(text.c_str(), table, context));
    return expanded.get();
  }
  std::string value = text;
  std::string error;
  // The expansion stands first in the condition, so it runs even when an earlier error is held;
  // the first error is the one kept.
  if (!expand_knob_string_checked(value, dollar_too ? 0 : KNOB_EXPAND_KEEP_DOLLAR, table, context,
                                  error) &&
      nested_error.empty()) {
    nested_error = error;
  }
  return value;
}

// Reads an argument that may be a knob name or a literal: with N defined as 3, both "N" and "3"
// give "3". A name that is not defined stands for itself.
std::string KnobFunctionCall::knob_or_text(const std::string& argument, bool dollar_too) const {
  const char* value = lookup_knob(argument.c_str(), table, context);
  const std::string text = value ? value : argument;
  return text.find('$') == std::string::npos ? text : expand(text, dollar_too);
}

// Unlike knob_or_text(), tells an undefined knob from a defined one. On false, value stays as the
// caller had it, which substr_function() uses to treat such a knob as empty text.
bool KnobFunctionCall::knob_value(const std::string& name, std::string& value) const {
  const char* raw = lookup_knob(name.c_str(), table, context);
  if (!raw) return false;
  value = raw;
  if (value.find('$') != std::string::npos) value = expand(value);
  return true;
}

// The dialects differ on blank fields: "X,,2" gives two arguments in the fatal form, with "2" as
// the second, and three in the other, with an empty second.
std::vector<std::string> KnobFunctionCall::arguments(const std::string& body) const {
  return fatal ? comma_list(body) : comma_fields(body);
}

namespace {

using Result = KnobFunctionResult;

// The Nth argument, or nullptr when there are not that many.
const std::string* argument_at(const std::vector<std::string>& arguments, size_t index) {
  return index < arguments.size() ? &arguments[index] : nullptr;
}

// The integer reading of text, within [low, high].
bool read_integer(const std::string& text, long long low, long long high, long long& value) {
  int error = 0;
  return text_to_config_int64(text.c_str(), &value, nullptr, nullptr, nullptr, &error) &&
         value >= low && value <= high;
}

// ---- $ENV

Result env_function(const KnobFunctionCall& call, const std::string& name,
                    const std::string* default_text) {
  const char* value = getenv(name.c_str());
  // A null default_text means the reference has no ':', which is not the same as an empty default:
  // only the null case gives UNDEFINED.
  if (!value) return Result::value(default_text ? *default_text : "UNDEFINED");
  // A variable that is set but empty counts as a value only in the fatal form; the other form goes
  // on to the default, or to empty text without one.
  if (*value || call.fatal) return Result::value(value);
  return Result::value(default_text ? *default_text : "");
}

// ---- $RANDOM_CHOICE

Result random_choice_function(const KnobFunctionCall& call, const std::string& body) {
  std::vector<std::string> items;
  if (call.fatal) {
    items = comma_list(body);
    // A single entry is the name of a knob holding the list, while two or more are the choices
    // themselves.
    if (items.size() == 1) {
      std::string list;
      if (!call.knob_value(items[0], list)) {
        return Result::failure("$RANDOM_CHOICE() config macro: no list!");
      }
      items = comma_list(list);
    }
    // Also catches a knob whose list has only blanks, and keeps the remainder below from dividing
    // by zero.
    if (items.empty()) return Result::failure("$RANDOM_CHOICE() macro in config file empty!");
  } else {
    if (body.find(',') == std::string::npos) {
      if (trimmed_whitespace(body).empty())
        return Result::failure("$RANDOM_CHOICE() error: no list");
      // A lone word that names no knob becomes a list of one, so "$RANDOM_CHOICE(red)" gives "red"
      // here, where the fatal form fails.
      items = comma_fields(call.knob_or_text(trimmed_whitespace(body)));
    } else {
      items = comma_fields(body);
    }
  }
  // The non-fatal branch needs no test for an empty list, because comma_fields() returns at least
  // one field.
  return Result::value(items[static_cast<size_t>(random_int()) % items.size()]);
}

// ---- $RANDOM_INTEGER

// A bound as strtol reads it: leading digits count, the rest is ignored.
bool read_bound(const std::string* text, long long& value) {
  if (!text) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = strtol(text->c_str(), &end, 10);
  if (end == text->c_str()) return false;
  value = static_cast<int32_t>(parsed);  // taken as a 32-bit int
  return true;
}

// Picks one of low, low + step and so on, up to high. For "1,9,3" count is (3 + 9 - 1) / 3 = 3,
// giving 1, 4 or 7; with a maximum of 10 it is 4, and 10 can come up too.
Result random_integer_function(const KnobFunctionCall& call, const std::string& body) {
  const std::vector<std::string> arguments = call.arguments(body);
  const auto failure = [&](const char* what) {
    return Result::failure(call.fatal ? std::string("$RANDOM_INTEGER() config macro: ") + what + "!"
                                      : std::string("$RANDOM_INTEGER() error: ") + what);
  };
  long long low = 0;
  long long high = 0;
  long long step = 1;
  if (!read_bound(argument_at(arguments, 0), low)) return failure("invalid min");
  if (!read_bound(argument_at(arguments, 1), high)) return failure("invalid max");
  if (const std::string* step_text = argument_at(arguments, 2)) {
    if (!read_bound(step_text, step) || step <= 0) return failure("invalid step");
  }
  // Past this test count is at least 1, as equal bounds give step / step, so the remainder below
  // is defined.
  if (high < low) return failure("min > max");
  // 64-bit: the widest range, (-2147483648, 2147483647), has 2^32 values.
  const long long count = (step + high - low) / step;
  const long long value = low + step * (static_cast<long long>(random_int()) % count);
  return Result::value(std::to_string(value));
}

// ---- $CHOICE

Result choice_function(const KnobFunctionCall& call, const std::string& body) {
  std::vector<std::string> arguments;
  if (call.fatal) {
    // comma_fields() never returns an empty vector, so a blank body has to be caught here for the
    // missing index to be reported.
    if (!trimmed_whitespace(body).empty()) arguments = comma_fields(body);
    if (arguments.empty()) return Result::failure("$CHOICE() config macro: no index!");
  } else {
    arguments = comma_fields(body);
  }
  const std::string index_text = call.knob_or_text(arguments[0]);
  long long index = 0;
  if (!read_integer(index_text, 0, 2147483646, index)) {
    return Result::failure(call.fatal ? "$CHOICE() macro: " + index_text + " is invalid index!"
                                      : "$CHOICE() error: '" + index_text + "' is invalid index");
  }
  std::vector<std::string> items(arguments.begin() + 1, arguments.end());
  // For "$CHOICE(1,)" the non-fatal form reports a missing list, while the fatal form keeps the
  // empty item and looks it up as a knob name.
  if (items.empty() || (!call.fatal && items.size() == 1 && items[0].empty())) {
    return Result::failure(call.fatal ? "$CHOICE() config macro: no list!"
                                      : "$CHOICE() error: no list");
  }
  // One item names a knob holding the list. Blank entries count differently: from "a,,b" index 1
  // is "b" in the fatal form and empty text in the other.
  if (items.size() == 1) {
    std::string list;
    if (!call.knob_value(items[0], list)) {
      return Result::failure(call.fatal ? "$CHOICE() macro: no list named " + items[0] + "!"
                                        : "$CHOICE() error: no list named " + items[0]);
    }
    items = call.fatal ? comma_list(list) : comma_fields(list);
  }
  // Indexes start at 0, so three items allow 0 to 2. A list that came out empty fails here too.
  if (static_cast<size_t>(index) >= items.size()) {
    const std::string number = std::to_string(index);
    return Result::failure(call.fatal
                               ? "$CHOICE() config macro: index " + number + " is out of range!"
                               : "$CHOICE() error: index " + number + " is out of range");
  }
  return Result::value(items[static_cast<size_t>(index)]);
}

// ---- $SUBSTR

std::string substring(const std::string& text, long long start, long long length) {
  // A negative start counts from the end, and a negative length leaves that many characters off
  // the end. "abcdef" with start -4 and length -1 begins at 2, has 4 characters left, keeps 3 and
  // gives "cde".
  const long long size = static_cast<long long>(text.size());
  if (start < 0) start = start + size < 0 ? 0 : start + size;
  if (start >= size) return "";
  long long rest = size - start;
  if (length < 0) {
    // Dropping more than is left gives empty text; without the floor, a negative count would turn
    // into a huge size_t in substr().
    rest = rest + length < 0 ? 0 : rest + length;
  } else if (length < rest) {
    rest = length;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(rest));
}

Result substr_function(const KnobFunctionCall& call, const std::string& body) {
  const std::vector<std::string> arguments = call.arguments(body);
  const std::string empty;
  const std::string& first = arguments.empty() ? empty : arguments[0];
  std::string text;
  const std::string* start_text = nullptr;
  const std::string* length_text = nullptr;
  if (call.fatal) {
    call.knob_value(first, text);  // an undefined knob is the empty text
    start_text = argument_at(arguments, 1);
    length_text = argument_at(arguments, 2);
    if (!start_text) return Result::failure("$SUBSTR() macro: no length specified!");
  } else {
    text = call.knob_or_text(first);
    if (text.empty()) return Result::value("");
    // With two arguments the second is the length in this form but the start in the fatal one. For
    // X holding "abcdef", "$SUBSTR(X,2)" gives "ab" here and "cdef" there.
    if (arguments.size() == 2) {
      length_text = &arguments[1];
    } else {
      start_text = argument_at(arguments, 1);
      length_text = argument_at(arguments, 2);
    }
  }
  long long start = 0;
  // Used when no length is given; substring() cuts it down to what is left after start.
  long long length = 1073741823;
  if (start_text) {
    const std::string start_value = call.knob_or_text(*start_text);
    if (!read_integer(start_value, INT32_MIN, 2147483646, start)) {
      return Result::failure(call.fatal
                                 ? "$SUBSTR() macro: " + start_value + " is invalid start index!"
                                 : "$SUBSTR() error: " + start_value + " is invalid start");
    }
  }
  if (length_text) {
    const std::string length_value = call.knob_or_text(*length_text);
    if (!read_integer(length_value, INT32_MIN, 2147483646, length)) {
      return Result::failure(call.fatal
                                 ? "$SUBSTR() macro: " + length_value + " is invalid length !"
                                 : "$SUBSTR() error: " + length_value + " is invalid length");
    }
  }
  return Result::value(substring(text, start, length));
}

// The option letters of a '$F' name ("Fpb" gives "pb"), or those that
// $BASENAME and $DIRNAME stand for.
std::string path_letters(int kind, const char* name_text) {
  if (kind == KNOB_REF_DIRNAME) return "p";
  if (kind == KNOB_REF_DIRNAME - 1) return "nx";
  std::string letters;
  for (const char* p = name_text + 1; *p && *p != '('; ++p) letters += *p;
  return letters;
}

// The function of kind `kind` over body; plain references are not here.
Result evaluate(const KnobFunctionCall& call, int kind, const char* name_text,
                const std::string& body) {
  // These numbers come from the table in knob_references.cpp, so a new function needs an entry
  // there and a case here. $ENV has no case because both callers evaluate it themselves, with its
  // default split off.
  switch (kind) {
    case 2: return random_choice_function(call, body);
    case 3: return random_integer_function(call, body);
    case 4: return choice_function(call, body);
    case 5: return substr_function(call, body);
    case 6: return knob_function_int(call, body);
    case 7: return knob_function_real(call, body);
    case 8: return knob_function_string(call, body);
    case 9: return knob_function_eval(call, body);
    case 10:
    case KNOB_REF_DIRNAME:
    case KNOB_REF_PATH: return knob_function_path(call, path_letters(kind, name_text), body);
    default: return Result::failure("");
  }
}

char* malloc_copy(const std::string& text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (!copy) EXCEPT("Assertion ERROR on (%s)", "out");
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

// The first ':' splits name and default, so "A:b:c" has the default "b:c". A plain reference's
// default is returned as a pointer into body, so body must stay unchanged until the text is
// spliced in.
const char* evaluate_knob_function(const char* name_text, int kind, char* body, bool& owned,
                                   KnobTable& table, KnobLookupContext& context) {
  owned = false;
  if (kind == KNOB_REF_PLAIN) {
    char* colon = strchr(body, ':');
    const std::string name = colon ? std::string(body, static_cast<size_t>(colon - body)) : body;
    const char* value = lookup_knob(name.c_str(), table, context);
    // An empty value counts like an undefined knob, so the default is used in both cases.
    if (value && *value) return value;
    return colon ? colon + 1 : "";
  }
  const KnobFunctionCall call{true, table, context};
  Result result;
  if (kind == KNOB_REF_ENV) {
    char* colon = strchr(body, ':');
    const std::string name = colon ? std::string(body, static_cast<size_t>(colon - body)) : body;
    const std::string default_text = colon ? colon + 1 : "";
    result = env_function(call, name, colon ? &default_text : nullptr);
  } else if (kind >= 2 && kind <= KNOB_REF_PATH) {
    result = evaluate(call, kind, name_text, body);
  } else {
    EXCEPT("Unknown special config macro %d!", kind);
  }
  if (!result.ok) EXCEPT("%s", result.error.c_str());
  owned = true;
  return malloc_copy(result.text);
}

int evaluate_knob_function_text(int kind, std::string& reference,
                                const KnobReferencePositions& positions, KnobTable& table,
                                KnobLookupContext& context, std::string& errmsg) {
  // In "$(AB:xy)" body is 2, default_start 5 and end 8, so close is 7 and name_end 4: the name is
  // "AB" and the default "xy". A default_start of 0 means there is no default.
  const size_t close = positions.end - 1;
  const size_t name_end = positions.default_start ? positions.default_start - 1 : close;
  if (kind == KNOB_REF_PLAIN) {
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
  const std::string function_name =
      positions.body > positions.start + 2
          ? reference.substr(positions.start + 1, positions.body - positions.start - 2)
          : std::string();
  const KnobFunctionCall call{false, table, context};
  Result result;
  if (kind == KNOB_REF_ENV) {
    const std::string name = reference.substr(positions.body, name_end - positions.body);
    const std::string default_text =
        positions.default_start
            ? reference.substr(positions.default_start, close - positions.default_start)
            : std::string();
    result = env_function(call, name, positions.default_start ? &default_text : nullptr);
  } else if (kind >= 2 && kind <= KNOB_REF_PATH) {
    const std::string name_text = reference.substr(positions.start + 1);
    result = evaluate(call, kind, name_text.c_str(),
                      reference.substr(positions.body, close - positions.body));
  } else {
    errmsg = "$" + function_name + "() error: unknown macro function " + std::to_string(kind);
    return -1;
  }
  // A function can finish normally on text that failed to expand, so a nested error overrides its
  // result. This has to come before the ok test.
  if (!call.nested_error.empty()) result = Result::failure(call.nested_error);
  if (!result.ok) {
    errmsg = result.error;
    return -1;
  }
  // Until here a special function leaves reference unchanged, so after -1 the caller still has the
  // text it passed in.
  reference = result.text;
  return static_cast<int>(reference.size());
}

}  // namespace quarlo
