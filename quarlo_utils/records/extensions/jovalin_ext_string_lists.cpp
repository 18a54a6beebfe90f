// stringListSize, stringListSum/Avg/Min/Max, stringListMember/IMember and
// stringList_regexpMember: functions over texts such as "a, b, c".
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "quarlo_utils/records/extensions/jovalin_extension_functions.h"
#include "quarlo_utils/records/extensions/jovalin_extension_support.h"
#include "quarlo_utils/strings/Regex.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo::extension_functions {

namespace {

const char* const kDefaultDelimiters = ", ";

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
  const std::vector<const char*>& texts = call.texts;
  StringList list(texts[0], call.delimiters_after(0));
  result.AssignInt(list.number());
  return true;
}

bool string_list_summary(const char* name, const Arguments& arguments, EvalContext& context,
                         Value& result) {
  StringCall call;
  if (!call.read(arguments, 1, 2, context, result)) return call.settled_return;
  const std::vector<const char*>& texts = call.texts;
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

  StringList list(texts[0], call.delimiters_after(0));
  if (list.isEmpty()) {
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
  list.rewind();
  for (const char* entry = list.next(); entry != nullptr; entry = list.next()) {
    double value = 0.0;
    if (sscanf(entry, "%lf", &value) != 1) return plain_error(result);
    ++count;
    switch (fold) {
      case Fold::sum:
      case Fold::average: running += value; break;
      // The entry first: a NaN entry keeps the running value.
      case Fold::minimum: running = value < running ? value : running; break;
      case Fold::maximum: running = value > running ? value : running; break;
    }
    if (strspn(entry, "+-0123456789") != strlen(entry)) integer_looking = false;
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
  StringList list(texts[1], call.delimiters_after(1));
  const bool exact = stricmp_ascii(name, "stringlistmember") == 0;
  result.AssignBool(exact ? list.hasString(texts[0]) : list.hasStringNoCase(texts[0]));
  return true;
}

bool string_list_regexp_member(const char*, const Arguments& arguments, EvalContext& context,
                               Value& result) {
  StringCall call;
  if (!call.read(arguments, 2, 4, context, result)) return call.settled_return;
  const std::vector<const char*>& texts = call.texts;
  StringList list(texts[1], call.delimiters_after(1));
  if (list.isEmpty()) {
    result.AssignUndefined();
    return true;
  }
  Regex pattern;
  const char* error = nullptr;
  int offset = 0;
  const int options = regex_options_from_letters(texts.size() > 3 ? texts[3] : "");
  if (!pattern.compilePattern(MyString(texts[0]), &error, &offset, options)) {
    return plain_error(result);
  }
  bool matched = false;
  list.rewind();
  for (const char* entry = list.next(); entry != nullptr; entry = list.next()) {
    if (pattern.matchText(MyString(entry), nullptr)) matched = true;
  }
  result.AssignBool(matched);
  return true;
}

}  // namespace quarlo::extension_functions
