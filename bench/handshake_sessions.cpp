// Security sessions per second over loopback: the client's command
// handshake against the test daemon, (a) with a new session for
// every command (the client's session cache emptied before each) and (b)
// resuming the cached session, side by side with `openssl s_time -new` and
// `-reuse` against `openssl s_server` on 127.0.0.1 with the test
// authority's certificate. Prints each rate and its ratio to the matching
// s_time rate. The SSL method is also set beside s_time like for like: a
// client certificate, verification both ways, and TLS 1.2 for -reuse (TLS
// 1.3 -reuse does not resume).
//
// One row per authentication method: tests/support/method_settings.h lists
// them with the settings their server and client need.
//
// UDP rows follow: commands per second over UDP on an established session
// (one datagram each, no answer) beside the same command over TCP on an
// established session (resumed, with its answer), measured in turn five
// times so that a swing between runs shows (median, smallest, largest);
// and the cost of a first UDP command, which makes its session over TCP
// before its datagram goes. Then the daemon's own speed with datagrams: one
// DC_NOP_WRITE datagram of the session is caught on the loopback interface
// as the client sends it, and one sender process sends those same bytes as
// fast as it can, in turn to the daemon and to a counting server in this
// program (one epoll loop, each datagram read alone and compared with the
// caught one), five times each, in turn and in alternating order; the
// rates are what each server handled (the daemon's "HandlerRuns" of
// TESTD_STATE) per second, and their ratios those of each round.
//
// The daemon logs at its default level, as s_server runs with -quiet: the
// test daemon's own D_COMMAND and D_SECURITY lines (one file write and one
// look at the log's path each) would otherwise be measured with every
// command.
//
// Usage: bench_handshake_sessions [seconds per measurement, default 3]
//                                 [method ...; default every landed method]
// Needs the test daemon of the same build (QUARLO_BUILD_TESTS).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "bench/datagram_flood.h"
#include "bench/loopback_client.h"
#include "bench/median.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/child_process.h"
#include "tests/support/local_servers.h"
#include "tests/support/method_settings.h"
#include "tests/support/test_command_server.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace {

using Clock = std::chrono::steady_clock;

using Settings = quarlo_test::MethodSettings;

// Every server: AES with encryption and integrity, WRITE open to all, and
// the method's own settings; quiet, so reports cost nothing. Null (said on
// standard error) when it did not start.
std::unique_ptr<quarlo_test::TestCommandServer> start_server(const Settings& settings) {
  std::vector<std::string> server_settings = {
      "SEC_DEFAULT_CRYPTO_METHODS=AES,BLOWFISH", "SEC_DEFAULT_ENCRYPTION=REQUIRED",
      "SEC_DEFAULT_INTEGRITY=REQUIRED", "ALLOW_WRITE=*", "TESTD_DEBUG="};
  server_settings.insert(server_settings.end(), settings.server.begin(), settings.server.end());
  auto server = std::make_unique<quarlo_test::TestCommandServer>(server_settings, /*quiet=*/true);
  if (server->ok()) return server;
  std::fprintf(stderr, "the test daemon did not start\n");
  return nullptr;
}

void configure_client(const Settings& settings) {
  bench_support::configure_loopback_client();
  for (const auto& [name, value] : settings.client) {
    quarlo::insert_config_knob(name.c_str(), value.c_str());
  }
}

// One command: connect, handshake, a payload and its answer, close.
bool one_command(quarlo::SecMan& sec_man, const std::string& address) {
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  if (!bench_support::start_write_command(sec_man, sock, address)) return false;
  std::string payload = "x";
  sock.encode();
  if (!sock.code(payload) || !sock.end_of_message()) return false;
  std::string answer;
  sock.decode();
  return sock.get(answer) && sock.end_of_message() && answer == "echo:x";
}

using CommandFn = bool (*)(quarlo::SecMan&, const std::string&);

