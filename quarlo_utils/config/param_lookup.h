// Parameter (knob) lookups.
//
// Knobs live in one process-wide table, filled by the configuration load or,
// in tests, through insert_config_knob. Names compare without regard to
// case. A lookup tries, in order, "<local name>.NAME", "<subsystem>.NAME"
// and "NAME", with the local name and subsystem of the running program
// (get_mySubSystem). A knob whose value is empty counts as not set.
//
// Every char* handed out is malloc'd and belongs to the caller.
#pragma once

#include <climits>

namespace jovalin {
class Jovalin;
}

namespace quarlo {

// The knob's value, or NULL when it is not set (or empty).
char* config_string(const char* name);

// Whether the table holds the knob under the lookup order, even with an
// empty value.
bool config_is_set_raw(const char* name);

// The knob as a boolean: "true"/"1"/"false"/"0" (case-blind prefixes, then
// only white space). Not set: the default, with a diagnostic line when
// log_if_missing. Any other value ends the process with the configuration's
// message.
bool config_bool(const char* name, bool default_value, bool log_if_missing = true,
                 jovalin::Jovalin* me = nullptr, jovalin::Jovalin* target = nullptr,
                 bool use_param_table = true);

// config_bool as 0 or 1.
int config_bool_int(const char* name, int default_value);

// Reads text as a configuration boolean; false when it is not one.
bool text_is_config_bool(const char* text, bool* value, jovalin::Jovalin* me = nullptr,
                         jovalin::Jovalin* target = nullptr, const char* attr_name = nullptr);

// The knob as an int in [min_value, max_value]; the default when not set.
// A value that is not an integer or lies outside the range ends the process.
int config_int(const char* name, int default_value, int min_value = INT_MIN,
               int max_value = INT_MAX, bool use_param_table = true);

// Sets (or replaces) a knob; nothing when either text is NULL.
void insert_config_knob(const char* name, const char* value);
// The same without the NULL test on the value (NULL removes the knob).
void config_put_knob(const char* name, const char* value);
// Forgets every knob.
void clear_config_knobs();

}  // namespace quarlo
