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

// Evaluates every argument and checks that each is a string. Returns false
// when the call is settled (its return value in settled_return).
bool string_arguments(const Arguments& arguments, EvalContext& context, Value& result,
                      std::vector<Value>& values, std::vector<const char*>& texts,
                      bool& settled_return) {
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

// The integer a truncated double stands for, when it fits in 64 bits.
bool fits_int64(double value) {
  return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

}  // namespace

bool string_list_size(const char*, const Arguments& arguments, EvalContext& context,
                      Value& result) {
  if (arguments.size() != 1 && arguments.size() != 2) return plain_error(result);
  std::vector<Value> values;
  std::vector<const char*> texts;
  bool settled_return = true;
  if (!string_arguments(arguments, context, result, values, texts, settled_return)) {
    return settled_return;
  }
  StringList list(texts[0], texts.size() > 1 ? texts[1] : kDefaultDelimiters);
  result.AssignInt(list.number());
  return true;
}

bool string_list_summary(const char* name, const Arguments& arguments, EvalContext& context,
                         Value& result) {
  if (arguments.size() != 1 && arguments.size() != 2) return plain_error(result);
  std::vector<Value> values;
  std::vector<const char*> texts;
  bool settled_return = true;
  if (!string_arguments(arguments, context, result, values, texts, settled_return)) {
    return settled_return;
  }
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

  StringList list(texts[0], texts.size() > 1 ? texts[1] : kDefaultDelimiters);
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
  if (arguments.size() != 2 && arguments.size() != 3) return plain_error(result);
  std::vector<Value> values;
  std::vector<const char*> texts;
  bool settled_return = true;
  if (!string_arguments(arguments, context, result, values, texts, settled_return)) {
    return settled_return;
  }
  StringList list(texts[1], texts.size() > 2 ? texts[2] : kDefaultDelimiters);
  const bool exact = stricmp_ascii(name, "stringlistmember") == 0;
  result.AssignBool(exact ? list.hasString(texts[0]) : list.hasStringNoCase(texts[0]));
  return true;
}

bool string_list_regexp_member(const char*, const Arguments& arguments, EvalContext& context,
                               Value& result) {
  if (arguments.size() < 2 || arguments.size() > 4) return plain_error(result);
  std::vector<Value> values;
  std::vector<const char*> texts;
  bool settled_return = true;
  if (!string_arguments(arguments, context, result, values, texts, settled_return)) {
    return settled_return;
  }
  StringList list(texts[1], texts.size() > 2 ? texts[2] : kDefaultDelimiters);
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
