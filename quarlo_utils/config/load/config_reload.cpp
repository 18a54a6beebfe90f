// A reload that keeps the configuration in force when the new one cannot be
// loaded: the table in force is set aside, the load runs with its ways out
// turned into a thrown failure, every setting of the new table is expanded
// once and read as the program will read it, and on any failure the table
// set aside comes back.
#include "quarlo_utils/config/load/config_reload.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/config/expansion/macro_expansion.h"
#include "quarlo_utils/config/inspection/config_inspect.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/config/load/config_load_state.h"
#include "quarlo_utils/config/load/config_local_sources.h"
#include "quarlo_utils/config/lookup/typed_settings_check.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/config/table/knob_iterator.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/product_word.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/shown_text.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// What ends a reload's load; caught by reload_config only.
struct ConfigLoadFailure {
  std::string text;
};

bool reload_running = false;

[[noreturn]] void throw_fatal_error(const char* message) {
  throw ConfigLoadFailure{std::string(message) + "\n"};
}

// The parsers' reports of this load, oldest first, a line each.
std::string collected_reports() {
  const ErrorStack* errors = config_knob_table().error_stack;
  if (!errors) return "";
  std::vector<std::string> lines;
  errors->walk(
      [](void* out, int, const char*, const char* message) {
        std::string line = message ? message : "";
        while (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty()) static_cast<std::vector<std::string>*>(out)->push_back(line);
        return true;
      },
      &lines);
  std::string text;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) text += *line + "\n";
  return text;
}

// What the load leaves beside the table: the sources it read.
struct LoadRecord {
  std::string global_source;
  std::string user_source;
  std::vector<std::string> local_sources;

  static LoadRecord taken() {
    const ConfigLoadState& state = config_load_state();
    LoadRecord record;
    record.global_source = state.global_source.c_str();
    record.user_source = state.user_source.c_str();
    StringList& sources = config_local_sources();
    sources.rewind();
    while (const char* source = sources.next()) record.local_sources.push_back(source);
    return record;
  }

  void put_back() const {
    ConfigLoadState& state = config_load_state();
    state.global_source = global_source.c_str();
    state.user_source = user_source.c_str();
    StringList& sources = config_local_sources();
    sources.removeAll();
    for (const std::string& source : local_sources) sources.append(source.c_str());
  }
};

// Every setting of the new table expanded once, as a read of it would: a
// cycle, a passed size bound or a function that fails would end the
// program at its first read, long after the reload has said it worked.
void check_every_expansion() {
  KnobTable& table = config_knob_table();
  KnobLookupContext context = config_default_lookup_context();
  context.count_bits = 0;
  KnobIterator walk(table, KNOB_WALK_TABLE_ONLY);
  for (; !walk.at_end(); walk.next()) {
    const char* value = walk.value();
    if (!value || !*value) continue;
    std::string expanded = value;
    std::string errmsg;
    if (expand_knob_string_checked(expanded, 0, table, context, errmsg)) continue;
    std::string where = std::string("the setting ") + walk.key();
    if (const KnobMeta* meta = walk.metadata()) {
      MyString origin;
      where += std::string(" (") + describe_knob_origin(*meta, origin) + ")";
    }
    throw ConfigLoadFailure{where + ": " + shown_text(errmsg, 300) + "\n"};
  }
}

// Where the setting named is set, for a refusal: its file and line, or the
// environment variable that set it.
std::string refused_setting_origin(const std::string& name, std::string& value) {
  MyString name_used;
  const KnobMeta* meta = nullptr;
  SubsystemInfo* me = get_mySubSystem();
  const char* raw = lookup_knob_with_origin(name.c_str(), me->localNameOr(nullptr), me->getName(),
                                            name_used, nullptr, &meta);
  value = raw ? raw : "";
  if (!meta) return "a compiled-in default";
  if (meta->source == KNOB_SOURCE_ENVIRONMENT) {
    return std::string("the environment variable _") + product_word->lower + "_" +
           name_used.c_str();
  }
  MyString origin;
  return describe_knob_origin(*meta, origin);
}

// The program's reads of the table in force, check's. A refusal is thrown
// with the setting read last, which the reads refuse as soon as they have
// it.
void read_settings_as_used(const std::function<void()>& check) {
  std::string last_found;
  struct Noting {
    explicit Noting(std::string* last) { config_note_found_settings(last); }
    ~Noting() { config_note_found_settings(nullptr); }
  } noting(&last_found);
  try {
    check();
  } catch (const ConfigLoadFailure& failure) {
    if (last_found.empty()) throw;
    std::string refusal = failure.text;
    while (!refusal.empty() && refusal.back() == '\n') refusal.pop_back();
    std::string value;
    const std::string origin = refused_setting_origin(last_found, value);
    throw ConfigLoadFailure{"the setting " + last_found + " = " + shown_text(value, 200) + " (" +
                            origin + ") is refused: " + shown_text(refusal, 600) + "\n"};
  }
}

// Lifts the trial once the reload is over, however it ends.
class ReloadScope {
 public:
  ReloadScope() : previous_(set_fatal_error_diverter(throw_fatal_error)) { reload_running = true; }
  ~ReloadScope() {
    reload_running = false;
    set_fatal_error_diverter(previous_);
  }
  ReloadScope(const ReloadScope&) = delete;
  ReloadScope& operator=(const ReloadScope&) = delete;

 private:
  FatalErrorDiverter previous_;
};

}  // namespace

std::string config_setting_origin(const std::string& name, std::string& value) {
  return refused_setting_origin(name, value);
}

void config_load_failed(int status, const std::string& text) {
  if (reload_running) throw ConfigLoadFailure{collected_reports() + text};
  fputs(text.c_str(), stderr);
  fflush(stderr);
  exit(status);
}

void config_load_failed_logged(int category, const std::string& text) {
  if (reload_running) throw ConfigLoadFailure{collected_reports() + text};
  dprintf(static_cast<uint32_t>(category), "%s", text.c_str());
  exit(1);
}

bool config_reload_under_way() { return reload_running; }

bool config_values_acceptable(const std::function<void()>& check, std::string& why) {
  why.clear();
  const FatalErrorDiverter previous = set_fatal_error_diverter(throw_fatal_error);
  try {
    read_settings_as_used(check);
  } catch (const ConfigLoadFailure& failure) {
    why = failure.text;
  }
  set_fatal_error_diverter(previous);
  return why.empty();
}

bool reload_config(unsigned options, std::string& why, std::string& notes,
                   const std::function<void()>& check) {
  why.clear();
  notes.clear();
  KnobTable& table = config_knob_table();
  KnobTable kept;
  kept.swap(table);
  table.option_bits = kept.option_bits;
  attach_default_knobs(table, kept.default_view && kept.default_view->counters);
  const LoadRecord record = LoadRecord::taken();
  try {
    ReloadScope scope;
    if (!load_config(options)) throw ConfigLoadFailure{"the configuration could not be loaded\n"};
    check_every_expansion();
    read_settings_as_used([&check] {
      read_every_typed_setting();
      if (check) check();
    });
    notes = collected_reports();
    delete table.error_stack;
    table.error_stack = kept.error_stack;
    kept.error_stack = nullptr;
    return true;
  } catch (const ConfigLoadFailure& failure) {
    why = failure.text;
  }
  table.clear();
  table.swap(kept);
  record.put_back();
  // What the load sets beside the table follows the table in force again.
  init_local_host_identity();
  apply_config_wide_settings();
  return false;
}

}  // namespace quarlo
