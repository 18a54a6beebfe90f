// stringListSize, stringListSum/Avg/Min/Max, stringListMember/IMember and
// stringList_regexpMember: functions over texts such as "a, b, c".
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "jovalin/expressions/work_charge.h"
#include "jovalin/functions/metered_pattern.h"
#include "jovalin/support/byte_set.h"
#include "quarlo_utils/records/extensions/jovalin_extension_functions.h"
#include "quarlo_utils/records/extensions/jovalin_extension_support.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo::extension_functions {

namespace {

using jovalin::WorkCharge;

const char* const kDefaultDelimiters = ", ";

bool is_list_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The tokens of text as a configuration's string list takes them: runs of
// delimiters and white space are one gap, white space inside a token stays.
// One pass with a table of the delimiters, each byte and each token charged
// (a peer chooses both the text and the delimiters); false when that spent
// the meter.
bool split_string_list(const char* text, const char* delimiters,
                       std::vector<std::string_view>& items, WorkCharge& charge) {
  const std::string_view whole(text);
  const std::string_view delimiter_bytes(delimiters);
  if (!charge.Bytes(whole.size() + delimiter_bytes.size())) return false;
  const jovalin::ByteSet is_delimiter(delimiter_bytes);
  size_t at = 0;
  while (true) {
    while (at < whole.size() && (is_delimiter[whole[at]] || is_list_space(whole[at]))) ++at;
    if (at == whole.size()) return true;
    const size_t start = at;
    while (at < whole.size() && !is_delimiter[whole[at]]) ++at;
    size_t end = at;
    while (end > start && is_list_space(whole[end - 1])) --end;
    if (!charge.Items(1)) return false;
    items.push_back(whole.substr(start, end - start));
  }
}

// The strings of values, or null for the first one that is not a string.
bool all_strings(const std::vector<Value>& values, std::vector<const char*>& texts) {
  texts.clear();
  for (const Value& value : values) {
    const std::string* text = value.StringPtr();
    if (text == nullptr) return false;
    texts.push_back(text->c_str());
  }
  return true;
}

// The string arguments of one call, read by read().
struct StringCall {
  std::vector<Value> values;  // holds the texts
  std::vector<const char*> texts;
  bool settled_return = true;

  // Reads a call of `least` to `most` arguments and checks that each is a
  // string. Returns false when the call is settled (its return value in
  // settled_return): a wrong count or an argument that is no string gives
  // the error value, a failed evaluation fails the call.
  bool read(const Arguments& arguments, size_t least, size_t most, EvalContext& context,
            Value& result) {
    if (arguments.size() < least || arguments.size() > most) {
      settled_return = plain_error(result);
      return false;
    }
    if (!evaluate_all(arguments, context, values, result)) {
      settled_return = false;
      return false;
    }
    if (!all_strings(values, texts)) {
      settled_return = plain_error(result);
      return false;
    }
    return true;
  }

  // The delimiters of the list at `index`: the argument after it, when the
  // call gave one.
  const char* delimiters_after(size_t index) const {
    return texts.size() > index + 1 ? texts[index + 1] : kDefaultDelimiters;
  }

