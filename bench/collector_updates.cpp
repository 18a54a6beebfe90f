// Updates per second of one 40-attribute record to the test daemon's
// collector role, through the collector handle (DCCollector), each case
// beside a plain loopback socket of this program writing the same bytes to
// the same daemon:
//   tcp  blocking updates over the handle's kept TCP connection, beside one
//        plain TCP connection writing the bytes of such an update;
//   udp  blocking updates over UDP, each on a socket of its own, beside one
//        plain UDP socket writing the datagrams of such an update.
// The client sends its commands without a security handshake
// (SEC_CLIENT_NEGOTIATION NEVER), so that what the handle writes can be
// written again by the plain socket: its bytes are those the handle wrote
// for the same record to a listener of this program, taken once before the
// runs (the handle stamps the same start time and sequence number on every
// update, so every update's bytes are alike).
//
// Every update is counted by the daemon: a run ends when the role's count of
// updates has grown by the run's number, read through its state command
// every millisecond (the same polling on both sides). UDP goes in batches
// of 25, each waited for, so that the daemon's socket never drops one. A run
// that stalls for 30 seconds, or a stored record that is not the one sent,
// ends the benchmark with status 1.
//
// Usage: bench_collector_updates [TCP updates per run, default 20000]
//                                [UDP updates per run, default 4000]
//                                [paired runs, default 9]
// Needs the test daemon of the same build (QUARLO_BUILD_TESTS). Pin it on
// two cores: taskset -c 6,7 bench_collector_updates (the daemon inherits it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_client.h"
#include "bench/median.h"
#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/dc_collector.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/test_daemon/test_daemon_commands.h"
#include "tests/support/test_daemon_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStall = std::chrono::seconds(30);
constexpr int kUdpBatch = 25;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_collector_updates: %s\n", what);
  std::exit(1);
}

// MyType, Name, Machine and 37 more of the kinds a daemon publishes.
jovalin::Jovalin forty_attributes() {
  jovalin::Jovalin record;
  record.InsertString("MyType", "Machine");
  record.InsertString("Name", "slot1@bench-host");
  record.InsertString("Machine", "bench-host.example.org");
  for (int i = 0; i < 37; ++i) {
    const std::string name = "Attribute" + std::to_string(i);
    switch (i % 3) {
      case 0: record.InsertInt(name, 1000 + i); break;
      case 1: record.InsertString(name, "value of attribute " + std::to_string(i)); break;
      default: record.InsertExprText(name, "Attribute0 + " + std::to_string(i) + " > 1000");
    }
  }
  return record;
}

// ---- the plain sockets, and what the handle writes ----------------------------

int loopback_socket(int type, int& port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      (type == SOCK_STREAM && listen(fd, 4) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("no loopback socket");
  }
  port = ntohs(address.sin_port);
  return fd;
}

int connected_socket(int type, int port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    fail("no connection to the daemon");
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) fail("a plain send failed");
    at += static_cast<size_t>(sent);
  }
}

// What arrives on fd until it has been quiet for 300 ms: one string for a
// stream, one per datagram for UDP.
std::vector<std::string> read_until_quiet(int fd) {
  std::vector<std::string> chunks;
  char buffer[65536];
  pollfd item = {fd, POLLIN, 0};
  while (poll(&item, 1, 300) == 1) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    chunks.emplace_back(buffer, static_cast<size_t>(got));
  }
  return chunks;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (const std::string& chunk : chunks) all += chunk;
  return all;
}

// The bytes of one update over a kept TCP connection: the handle's second
// update to a listener of this program (its first one opens the connection).
std::string tcp_update_bytes(const jovalin::Jovalin& record) {
  int port = 0;
  const int listener = loopback_socket(SOCK_STREAM, port);
  quarlo::DCCollector handle(("<127.0.0.1:" + std::to_string(port) + ">").c_str(),
                             quarlo::UPDATE_VIA_TCP);
  quarlo::AdSequenceTable sequences;
  jovalin::Jovalin copy = record;
  if (!handle.sendRecordUpdate(quarlo::UPDATE_STARTD_AD, &copy, sequences, nullptr, false)) {
    fail("the handle's first update to this program failed");
  }
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  read_until_quiet(fd);
  if (!handle.hasPersistentSocket() ||
      !handle.sendRecordUpdate(quarlo::UPDATE_STARTD_AD, &copy, sequences, nullptr, false)) {
    fail("the handle's second update to this program failed");
  }
  const std::string bytes = joined(read_until_quiet(fd));
  close(fd);
  return bytes;
}

