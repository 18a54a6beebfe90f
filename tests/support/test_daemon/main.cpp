// The test daemon: a daemon on the real daemon core that answers the test
// commands (test_commands.h) and reports each exchange (exchange_reporter.h).
// Tests start it only through the fixture (tests/support/test_daemon_fixture.h),
// which writes its configuration and names it in QUARLO_CONFIG.
//
// Start-up, by hand until the daemon main takes it over: the configuration,
// the log (SCHEDD_LOG), the daemon's own privilege state, the daemon core
// with its wake-up pair, the command sockets on a port the kernel picks,
// the test commands, the address file named by TESTD_ADDRESS_FILE (written
// under ".new" and renamed over it: the address, the version stamp and the
// platform stamp on three lines), then the loop. It never outlives the process that started it.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/config/config_load.h"
#include "quarlo_utils/config/param_lookup.h"
#include "quarlo_utils/config/subsystem_info.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/version/version_stamp.h"
#include "tests/support/test_daemon/exchange_reporter.h"
#include "tests/support/test_daemon/test_commands.h"

namespace {

// As a daemon does: the soft descriptor limit up to the hard one, at most
// 65536, so the daemon core's own safety limit binds first.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY || wanted > 65536) wanted = 65536;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

bool write_address_file(quarlo::DaemonCore& core) {
  std::string path;
  if (!quarlo::config_string_into("TESTD_ADDRESS_FILE", path) || path.empty()) return false;
  const char* address = core.privateCommandAddress();
  if (!address) address = core.publicCommandAddress();
  if (!address) return false;
  const std::string fresh = path + ".new";
  FILE* file = std::fopen(fresh.c_str(), "we");
  if (!file) {
    quarlo::dprintf(quarlo::D_ALWAYS, "DaemonCore: ERROR: Can't open address file %s\n",
                    fresh.c_str());
    return false;
  }
  std::fprintf(file, "%s\n%s\n%s\n", address, quarlo::own_version_string(),
               quarlo::own_platform_string());
  if (std::fclose(file) != 0 || std::rename(fresh.c_str(), path.c_str()) != 0) {
    quarlo::dprintf(quarlo::D_ALWAYS, "DaemonCore: ERROR: failed to rotate %s to %s\n",
                    fresh.c_str(), path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  quarlo::replace_mySubSystem("SCHEDD", quarlo::SUBSYSTEM_TYPE_SCHEDD);
  quarlo::load_config(0);
  quarlo::dprintf_setup_from_params("SCHEDD", nullptr, 0);
  raise_descriptor_limit();
  // Handlers return in the daemon's own state (switching between accounts
  // is not asked for: the test daemon runs as whoever started it).
  quarlo::set_priv(quarlo::PRIV_QUARLO, __FILE__, __LINE__, 1);

  quarlo::DaemonCore core;
  quarlo::daemonCore = &core;
  core.reloadConfig();
  if (!core.connectAsyncPipe()) {
    quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: cannot connect the wake-up pair\n");
    return 1;
  }
  core.SetupCommandSockets(-1);

  quarlo_test::ExchangeReporter reporter;
  core.setCommandExchangeObserver(&reporter);
  quarlo_test::TestCommands commands(core, reporter);
  commands.registerAll();

  if (!write_address_file(core)) {
    quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: no address file written\n");
    return 1;
  }
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: serving at %s\n", core.publicCommandAddress());
  core.Driver();
}
