// A daemon that runs its command handlers on a worker pool of two (the
// collector's, named by its local name): handlers run on the workers, in
// the daemon's privilege state, and a client stalled in the middle of its
// request holds up neither the loop nor a second client; both get whole
// answers.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "quarlo_daemon_client/commands/command_table.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/stalling_relay.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/local_servers.h"
#include "tests/support/test_daemon_fixture.h"

namespace worker_pool_daemon_test {
namespace {

using quarlo_test::HandshakeClient;
using quarlo_test::StallingRelay;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// A plain TESTD_ECHO in raw bytes; the answer's text, or "<...>" saying
// what failed. The socket layer of this process stays with the other client.
std::string raw_echo(int port, const std::string& text) {
  const int fd = quarlo_test::raw_connection(port);
  if (fd < 0) return "<no connection>";
  std::string answer = "<no answer>";
  if (quarlo_test::send_bytes(
          fd, quarlo_test::packet(1, quarlo_test::int_bytes(quarlo_test::TESTD_ECHO) +
                                         quarlo_test::string_bytes(text)))) {
    std::string reply;
    char bytes[512];
    ssize_t n = 0;
    // recv gives up after the connection's 10-second time-out.
    while (reply.find('\0', 5) == std::string::npos &&
           (n = ::recv(fd, bytes, sizeof bytes, 0)) > 0) {
      reply.append(bytes, static_cast<size_t>(n));
    }
    if (reply.size() > 5 && reply.find('\0', 5) != std::string::npos) {
      answer = reply.substr(5, reply.find('\0', 5) - 5);
    }
  }
  ::close(fd);
  return answer;
}

// The tids in the headers of the log lines that contain text.
std::set<int> tids_of_lines_with(const std::string& log, const std::string& text) {
  static const std::regex header("\\(tid:([0-9]+)\\) ");
  std::set<int> tids;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch found;
    if (line.find(text) != std::string::npos && std::regex_search(line, found, header)) {
      tids.insert(std::stoi(found[1]));
    }
  }
  return tids;
}

TEST(WorkerPoolDaemon, HandlersRunOnWorkersAndAStalledClientHoldsUpNoOther) {
  HandshakeClient client;
  TestDaemonOptions options;
  options.arguments = {"-local-name", "COLLECTOR"};
  // The local name picks the log and the address file: those the fixture reads.
  options.settings = {"COLLECTOR.TESTD_LOG=$(TESTD_LOG)",
                      "COLLECTOR.TESTD_ADDRESS_FILE=$(TESTD_ADDRESS_FILE)",
                      "THREAD_WORKER_POOL_SIZE=2",
                      "SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE",
                      "ALLOW_WRITE=*",
                      "ALLOW_READ=*"};
  TestDaemon daemon(options);
  ASSERT_TRUE(daemon.ok());

  StallingRelay relay(daemon.port());
  ASSERT_NE(0, relay.port());
  std::string first_answer = "<not started>";
  quarlo::StartCommandResult first_start = quarlo::StartCommandFailed;
  std::thread first([&] {
    quarlo::ReliSock sock;
    sock.set_timeout_raw(20);
    const std::string address = "<127.0.0.1:" + std::to_string(relay.port()) + ">";
    if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return;
    first_start = client.start(&sock, quarlo::DC_NOP_WRITE);
    if (first_start == quarlo::StartCommandSucceeded) {
      first_answer = HandshakeClient::round_trip(sock, "first");
    }
  });

  // The daemon has the first client's command, and not the rest of its
  // request.
  for (int i = 0; i < 200 && !relay.stalled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(relay.stalled());

  // Meanwhile a second client is served whole.
  EXPECT_EQ("echo:second", raw_echo(daemon.port(), "second"));
  EXPECT_FALSE(daemon.log_has("for command 60021"))
      << "the first client's command ran before it was whole";

  relay.release();
  first.join();
  EXPECT_EQ(quarlo::StartCommandSucceeded, first_start) << client.errors.fullText();
  EXPECT_EQ("echo:first", first_answer);

  // Both handlers ran on workers, never on the main thread, and started in
  // the daemon's privilege state.
  const std::string log = daemon.log();
  const std::set<int> first_on = tids_of_lines_with(log, "for command 60021 (DC_NOP_WRITE)");
  const std::set<int> second_on = tids_of_lines_with(log, "for command 90001 (TESTD_ECHO)");
  ASSERT_EQ(1u, first_on.size()) << log;
  ASSERT_EQ(1u, second_on.size()) << log;
  EXPECT_GE(*first_on.begin(), 2);
  EXPECT_GE(*second_on.begin(), 2);
  EXPECT_NE(std::string::npos, log.find("(tid:1) test daemon: serving at"));
  EXPECT_EQ(std::string::npos, log.find("Handler returned with priv state")) << log;

  // The exit command runs on a worker too, and the daemon leaves cleanly.
  EXPECT_EQ(0, daemon.stop());
  EXPECT_EQ(std::string::npos, daemon.errors().find("Sanitizer")) << daemon.errors();
}

}  // namespace
}  // namespace worker_pool_daemon_test
