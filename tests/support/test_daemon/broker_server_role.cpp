#include "tests/support/test_daemon/broker_server_role.h"

#include <cstdlib>
#include <memory>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "rlb/server/rlb_server.h"
#include "rlb/server/rlb_server_stats.h"

namespace quarlo_test {

namespace {

std::unique_ptr<quarlo::RLBServer> broker_server;

}  // namespace

void start_broker_server_role(quarlo::DaemonCore& core) {
  if (!quarlo::config_bool("TESTD_RLB_SERVER", false)) return;
  broker_server = std::make_unique<quarlo::RLBServer>();
  // Gone before the statistics it changes, so that the leak check at exit
  // sees every connection closed.
  std::atexit(+[] { broker_server.reset(); });
  broker_server->configure();
  quarlo::rlb_server_stats.addToPool(core.stats().Pool, 0);
}

void reconfigure_broker_server_role() {
  if (broker_server) broker_server->configure();
}

}  // namespace quarlo_test
