// String lookups and the writes beside them, over the process-wide table.
#include "quarlo_utils/settings/param_lookup.h"

#include <cstring>

#include "quarlo_utils/config/expansion/macro_expansion.h"
#include "quarlo_utils/config/lookup/setting_gate.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

std::string* noted_found_setting = nullptr;

// Lookup with the process's context and the given count bits.
const char* raw_value(const char* name, unsigned char count_bits) {
  KnobLookupContext context = config_default_lookup_context();
  context.count_bits = count_bits;
  return lookup_knob(name, config_knob_table(), context);
}

// Expands the raw value of the setting name (NULL or "" give NULL); an empty expansion gives NULL
// unless keep_empty.
char* expand_raw(const char* name, const char* raw, KnobLookupContext& context, bool keep_empty) {
  if (!raw || !*raw) return nullptr;
  char* expanded = expand_setting_text(name, raw, config_knob_table(), context);
  if (expanded && !*expanded && !keep_empty) {
    free(expanded);
    return nullptr;
  }
  return expanded;
}

void store_over(const char* name, const char* value) {
  KnobSource over;
  over.source = KNOB_SOURCE_OVER;
  KnobLookupContext context = config_default_lookup_context();
  insert_knob(name, value, config_knob_table(), over, context, false);
}

// A read of the process table with a use and a reference counted, the
// row the gate found (if any) told to the lookup.
char* read_setting_text(const char* name, const SettingRead* read) {
  KnobLookupContext context = config_default_lookup_context();
  context.count_bits = KNOB_COUNT_USE | KNOB_COUNT_REFERENCE;
  if (read) tell_lookup_the_row(name, *read, context);
  const char* raw = lookup_knob(name, config_knob_table(), context);
  // The row told is this name's only: the references the expansion looks
  // up find their own.
  context.row_known = false;
  context.known_row = nullptr;
  if (raw && noted_found_setting) *noted_found_setting = name;
  return expand_raw(name, raw, context, false);
}

// The gate for the readers here that take no row's default.
void gate(const char* name, const char* reader, const std::source_location& caller) {
  SettingRead read;
  gate_setting_read(name, reader, caller, read);
}

}  // namespace

char* read_gated_setting_text(const char* name, const SettingRead& read) {
  return read_setting_text(name, &read);
}

char* config_string(const char* name, const std::source_location& caller) {
  if (!name) return nullptr;
  SettingRead read;
  gate_setting_read(name, "config_string", caller, read);
  return read_setting_text(name, &read);
}

char* config_string_any(const char* name) {
  if (!name) return nullptr;
  return read_setting_text(name, nullptr);
}

void config_note_found_settings(std::string* last_found) { noted_found_setting = last_found; }

char* config_string_for(const char* name, const char* subsystem, const char* local_name,
                        const char* directory, const std::source_location& caller) {
  if (!name) return nullptr;
  gate(name, "config_string_for", caller);
  KnobLookupContext context;
  context.subsystem = none_when_empty(subsystem);
  context.local_name = none_when_empty(local_name);
  context.directory = directory;
  context.count_bits = KNOB_COUNT_USE | KNOB_COUNT_REFERENCE;
  return expand_raw(name, lookup_knob(name, config_knob_table(), context), context, true);
}

const char* config_lookup_raw(const char* name, const std::source_location& caller) {
  if (!name) return nullptr;
  gate(name, "config_lookup_raw", caller);
  const char* raw = raw_value(name, KNOB_COUNT_REFERENCE);
  return (raw && *raw) ? raw : nullptr;
}

bool config_is_set_raw(const char* name, const std::source_location& caller) {
  if (!name) return false;
  gate(name, "config_is_set_raw", caller);
  KnobLookupContext context = config_default_lookup_context();
  context.no_defaults = true;
  context.count_bits = 0;
  return lookup_knob(name, config_knob_table(), context) != nullptr;
}

bool config_is_defined(const char* name, const std::source_location& caller) {
  const char* raw = config_lookup_raw(name, caller);
  if (!raw) return false;
  // Expanded only for its side effects (a broken reference still ends the
  // process as it would for a real read).
  free(expand_config_text(raw));
  return true;
}

char* expand_config_text(const char* text) {
  if (!text) return nullptr;
  KnobLookupContext context = config_default_lookup_context();
  return expand_knob_text(text, config_knob_table(), context);
}

char* expand_knob_references(const char* text, const char* local_name, const char* subsystem,
                             int count_bits) {
  if (!text) return nullptr;
  KnobLookupContext context;
  context.local_name = none_when_empty(local_name);
  context.subsystem = none_when_empty(subsystem);
  context.count_bits = static_cast<unsigned char>(count_bits);
  return expand_knob_text(text, config_knob_table(), context);
}

void insert_config_knob(const char* name, const char* value) {
  if (name && value) store_over(name, value);
}

void config_put_knob(const char* name, const char* value) {
  if (name) store_over(name, value ? value : "");
}

void clear_config_knobs() { reset_config_knob_table(); }

}  // namespace quarlo
