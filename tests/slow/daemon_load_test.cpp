// The test daemon under load, not timed: 64 client processes send 200
// commands each, in turn a plain command over TCP, a datagram over UDP and
// a command in the client's own security session (negotiated once, then
// resumed). Every answer must be right; afterwards the daemon holds only
// its command sockets and the descriptors it had, ran every handler, still
// answers, and leaves without a leak.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_load_test {
namespace {

constexpr int kClients = 64;
constexpr int kCommandsEach = 200;
// Seconds a client waits on the daemon: the test counts answers, not their
// speed, and a loaded machine (64 clients beside other tests on two cores)
// may keep a command waiting for many seconds.
constexpr int kPatience = 120;

// Counts a wrong answer, and names the first few on the client's standard
// error so that a failure says what went wrong.
void note_wrong(int client, int command, const std::string& got, const std::string& wanted,
                int& wrong) {
  if (got == wanted) return;
  if (++wrong <= 3) {
    std::fprintf(stderr, "client %d, command %d: got \"%s\"\n", client, command, got.c_str());
  }
}

// One client's run; its exit status is the number of wrong answers (at
// most 100), 101 when a session command could not start.
int client_run(quarlo_test::HandshakeClient& client, int port, int index) {
  int wrong = 0;
  for (int i = 0; i < kCommandsEach && wrong < 100; ++i) {
    const std::string text = std::to_string(index) + "-" + std::to_string(i);
    switch (i % 3) {
      case 0:
        note_wrong(index, i,
                   quarlo_test::plain_tcp_command(port, quarlo_test::TESTD_ECHO, text, kPatience),
                   "echo:" + text, wrong);
        break;
      case 1:
        if (!quarlo_test::plain_udp_command(port, quarlo::DC_NOP, text)) {
          note_wrong(index, i, "<datagram not sent>", "", wrong);
        }
        break;
      default: {
        quarlo::ReliSock sock;
        sock.set_timeout_raw(kPatience);
        const std::string address = "<127.0.0.1:" + std::to_string(port) + ">";
        if (sock.connect(address.c_str(), 0, false, nullptr) != 1 ||
            client.start(&sock, quarlo::DC_NOP_WRITE) != quarlo::StartCommandSucceeded) {
          return 101;
        }
        note_wrong(index, i, quarlo_test::HandshakeClient::round_trip(sock, text), "echo:" + text,
                   wrong);
        break;
      }
    }
  }
  return wrong;
}

struct Counts {
  int64_t handler_runs;
  int64_t registered;
  int64_t descriptors;
};

Counts counts(int port) {
  const jovalin::Jovalin state = quarlo_test::daemon_state(port);
  return {quarlo_test::state_value(state, "HandlerRuns"),
          quarlo_test::state_value(state, "RegisteredSockets"),
          quarlo_test::state_value(state, "OpenDescriptors")};
}

TEST(TestDaemonLoad, SixtyFourClientsTimesTwoHundredCommands) {
  quarlo_test::HandshakeClient client;
  quarlo_test::TestDaemon daemon(quarlo_test::TestDaemonOptions{
      quarlo_test::claim_server_settings(
          {"TESTD_DEBUG=D_ALWAYS", "MAX_ACCEPTS_PER_CYCLE=8", "MAX_UDP_MSGS_PER_CYCLE=8"}),
      false});
  ASSERT_TRUE(daemon.ok());
  const Counts before = counts(daemon.port());

  std::vector<pid_t> children;
  for (int index = 0; index < kClients; ++index) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(client_run(client, daemon.port(), index));
    children.push_back(pid);
  }
  int clean = 0;
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean;
    EXPECT_EQ(0, WEXITSTATUS(status)) << "wrong answers (101: no session) in client " << pid;
  }
  EXPECT_EQ(kClients, clean);

  // The datagrams are served on the daemon's own time; then every handler
  // has run once per command, and the exchanges' sockets are gone.
  const int64_t expected_runs = before.handler_runs + int64_t{kClients} * kCommandsEach;
  Counts after{};
  for (int tries = 0; tries < 200; ++tries) {
    after = counts(daemon.port());
    if (after.handler_runs >= expected_runs && after.registered == before.registered &&
        after.descriptors == before.descriptors) {
      break;
    }
    usleep(100 * 1000);
  }
  EXPECT_EQ(expected_runs, after.handler_runs);
  EXPECT_EQ(before.registered, after.registered) << "back to the command sockets";
  EXPECT_EQ(before.descriptors, after.descriptors) << "nothing leaked";
  EXPECT_EQ("echo:after",
            quarlo_test::plain_tcp_command(daemon.port(), quarlo_test::TESTD_ECHO, "after"));
  EXPECT_EQ(0, daemon.stop()) << daemon.errors();
  EXPECT_EQ(std::string::npos, daemon.errors().find("Sanitizer")) << daemon.errors();
}

}  // namespace
}  // namespace daemon_load_test