  // The items of the list at `index`, split at the delimiters after it, as
  // a configuration's string list is; false when that spent the meter.
  bool items_of(size_t index, std::vector<std::string_view>& items, WorkCharge& charge) const {
    return split_string_list(texts[index], delimiters_after(index), items, charge);
  }
};

// The integer a truncated double stands for, when it fits in 64 bits.
bool fits_int64(double value) {
  return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

}  // namespace

bool string_list_size(const char*, const Arguments& arguments, EvalContext& context,
                      Value& result) {
  StringCall call;
  if (!call.read(arguments, 1, 2, context, result)) return call.settled_return;
  WorkCharge charge;
  std::vector<std::string_view> items;
  if (!call.items_of(0, items, charge)) return plain_error(result);
  result.AssignInt(static_cast<int64_t>(items.size()));
  return true;
}

bool string_list_summary(const char* name, const Arguments& arguments, EvalContext& context,
                         Value& result) {
  StringCall call;
  if (!call.read(arguments, 1, 2, context, result)) return call.settled_return;
  enum class Fold { sum, average, minimum, maximum };
  Fold fold = Fold::sum;
  if (stricmp_ascii(name, "stringlistsum") == 0) {
    fold = Fold::sum;
  } else if (stricmp_ascii(name, "stringlistavg") == 0) {
    fold = Fold::average;
  } else if (stricmp_ascii(name, "stringlistmin") == 0) {
    fold = Fold::minimum;
  } else if (stricmp_ascii(name, "stringlistmax") == 0) {
    fold = Fold::maximum;
  }

  WorkCharge charge;
  std::vector<std::string_view> items;
  if (!call.items_of(0, items, charge)) return plain_error(result);
  if (items.empty()) {
    if (fold == Fold::minimum || fold == Fold::maximum) {
      result.AssignUndefined();
    } else {
      result.AssignReal(0.0);
    }
    return true;
  }
  // The extremes start beyond every double, so any list gives its own.
  double running = 0.0;
  if (fold == Fold::minimum) running = std::numeric_limits<double>::infinity();
  if (fold == Fold::maximum) running = -std::numeric_limits<double>::infinity();
  bool integer_looking = true;
  int count = 0;
  // Each item is read twice more: scanned as a number, then its characters
  // checked. The scan wants a terminated text.
  std::string entry;
  for (std::string_view item : items) {
    if (!charge.Bytes(2 * item.size())) return plain_error(result);
    entry.assign(item);
    double value = 0.0;
    if (sscanf(entry.c_str(), "%lf", &value) != 1) return plain_error(result);
    ++count;
    switch (fold) {
      case Fold::sum:
      case Fold::average: running += value; break;
      // The entry first: a NaN entry keeps the running value.
      case Fold::minimum: running = value < running ? value : running; break;
      case Fold::maximum: running = value > running ? value : running; break;
    }
    if (entry.find_first_not_of("+-0123456789") != std::string::npos) integer_looking = false;
  }
  if (fold == Fold::average) running /= count;
  if (integer_looking && fits_int64(running)) {
    result.AssignInt(static_cast<int64_t>(running));
  } else {
    result.AssignReal(running);
  }
  return true;
}

bool string_list_member(const char* name, const Arguments& arguments, EvalContext& context,
                        Value& result) {
  StringCall call;
  if (!call.read(arguments, 2, 3, context, result)) return call.settled_return;
  const std::vector<const char*>& texts = call.texts;
  WorkCharge charge;
  std::vector<std::string_view> items;
  if (!call.items_of(1, items, charge)) return plain_error(result);
  const std::string_view wanted(texts[0]);
  const bool exact = stricmp_ascii(name, "stringlistmember") == 0;
  // An item is compared only when its length is the text's, so each
  // comparison reads at most that item's bytes, paid for by the split.
  bool found = false;
  for (std::string_view item : items) {
    if (item.size() != wanted.size()) continue;
    if (exact ? item == wanted : strnicmp_ascii(item.data(), wanted.data(), item.size()) == 0) {
      found = true;
      break;
    }
  }
  result.AssignBool(found);
  return true;
}

bool string_list_regexp_member(const char*, const Arguments& arguments, EvalContext& context,
                               Value& result) {
  StringCall call;
  if (!call.read(arguments, 2, 4, context, result)) return call.settled_return;
  const std::vector<const char*>& texts = call.texts;
  WorkCharge charge;
  std::vector<std::string_view> items;
  if (!call.items_of(1, items, charge)) return plain_error(result);
  if (items.empty()) {
    result.AssignUndefined();
    return true;
  }
  // Compiled once for every item, and matched under the meter: a peer's
  // pattern may backtrack.
  const std::string pattern_text = texts[0];  // outlives the pattern
  jovalin::MeteredPattern pattern;
  const int options = regex_options_from_letters(texts.size() > 3 ? texts[3] : "");
  if (!pattern.Compile(pattern_text, options)) return plain_error(result);
  std::vector<int> offsets(static_cast<size_t>(pattern.CaptureCount() + 1) * 3);
  bool matched = false;
  for (std::string_view item : items) {
    const int pairs = pattern.Match(item.data(), static_cast<int>(item.size()), 0, 0,
                                    offsets.data(), static_cast<int>(offsets.size()));
    if (pairs == PCRE_ERROR_CALLOUT) return plain_error(result);
    if (pairs > 0) {
      matched = true;
      break;
    }
  }
  result.AssignBool(matched);
  return true;
}

}  // namespace quarlo::extension_functions
