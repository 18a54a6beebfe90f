/*
 * Maps levels to names and back, and works out how one level relates to the others. The
 * PermissionHierarchy constructor fills three fixed arrays in turn, restarting the shared index n
 * for each. Each array is closed with PERMISSION_LEVEL_END, so a reader walks it without a length.
 */
#include "quarlo_io/security/permission_levels.h"

#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// Indexed by the enum's value, so the order must follow PermissionLevel. A level added there
// without a name here would leave a null pointer for the name search to compare.
const char* const kLevelNames[PERMISSION_LEVEL_END] = {
    "ALLOW",
    "READ",
    "WRITE",
    "NEGOTIATOR",
    "ADMINISTRATOR",
    "OWNER",
    "CONFIG",
    "DAEMON",
    "SOAP",
    "DEFAULT",
    "CLIENT",
    "ADVERTISE_STARTD",
    "ADVERTISE_SCHEDD",
    "ADVERTISE_MASTER",
};

bool is_advertise_level(PermissionLevel level) {
  return level == ADVERTISE_STARTD || level == ADVERTISE_SCHEDD || level == ADVERTISE_MASTER;
}

}  // namespace

const char* permission_level_name(int level) {
  if (level < 0 || level >= PERMISSION_LEVEL_END) return "Unknown";
  return kLevelNames[level];
}

int permission_level_from_name(const char* text) {
  if (text == nullptr) return -1;
  for (int level = 0; level < PERMISSION_LEVEL_END; ++level) {
    if (stricmp_ascii(kLevelNames[level], text) == 0) return level;
  }
  return -1;
}

PermissionHierarchy::PermissionHierarchy(PermissionLevel level) : level_(level) {
  int n = 0;
  implied_[n++] = level;
  for (;;) {
    // Looks only at the entry added last, so the chain grows a step at a time: ADMINISTRATOR adds
    // WRITE, WRITE adds READ, and READ ends the loop.
    const PermissionLevel last = implied_[n - 1];
    if (last == WRITE || last == NEGOTIATOR || last == CONFIG) {
      implied_[n++] = READ;
    } else if (last == ADMINISTRATOR || last == DAEMON) {
      implied_[n++] = WRITE;
    } else {
      break;
    }
  }
  implied_[n] = PERMISSION_LEVEL_END;

  n = 0;
  if (level == READ) {
    implying_[n++] = WRITE;
    implying_[n++] = NEGOTIATOR;
    implying_[n++] = CONFIG;
  } else if (level == WRITE) {
    implying_[n++] = ADMINISTRATOR;
    implying_[n++] = DAEMON;
  }
  implying_[n] = PERMISSION_LEVEL_END;

  n = 0;
  config_[n++] = level;
  if (is_advertise_level(config_[n - 1])) config_[n++] = DAEMON;
  // Tests the last entry, not level, so an ADVERTISE level that just gained DAEMON qualifies too.
  // With the knob on, ADVERTISE_STARTD gives itself, DAEMON, WRITE, DEFAULT and the end marker,
  // which fills all five slots.
  if (config_[n - 1] == DAEMON && config_bool("LEGACY_ALLOW_SEMANTICS", false)) {
    config_[n++] = WRITE;
  }
  config_[n++] = DEFAULT;
  config_[n] = PERMISSION_LEVEL_END;
}

}  // namespace quarlo
