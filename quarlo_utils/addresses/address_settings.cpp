/*
 * Answers boolean questions from the configuration; in protocol_setting_is, a setting that is
 * absent or not boolean text matches neither true nor false.
 */
#include "quarlo_utils/addresses/address_settings.h"

#include <string>

#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

bool protocol_setting_is(const char* name, bool value) {
  std::string text;
  // setting: read by protocol_setting_is
  if (!config_string_into(name, text)) return false;
  bool read = false;
  return text_is_config_bool(text.c_str(), &read) && read == value;
}

bool use_no_dns() { return config_bool("NO_DNS", false); }

}  // namespace quarlo
