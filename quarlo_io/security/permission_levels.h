// Permission levels: every command is registered at one level and every
// authorization decision is taken for one level.
//
// Levels relate in two separate ways. Implication says what else a peer
// may do (a peer allowed WRITE is allowed READ); the configuration
// fall-back chain says whose settings a level reads when its own are unset
// (DAEMON reads DEFAULT, and WRITE only under LEGACY_ALLOW_SEMANTICS).
// Every list of levels ends with PERMISSION_LEVEL_END.
#pragma once

namespace quarlo {

enum PermissionLevel : int {
  ALLOW = 0,
  READ = 1,
  WRITE = 2,
  NEGOTIATOR = 3,
  ADMINISTRATOR = 4,
  OWNER = 5,
  CONFIG = 6,
  DAEMON = 7,
  SOAP = 8,
  DEFAULT = 9,
  CLIENT = 10,
  ADVERTISE_STARTD = 11,
  ADVERTISE_SCHEDD = 12,
  ADVERTISE_MASTER = 13,
  // The number of levels; also the end marker of every level list.
  PERMISSION_LEVEL_END = 14,
};

// "ALLOW", "READ", ...; "Unknown" for any other value.
const char* permission_level_name(int level);
// The level whose name equals text without regard to case; -1 when none
// does (or text is null).
int permission_level_from_name(const char* text);

// The place of one level in the hierarchy. Each list starts at the front
// and ends with PERMISSION_LEVEL_END.
class PermissionHierarchy {
 public:
  // Reads LEGACY_ALLOW_SEMANTICS when the fall-back chain reaches DAEMON.
  explicit PermissionHierarchy(PermissionLevel level);

  PermissionLevel level() const { return level_; }
  // The level itself, then every level it implies.
  const PermissionLevel* impliedLevels() const { return implied_; }
  // The levels that imply this one in one step.
  const PermissionLevel* directlyImplyingLevels() const { return implying_; }
  // The levels whose settings are consulted, in order.
  const PermissionLevel* configFallbackLevels() const { return config_; }

 private:
  PermissionLevel level_;
  // At most the level, WRITE, READ and the end marker.
  PermissionLevel implied_[4];
  // At most WRITE, NEGOTIATOR, CONFIG and the end marker.
  PermissionLevel implying_[4];
  // At most an ADVERTISE level, DAEMON, WRITE, DEFAULT and the end marker.
  PermissionLevel config_[5];
};

}  // namespace quarlo
