// The configured attributes a daemon publishes in its own record.
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/config/inspection/config_inspect.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/product_word.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/string_list.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

// A list of attribute names: a subsystem's, or a local name's the operator
// picked. Its names are added once each, without case; the names, like the
// lists of a local name, are the operator's, read with no row.
void append_listed(StringList& names, const std::string& knob) {
  OwnedCString value(config_string_any(knob.c_str()));
  if (!value) return;
  StringList listed(value.get(), ", \t\r\n");
  listed.rewind();
  while (const char* name = listed.next()) {
    if (!names.hasStringNoCase(name)) names.append(name);
  }
}

}  // namespace

void publish_config_attrs(jovalin::Jovalin* record, const char* prefix) {
  if (!record) return;
  const std::string subsystem = get_mySubSystem()->configName();
  const char* p = prefix ? prefix : get_mySubSystem()->getLocalName();

  StringList names;
  append_listed(names, subsystem + "_ATTRS");
  append_listed(names, subsystem + "_EXPRS");
  append_listed(names, "SYSTEM_" + subsystem + "_ATTRS");
  if (p) {
    append_listed(names, std::string(p) + "_" + subsystem + "_ATTRS");
    append_listed(names, std::string(p) + "_" + subsystem + "_EXPRS");
  }

  names.rewind();
  while (const char* name = names.next()) {
    char* text = p ? config_string_any((std::string(p) + "_" + name).c_str()) : nullptr;
    if (!text) text = config_string_any(name);
    OwnedCString value(text);
    if (!value) continue;
    if (!record->InsertExprCString(name, value.get())) {
      dprintf(D_ALWAYS,
              "CONFIGURATION PROBLEM: Failed to insert Jovalin attribute %s = %s.  The most "
              "common reason for this is that you forgot to quote a string value in the list "
              "of attributes being added to the %s ad.\n",
              name, value.get(), subsystem.c_str());
    }
  }

  if (const char* version = own_version_string()) {
    record->InsertCString(attr_name_by_index(4), version);
  }
  if (const char* platform = own_platform_string()) {
    record->InsertCString(attr_name_by_index(2), platform);
  }
}

}  // namespace quarlo
