/*
 * Translates between numbers and names for daemon types, claim-agent results and shutdown speeds,
 * and maps permission levels to no-op commands. Daemon types index a plain array, while the other
 * two vocabularies go through the shared translation functions over name and number rows.
 * Everything here is constant data and lookups without side effects, so there is no order of calls
 * to keep.
 */
#include "quarlo_daemon_client/commands/daemon_types.h"

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// A type's number is its index here, so the order must follow DaemonType: DT_CLUSTER is 10 and
// finds "cluster_server".
const char* const daemon_type_names[kDaemonTypeCount] = {
    "none",           "any",           "master",  "schedd",  "startd",
    "collector",      "negotiator",    "kbdd",    "plexum",  "view_collector",
    "cluster_server", "shadow",        "starter", "credd",   "wendel",
    "transferd",      "lease_manager", "had",     "generic",
};

// A lookup without a matching row becomes a null name instead of a dereferenced null row.
const char* row_name(const NameNumberRow* row) { return row ? row->name : nullptr; }

}  // namespace

const char* daemon_type_name(int type) {
  if (type < 0 || type >= kDaemonTypeCount) return "Unknown";
  return daemon_type_names[type];
}

DaemonType daemon_type_for_name(const char* text) {
  for (int type = 0; type < kDaemonTypeCount; ++type) {
    // The name "none" also yields DT_NONE, so a caller can't tell it from an unknown name by the
    // result.
    if (stricmp_ascii(daemon_type_names[type], text) == 0) return static_cast<DaemonType>(type);
  }
  return DT_NONE;
}

const NameNumberRow ca_result_table[] = {
    {"Success", CA_SUCCESS},
    {"Failure", CA_FAILURE},
    {"NotAuthenticated", CA_NOT_AUTHENTICATED},
    {"NotAuthorized", CA_NOT_AUTHORIZED},
    {"InvalidRequest", CA_INVALID_REQUEST},
    {"InvalidState", CA_INVALID_STATE},
    {"InvalidReply", CA_INVALID_REPLY},
    {"LocateFailed", CA_LOCATE_FAILED},
    {"ConnectFailed", CA_CONNECT_FAILED},
    {"CommunicationError", CA_COMMUNICATION_ERROR},
    {"", 0},
};

const char* ca_result_name(int number) {
  return row_name(translation_row_for_number(number, ca_result_table));
}
int ca_result_for_name(const char* text) {
  return translation_number_for_name(text, ca_result_table);
}

const NameNumberRow shutdown_speed_table[] = {
    {"graceful", SHUTDOWN_GRACEFUL},
    {"quick", SHUTDOWN_QUICK},
    {"fast", SHUTDOWN_FAST},
    {"", 0},
};

const char* shutdown_speed_name(int number) {
  return row_name(translation_row_for_number(number, shutdown_speed_table));
}
int shutdown_speed_for_name(const char* text) {
  return translation_number_for_name(text, shutdown_speed_table);
}

int nop_command_for_permission(int level) {
  // A level without a case falls to -1, so a new permission level needs its own line here.
  switch (level) {
    case ALLOW: return DC_NOP;
    case READ: return DC_NOP_READ;
    case WRITE: return DC_NOP_WRITE;
    case NEGOTIATOR: return DC_NOP_NEGOTIATOR;
    case ADMINISTRATOR: return DC_NOP_ADMINISTRATOR;
    case OWNER: return DC_NOP_OWNER;
    case CONFIG: return DC_NOP_CONFIG;
    case DAEMON: return DC_NOP_DAEMON;
    case ADVERTISE_STARTD: return DC_NOP_ADVERTISE_STARTD;
    case ADVERTISE_SCHEDD: return DC_NOP_ADVERTISE_SCHEDD;
    case ADVERTISE_MASTER: return DC_NOP_ADVERTISE_MASTER;
    default: return -1;
  }
}

}  // namespace quarlo
