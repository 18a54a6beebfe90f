// The certificate map: the authenticated name of the chosen method mapped
// to a local user and domain, and the splitting of user-at-domain texts.
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_io/auth/auth_method_base.h"
#include "quarlo_io/auth/authentication.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/maps/MapFile.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

constexpr size_t kLongestUserAtDomain = 255;

// Loaded on the first mapping and again after a reload request; used from
// the main thread only.
MapFile* g_map = nullptr;
// Says that loading was tried, not that a map exists: it is also true with g_map null, after a
// missing setting or a parse error.
bool g_map_loaded = false;

// Needs a loaded map, so callers test g_map first. The result is cleared because
// mapAuthenticatedName may look up twice with the same string; mapPrincipal answers 0 for a match.
bool lookup(const char* method, const std::string& name, MyString& canonical) {
  canonical = "";
  return g_map->mapPrincipal(method, name.c_str(), canonical) == 0;
}

}  // namespace

// Only the flag changes. The old map stays in memory until the next loadMapFile replaces it.
void Authentication::requestMapFileReload() { g_map_loaded = false; }

void Authentication::loadMapFile() {
  if (g_map_loaded) {
    dprintf(D_SECURITY_VERBOSE, "AUTHENTICATION: map file already loaded.\n");
    return;
  }
  // Dropped before the setting is read, so a reload that finds no file or a bad one leaves no map
  // rather than the old one.
  delete g_map;
  g_map = nullptr;
  dprintf(D_SECURITY, "AUTHENTICATION: Parsing map file.\n");
  OwnedCString path(config_string("CERTIFICATE_MAPFILE"));
  if (!path) {
    dprintf(D_SECURITY, "AUTHENTICATION: No CERTIFICATE_MAPFILE defined\n");
  } else {
    g_map = new MapFile;
    const int line = g_map->loadCanonicalMapFile(
        path.get(), config_bool("CERTIFICATE_MAPFILE_ASSUME_HASH_KEYS", false), true);
    // A nonzero value is the line that failed to parse; the entries read before it are discarded
    // with the rest.
    if (line != 0) {
      dprintf(D_SECURITY, "AUTHENTICATION: Error parsing %s at line %d", path.get(), line);
      delete g_map;
      g_map = nullptr;
    }
  }
  // Set on failure as well, so a bad file is not parsed again for each connection but only after a
  // reload request.
  g_map_loaded = true;
}

bool Authentication::mapThroughMapFile(const char* method, const std::string& name,
                                       std::string& canonical) {
  loadMapFile();
  MyString mapped;
  // On a miss the caller's canonical text keeps its former value.
  if (g_map == nullptr || !lookup(method, name, mapped)) return false;
  canonical = mapped.c_str();
  return true;
}

// Each early return leaves the chosen method's user and domain as they were; only a match that
// gets through to the split replaces them.
void Authentication::mapAuthenticatedName(int method_bit, const char* method_name,
                                          const char* name) {
  loadMapFile();
  dprintf(D_SECURITY, "AUTHENTICATION: attempting to map '%s'\n", name ? name : "");
  if (g_map == nullptr) {
    if (method_bit == AUTH_METHOD_GSI) {
      dprintf(D_ALWAYS, "AUTHENTICATION: GSI not compiled, so can't call nameGssToLocal!!\n");
    } else {
      dprintf(D_FULLDEBUG, "AUTHENTICATION: global_map_file not present!\n");
    }
    return;
  }
  if (name == nullptr) return;

  dprintf(D_SECURITY, "AUTHENTICATION: 1: attempting to map '%s'\n", name);
  MyString canonical;
  bool found = lookup(method_name, name, canonical);
  dprintf(D_SECURITY, "AUTHENTICATION: 2: mapret: %i included_voms: %i canonical_user: %s\n",
          found ? 0 : 1, 0, found ? canonical.c_str() : "");

  // A second try for SciTokens only: when "a" has no entry, "a/" is looked up. A hit counts only
  // if the setting allows it; otherwise it is logged and the name stays unmapped.
  if (!found && method_bit == AUTH_METHOD_SCITOKENS &&
      lookup(method_name, std::string(name) + "/", canonical)) {
    if (config_bool("SEC_SCITOKENS_ALLOW_EXTRA_SLASH", false)) {
      dprintf(D_SECURITY,
              "MAPFILE: WARNING: The CERTIFICATE_MAPFILE entry for SCITOKENS \"%s\" contains a "
              "trailing '/'. This was allowed because SEC_SCITOKENS_ALLOW_EXTRA_SLASH is set to "
              "TRUE.\n",
              name);
      // canonical already holds the second lookup's answer, so setting the flag is enough.
      found = true;
    } else {
      dprintf(D_ALWAYS,
              "MAPFILE: ERROR: The CERTIFICATE_MAPFILE entry for SCITOKENS \"%s\" contains a "
              "trailing '/'. Either correct the mapfile or set SEC_SCITOKENS_ALLOW_EXTRA_SLASH in "
              "the configuration.\n",
              name);
    }
  }
  if (!found) {
    dprintf(D_FULLDEBUG, "AUTHENTICATION: did not find user %s.\n", name);
    return;
  }

  dprintf(D_FULLDEBUG, "AUTHENTICATION: successful mapping to %s\n", canonical.c_str());
  // For GSI this text is a marker and not a user name, so it must not reach the split below.
  if (method_bit == AUTH_METHOD_GSI && strcmp(canonical.c_str(), "GSS_ASSIST_GRIDMAP") == 0) {
    dprintf(D_ALWAYS, "AUTHENTICATION: GSI not compiled, but was used?!!\n");
    return;
  }
  dprintf(D_SECURITY, "AUTHENTICATION: found user %s, splitting.\n", canonical.c_str());
  char* user = nullptr;
  char* domain = nullptr;
  splitUserDomain(canonical.c_str(), &user, &domain);
  if (chosen_) {
    chosen_->setRemoteUser(user);
    chosen_->setRemoteDomain(domain);
  }
  // splitUserDomain hands over malloc'd texts, which are released here whether or not a method
  // took them.
  free(user);
  free(domain);
}

void Authentication::splitUserDomain(const char* text, char** user, char** domain) {
  // strnlen stops at the limit, so an overlong text is not scanned to its end. Null is treated as
  // an empty text.
  const std::string whole(text ? text : "", text ? strnlen(text, kLongestUserAtDomain) : 0);
  // Only the first "@" parts the text: "ann@site@x" gives "ann" and "site@x", and "@site" gives an
  // empty user.
  const size_t at = whole.find('@');
  if (at != std::string::npos) {
    *user = strdup(whole.substr(0, at).c_str());
    *domain = strdup(whole.substr(at + 1).c_str());
    return;
  }
  *user = strdup(whole.c_str());
  // Reached only without an "@". "ann@" does not get here: its domain is empty and stays so.
  if (const char* uid_domain = Quarlo_Auth_Base::configuredUidDomain()) {
    *domain = strdup(uid_domain);
  } else {
    *domain = strdup("");
    dprintf(D_SECURITY, "AUTHENTICATION: UID_DOMAIN not defined.\n");
  }
}

}  // namespace quarlo
