#include "quarlo_utils/config/lookup/setting_gate.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include "quarlo_utils/config/lookup/config_typed_defaults.h"
#include "quarlo_utils/config/table/knob_name_index.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

constexpr const char* kTable = "quarlo_utils/config/defaults/default_knobs.table";

// In a release build each name is logged once: a read in a loop must not
// fill the log. The name logged last is known by its hash without a lock,
// so such a loop pays one hash per read.
std::atomic<uint32_t> last_refused_hash{0};

bool first_refusal_of(const char* name) {
  const uint32_t hash = knob_name_hash_until(name, '\0');
  if (last_refused_hash.load(std::memory_order_relaxed) == hash) return false;
  last_refused_hash.store(hash, std::memory_order_relaxed);
  static std::mutex lock;
  static std::unordered_set<std::string>* said = new std::unordered_set<std::string>;
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::lock_guard<std::mutex> hold(lock);
  return said->insert(std::move(key)).second;
}

// The rows tests added, by name; never freed (entries point into it).
std::mutex test_rows_lock;
std::deque<DefaultKnobRow>* test_rows = nullptr;
std::deque<SettingIndexEntry>* test_entries = nullptr;
std::atomic<bool> any_test_rows{false};

const SettingIndexEntry* test_row_of(const char* name) {
  if (!any_test_rows.load(std::memory_order_acquire)) return nullptr;
  const std::lock_guard<std::mutex> hold(test_rows_lock);
  if (!test_entries) return nullptr;
  for (const SettingIndexEntry& entry : *test_entries) {
    if (stricmp_ascii(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace

void add_untyped_setting_rows_for_tests(std::initializer_list<const char*> names) {
  const std::lock_guard<std::mutex> hold(test_rows_lock);
  if (!test_rows) {
    test_rows = new std::deque<DefaultKnobRow>;
    test_entries = new std::deque<SettingIndexEntry>;
  }
  for (const char* name : names) {
    const char* kept = strdup(name);
    test_rows->push_back(DefaultKnobRow{kept, nullptr});
    test_entries->push_back(SettingIndexEntry{kept, &test_rows->back(), -1, false});
  }
  any_test_rows.store(true, std::memory_order_release);
}

bool setting_gate_is_fatal() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

void gate_setting_read(const char* name, const char* reader, const std::source_location& caller,
                       SettingRead& read) {
  // A test may attach rows of its own in place of the compiled-in ones.
  const DefaultKnobTables active = config_active_defaults();
  if (active.rows != default_knob_rows) {
    const DefaultKnobRow* own = default_knob_row_plain(active, name);
    read.scratch = SettingIndexEntry{name, own, -1, false};
    read.entry = own ? &read.scratch : nullptr;
  } else {
    read.entry = setting_index_find(name, &read.scratch);
  }
  if (!read.entry && name) read.entry = test_row_of(name);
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
