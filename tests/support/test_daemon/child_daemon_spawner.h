// The child-daemon role of the test daemon (TESTD_SPAWN_CHILDREN true).
//
// TESTD_SPAWN_CHILD (ALLOW) reads a string, starts this program again as
// a child daemon through Create_Process with command sockets of their own
// (TCP and UDP request 2) and "-f -local-name SPAWNED", then sends the
// child DC_NOP_DAEMON with the string on the session made for it, without
// a handshake of its own. The answer is "<child pid> <session id>
// <ancestor entries> <the child's answer>" (the entries InfoEnvironmentID
// finds for the child, joined by ","), or "failed: <why>". The child's exit is logged as
// "test daemon: spawned child <pid> exited with status <n>, killed as hung:
// <0 or 1>".
#pragma once

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

// Registers the command when the configuration asks for the role.
void start_child_daemon_spawner_role(quarlo::DaemonCore& core);

}  // namespace quarlo_test
