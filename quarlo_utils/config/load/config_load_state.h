// The process-wide state of the configuration load, shared by the units
// that carry the load out (config_load*.cpp).
#pragma once

#include <string>

#include "quarlo_utils/config/table/knob_table.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

struct ConfigLoadState {
  MyString global_source;
  MyString user_source;
  char* tilde = nullptr;                 // malloc'd
  bool search_for_global_source = true;  // off for good in the environment-only mode
  bool first_load = true;
  bool allow_missing_global_source = false;
  unsigned pid = 0;
  unsigned ppid = 0;
  bool username_warning_given = false;
};

ConfigLoadState& config_load_state();

// Stores a knob as a detected fact (source "<Detected>").
void insert_detected_knob(const char* name, const char* value);

// Whether the text names a command: it holds '|' and ends with '|'.
bool names_config_command(const char* text);

}  // namespace quarlo
