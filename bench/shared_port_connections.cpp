// Connections per second that reach a command handler through the shared
// port, beside direct connections to a daemon's command socket. Two test
// daemons: one plays the shared-port server, the other sits behind the
// shared port. Each connection carries one plain TESTD_ECHO and its answer:
//   direct  connect to the server daemon's command socket, echo, close;
//   shared  connect to the same socket, SHARED_PORT_CONNECT for the other
//           daemon (the server hands the connection over through the
//           endpoint's pipe), echo served by that daemon, close.
// Both daemons run the same program with the same settings. Rounds pair a
// direct and a shared measurement; the medians of each and of the paired
// ratios are printed with their spreads (lowest and highest).
//
// Usage: bench_shared_port_connections [seconds per measurement, default 2]
//        [rounds, default 7]
// Pin it on two cores of its own (taskset -c 4,5): the daemons inherit the
// affinity. Needs the test daemon of the same build (QUARLO_BUILD_TESTS).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/median.h"
#include "quarlo_io/shared_port/shared_port_client.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_daemon/test_daemon_commands.h"
#include "tests/support/test_daemon_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kEndpointId = "bench_endpoint";

// One connection with one echo; through the shared port when shared.
bool one_connection(const std::string& address, bool shared) {
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return false;
  if (shared && !quarlo::SharedPortClient().RequestConnection(kEndpointId, &sock)) return false;
  int command = quarlo_test::TESTD_ECHO;
  std::string payload = "x";
  sock.encode();
  if (!sock.code(command) || !sock.code(payload) || !sock.end_of_message()) return false;
  std::string answer;
  sock.decode();
  return sock.get(answer) && sock.end_of_message() && answer == "echo:x";
}

// Connections per second for the given time; 0 when one failed.
double rate(const std::string& address, bool shared, double seconds) {
  int count = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (!one_connection(address, shared)) return 0;
    ++count;
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

void print_row(const char* label, const std::vector<double>& values, const char* unit) {
  std::printf("%-28s median %10.3f %s  (spread %.3f .. %.3f)\n", label,
              bench_support::median(values), unit, *std::min_element(values.begin(), values.end()),
              *std::max_element(values.begin(), values.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  // The endpoint's pipe lives under a state root of our own.
  quarlo_test::TempDir state;
  setenv("QUARLO_STATE_ROOT", state.path().c_str(), 1);
  const std::string record = state / "shared_port_ad";
  const std::vector<std::string> common = {"TESTD_DEBUG=", "ALLOW_READ=*", "ALLOW_WRITE=*",
                                           "SHARED_PORT_DAEMON_AD_FILE=" + record};

  quarlo_test::TestDaemonOptions server_options;
  server_options.report = false;
  server_options.settings = common;
  server_options.settings.push_back("TESTD_SHARED_PORT_SERVER=true");
  quarlo_test::TestDaemon server(server_options);

  quarlo_test::TestDaemonOptions endpoint_options;
  endpoint_options.report = false;
  endpoint_options.settings = common;
  endpoint_options.settings.push_back("USE_SHARED_PORT=true");
  endpoint_options.arguments = {"-sock", kEndpointId};
  endpoint_options.behind_shared_port = true;
  quarlo_test::TestDaemon endpoint(endpoint_options);
  if (!server.ok() || !endpoint.ok()) {
    std::fprintf(stderr, "the test daemons did not start\n");
    return 1;
  }

  quarlo::clear_config_knobs();
  quarlo::insert_config_knob("NETWORK_INTERFACE", "127.0.0.1");
  quarlo::insert_config_knob("IPV4_ADDRESS", "127.0.0.1");
  quarlo::insert_config_knob("NETWORK_HOSTNAME", "localhost");
  const std::string address = server.loopback_address();
  // Warm both paths.
  if (rate(address, false, 0.2) <= 0 || rate(address, true, 0.2) <= 0) {
    std::fprintf(stderr, "a warm-up connection failed\n");
    return 1;
  }

  std::vector<double> direct, shared, ratios;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which goes first, so drift falls on both alike.
    const bool shared_first = round % 2 == 1;
    double d = 0, s = 0;
    if (shared_first) s = rate(address, true, seconds);
    d = rate(address, false, seconds);
    if (!shared_first) s = rate(address, true, seconds);
    if (d <= 0 || s <= 0) {
      std::fprintf(stderr, "a connection failed in round %d\n", round + 1);
      return 1;
    }
    direct.push_back(d);
    shared.push_back(s);
    ratios.push_back(s / d);
  }
  std::printf("connections per second reaching a command handler, %d rounds of %.1f s\n", rounds,
              seconds);
  print_row("direct (command socket)", direct, "conn/s");
  print_row("shared port (via endpoint)", shared, "conn/s");
  print_row("ratio shared / direct", ratios, "");
  return 0;
}
