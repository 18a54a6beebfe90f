// read_daemon_settings_as_used (daemon_main_steps.h): the settings a daemon
// reads outside the typed lookups, read the way their use reads them, so that
// a start or a reconfiguration refuses what a later read would end the
// daemon on.
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/main/daemon_main_steps.h"
#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

void read_log_settings_as_used() {
  // The sizes, counts and flags of every log of the subsystem; rows asked
  // for make it a dry run.
  DebugOutputConfig row;
  dprintf_setup_from_params(get_mySubSystem()->getName(), &row, 0);
}

void read_daemon_settings_as_used() {
  read_log_settings_as_used();
  // The interfaces NETWORK_INTERFACE names, on this host.
  check_interface_settings();
  // The token revocation expression, parsed as the token method parses it.
  check_token_revocation_setting();
  // Requirement letters, method lists, session durations and leases, as the
  // first session at each level reads them; a method list that leaves a
  // required feature no method is refused here, not at every command.
  std::vector<std::string> unknown;
  for (int level = 0; level < PERMISSION_LEVEL_END; ++level) {
    jovalin::Jovalin policy;
    SecMan::FillInSecurityPolicyAd(static_cast<PermissionLevel>(level), &policy, false, false,
                                   false);
    SecMan::checkMethodSettings(static_cast<PermissionLevel>(level), unknown);
  }
}

void log_unknown_method_names() {
  std::vector<std::string> unknown;
  for (int level = 0; level < PERMISSION_LEVEL_END; ++level) {
    SecMan::checkMethodSettings(static_cast<PermissionLevel>(level), unknown);
  }
  for (const std::string& line : unknown) {
    dprintf(D_ALWAYS, "DaemonCore: WARNING: %s\n", line.c_str());
  }
}

}  // namespace quarlo
