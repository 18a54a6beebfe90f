// Setters that take C-string names: the runtime's statistics publish under
// names joined from a prefix and a probe name this way.
//
// An empty name is refused here, before any literal is made: the Put
// operations would otherwise bind a nameless attribute.
#include <string>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/jovalin.h"

namespace jovalin {

namespace {

std::string NameOf(const char* name) { return name ? std::string(name) : std::string(); }

std::string Joined(const char* prefix, const char* name) { return NameOf(prefix) + NameOf(name); }

bool Usable(const std::string& name) {
  if (!name.empty()) return true;
  RecordError(ERR_MISSING_ATTRNAME, "no attribute name when inserting expression in jovalin");
  return false;
}

}  // namespace

bool Jovalin::SetAttrInt(const char* name, int32_t value) {
  const std::string n = NameOf(name);
  return Usable(n) && InsertInt(n, value, Value::NoFactor);
}

bool Jovalin::SetAttrLong(const char* name, int32_t value) {
  const std::string n = NameOf(name);
  return Usable(n) && InsertLong(n, value, Value::NoFactor);
}

bool Jovalin::SetAttrInt64(const char* name, int64_t value) {
  const std::string n = NameOf(name);
  return Usable(n) && PutInt64(n, value);
}

bool Jovalin::SetAttrUInt64(const char* name, uint64_t value) {
  return SetAttrInt64(name, static_cast<int64_t>(value));
}

bool Jovalin::SetAttrReal(const char* name, double value) {
  const std::string n = NameOf(name);
  return Usable(n) && PutReal(n, value);
}

bool Jovalin::SetAttrString(const char* name, const std::string& value) {
  const std::string n = NameOf(name);
  return Usable(n) && InsertString(n, value);
}

bool Jovalin::SetAttrRealJoined(const char* prefix, const char* name, double value) {
  const std::string n = Joined(prefix, name);
  return Usable(n) && PutReal(n, value);
}

bool Jovalin::SetAttrStringJoined(const char* prefix, const char* name, const std::string& value) {
  const std::string n = Joined(prefix, name);
  return Usable(n) && InsertString(n, value);
}

}  // namespace jovalin
