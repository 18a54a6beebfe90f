// $INT, $REAL, $STRING and $EVAL: values read as numbers or record-language
// expressions and printed, through a format the configuration may supply.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/config/expansion/knob_function_call.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"
#include "quarlo_utils/records/matching/compat_jovalin_eval.h"
#include "quarlo_utils/records/matching/compat_jovalin_match.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

using Result = KnobFunctionResult;

// The longest number the fatal evaluator prints.
constexpr size_t kNumberLimit = 55;
// The widest field or precision a format may ask for: a width of 2^31 would
// have a configuration value print gigabytes.
constexpr size_t kFieldLimit = 4096;

enum class FormatKind { integer, real, string };

// Copies the decimal digits at p (a width or precision) into conversion; false
// when they ask for more than kFieldLimit.
bool copy_field(const std::string& format, size_t& p, std::string& conversion) {
  const size_t start = p;
  while (p < format.size() && isdigit(static_cast<unsigned char>(format[p]))) ++p;
  const std::string digits = format.substr(start, p - start);
  if (digits.size() > 5 || (!digits.empty() && std::stoul(digits) > kFieldLimit)) return false;
  conversion += digits;
  return true;
}

// The format with its one conversion rewritten to read the width of the
// value we pass: "%04d" becomes "%04lld" for a 64-bit integer, "%Lf" "%f"
// for a double, "%S" "%s" for a narrow string. Nothing when the format holds
// no conversion or more than one (a literal "%%" is not one), a '*' width or
// precision, one above kFieldLimit, or a conversion of another kind (%n
// among them).
std::optional<std::string> single_conversion(const std::string& format, FormatKind kind) {
  std::string out;
  int conversions = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += "%%";
      ++i;
      continue;
    }
    std::string conversion = "%";
    size_t p = i + 1;
    while (p < format.size() && strchr("-+ #0'", format[p])) conversion += format[p++];
    if (!copy_field(format, p, conversion)) return std::nullopt;
    if (p < format.size() && format[p] == '.') {
      conversion += format[p++];
      if (!copy_field(format, p, conversion)) return std::nullopt;
    }
    while (p < format.size() && strchr("hlLqjzt", format[p])) ++p;  // replaced below
    if (p >= format.size()) return std::nullopt;
    const char letter = format[p];
    switch (kind) {
      case FormatKind::integer:
        if (!strchr("diouxX", letter)) return std::nullopt;
        conversion += "ll";
        conversion += letter;
        break;
      case FormatKind::real:
        if (!strchr("aAeEfFgG", letter)) return std::nullopt;
        conversion += letter;
        break;
      case FormatKind::string:
        if (letter != 's' && letter != 'S') return std::nullopt;
        conversion += 's';
        break;
    }
    if (++conversions > 1) return std::nullopt;
    out += conversion;
    i = p;
  }
  if (conversions != 1) return std::nullopt;
  return out;
}

template <typename T>
std::string print_one(const std::string& format, T value) {
  const int needed = snprintf(nullptr, 0, format.c_str(), value);
  if (needed <= 0) return "";
  std::string out(static_cast<size_t>(needed) + 1, '\0');
  snprintf(out.data(), out.size(), format.c_str(), value);
  out.resize(static_cast<size_t>(needed));
  return out;
}

// The value before the first comma, and the format after it (as written).
void split_value_and_format(const std::string& body, std::string& value,
                            std::optional<std::string>& format) {
  const size_t comma = body.find(',');
  value = trimmed_whitespace(body.substr(0, comma));
  if (comma != std::string::npos) format = body.substr(comma + 1);
}

Result bad_format(const KnobFunctionCall& call, const char* function, const std::string& format) {
  return Result::failure(
      call.fatal
          ? std::string(function) + " macro: '" + format + "' is not a valid format specifier!"
          : std::string(function) + " error: '" + format + "' is not a valid format specifier");
}

