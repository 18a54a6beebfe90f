// Integer and real knobs: text to number (plain or as an expression), the
// compiled-in default and range that replace the caller's, and the fatal
// sentences for values that are not numbers or lie out of range.
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "quarlo_utils/config/lookup/config_scratch_record.h"
#include "quarlo_utils/config/lookup/config_typed_defaults.h"
#include "quarlo_utils/config/lookup/setting_gate.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/matching/compat_jovalin_eval.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

constexpr int kNotAnExpression = 1;
constexpr int kWrongType = 2;

const char* skip_number_blanks(const char* p) {
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Whether [text, end) consumed something and only white space follows.
bool whole_text_read(const char* text, const char* end) {
  return end != text && *skip_number_blanks(end) == '\0';
}

// The decimal reading of text: 1 when it reads wholly, with overflow -1 or
// +1 when it lay beyond the 64-bit range (value then the nearest bound); 0
// when it is not a plain decimal integer.
int read_decimal(const char* text, long long* value, int* overflow) {
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text, &end, 10);
  if (!whole_text_read(text, end)) return 0;
  *overflow = (errno == ERANGE) ? (v < 0 ? -1 : 1) : 0;
  *value = v;
  return 1;
}

bool evaluate_int64(const char* text, long long* value, jovalin::Jovalin* me,
                    jovalin::Jovalin* target, const char* attr_name, int* error) {
  const char* attr = attr_name ? attr_name : "QuarloLong";
  ConfigScratchRecord scratch(me);
  if (!scratch.bind(attr, text)) {
    *error = kNotAnExpression;
    return false;
  }
  int64_t result = 0;
  if (!evaluate_attr_as_int64(attr, scratch.record(), target, result)) {
    *error = kWrongType;
    return false;
  }
  *value = result;
  return true;
}

// text_to_config_int64 that also tells a decimal text beyond the 64-bit
// range (overflow -1 or +1).
bool read_int64(const char* text, long long* value, jovalin::Jovalin* me, jovalin::Jovalin* target,
                const char* attr_name, int* error, int* overflow) {
  *overflow = 0;
  if (read_decimal(text, value, overflow)) return true;
  return evaluate_int64(text, value, me, target, attr_name, error);
}

}  // namespace

bool text_to_config_int64(const char* text, long long* value, jovalin::Jovalin* me,
                          jovalin::Jovalin* target, const char* attr_name, int* error) {
  int ignored = 0;
  int* err = error ? error : &ignored;
  if (!text || !value) {
    *err = kNotAnExpression;
    return false;
  }
  int overflow = 0;
  return read_int64(text, value, me, target, attr_name, err, &overflow);
}

bool text_to_config_double(const char* text, double* value, jovalin::Jovalin* me,
                           jovalin::Jovalin* target, const char* attr_name, int* error) {
  int ignored = 0;
  int* err = error ? error : &ignored;
  if (!text || !value) {
    *err = kNotAnExpression;
    return false;
  }
  char* end = nullptr;
  double v = strtod(text, &end);
  if (!whole_text_read(text, end)) {
    const char* attr = attr_name ? attr_name : "QuarloDouble";
    ConfigScratchRecord scratch(me);
    if (!scratch.bind(attr, text)) {
      *err = kNotAnExpression;
      return false;
    }
    if (!evaluate_attr_as_double(attr, scratch.record(), target, v)) {
      *err = kWrongType;
      return false;
    }
  }
  // A NaN would slip past every range test: it is not a number.
  if (std::isnan(v)) {
    *err = kWrongType;
    return false;
  }
  *value = v;
  return true;
}

