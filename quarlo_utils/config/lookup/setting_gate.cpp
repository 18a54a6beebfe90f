#include "quarlo_utils/config/lookup/setting_gate.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "quarlo_utils/config/lookup/config_typed_defaults.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

constexpr const char* kTable = "quarlo_utils/config/defaults/default_knobs.table";

// In a release build each name is logged once: a read in a loop must not
// fill the log.
bool first_refusal_of(const char* name) {
  static std::mutex lock;
  static std::unordered_set<std::string>* said = new std::unordered_set<std::string>;
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::lock_guard<std::mutex> hold(lock);
  return said->insert(std::move(key)).second;
}

}  // namespace

bool setting_gate_is_fatal() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

void gate_setting_read(const char* name, const char* reader, const std::source_location& caller,
                       SettingRead& read) {
  read.entry = setting_index_find(name, &read.scratch);
  if (read.entry) {
    read.value = read.entry->row->value;
    if (read.entry->in_a_set) {
      const char* subsystem = config_running_subsystem();
      if (const DefaultKnobRow* own = subsystem ? default_knob_set_row(subsystem, name) : nullptr) {
        read.value = own->value;
      }
    }
    return;
  }
  read.value = nullptr;
  if (!name) return;
  if (setting_gate_is_fatal()) {
    EXCEPT("Programmer error: %s reads the setting %s, which has no row in %s (at %s:%u)", reader,
           name, kTable, caller.file_name(), static_cast<unsigned>(caller.line()));
  }
  if (first_refusal_of(name)) {
    dprintf(D_ALWAYS | D_FAILURE,
            "ERROR: %s reads the setting %s, which has no row in %s (at %s:%u)\n", reader, name,
            kTable, caller.file_name(), static_cast<unsigned>(caller.line()));
  }
}

void tell_lookup_the_row(const char* name, const SettingRead& read, KnobLookupContext& context) {
  // A dotted name's row is its setting's; the lookup searches its set.
  if (!read.entry || std::strchr(name, '.')) return;
  context.row_known = true;
  context.known_row = read.entry->main_index >= 0 ? read.entry->row : nullptr;
  context.known_in_a_set = read.entry->in_a_set;
}

}  // namespace quarlo
