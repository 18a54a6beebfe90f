// Boolean knobs.
#include <cctype>
#include <cstring>

#include "quarlo_utils/config/lookup/config_scratch_record.h"
#include "quarlo_utils/config/lookup/config_typed_defaults.h"
#include "quarlo_utils/config/lookup/setting_gate.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/matching/compat_jovalin_eval.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

bool only_blanks(const char* p) {
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  return *p == '\0';
}

const char* true_false(bool value) { return value ? "True" : "False"; }

}  // namespace

// Tries the plain words first, ignoring case, and otherwise binds the text to an attribute of a
// scratch record built over me and evaluates it as an expression against target. Value is written
// only when the answer is true, so a caller's default survives a failure.
bool text_is_config_bool(const char* text, bool* value, jovalin::Jovalin* me,
                         jovalin::Jovalin* target, const char* attr_name) {
  if (!text || !value) return false;
  static const struct {
    const char* prefix;
    bool value;
  } plain_forms[] = {{"true", true}, {"1", true}, {"false", false}, {"0", false}};
  for (const auto& form : plain_forms) {
    const size_t length = strlen(form.prefix);
    // Checking the rest keeps a prefix from deciding: "1 " is true here, but "10" matches "1", has
    // "0" left over and goes on to the evaluation.
    if (strnicmp_ascii(text, form.prefix, length) == 0 && only_blanks(text + length)) {
      *value = form.value;
      return true;
    }
  }
  const char* attr = attr_name ? attr_name : "QuarloBool";
  ConfigScratchRecord scratch(me);
  if (!scratch.bind(attr, text)) return false;
  bool result = false;
  if (!evaluate_attr_as_bool(attr, scratch.record(), target, result)) return false;
  *value = result;
  return true;
}

bool config_bool(const char* name, bool default_value, bool log_if_missing, jovalin::Jovalin* me,
                 jovalin::Jovalin* target, bool use_param_table,
                 const std::source_location& caller) {
  if (!name) EXCEPT("Assertion ERROR on (%s)", "name");
  SettingRead read;
  gate_setting_read(name, "config_bool", caller, read);
  // A compiled-in default replaces the caller's: with default_value false and a table value of 1,
  // an unset knob reads as true.
  if (use_param_table) {
    bool found = false;
    const int value = default_value_int(read.value, &found, nullptr, nullptr);
    if (found) default_value = value != 0;
  }
  char* text = read_gated_setting_text(name, read);
  // Freed however the read ends: a trial of a new configuration throws
  // its refusal through here.
  const OwnedCString owned_text(text);
  if (!text) {
    if (log_if_missing) {
      dprintf(D_CONFIG | 0x100, "%s is undefined, using default value of %s\n", name,
              true_false(default_value));
    }
    return default_value;
  }
  bool value = false;
  if (text_is_config_bool(text, &value, me, target, name)) {
    return value;
  }
  // A set but unusable value is fatal and does not fall back to the default. During a reload the
  // diverter turns this into a thrown failure.
  EXCEPT(
      "%s in the quarlo configuration  is not a valid boolean (\"%s\").  Please set it to True "
      "or False (default is %s)",
      name, text, true_false(default_value));
}

// The first letter alone settles a text that begins with T or F, with no evaluation. Others, such
// as "1" or an unset knob, are read again by config_bool with its defaults and its fatal error.
bool config_bool_quick(const char* name, bool default_value, const std::source_location& caller) {
  OwnedCString text(config_string(name, caller));
  if (text) {
    const char first = text.get()[0];
    if (first == 'T' || first == 't') return true;
    if (first == 'F' || first == 'f') return false;
  }
  return config_bool(name, default_value, true, nullptr, nullptr, true, caller);
}

int config_bool_int(const char* name, int default_value, const std::source_location& caller) {
  // A nonzero default counts as true, so an unset knob with a default of 5 and no table entry
  // gives 1, not 5.
  return config_bool(name, default_value != 0, true, nullptr, nullptr, true, caller) ? 1 : 0;
}

namespace {

// 1 true, 0 false, -1 not set or not a boolean.
int read_as_bool(const char* name, const std::source_location& caller) {
  OwnedCString text(config_string(name, caller));
  bool value = false;
  if (!text || !text_is_config_bool(text.get(), &value, nullptr, nullptr, nullptr)) return -1;
  return value ? 1 : 0;
}

}  // namespace

// Not the opposite of config_is_false: for a knob that is unset or not a boolean, read_as_bool
// gives -1 and both answer false.
bool config_is_true(const char* name, const std::source_location& caller) {
  return read_as_bool(name, caller) == 1;
}

bool config_is_false(const char* name, const std::source_location& caller) {
  return read_as_bool(name, caller) == 0;
}

}  // namespace quarlo
