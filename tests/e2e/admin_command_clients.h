// Real clients of the administrative commands: the test daemon with the
// standard no-op commands of its own, CLAIMTOBE for everyone at every
// level the commands need, and commands started through a daemon handle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/support/test_daemon_fixture.h"

namespace quarlo_test {

inline TestDaemonOptions admin_daemon_options(const std::vector<std::string>& more = {}) {
  TestDaemonOptions options;
  options.settings =
      claim_server_settings({"ALLOW_ADMINISTRATOR=*", "ALLOW_DAEMON=*", "TESTD_NOP_ECHOES=false"});
  options.settings.insert(options.settings.end(), more.begin(), more.end());
  return options;
}

// The command started through a handle on the daemon, on a fresh
// connection, the socket ready for its request; null when the connect or
// the handshake failed (the reasons on the client's error stack).
inline std::unique_ptr<quarlo::ReliSock> start_admin_command(HandshakeClient& client,
                                                             const TestDaemon& daemon,
                                                             int command) {
  quarlo::Daemon target(quarlo::DT_ANY, daemon.loopback_address().c_str());
  quarlo::Sock* sock = target.startCommand(command, quarlo::Stream::reli_sock, 10, &client.errors);
  return std::unique_ptr<quarlo::ReliSock>(static_cast<quarlo::ReliSock*>(sock));
}

// A command whose request is its end of message alone; whether it went out.
inline bool send_empty_command(HandshakeClient& client, const TestDaemon& daemon, int command) {
  auto sock = start_admin_command(client, daemon, command);
  if (!sock) return false;
  sock->encode();
  return sock->end_of_message() == 1;
}

}  // namespace quarlo_test
