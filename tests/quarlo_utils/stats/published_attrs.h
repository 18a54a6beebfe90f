// What a probe wrote into a record, as "name=type:value" lines in name order,
// so a test compares names, types and values at once.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "jovalin/expressions/jovalin.h"

namespace statstest {

inline std::string typed_value(const jovalin::Jovalin& record, const std::string& name) {
  double real = 0;
  int64_t integer = 0;
  std::string text;
  if (record.ComputeAttrRealExact(name, real)) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "real:%.17g", real);
    return buffer;
  }
  if (record.ComputeAttrInt64Exact(name, integer)) return "int:" + std::to_string(integer);
  if (record.ComputeAttrString(name, text)) return "string:" + text;
  return "other";
}

inline std::string published(const jovalin::Jovalin& record) {
  std::map<std::string, std::string> sorted;
  for (const auto& [name, expr] : record) sorted[name] = typed_value(record, name);
  std::string out;
  for (const auto& [name, value] : sorted) out += name + "=" + value + "\n";
  return out;
}

}  // namespace statstest
