// A throw-away record in which a configuration value is read as an
// expression: a copy of the caller's record (never the record itself), so
// the value can refer to the caller's attributes without changing them.
#pragma once

#include "jovalin/expressions/jovalin.h"

namespace quarlo {

class ConfigScratchRecord {
 public:
  explicit ConfigScratchRecord(const jovalin::Jovalin* me) {
    if (me) record_ = *me;
  }
  // Parses text and binds it under name; false when it does not parse.
  bool bind(const char* name, const char* text) { return record_.InsertExprCString(name, text); }
  jovalin::Jovalin* record() { return &record_; }

 private:
  jovalin::Jovalin record_;
};

}  // namespace quarlo
