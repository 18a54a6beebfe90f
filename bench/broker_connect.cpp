// Connection set-ups per second to a daemon that is reached through a
// broker, beside the same daemon reached directly and beside a bare
// loopback TCP connect and accept. Two test daemons: the broker and the
// target registered with it. Each set-up is one blocking connection from
// this program carrying DC_NOP, checked by the target closing it after the
// command ran:
//   broker  connect to the target's published address (RLBID): a request
//           to the broker, the target connects back to a listening socket
//           of ours, DC_NOP on that connection;
//   direct  connect to the target's command socket, DC_NOP;
//   plain   connect to a listening socket of this program and accept it.
// Rounds pair the three; the medians of each and of the two ratios are
// printed with their spreads (lowest and highest).
//
// Usage: bench_broker_connect [seconds per measurement, default 0.5]
//        [rounds, default 9]
// Measurements stay short: each set-up leaves connections in TIME_WAIT, and
// the bare connects alone use up the host's ephemeral ports within about two
// seconds, after which every connect slows down.
// Pin it on cores of its own (taskset -c 4,5): the daemons inherit the
// affinity. Needs the test daemon of the same build (QUARLO_BUILD_TESTS).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/median.h"
#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_daemon/test_daemon_commands.h"
#include "tests/support/test_daemon_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whether the peer closed the connection within ten seconds.
bool closed_by_peer(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 10000) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// One connection carrying DC_NOP, which the daemon ran when it closes it.
bool one_nop(const std::string& address) {
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return false;
  int command = quarlo::DC_NOP;
  sock.encode();
  if (!sock.code(command) || !sock.end_of_message()) return false;
  return closed_by_peer(sock.get_file_desc());
}

// A listening socket on 127.0.0.1 of this program.
struct PlainListener {
  PlainListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 64);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    where = address;
  }
  ~PlainListener() { ::close(fd); }
  bool connectAndAccept() const {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(client, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
    const int accepted = ok ? ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ok = ok && accepted >= 0;
    if (accepted >= 0) ::close(accepted);
    ::close(client);
    return ok;
  }
  int fd;
  sockaddr_in where;
};

template <typename Step>
double rate(Step step, double seconds) {
  int count = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (!step()) return 0;
    ++count;
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

void print_row(const char* label, const std::vector<double>& values, const char* unit) {
  std::printf("%-30s median %10.3f %s  (spread %.3f .. %.3f)\n", label,
              bench_support::median(values), unit, *std::min_element(values.begin(), values.end()),
              *std::max_element(values.begin(), values.end()));
}

// The target's published address, asked at its command socket.
std::string published_address(const quarlo_test::TestDaemon& target) {
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  if (sock.connect(target.loopback_address().c_str(), 0, false, nullptr) != 1) return "";
  int command = quarlo_test::TESTD_STATE;
  sock.encode();
  if (!sock.code(command) || !sock.end_of_message()) return "";
  jovalin::Jovalin state;
  sock.decode();
  if (!quarlo::getJovalin(sock, state) || !sock.end_of_message()) return "";
  std::string address;
  state.ComputeAttrString("PublicAddress", address);
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  quarlo_test::TempDir state;
  setenv("QUARLO_STATE_ROOT", state.path().c_str(), 1);
  const std::vector<std::string> common = {"TESTD_DEBUG=",
                                           "ALLOW_READ=*",
                                           "ALLOW_WRITE=*",
                                           "ALLOW_DAEMON=*",
                                           "ALLOW_CLIENT=*",
                                           "TESTD_NOP_ECHOES=false",
                                           "SEC_DEFAULT_AUTHENTICATION=OPTIONAL",
                                           "SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE"};

  quarlo_test::TestDaemonOptions broker_options;
  broker_options.report = false;
  broker_options.settings = common;
  broker_options.settings.push_back("TESTD_RLB_SERVER=true");
  broker_options.environment = {std::string(quarlo_test::kSubsystemTypeVariable) + "=COLLECTOR"};
  quarlo_test::TestDaemon broker(broker_options);
  if (!broker.ok()) {
    std::fprintf(stderr, "the broker did not start\n");
    return 1;
  }
  quarlo_test::TestDaemonOptions target_options;
  target_options.report = false;
  target_options.settings = common;
  target_options.settings.push_back("RLB_ADDRESS=" + broker.loopback_address());
  quarlo_test::TestDaemon target(target_options);
  if (!target.ok()) {
    std::fprintf(stderr, "the target did not start\n");
    return 1;
  }

  quarlo::clear_config_knobs();
  quarlo::insert_config_knob("NETWORK_INTERFACE", "127.0.0.1");
  quarlo::insert_config_knob("IPV4_ADDRESS", "127.0.0.1");
  quarlo::insert_config_knob("NETWORK_HOSTNAME", "localhost");
  quarlo::insert_config_knob("USE_SHARED_PORT", "false");
  quarlo::insert_config_knob("ALLOW_CLIENT", "*");
  quarlo::insert_config_knob("SEC_CLIENT_AUTHENTICATION_METHODS", "CLAIMTOBE");
  const std::string brokered = published_address(target);
  const std::string direct = target.loopback_address();
  if (brokered.find("RLBID=") == std::string::npos) {
    std::fprintf(stderr, "the target published no broker contact: %s\n", brokered.c_str());
    return 1;
  }
  const PlainListener plain;
  auto via_broker = [&] { return one_nop(brokered); };
  auto straight = [&] { return one_nop(direct); };
  auto bare = [&] { return plain.connectAndAccept(); };
  if (rate(via_broker, 0.2) <= 0 || rate(straight, 0.2) <= 0 || rate(bare, 0.2) <= 0) {
    std::fprintf(stderr, "a warm-up connection failed\n");
    return 1;
  }

  std::vector<double> brokered_rates, direct_rates, plain_rates, to_direct, to_plain;
  for (int round = 0; round < rounds; ++round) {
    // Rotate the order, so that drift falls on all three alike.
    double b = 0, d = 0, p = 0;
    for (int turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0: b = rate(via_broker, seconds); break;
        case 1: d = rate(straight, seconds); break;
        default: p = rate(bare, seconds); break;
      }
    }
    if (b <= 0 || d <= 0 || p <= 0) {
      std::fprintf(stderr, "a connection failed in round %d\n", round + 1);
      return 1;
    }
    brokered_rates.push_back(b);
    direct_rates.push_back(d);
    plain_rates.push_back(p);
    to_direct.push_back(b / d);
    to_plain.push_back(b / p);
  }
  std::printf("connection set-ups per second, %d rounds of %.1f s\n", rounds, seconds);
  print_row("through the broker (DC_NOP)", brokered_rates, "conn/s");
  print_row("direct (DC_NOP)", direct_rates, "conn/s");
  print_row("plain TCP connect + accept", plain_rates, "conn/s");
  print_row("ratio broker / direct", to_direct, "");
  print_row("ratio broker / plain", to_plain, "");
  return 0;
}