// The datagrams of one update over UDP.
std::vector<std::string> udp_update_datagrams(const jovalin::Jovalin& record) {
  int port = 0;
  const int fd = loopback_socket(SOCK_DGRAM, port);
  quarlo::DCCollector handle(("<127.0.0.1:" + std::to_string(port) + ">").c_str(),
                             quarlo::UPDATE_VIA_UDP);
  quarlo::AdSequenceTable sequences;
  jovalin::Jovalin copy = record;
  if (!handle.sendRecordUpdate(quarlo::UPDATE_STARTD_AD, &copy, sequences, nullptr, false)) {
    fail("the handle's UDP update to this program failed");
  }
  std::vector<std::string> datagrams = read_until_quiet(fd);
  close(fd);
  return datagrams;
}

// ---- the daemon's count ---------------------------------------------------------

jovalin::Jovalin role_state(const std::string& address) {
  jovalin::Jovalin state;
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return state;
  int command = quarlo_test::TESTD_COLLECTOR;
  std::string order = "state";
  sock.encode();
  if (!sock.code(command) || !sock.code(order) || !sock.end_of_message()) return state;
  sock.decode();
  if (!quarlo::getJovalin(sock, state)) state.RemoveAll();
  return state;
}

int64_t updates_counted(const std::string& address) {
  int64_t updates = -1;
  role_state(address).ComputeAttrInt64("Updates", updates);
  return updates;
}

