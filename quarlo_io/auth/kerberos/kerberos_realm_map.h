// The Kerberos realm map: which domain a client of each Kerberos realm
// belongs to, read from the file KERBEROS_MAP_FILE names.
//
// One line per realm, "REALM = domain"; the realm and the domain are the
// first two tokens of the line, split at any run of '=', space and tab, so
// the blanks around '=' may be there or not. The first line for a realm
// wins. Lines without a domain are logged and skipped.
//
// The map is process-wide and used from the main thread. While none is
// loaded, each lookup of the Kerberos method tries to load it again.
#pragma once

namespace quarlo {

// Reads the map file; any map loaded before is dropped first. Without a
// readable file no map is loaded.
void load_kerberos_realm_map();
bool kerberos_realm_map_loaded();
// The realm's domain in the loaded map, or null.
const char* kerberos_realm_map_lookup(const char* realm);
// No map loaded.
void reset_kerberos_realm_map_for_tests();

}  // namespace quarlo