// Commands per second for the given time; each on a new session when fresh,
// else all on the session the first one made.
double handshake_rate(const std::string& address, bool fresh, double seconds,
                      CommandFn command = one_command) {
  quarlo::SecMan sec_man;
  if (!fresh && !command(sec_man, address)) return 0;
  int count = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (fresh) quarlo::SecMan::forgetAllSessions();
    if (!command(sec_man, address)) return 0;
    ++count;
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// One UDP command: its handshake (over TCP first when there is no session)
// and a one-string datagram.
bool one_udp_command(quarlo::SecMan& sec_man, const std::string& address) {
  return bench_support::send_write_datagram(sec_man, address, "x", 10);
}

// TLS connections per second that s_time made in the given time; extra
// holds further s_time options.
double s_time_rate(int port, const quarlo_test::TestCertificateAuthority& ca, bool reuse,
                   int seconds, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> command = {"openssl",
                                      "s_time",
                                      "-connect",
                                      "127.0.0.1:" + std::to_string(port),
                                      reuse ? "-reuse" : "-new",
                                      "-time",
                                      std::to_string(seconds),
                                      "-CAfile",
                                      ca.ca_cert()};
  command.insert(command.end(), extra.begin(), extra.end());
  const auto start = Clock::now();
  quarlo_test::RunResult result = quarlo_test::run_program(command);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  static const std::regex count_line("([0-9]+) connections in [0-9.]+s;");
  int connections = 0;
  for (std::sregex_iterator it(result.out.begin(), result.out.end(), count_line), done; it != done;
       ++it) {
    connections = std::atoi((*it)[1].str().c_str());  // the last line is the measured one
  }
  return elapsed > 0 ? connections / elapsed : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  quarlo_test::TestCertificateAuthority ca;

  const int tls_port = quarlo_test::free_loopback_port();
  quarlo_test::BackgroundProcess s_server;
  if (!s_server.start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(tls_port),
                       "-cert", ca.server_cert(), "-key", ca.server_key(), "-www", "-quiet"}) ||
      !quarlo_test::wait_for_port(tls_port)) {
    std::fprintf(stderr, "openssl s_server did not start\n");
    return 1;
  }
  const double tls_new = s_time_rate(tls_port, ca, false, seconds);
  const double tls_reuse = s_time_rate(tls_port, ca, true, seconds);

  // Like for like with the SSL method: a client certificate, each end
  // verifying the other's chain, and resumption on TLS 1.2 (s_time's TLS
  // 1.3 -reuse makes a new session every time).
  const auto client =
      ca.issue("s-time-client", "/O=Quarlo/CN=alice", "extendedKeyUsage=clientAuth\n");
  const int mutual_port = quarlo_test::free_loopback_port();
  quarlo_test::BackgroundProcess mutual_server;
  if (!mutual_server.start({"openssl", "s_server", "-accept",
                            "127.0.0.1:" + std::to_string(mutual_port), "-cert", ca.server_cert(),
                            "-key", ca.server_key(), "-CAfile", ca.ca_cert(), "-Verify", "1",
                            "-verify_return_error", "-www", "-quiet"}) ||
      !quarlo_test::wait_for_port(mutual_port)) {
    std::fprintf(stderr, "openssl s_server with client verification did not start\n");
    return 1;
  }
  const std::vector<std::string> mutual = {"-cert",    client.cert, "-key",
                                           client.key, "-verify",   "1"};
  std::vector<std::string> mutual_tls12 = mutual;
  mutual_tls12.push_back("-tls1_2");
  const double mutual_new = s_time_rate(mutual_port, ca, false, seconds, mutual);
  const double mutual_reuse = s_time_rate(mutual_port, ca, true, seconds, mutual_tls12);

  std::printf("%-22s %16s %10s %16s %10s\n", "method", "new sessions/s", "vs -new", "resumed/s",
              "vs -reuse");
  std::printf("%-22s %16.1f %10s %16.1f %10s\n", "s_time (TLS)", tls_new, "1.00", tls_reuse,
              "1.00");
  std::printf("%-22s %16.1f %10.2f %16.1f %10.2f\n", "s_time mutual (TLS1.2)", mutual_new,
              tls_new > 0 ? mutual_new / tls_new : 0.0, mutual_reuse,
              tls_reuse > 0 ? mutual_reuse / tls_reuse : 0.0);

  std::vector<std::string> methods(argv + std::min(argc, 2), argv + argc);
  if (methods.empty()) methods = quarlo_test::landed_methods();
  for (const std::string& method : methods) {
    const Settings settings = quarlo_test::method_settings(method, ca);
    const auto server = start_server(settings);
    if (!server) return 1;
    configure_client(settings);
    const double fresh = handshake_rate(server->address(), true, seconds);
    const double resumed = handshake_rate(server->address(), false, seconds);
    std::printf("%-22s %16.1f %10.2f %16.1f %10.2f\n", method.c_str(), fresh,
                tls_new > 0 ? fresh / tls_new : 0.0, resumed,
                tls_reuse > 0 ? resumed / tls_reuse : 0.0);
    if (method == "SSL") {
      // Beside the like-for-like s_time row.
      std::printf("%-22s %16s %10.2f %16s %10.2f\n", "  SSL vs s_time mutual", "",
                  mutual_new > 0 ? fresh / mutual_new : 0.0, "",
                  mutual_reuse > 0 ? resumed / mutual_reuse : 0.0);
    }
  }

  {
    const Settings settings = quarlo_test::method_settings("CLAIMTOBE", ca);
    const auto server = start_server(settings);
    if (!server) return 1;
    configure_client(settings);
    constexpr int kRounds = 5;
    std::vector<double> udp, tcp, ratios;
    for (int round = 0; round < kRounds; ++round) {
      udp.push_back(handshake_rate(server->address(), false, seconds, one_udp_command));
      tcp.push_back(handshake_rate(server->address(), false, seconds));
      ratios.push_back(tcp.back() > 0 ? udp.back() / tcp.back() : 0.0);
    }
    const double first = handshake_rate(server->address(), true, seconds, one_udp_command);
    auto row = [](const char* what, const std::vector<double>& values, const char* unit) {
      const auto [low, high] = std::minmax_element(values.begin(), values.end());
      std::printf("%-38s %10.2f%s  (%.2f-%.2f)\n", what, bench_support::median(values), unit, *low,
                  *high);
    };
    std::printf(
        "\nCommands on an established session (CLAIMTOBE, AES session, Blowfish "
        "datagrams), %d rounds: median (min-max)\n",
        kRounds);
    row("UDP, one datagram", udp, "/s");
    row("TCP, the same command and its answer", tcp, "/s");
    row("UDP / TCP", ratios, "  ");
    std::printf("%-38s %10.1f/s  %8.3f ms each\n", "first UDP command, session over TCP", first,
                first > 0 ? 1000.0 / first : 0.0);

    quarlo::SecMan sec_man;
    const int port = server->port();
    std::string datagram;
    for (int attempt = 0; attempt < 5 && datagram.empty(); ++attempt) {
      datagram = bench_support::catch_datagram(
          port, [&] { return one_udp_command(sec_man, server->address()); });
    }
    if (datagram.empty()) {
      std::fprintf(stderr, "no datagram caught (root is needed to watch the loopback interface)\n");
      return 1;
    }
    bench_support::CountingPeer counting({datagram});
    std::vector<double> daemon_rates, counting_rates, handled_ratios;
    for (int round = 0; round < kRounds; ++round) {
      // The order alternates, so that neither side always runs on a
      // machine its partner just warmed.
      long runs_before = 0, runs_after = 0, counted_before = 0, counted_after = 0;
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == (round % 2 == 0)) {
          runs_before = bench_support::daemon_handler_runs(server->address());
          bench_support::flood({datagram}, port, 1, seconds);
          runs_after = bench_support::daemon_handler_runs(server->address());
        } else {
          counted_before = counting.count();
          bench_support::flood({datagram}, counting.port(), 1, seconds);
          counted_after = counting.count();
        }
      }
      if (runs_before < 0 || runs_after <= runs_before || counted_before < 0 ||
          counted_after <= counted_before) {
        std::fprintf(stderr, "datagrams not handled, or one counted wrong\n");
        return 1;
      }
      daemon_rates.push_back((runs_after - runs_before) / static_cast<double>(seconds));
      counting_rates.push_back((counted_after - counted_before) / static_cast<double>(seconds));
      handled_ratios.push_back(daemon_rates.back() / counting_rates.back());
    }
    std::printf(
        "\nThe same %zu-byte datagram sent flat out by one process, %d rounds: handled "
        "per second, median (min-max)\n",
        datagram.size(), kRounds);
    row("the daemon", daemon_rates, "/s");
    row("a counting epoll server", counting_rates, "/s");
    row("daemon / counting server", handled_ratios, "  ");
  }
  return 0;
}
