// Parameter (knob) lookups over the process-wide knob table.
//
// A lookup tries, in order: "<local name>.NAME" then the local name's
// compiled-in default set; "<subsystem>.NAME" then the subsystem's default
// set; "NAME"; the compiled-in default of NAME (config_knob_table.h,
// knob_table.h). Local name and subsystem are the running program's
// (get_mySubSystem), NULL when empty. Names compare without regard to case.
// A value that is present but empty counts as not set for every string and
// typed lookup; values are expanded ($(OTHER) references) before use.
//
// Typed lookups take, when asked (use_param_table), the running subsystem's
// compiled-in default and range in place of the caller's, log the default
// they fall back to, and end the process through fatal_error (exit 4) with a
// fixed sentence naming the knob, its text, the range and the default when a
// set value is of the wrong type or out of range; nothing is clamped.
//
// Every char* handed out is malloc'd and belongs to the caller, except the
// result of config_lookup_raw.
//
// Declared here, below every room that reads a knob; defined by the
// configuration room (config/lookup/), whose expansion and typed reads
// evaluate record expressions and path functions above these rooms.
#pragma once

#include <climits>
#include <cstdlib>
#include <source_location>
#include <string>

#include "jovalin/support/case_blind_names.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class MyString;
class StringList;

// Holds one malloc'd C string and frees it on destruction.
class OwnedCString {
 public:
  explicit OwnedCString(char* text = nullptr) : text_(text) {}
  ~OwnedCString() { free(text_); }
  OwnedCString(const OwnedCString&) = delete;
  OwnedCString& operator=(const OwnedCString&) = delete;
  const char* get() const { return text_; }
  explicit operator bool() const { return text_ != nullptr; }
  char* release() {
    char* text = text_;
    text_ = nullptr;
    return text;
  }

 private:
  char* text_;
};

// ---- Strings

// Every reader below reads a setting the code names, through its row in the
// settings table (quarlo_utils/config/lookup/setting_gate.h): a name with
// no row is a programming error, refused naming `caller`.

// The knob's expanded value, or NULL when it is not set, empty, or expands
// to nothing. Counts a use and a reference of what answers.
char* config_string(const char* name,
                    const std::source_location& caller = std::source_location::current());
// As config_string, for a name the code does not choose and that needs no
// row: one a peer or an operator names (a configuration query, the
// attributes a configuration lists, the names a walk of the table finds).
char* config_string_any(const char* name);
// While last_found is given, config_string writes there the name of each
// setting it finds set, so that a trial of a new configuration can say
// which setting a refusal came from; nullptr stops it.
void config_note_found_settings(std::string* last_found);
// As config_string with that subsystem, local name and working directory
// (NULL or empty: none); an empty expansion is returned as "".
char* config_string_for(const char* name, const char* subsystem, const char* local_name,
                        const char* directory,
                        const std::source_location& caller = std::source_location::current());
// The stored, unexpanded value; NULL when missing or empty. Points into the
// table: not to be freed, valid until the table is reset.
const char* config_lookup_raw(const char* name,
                              const std::source_location& caller = std::source_location::current());
// Whether the knob table itself (not the compiled-in defaults) holds an item
// for the name under the lookup order, even with an empty value.
bool config_is_set_raw(const char* name,
                       const std::source_location& caller = std::source_location::current());
// Whether config_lookup_raw gives a value, even one that expands to nothing.
bool config_is_defined(const char* name,
                       const std::source_location& caller = std::source_location::current());
// The text with its references expanded by the default context (malloc'd).
char* expand_config_text(const char* text);
// The text expanded with that local name and subsystem (empty: none) and
// count bits (KNOB_COUNT_USE | KNOB_COUNT_REFERENCE).
char* expand_knob_references(const char* text, const char* local_name, const char* subsystem,
                             int count_bits);

// true and out = value when set; else out = default_value ("" for NULL) and
// false.
bool config_string_into(const char* name, std::string& out, const char* default_value = nullptr,
                        const std::source_location& caller = std::source_location::current());
bool config_string_into(const char* name, MyString& out, const char* default_value = nullptr,
                        const std::source_location& caller = std::source_location::current());
// config_string_into, then, when set, the value read as a record-language
// expression and evaluated as a string in a copy of me (never me itself)
// against target: true with out = that string; false when not set or when it
// does not evaluate to a string (out keeps the raw text).
bool config_string_evaluated_into(
    std::string& out, const char* name, const char* default_value, jovalin::Jovalin* me,
    jovalin::Jovalin* target, const std::source_location& caller = std::source_location::current());
// The value; not set or empty ends the process.
char* config_string_required(const char* name,
                             const std::source_location& caller = std::source_location::current());
