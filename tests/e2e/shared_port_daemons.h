// Two test daemons for the shared-port tests: one in the shared-port server
// role (its record at record_path()), one behind the shared port with no
// port of its own; and the client's way to the second through the first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/shared_port/shared_port_client.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/quarlo_io/shared_port/shared_port_test_support.h"
#include "tests/support/test_daemon_fixture.h"

namespace quarlo_test {

inline std::vector<std::string> joined_settings(std::vector<std::string> settings,
                                                const std::vector<std::string>& more) {
  settings.insert(settings.end(), more.begin(), more.end());
  return settings;
}

class SharedPortE2eTest : public testing::Test {
 protected:
  // The server daemon writes its record at record_path.
  std::unique_ptr<TestDaemon> start_server(const std::vector<std::string>& more = {}) {
    TestDaemonOptions options;
    options.settings = joined_settings(
        quarlo_test::claim_server_settings(),
        {"TESTD_SHARED_PORT_SERVER=true", "SHARED_PORT_DAEMON_AD_FILE=" + record_path()});
    options.settings = joined_settings(options.settings, more);
    options.report = false;
    return std::make_unique<TestDaemon>(options);
  }
  // The endpoint daemon "-sock id" reads the server's record at ad_file.
  std::unique_ptr<TestDaemon> start_endpoint(const std::string& id, const std::string& ad_file,
                                             const std::vector<std::string>& more = {}) {
    TestDaemonOptions options;
    options.settings =
        joined_settings(quarlo_test::claim_server_settings(),
                        {"USE_SHARED_PORT=true", "SHARED_PORT_DAEMON_AD_FILE=" + ad_file,
                         "TESTD_DEBUG=D_COMMAND D_SECURITY D_FULLDEBUG"});
    options.settings = joined_settings(options.settings, more);
    options.arguments = {"-sock", id};
    options.behind_shared_port = true;
    return std::make_unique<TestDaemon>(options);
  }
  std::string record_path() const { return root_.dir() / "shared_port_ad"; }

  // A socket connected to the server and passed on to the endpoint id,
  // waiting timeout_s for anything.
  std::unique_ptr<quarlo::ReliSock> through_server(const TestDaemon& server, const std::string& id,
                                                   int timeout_s = 10) {
    auto sock = std::make_unique<quarlo::ReliSock>();
    sock->set_timeout_raw(timeout_s);
    EXPECT_EQ(1, sock->connect(server.loopback_address().c_str(), 0, false, nullptr));
    EXPECT_TRUE(quarlo::SharedPortClient().RequestConnection(id.c_str(), sock.get()));
    return sock;
  }

  // A plain command with one string through the server to the endpoint
  // id; its one string answer, or "<...>" saying what failed.
  std::string command_through(const TestDaemon& server, const std::string& id, int command,
                              std::string text, int timeout_s = 10) {
    auto sock = through_server(server, id, timeout_s);
    sock->encode();
    if (!sock->code(command) || !sock->code(text) || !sock->end_of_message()) {
      return "<send failed>";
    }
    std::string answer;
    sock->decode();
    if (!sock->get(answer) || !sock->end_of_message()) return "<no answer>";
    return answer;
  }

  // The endpoint daemon's state, asked through the server.
  jovalin::Jovalin endpoint_state(const TestDaemon& server, const std::string& id) {
    jovalin::Jovalin state;
    auto sock = through_server(server, id);
    int command = quarlo_test::TESTD_STATE;
    sock->encode();
    if (!sock->code(command) || !sock->end_of_message()) return state;
    sock->decode();
    if (!quarlo::getJovalin(*sock, state)) state.RemoveAll();
    return state;
  }

  quarlo_test::PrivateStateRoot root_;
  HandshakeClient client_;
};

}  // namespace quarlo_test
