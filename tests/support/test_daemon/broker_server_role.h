// The connection broker's server role of the test daemon
// (TESTD_RLB_SERVER true): an RLBServer made once the daemon core and its
// command address exist, configured at start-up and at every
// reconfiguration, its statistics in the daemon's statistics pool, where
// the state command publishes them.
#pragma once

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

// Makes and configures the server when the configuration asks for it.
void start_broker_server_role(quarlo::DaemonCore& core);
// Configures it again after a reconfiguration (nothing without a server).
void reconfigure_broker_server_role();

}  // namespace quarlo_test
