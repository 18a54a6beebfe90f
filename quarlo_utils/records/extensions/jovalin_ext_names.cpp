// userHome, userMap, splitusername/splitslotname and split: functions that
// take names and texts apart or map them.
#include <cctype>
#include <cstring>
#include <string>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/work_charge.h"
#include "jovalin/support/byte_set.h"
#include "quarlo_utils/records/extensions/jovalin_extension_functions.h"
#include "quarlo_utils/records/extensions/jovalin_extension_support.h"
#include "quarlo_utils/records/maps/jovalin_usermap.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo::extension_functions {

bool user_home(const char* name, const Arguments& arguments, EvalContext&, Value& result) {
  result.AssignError();
  if (arguments.size() == 1 || arguments.size() == 2) {
    jovalin::LastErrorText = "UserHome is not available on Windows.";
    return true;
  }
  jovalin::LastErrorText = std::string("Invalid number of arguments passed to ") + name + "; " +
                           std::to_string(arguments.size()) + "given, 1 required and 1 optional.";
  return false;
}

bool user_map(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  const size_t count = arguments.size();
  if (count < 2 || count > 4) return plain_error(result);
  Value map_name;
  Value input;
  Value preferred;
  // The default, when given, is evaluated straight into the result: every
  // path that finds no mapping leaves it there.
  result.AssignUndefined();
  const bool evaluated = arguments[0]->Compute(context, map_name) &&
                         arguments[1]->Compute(context, input) &&
                         (count < 3 || arguments[2]->Compute(context, preferred)) &&
                         (count < 4 || arguments[3]->Compute(context, result));
  if (!evaluated) {
    result.AssignError();
    return false;
  }
  const std::string* map_text = map_name.StringPtr();
  const std::string* input_text = input.StringPtr();
  if (map_text == nullptr || input_text == nullptr) {
    if (map_name.IsErrorValue() || input.IsErrorValue()) result.AssignError();
    return true;
  }
  // The input is hashed and compared, or matched, against the map; what it
  // maps to is split and searched below.
  jovalin::WorkCharge charge;
  if (!charge.Bytes(map_text->size() + input_text->size())) return plain_error(result);
  MyString mapped;
  if (!map_through_user_map(map_text->c_str(), input_text->c_str(), mapped)) return true;
  if (!charge.Bytes(2 * static_cast<size_t>(mapped.length()))) return plain_error(result);
  if (count == 2) {
    result.AssignString(mapped.toStdString());
    return true;
  }
  StringList entries(mapped.c_str(), ",");
  if (const std::string* wanted = preferred.StringPtr()) {
    if (const char* entry = entries.lookupString(wanted->c_str(), true)) {
      result.AssignCString(entry);
      return true;
    }
  }
  entries.rewind();
  if (const char* first = entries.next()) result.AssignCString(first);
  return true;
}

bool split_user_or_slot_name(const char* name, const Arguments& arguments, EvalContext& context,
                             Value& result) {
  if (arguments.size() != 1) return plain_error(result);
  Value value;
  if (!arguments[0]->Compute(context, value)) {
    result.AssignError();
    return false;
  }
  const std::string* text = value.StringPtr();
  if (text == nullptr) return plain_error(result);
  // Searched for the '@', then copied into the two parts.
  if (!jovalin::WorkCharge().Bytes(2 * text->size())) return plain_error(result);
  std::vector<std::string> parts(2);
  const size_t at = text->find('@');
  if (at != std::string::npos) {
    parts[0] = text->substr(0, at);
    parts[1] = text->substr(at + 1);
  } else if (stricmp_ascii(name, "splitslotname") == 0) {
    parts[1] = *text;
  } else {
    parts[0] = *text;
  }
  assign_string_list_or_die(parts, result);
  return true;
}

bool split_text(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 1 && arguments.size() != 2) return plain_error(result);
  std::vector<Value> values;
  if (!evaluate_all(arguments, context, values, result)) return false;
  const std::string* text = values[0].StringPtr();
  const std::string* given_delimiters = values.size() > 1 ? values[1].StringPtr() : nullptr;
  if (text == nullptr || (values.size() > 1 && given_delimiters == nullptr)) {
    return plain_error(result);
  }
  // A delimiter text ends at its first NUL, as the characters searched for.
  const std::string delimiters =
      given_delimiters ? std::string(given_delimiters->c_str()) : std::string(", \t");

  // One pass with a table of the delimiters, each byte and each field
  // charged: a peer chooses the text and the delimiters.
  jovalin::WorkCharge charge;
  if (!charge.Bytes(text->size() + delimiters.size())) return plain_error(result);
  const jovalin::ByteSet is_delimiter(delimiters);
  std::vector<std::string> fields;
  size_t start = 0;
  char last_hard_delimiter = '\0';  // the most recent delimiter that is not white space
  for (size_t at = 0; at < text->size(); ++at) {
    const char delimiter = (*text)[at];
    if (!is_delimiter[delimiter]) continue;
    const bool soft = std::isspace(static_cast<unsigned char>(delimiter)) != 0;
    if (at > start) {
      if (!charge.Items(1)) return plain_error(result);
      fields.push_back(text->substr(start, at - start));
    } else if (!soft && delimiter == last_hard_delimiter) {
      if (!charge.Items(1)) return plain_error(result);
      fields.emplace_back();  // two of the same separator: an empty field between them
    }
    if (!soft) last_hard_delimiter = delimiter;
    start = at + 1;
  }
  if (start < text->size()) fields.push_back(text->substr(start));
  assign_string_list_or_die(fields, result);
  return true;
}

}  // namespace quarlo::extension_functions