// Parses and evaluates text in record (a fresh one when null).
bool evaluate_expression(const std::string& text, jovalin::Jovalin* record, jovalin::Value& out) {
  jovalin::ExprTree* tree = nullptr;
  if (parse_expr_text(text.c_str(), tree) != 0 || !tree) return false;
  std::unique_ptr<jovalin::ExprTree> owned(tree);
  jovalin::Jovalin scratch;
  return evaluate_expr_with_target(tree, record ? record : &scratch, nullptr, out);
}

}  // namespace

Result knob_function_int(const KnobFunctionCall& call, const std::string& body) {
  std::string argument;
  std::optional<std::string> format;
  split_value_and_format(body, argument, format);
  const std::string text = call.knob_or_text(argument);
  long long value = 0;
  int error = 0;
  if (!text_to_config_int64(text.c_str(), &value, nullptr, nullptr, nullptr, &error)) {
    return Result::failure(call.fatal
                               ? "$INT() macro: " + text + " does not evaluate to an integer!"
                               : "$INT() error: " + text + " does not evaluate to an integer");
  }
  std::optional<std::string> conversion =
      format ? single_conversion(*format, FormatKind::integer) : std::optional<std::string>("%lld");
  if (!conversion) return bad_format(call, "$INT()", *format);
  std::string printed = print_one(*conversion, value);
  if (call.fatal && printed.size() > kNumberLimit) printed.resize(kNumberLimit);
  return Result::value(printed);
}

Result knob_function_real(const KnobFunctionCall& call, const std::string& body) {
  std::string argument;
  std::optional<std::string> format;
  split_value_and_format(body, argument, format);
  const std::string text = call.knob_or_text(argument);
  double value = 0;
  int error = 0;
  if (!text_to_config_double(text.c_str(), &value, nullptr, nullptr, nullptr, &error)) {
    return Result::failure(call.fatal ? "$REAL() macro: " + text + " does not evaluate to an real!"
                                      : "$REAL() error: " + text + " does not evaluate to a real");
  }
  std::optional<std::string> conversion =
      format ? single_conversion(*format, FormatKind::real) : std::optional<std::string>("%.16G");
  if (!conversion) return bad_format(call, "$REAL()", *format);
  std::string printed = print_one(*conversion, value);
  if (call.fatal && printed.size() > kNumberLimit) printed.resize(kNumberLimit);
  if (format && printed.find('.') == std::string::npos) printed += ".0";
  return Result::value(printed);
}

Result knob_function_string(const KnobFunctionCall& call, const std::string& body) {
  std::string argument;
  std::optional<std::string> format;
  split_value_and_format(body, argument, format);
  std::string text = call.knob_or_text(argument);
  jovalin::Jovalin record;
  if (record.InsertExprCString("QuarloString", text.c_str())) {
    std::string value;
    if (evaluate_attr_as_string("QuarloString", &record, nullptr, value)) text = value;
  }
  if (!format) return Result::value(text);
  const std::optional<std::string> conversion = single_conversion(*format, FormatKind::string);
  if (!conversion) {
    return Result::failure(
        call.fatal ? "$STRING macro: '" + *format + "' is not a valid format specifier!"
                   : "$STRING() error: '" + *format + "' is not a valid format specifier");
  }
  return Result::value(print_one(*conversion, text.c_str()));
}

Result knob_function_eval(const KnobFunctionCall& call, const std::string& body) {
  const char* raw = lookup_knob(body.c_str(), call.table, call.context);
  const std::string argument = raw ? raw : body;
  const bool has_references = argument.find('$') != std::string::npos;
  const std::string text = has_references ? call.expand(argument, true) : argument;
  jovalin::Jovalin* scope =
      call.context.record_mode && call.context.record ? call.context.record : nullptr;
  jovalin::Value value;
  if (!evaluate_expression(text, scope, value)) {
    return Result::value(call.fatal && !has_references ? std::string() : text);
  }
  if (const std::string* chars = value.StringPtr()) return Result::value(*chars);
  std::string printed;
  value_to_text(value, printed);
  return Result::value(printed);
}

}  // namespace quarlo
