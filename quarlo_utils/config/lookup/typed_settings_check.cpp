#include "quarlo_utils/config/lookup/typed_settings_check.h"

#include <cfloat>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quarlo_utils/config/defaults/default_knobs.h"
#include "quarlo_utils/config/defaults/setting_index.h"
#include "quarlo_utils/config/lookup/config_typed_defaults.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/config/table/knob_iterator.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// The name this process reads the key under: the key itself, or a dotted
// key's setting when its prefix is this process's subsystem or local name;
// "" for a key meant for another program.
std::string name_read_as(const char* key) {
  const char* dot = std::strchr(key, '.');
  if (!dot) return key;
  const std::string prefix(key, static_cast<size_t>(dot - key));
  const char* subsystem = config_running_subsystem();
  const char* local_name = get_mySubSystem()->localNameOr(nullptr);
  const bool ours = (subsystem && stricmp_ascii(prefix.c_str(), subsystem) == 0) ||
                    (local_name && stricmp_ascii(prefix.c_str(), local_name) == 0);
  return ours ? std::string(dot + 1) : std::string();
}

// The type of name's row in the setting index (the running subsystem's
// override row where one stands in); 0 for a name with none.
int typed_row_type(const char* name) {
  SettingIndexEntry scratch{};
  const SettingIndexEntry* entry = setting_index_find(name, &scratch);
  if (!entry) return 0;
  const DefaultKnobValue* value = entry->row->value;
  if (entry->in_a_set) {
    const char* subsystem = config_running_subsystem();
    if (const DefaultKnobRow* own = subsystem ? default_knob_set_row(subsystem, name) : nullptr) {
      if (own->value) value = own->value;
    }
  }
  return value ? (value->flags & DEFAULT_KNOB_TYPE_MASK) : 0;
}

// Reads name through the lookup of its compiled-in type; false for a name
// the table gives no type the lookups check.
bool read_as_typed(const char* name) {
  switch (typed_row_type(name)) {
    case DEFAULT_KNOB_INT: {
      int value = 0;
      config_int_checked(name, &value, false, 0, false, 0, 0);
      return true;
    }
    case DEFAULT_KNOB_INT64: {
      long long value = 0;
      config_int64(name, &value, false, 0, false, 0, 0);
      return true;
    }
    case DEFAULT_KNOB_DOUBLE: config_double(name, 0.0, -DBL_MAX, DBL_MAX); return true;
    case DEFAULT_KNOB_BOOL: config_bool(name, false, false); return true;
    default: return false;
  }
}

}  // namespace

int read_every_typed_setting() {
  // The names first: a lookup may count uses in the table being walked.
  std::vector<std::string> names;
  KnobIterator walk(config_knob_table(), KNOB_WALK_TABLE_ONLY);
  for (; !walk.at_end(); walk.next()) {
    std::string name = name_read_as(walk.key());
    if (!name.empty()) names.push_back(std::move(name));
  }
  int read = 0;
  for (const std::string& name : names) {
    if (read_as_typed(name.c_str())) ++read;
  }
  return read;
}

}  // namespace quarlo
