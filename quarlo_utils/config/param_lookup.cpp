/*
 * Answers configuration lookups from one process-wide map of names to texts. The typed readers get
 * their text through config_string, which copies the entry found by the local name, subsystem and
 * plain name order, or gives null when there is none or it is empty. They then return the caller's
 * default for null, parse the copy otherwise, and stop through EXCEPT on a text they cannot
 * accept. The setters change the same map, so the next lookup sees their effect.
 */
#include "quarlo_utils/config/param_lookup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/config/subsystem_info.h"

namespace quarlo {

namespace {

// Makes LOG and log one key, so setting either spelling replaces the other's value; the spelling
// inserted first stays as the key.
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

using KnobTable = std::map<std::string, std::string, NoCaseLess>;

// Allocated once and never deleted, so lookups made while static objects are being destroyed still
// find the map.
KnobTable& knobs() {
  static auto* table = new KnobTable;
  return *table;
}

// The pointer goes into the map itself and holds only until that knob is erased or the table is
// cleared.
const std::string* find_item(const std::string& name) {
  auto it = knobs().find(name);
  return it == knobs().end() ? nullptr : &it->second;
}

// The first entry present wins, even an empty one. With local name X1, an empty X1.LOG hides a LOG
// of 5: lookup_raw then gives null, and a typed reader falls back to its default.
const std::string* find_in_order(const char* name) {
  SubsystemInfo* me = get_mySubSystem();
  const char* local = me->getLocalName();
  const char* subsys = me->configName();
  const std::string* found = nullptr;
  if (local && *local) found = find_item(std::string(local) + "." + name);
  if (!found && subsys && *subsys) found = find_item(std::string(subsys) + "." + name);
  if (!found) found = find_item(name);
  return found;
}

// The stored text that answers name: "<local>.NAME", "<subsystem>.NAME",
// then "NAME". Empty texts count as not set.
const char* lookup_raw(const char* name) {
  const std::string* found = find_in_order(name);
  if (!found || found->empty()) return nullptr;
  return found->c_str();
}

bool skip_blanks_to_end(const char* p) {
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  return *p == '\0';
}

}  // namespace

char* config_string(const char* name) {
  if (!name) return nullptr;
  const char* raw = lookup_raw(name);
  return raw ? strdup(raw) : nullptr;
}

bool config_is_set_raw(const char* name) { return name && find_in_order(name) != nullptr; }

bool text_is_config_bool(const char* text, bool* value, jovalin::Jovalin*, jovalin::Jovalin*,
                         const char*) {
  if (!text) return false;
  static const struct {
    const char* prefix;
    bool value;
  } forms[] = {{"true", true}, {"1", true}, {"false", false}, {"0", false}};
  // Only white space may follow the matched form: "TRUE  " is true, while "10" matches "1" and
  // then fails on the 0. Leading white space is not skipped, and *value is left untouched when
  // nothing matches.
  for (const auto& f : forms) {
    const size_t n = strlen(f.prefix);
    if (strncasecmp(text, f.prefix, n) == 0 && skip_blanks_to_end(text + n)) {
      *value = f.value;
      return true;
    }
  }
  // Values written as record-language expressions are read once the
  // configuration load brings the evaluator; until then they are not booleans.
  return false;
}

bool config_bool(const char* name, bool default_value, bool log_if_missing, jovalin::Jovalin* me,
                 jovalin::Jovalin* target, bool) {
  if (!name) EXCEPT("Assertion ERROR on (%s)", "name");
  char* text = config_string(name);
  if (!text) {
    if (log_if_missing) {
      dprintf(D_CONFIG | 0x100, "%s is undefined, using default value of %s\n", name,
              default_value ? "True" : "False");
    }
    return default_value;
  }
  bool v = false;
  if (text_is_config_bool(text, &v, me, target, name)) {
    free(text);
    return v;
  }
  EXCEPT("%s in the quarlo configuration  is not a valid boolean (\"%s\").  Please set it to True "
         "or False (default is %s)",
         name, text, default_value ? "True" : "False");
}

// Any non-zero default, such as 7, counts as true and comes back as 1 when the knob is not set.
int config_bool_int(const char* name, int default_value) {
  return config_bool(name, default_value != 0, true, nullptr, nullptr, true) ? 1 : 0;
}

// The checks go from syntax to int width to the caller's range. With a range of 1 to 10, "12x" is
// invalid, "99999999999" out of bounds, "0" too low and "12" too high. The default is returned as
// given, without a range check.
int config_int(const char* name, int default_value, int min_value, int max_value, bool) {
  if (!name) EXCEPT("Assertion ERROR on (%s)", "name");
  char* text = config_string(name);
  if (!text) {
    dprintf(D_CONFIG | 0x100, "%s is undefined, using default value of %d\n", name, default_value);
    return default_value;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would get a
  // good value refused.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  if (end == text || !skip_blanks_to_end(end)) {
    EXCEPT("Invalid expression for %s (%s) in quarlo configuration.  Please set it to an integer "
           "expression in the range %d to %d (default %d).",
           name, text, min_value, max_value, default_value);
  }
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    EXCEPT("%s in the quarlo configuration is out of bounds for an integer (%s).  Please set it to "
           "an integer in the range %d to %d (default %d).",
           name, text, min_value, max_value, default_value);
  }
  if (v < min_value) {
    EXCEPT("%s in the quarlo configuration is too low (%s).  Please set it to an integer in the "
           "range %d to %d (default %d).",
           name, text, min_value, max_value, default_value);
  }
  if (v > max_value) {
    EXCEPT("%s in the quarlo configuration is too high (%s).  Please set it to an integer in the "
           "range %d to %d (default %d).",
           name, text, min_value, max_value, default_value);
  }
  free(text);
  return static_cast<int>(v);
}

void insert_config_knob(const char* name, const char* value) {
  if (name && value) knobs()[name] = value;
}

void config_put_knob(const char* name, const char* value) {
  if (!name) return;
  if (value) {
    knobs()[name] = value;
  } else {
    // Removes this exact name only; entries with a local name or subsystem prefix stay and still
    // answer lookups.
    knobs().erase(name);
  }
}

void clear_config_knobs() { knobs().clear(); }

}  // namespace quarlo
