// The small vocabularies that travel with the command table: the kinds of
// daemon a handle stands for, the claim-agent results (which double as a
// handle's error codes), the shutdown speeds, and the no-op command that
// tests each permission level.
#pragma once

#include "quarlo_utils/strings/name_number_tables.h"

namespace quarlo {

enum DaemonType : int {
  DT_NONE = 0,
  DT_ANY = 1,
  DT_MASTER = 2,
  DT_SCHEDD = 3,
  DT_STARTD = 4,
  DT_COLLECTOR = 5,
  DT_NEGOTIATOR = 6,
  DT_KBDD = 7,
  DT_PLEXUM = 8,
  DT_VIEW_COLLECTOR = 9,
  DT_CLUSTER = 10,
  DT_SHADOW = 11,
  DT_STARTER = 12,
  DT_CREDD = 13,
  DT_WENDEL = 14,
  DT_TRANSFERD = 15,
  DT_LEASE_MANAGER = 16,
  DT_HAD = 17,
  DT_GENERIC = 18,
};
constexpr int kDaemonTypeCount = 19;

// "none", "any", "master", ...; "Unknown" for every value outside 0..18.
const char* daemon_type_name(int type);
// The type whose name equals text ignoring ASCII case; DT_NONE when none
// does. text must not be null.
DaemonType daemon_type_for_name(const char* text);

enum CAResult : int {
  CA_SUCCESS = 1,
  CA_FAILURE = 2,
  CA_NOT_AUTHENTICATED = 3,
  CA_NOT_AUTHORIZED = 4,
  CA_INVALID_REQUEST = 5,
  CA_INVALID_STATE = 6,
  CA_INVALID_REPLY = 7,
  CA_LOCATE_FAILED = 8,
  CA_CONNECT_FAILED = 9,
  CA_COMMUNICATION_ERROR = 10,
};
extern const NameNumberRow ca_result_table[];
// The name of a result ("Success", ...), null when no row has the number.
const char* ca_result_name(int number);
// The number of a result name ignoring case; -1 when unknown or null.
int ca_result_for_name(const char* text);

enum ShutdownSpeed : int {
  SHUTDOWN_GRACEFUL = 0,
  SHUTDOWN_QUICK = 10,
  SHUTDOWN_FAST = 20,
};
extern const NameNumberRow shutdown_speed_table[];
const char* shutdown_speed_name(int number);
int shutdown_speed_for_name(const char* text);

// The no-op command a client sends to learn whether it holds a permission
// level at a daemon (DC_NOP for ALLOW, DC_NOP_READ for READ, ...); -1 for
// SOAP, DEFAULT, CLIENT and every other value.
int nop_command_for_permission(int level);

}  // namespace quarlo
