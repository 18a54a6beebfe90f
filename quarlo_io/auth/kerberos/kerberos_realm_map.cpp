/*
 * Builds a table from the realm map file and answers lookups from it. The table hangs on one
 * function-local pointer that the loader, the queries and the test reset share; a null pointer
 * means no map. Loading clears that pointer, splits each line into two tokens and installs the new
 * table only after the last line.
 */
#include "quarlo_io/auth/kerberos/kerberos_realm_map.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "quarlo_utils/config/language/logical_line_reader.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

using RealmMap = std::unordered_map<std::string, std::string>;

std::unique_ptr<RealmMap>& realm_map() {
  static std::unique_ptr<RealmMap> map;
  return map;
}

constexpr const char* kSeparators = "= \t";

// The next token of line from *position on; empty at the end.
std::string next_token(const std::string& line, size_t& position) {
  // Two calls share one position: for "A.ORG = b.org" the first returns A.ORG and leaves 5, the
  // second skips to 8 and returns b.org.
  const size_t start = line.find_first_not_of(kSeparators, position);
  if (start == std::string::npos) {
    position = line.size();
    return {};
  }
  size_t end = line.find_first_of(kSeparators, start);
  if (end == std::string::npos) end = line.size();
  position = end;
  return line.substr(start, end - start);
}

}  // namespace

void load_kerberos_realm_map() {
  realm_map().reset();
  OwnedCString path(config_string("KERBEROS_MAP_FILE"));
  FILE* file = path ? safe_fopen(path.get(), "r", 0644) : nullptr;
  if (file == nullptr) {
    dprintf(D_ALWAYS, "unable to open map file %s, errno %d\n", path ? path.get() : "(null)",
            errno);
    return;
  }
  auto map = std::make_unique<RealmMap>();
  int line_number = 0;
  while (const char* text = config_read_line(file, &line_number, LINE_OLD_COMMENTS)) {
    const std::string line = text;
    size_t position = 0;
    const std::string realm = next_token(line, position);
    if (realm.empty()) {
      dprintf(D_ALWAYS, "KERBEROS: bad map (%s), missing '=' separator: %s\n", path.get(),
              line.c_str());
      continue;
    }
    const std::string domain = next_token(line, position);
    if (domain.empty()) {
      dprintf(D_ALWAYS, "KERBEROS: bad map (%s), no domain after '=': %s\n", path.get(),
              line.c_str());
      continue;
    }
    map->emplace(realm, domain);  // keeps the first line of a realm
  }
  fclose(file);
  // A file that opens but has no usable line still installs an empty map, which counts as loaded.
  realm_map() = std::move(map);
}

bool kerberos_realm_map_loaded() { return realm_map() != nullptr; }

// The returned text belongs to the map, so it is valid only until the next load or reset.
const char* kerberos_realm_map_lookup(const char* realm) {
  if (!realm_map() || realm == nullptr) return nullptr;
  const auto found = realm_map()->find(realm);
  return found == realm_map()->end() ? nullptr : found->second.c_str();
}

void reset_kerberos_realm_map_for_tests() { realm_map().reset(); }

}  // namespace quarlo