namespace {

// An integer in decimal, for a sentence about either type of knob.
struct Decimal {
  explicit Decimal(long long value) { snprintf(text, sizeof text, "%lld", value); }
  char text[24];
};

// The range of an integer row, in type T: an int reads the 64-bit range held
// to its own. 0 when the row has one (every int and int64 row does).
template <typename T>
int row_range(const DefaultKnobValue* value, T* min_value, T* max_value) {
  int64_t min64 = 0;
  int64_t max64 = 0;
  if (default_value_int64_range(value, &min64, &max64) != 0) return -1;
  constexpr int64_t low = std::numeric_limits<T>::min();
  constexpr int64_t high = std::numeric_limits<T>::max();
  *min_value = static_cast<T>(min64 < low ? low : min64 > high ? high : min64);
  *max_value = static_cast<T>(max64 < low ? low : max64 > high ? high : max64);
  return 0;
}

// An integer knob of type T (int or long long): the compiled-in default and
// range replace the caller's when the table has them, the text is read as a
// decimal or an integer expression, and a value that is not an integer or
// lies out of range is fatal. The numbers in the sentences are written the
// same for both types (Decimal), so one set of sentences serves them.
template <typename T>
bool config_integer(const char* name, T* out, bool use_default, T default_value, bool check_range,
                    T min_value, T max_value, jovalin::Jovalin* me, jovalin::Jovalin* target,
                    bool use_param_table, const char* reader, const std::source_location& caller) {
  if (!name) EXCEPT("Assertion ERROR on (%s)", "name");
  SettingRead read;
  gate_setting_read(name, reader, caller, read);
  if (use_param_table && read.entry) {
    bool found = false;
    bool is_int64 = false;
    bool truncated = false;
    // The compiled-in default is read through the 32-bit reader for both
    // types; a 64-bit knob widens it back.
    const int value = default_value_int(read.value, &found, &is_int64, &truncated);
    if (found) {
      default_value = value;
      use_default = true;
      if constexpr (sizeof(T) < sizeof(long long)) {
        if (truncated) {
          dprintf(D_CONFIG | D_FAILURE,
                  "Error - long param %s was fetched as integer and truncated\n", name);
        } else if (is_int64) {
          dprintf(D_CONFIG, "Warning - long param %s fetched as integer\n", name);
        }
      }
    }
    // The range is the name's own row's (a pattern's for a name built at
    // run time), never an override set's.
    T range_min = 0;
    T range_max = 0;
    if (row_range(read.entry->row->value, &range_min, &range_max) == 0) {
      min_value = range_min;
      max_value = range_max;
      check_range = true;
    }
  }
  // A refusal names the range a value may take: without a range to check,
  // that of the type, never the caller's unused bounds.
  if (!check_range) {
    min_value = std::numeric_limits<T>::min();
    max_value = std::numeric_limits<T>::max();
  }

  char* text = read_gated_setting_text(name, read);
  // Freed however the read ends: a trial of a new configuration throws
  // its refusal through here.
  const OwnedCString owned_text(text);
  if (!text) {
    dprintf(D_CONFIG | 0x100, "%s is undefined, using default value of %s\n", name,
            Decimal(default_value).text);
    if (use_default && out) *out = default_value;
    return false;
  }
  long long v = 0;
  int error = 0;
  int overflow = 0;
  if (!read_int64(text, &v, me, target, name, &error, &overflow)) {
    if (error == kNotAnExpression) {
      EXCEPT(
          "Invalid expression for %s (%s) in quarlo configuration.  Please set it to an "
          "integer expression in the range %s to %s (default %s).",
          name, text, Decimal(min_value).text, Decimal(max_value).text,
          Decimal(default_value).text);
    }
    EXCEPT(
        "Invalid result (not an integer) for %s (%s) in quarlo configuration.  Please set it "
        "to an integer expression in the range %s to %s (default %s).",
        name, text, Decimal(min_value).text, Decimal(max_value).text, Decimal(default_value).text);
  }
  // A value beyond the type is refused, whatever the range check, rather
  // than cut or read as the nearest bound: beyond an int it is out of bounds,
  // beyond 64 bits too low or too high.
  if constexpr (sizeof(T) < sizeof(long long)) {
    if (overflow || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      EXCEPT(
          "%s in the quarlo configuration is out of bounds for an integer (%s).  Please set it "
          "to an integer in the range %s to %s (default %s).",
          name, text, Decimal(min_value).text, Decimal(max_value).text,
          Decimal(default_value).text);
    }
  }
  if (overflow < 0 || (check_range && v < min_value)) {
    EXCEPT(
        "%s in the quarlo configuration is too low (%s).  Please set it to an integer in the "
        "range %s to %s (default %s).",
        name, text, Decimal(min_value).text, Decimal(max_value).text, Decimal(default_value).text);
  }
  if (overflow > 0 || (check_range && v > max_value)) {
    EXCEPT(
        "%s in the quarlo configuration is too high (%s).  Please set it to an integer in the "
        "range %s to %s (default %s).",
        name, text, Decimal(min_value).text, Decimal(max_value).text, Decimal(default_value).text);
  }
  if (out) *out = static_cast<T>(v);
  return true;
}

}  // namespace