// Appends each token of the value (split at ", \t\r\n") that the list does
// not hold yet (compared with or without case); true when one was appended.
bool config_list_into(const char* name, StringList& list, bool case_sensitive,
                      const std::source_location& caller = std::source_location::current());
// Inserts the value's tokens into the name set; true when the knob was set.
bool config_into_name_set(const char* name, jovalin::NameSet& names,
                          const std::source_location& caller = std::source_location::current());
// The absolute path of a system program named by the knob (or, unset, by
// the name itself): an absolute value as it stands; else the program found
// on PATH when its absolute path lies in /usr/bin, /usr/sbin, /bin or /sbin,
// stored back as the knob's value; else NULL.
char* config_system_program_path(
    const char* name, const std::source_location& caller = std::source_location::current());

// ---- Conditions

// Evaluates text as the condition of a configuration 'if' line, with that
// local name and subsystem (empty: none): true when it could be evaluated,
// with its truth in *result; false with error set.
bool config_eval_condition(const char* text, bool* result, const char* local_name,
                           const char* subsystem, std::string& error);

// ---- Booleans

// Reads text as a boolean: "true"/"1"/"false"/"0" (case-blind prefixes,
// then only white space), else as an expression bound under attr_name
// ("QuarloBool" for NULL) in a copy of me and evaluated against target.
bool text_is_config_bool(const char* text, bool* value, jovalin::Jovalin* me = nullptr,
                         jovalin::Jovalin* target = nullptr, const char* attr_name = nullptr);
// The knob as a boolean; not set: the default, with a diagnostic line when
// log_if_missing. Any other value ends the process.
bool config_bool(const char* name, bool default_value, bool log_if_missing = true,
                 jovalin::Jovalin* me = nullptr, jovalin::Jovalin* target = nullptr,
                 bool use_param_table = true,
                 const std::source_location& caller = std::source_location::current());
// A value beginning with T/t is true, F/f false; anything else config_bool.
bool config_bool_quick(const char* name, bool default_value,
                       const std::source_location& caller = std::source_location::current());
// config_bool as 0 or 1.
int config_bool_int(const char* name, int default_value,
                    const std::source_location& caller = std::source_location::current());
// Whether the knob is set and reads as true (resp. false).
bool config_is_true(const char* name,
                    const std::source_location& caller = std::source_location::current());
bool config_is_false(const char* name,
                     const std::source_location& caller = std::source_location::current());

// ---- Numbers

// Reads text as a decimal integer (resp. a number), else as an expression
// bound under attr_name ("QuarloLong" / "QuarloDouble" for NULL) in a copy
// of me and evaluated against target. false with *error 1 when the text
// does not parse, 2 when it does not evaluate to the type (a NaN is not a
// number). A decimal text beyond the 64-bit range reads as the nearest
// bound.
bool text_to_config_int64(const char* text, long long* value, jovalin::Jovalin* me,
                          jovalin::Jovalin* target, const char* attr_name, int* error);
bool text_to_config_double(const char* text, double* value, jovalin::Jovalin* me,
                           jovalin::Jovalin* target, const char* attr_name, int* error);

// true with *out = the value when set; false when not set (*out = the
// default only when use_default).
bool config_int_checked(const char* name, int* out, bool use_default, int default_value,
                        bool check_range, int min_value, int max_value,
                        jovalin::Jovalin* me = nullptr, jovalin::Jovalin* target = nullptr,
                        bool use_param_table = true,
                        const std::source_location& caller = std::source_location::current());
// The knob as an int in [min_value, max_value]; the default when not set.
int config_int(const char* name, int default_value, int min_value = INT_MIN,
               int max_value = INT_MAX, bool use_param_table = true,
               const std::source_location& caller = std::source_location::current());
// As config_int_checked for 64-bit values.
bool config_int64(const char* name, long long* out, bool use_default, long long default_value,
                  bool check_range, long long min_value, long long max_value,
                  jovalin::Jovalin* me = nullptr, jovalin::Jovalin* target = nullptr,
                  bool use_param_table = true,
                  const std::source_location& caller = std::source_location::current());
// The knob as a double in [min_value, max_value]; the default (unchecked)
// when not set.
double config_double(const char* name, double default_value, double min_value, double max_value,
                     jovalin::Jovalin* me = nullptr, jovalin::Jovalin* target = nullptr,
                     bool use_param_table = true,
                     const std::source_location& caller = std::source_location::current());

// ---- Writes

// Sets (or replaces) a knob from source "<Over>"; nothing when either text
// is NULL.
void insert_config_knob(const char* name, const char* value);
// The same without the NULL test on the value: NULL stores the empty text,
// which every lookup reads as not set.
void config_put_knob(const char* name, const char* value);
// Test reset: forgets every knob and source; the defaults stay attached.
void clear_config_knobs();

}  // namespace quarlo
