/*
 * Serves each setting from a stored copy, stamped with the knob tables' change count, and reads
 * the knob again only when that count differs. The stamp is written after the read, so a read that
 * throws is tried again at the next call.
 */
#include "quarlo_utils/config/lookup/kept_settings.h"

#include "quarlo_utils/config/table/knob_table.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

int KeptIntSetting::value() {
  const unsigned long long now = knob_table_changes();
  if (read_at_ != now) {
    value_ = config_int(name_, default_, min_, max_);
    read_at_ = now;
  }
  return value_;
}

long long KeptInt64Setting::value() {
  const unsigned long long now = knob_table_changes();
  if (read_at_ != now) {
    value_ = default_;
    config_int64(name_, &value_, true, default_, true, min_, max_);
    read_at_ = now;
  }
  return value_;
}

bool KeptBoolSetting::value() {
  const unsigned long long now = knob_table_changes();
  if (read_at_ != now) {
    value_ = config_bool(name_, default_);
    read_at_ = now;
  }
  return value_;
}

// out points at this object's own string, whose text the next re-read replaces.
bool KeptStringSetting::value(const std::string*& out) {
  const unsigned long long now = knob_table_changes();
  if (read_at_ != now) {
    value_.clear();
    set_ = config_string_into(name_, value_);
    read_at_ = now;
  }
  out = &value_;
  return set_;
}

}  // namespace quarlo