bool config_int_checked(const char* name, int* out, bool use_default, int default_value,
                        bool check_range, int min_value, int max_value, jovalin::Jovalin* me,
                        jovalin::Jovalin* target, bool use_param_table,
                        const std::source_location& caller) {
  return config_integer(name, out, use_default, default_value, check_range, min_value, max_value,
                        me, target, use_param_table, "config_int_checked", caller);
}

int config_int(const char* name, int default_value, int min_value, int max_value,
               bool use_param_table, const std::source_location& caller) {
  int value = default_value;
  config_integer(name, &value, true, default_value, true, min_value, max_value, nullptr, nullptr,
                 use_param_table, "config_int", caller);
  return value;
}

bool config_int64(const char* name, long long* out, bool use_default, long long default_value,
                  bool check_range, long long min_value, long long max_value, jovalin::Jovalin* me,
                  jovalin::Jovalin* target, bool use_param_table,
                  const std::source_location& caller) {
  return config_integer(name, out, use_default, default_value, check_range, min_value, max_value,
                        me, target, use_param_table, "config_int64", caller);
}

double config_double(const char* name, double default_value, double min_value, double max_value,
                     jovalin::Jovalin* me, jovalin::Jovalin* target, bool use_param_table,
                     const std::source_location& caller) {
  if (!name) EXCEPT("Assertion ERROR on (%s)", "name");
  SettingRead read;
  gate_setting_read(name, "config_double", caller, read);
  if (use_param_table && read.entry) {
    bool found = false;
    const double value = default_value_double(read.value, &found);
    if (found) default_value = value;
    // The row's range replaces the caller's; an unranged row takes every
    // number.
    if (found && (read.value->flags & DEFAULT_KNOB_TYPE_MASK) != DEFAULT_KNOB_STRING) {
      min_value = -DBL_MAX;
      max_value = DBL_MAX;
      if (read.value->flags & DEFAULT_KNOB_RANGED) {
        default_value_double_range(read.value, &min_value, &max_value);
      }
    }
  }

  char* text = read_gated_setting_text(name, read);
  // Freed however the read ends: a trial of a new configuration throws
  // its refusal through here.
  const OwnedCString owned_text(text);
  if (!text) {
    dprintf(D_CONFIG | 0x100, "%s is undefined, using default value of %f\n", name, default_value);
    return default_value;
  }
  double v = 0;
  int error = 0;
  if (!text_to_config_double(text, &v, me, target, name, &error)) {
    if (error == kNotAnExpression) {
      EXCEPT(
          "Invalid expression for %s (%s) in quarlo configuration.  Please set it to a "
          "numeric expression in the range %lg to %lg (default %lg).",
          name, text, min_value, max_value, default_value);
    }
    EXCEPT(
        "Invalid result (not a number) for %s (%s) in quarlo configuration.  Please set it to "
        "a numeric expression in the range %lg to %lg (default %lg).",
        name, text, min_value, max_value, default_value);
  }
  if (min_value > v) {
    EXCEPT(
        "%s in the quarlo configuration is too low (%s).  Please set it to a number in the "
        "range %lg to %lg (default %lg).",
        name, text, min_value, max_value, default_value);
  }
  if (v > max_value) {
    EXCEPT(
        "%s in the quarlo configuration is too high (%s).  Please set it to a number in the "
        "range %lg to %lg (default %lg).",
        name, text, min_value, max_value, default_value);
  }
  return v;
}

}  // namespace quarlo