void await_count(const std::string& address, int64_t wanted) {
  const Clock::time_point give_up = Clock::now() + kStall;
  while (updates_counted(address) < wanted) {
    if (Clock::now() > give_up) fail("the daemon stopped counting updates");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---- the runs -------------------------------------------------------------------

struct Side {
  const char* name;
  std::vector<double> rates;
};

// n updates by send_one, a wait for the daemon's count after every batch;
// updates per second.
template <typename SendOne>
double timed_run(const std::string& address, long n, long batch, SendOne send_one) {
  int64_t counted = updates_counted(address);
  const Clock::time_point start = Clock::now();
  for (long done = 0; done < n;) {
    const long now = std::min(batch, n - done);
    for (long i = 0; i < now; ++i) send_one();
    done += now;
    counted += now;
    await_count(address, counted);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (updates_counted(address) != counted) fail("the daemon counted more updates than sent");
  return n / seconds;
}

void print_pair(const char* title, long n, const Side& handle, const Side& plain) {
  std::vector<double> ratios;
  for (size_t i = 0; i < handle.rates.size(); ++i)
    ratios.push_back(handle.rates[i] / plain.rates[i]);
  auto row = [](const Side& side) {
    std::printf("  %-24s median %9.0f /s   lowest %9.0f   highest %9.0f\n", side.name,
                bench_support::median(side.rates),
                *std::min_element(side.rates.begin(), side.rates.end()),
                *std::max_element(side.rates.begin(), side.rates.end()));
  };
  std::printf("%s: %ld updates per run, %zu paired runs\n", title, n, handle.rates.size());
  row(handle);
  row(plain);
  std::printf("  handle / plain            median %9.3f      lowest %9.3f   highest %9.3f\n",
              bench_support::median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
}

void check_stored(const std::string& address) {
  std::string stored;
  role_state(address).ComputeAttrString("Record0", stored);
  if (stored.find("Name = \"slot1@bench-host\"") == std::string::npos ||
      stored.find("Attribute36 = ") == std::string::npos) {
    fail("the stored record is not the one sent");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long tcp_updates = argc > 1 ? std::atol(argv[1]) : 20000;
  const long udp_updates = argc > 2 ? std::atol(argv[2]) : 4000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
  if (tcp_updates <= 0 || udp_updates <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: %s [TCP updates per run] [UDP updates per run] [paired runs]\n",
                 argv[0]);
    return 2;
  }
  bench_support::configure_loopback_client();
  quarlo::insert_config_knob("SEC_CLIENT_NEGOTIATION", "NEVER");
  quarlo::insert_config_knob("ENABLE_IPV6", "false");

  quarlo_test::TestDaemonOptions options;
  options.settings = {"TESTD_COLLECTOR=true", "ALLOW_WRITE=*", "ALLOW_READ=*",
                      "MAX_UDP_MSGS_PER_CYCLE=100", "TESTD_DEBUG="};
  options.report = false;
  quarlo_test::TestDaemon daemon(options);
  if (!daemon.ok()) fail("the test daemon did not start");
  const std::string address = daemon.loopback_address();

  const jovalin::Jovalin record = forty_attributes();
  const std::string tcp_bytes = tcp_update_bytes(record);
  const std::vector<std::string> udp_datagrams = udp_update_datagrams(record);
  if (tcp_bytes.empty() || udp_datagrams.empty()) fail("the handle wrote nothing to this program");
  std::printf("one update: %zu bytes over TCP, %zu datagram(s) of %zu bytes over UDP\n",
              tcp_bytes.size(), udp_datagrams.size(), joined(udp_datagrams).size());

  // The handle's kept connection and the plain one, both open before the runs.
  quarlo::DCCollector tcp_handle(address.c_str(), quarlo::UPDATE_VIA_TCP);
  quarlo::DCCollector udp_handle(address.c_str(), quarlo::UPDATE_VIA_UDP);
  quarlo::AdSequenceTable sequences;
  jovalin::Jovalin sent = record;
  const auto tcp_one = [&] {
    if (!tcp_handle.sendRecordUpdate(quarlo::UPDATE_STARTD_AD, &sent, sequences, nullptr, false)) {
      fail("a TCP update through the handle failed");
    }
  };
  const auto udp_one = [&] {
    if (!udp_handle.sendRecordUpdate(quarlo::UPDATE_STARTD_AD, &sent, sequences, nullptr, false)) {
      fail("a UDP update through the handle failed");
    }
  };
  const int plain_tcp = connected_socket(SOCK_STREAM, daemon.port());
  const int plain_udp = connected_socket(SOCK_DGRAM, daemon.port());
  const auto plain_tcp_one = [&] { send_all(plain_tcp, tcp_bytes); };
  const auto plain_udp_one = [&] {
    for (const std::string& datagram : udp_datagrams) send_all(plain_udp, datagram);
  };
  timed_run(address, 1, 1, tcp_one);
  timed_run(address, 1, 1, plain_tcp_one);
  timed_run(address, 1, 1, udp_one);
  timed_run(address, 1, 1, plain_udp_one);
  if (!tcp_handle.hasPersistentSocket()) fail("the handle kept no TCP connection");

  Side tcp{"tcp through the handle", {}};
  Side tcp_plain{"tcp plain socket", {}};
  Side udp{"udp through the handle", {}};
  Side udp_plain{"udp plain socket", {}};
  for (int run = 0; run < runs; ++run) {
    // Which side goes first alternates from one pair to the next.
    const bool handle_first = run % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == handle_first) {
        tcp.rates.push_back(timed_run(address, tcp_updates, tcp_updates, tcp_one));
      } else {
        tcp_plain.rates.push_back(timed_run(address, tcp_updates, tcp_updates, plain_tcp_one));
      }
    }
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == handle_first) {
        udp.rates.push_back(timed_run(address, udp_updates, kUdpBatch, udp_one));
      } else {
        udp_plain.rates.push_back(timed_run(address, udp_updates, kUdpBatch, plain_udp_one));
      }
    }
    check_stored(address);
  }
  close(plain_tcp);
  close(plain_udp);
  print_pair("tcp, kept connection", tcp_updates, tcp, tcp_plain);
  print_pair("udp", udp_updates, udp, udp_plain);
  return 0;
}
