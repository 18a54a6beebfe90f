// The gate every read of a setting passes: the name's row in the setting
// index (defaults/setting_index.h), found once per read and handed to the
// lookup, or a refusal. A name with no row is a programming error, not a
// setting the operator forgot: fatal in a build with assertions (the test
// builds), and in a release build one logged error per name, naming the
// reading call, after which the read goes on with the caller's default.
#pragma once

#include <initializer_list>
#include <source_location>

#include "quarlo_utils/config/defaults/setting_index.h"
#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

// What a read goes by: the name's entry in the index (NULL for a name with
// no row, in a release build), and the value whose default and type it
// takes: the running subsystem's override row when one stands in, else
// the row's own (NULL for a row without a value).
struct SettingRead {
  const SettingIndexEntry* entry = nullptr;
  const DefaultKnobValue* value = nullptr;
  SettingIndexEntry scratch{};  // an open pattern's entry
};

// Finds name's row for `reader` called at `caller`, or refuses the read.
void gate_setting_read(const char* name, const char* reader, const std::source_location& caller,
                       SettingRead& read);

// Whether a read of a name with no row ends the process (assertions on).
bool setting_gate_is_fatal();

// The tests of the readers themselves read names of their own: each is
// taken, for the rest of the process, as a row without a type or default.
// Only tests call it (tests/layering/check_setting_reads.py finds a call
// anywhere else).
void add_untyped_setting_rows_for_tests(std::initializer_list<const char*> names);

// The expanded text of a setting whose row the gate found, as config_string
// gives it: the lookup is told the row, so it searches the defaults no
// second time.
char* read_gated_setting_text(const char* name, const SettingRead& read);

// Tells a lookup what the gate found: the main row (NULL when the name's row
// is a pattern's) and whether an override set may hold the name.
void tell_lookup_the_row(const char* name, const SettingRead& read, KnobLookupContext& context);

}  // namespace quarlo
