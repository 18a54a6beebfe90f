// The shared-port roles of the test daemon.
//
// Server (TESTD_SHARED_PORT_SERVER true): the shared-port server is outside
// the system, so the test daemon plays it on its own command port. It
// answers SHARED_PORT_CONNECT by handing the connection to the named
// endpoint (SharedPortClient::OpenHandOverPipe, then FinishHandOver once
// the loop saw the endpoint's pid come, within 20 s), and writes its record
// (MyAddress, SharedPortCommandSinfuls, the delimiter line) into
// SHARED_PORT_DAEMON_AD_FILE. With TESTD_SHARED_PORT_CLOSE_AT_ONCE it
// closes each connection at once instead.
//
// Endpoint (USE_SHARED_PORT true): nothing to start; the state record
// tells what the daemon's endpoint knows.
#pragma once

namespace jovalin {
class Jovalin;
}
namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

// Starts the server role when the configuration asks for it.
void start_shared_port_server_role(quarlo::DaemonCore& core);

// The state record's shared-port attributes:
//   server: "SharedPortRequests" (how many were read), and of the last one
//     "SharedPortCommand", "SharedPortId", "SharedPortName",
//     "SharedPortDeadline", "SharedPortMoreArgs"; "SharedPortHandOvers"
//     (how many reached their endpoint);
//   endpoint: "SharedPortEndpointId", "SharedPortRemoteAddress" (when
//     known) and "SharedPortRetryIn" (seconds until the next read of the
//     server's record, -1 when none is due).
void add_shared_port_state(quarlo::DaemonCore& core, jovalin::Jovalin& record);

}  // namespace quarlo_test
