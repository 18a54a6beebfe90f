// Commands per second against the test daemon (a daemon on the daemon main
// and core) with 1, 8 and 64 concurrent client processes:
//   plain    a new TCP connection per plain command (the command, a string,
//            the end of the message; the answer read back);
//   session  the same on a security session each client negotiated once
//            (CLAIMTOBE, AES) and resumes for every command;
//   new session  the same on a new connection and a new security session
//            for every command (the client's session cache emptied before
//            each): request, method mask, claim, key and session record,
//            then the command;
// beside the same clients against a plain loopback echo server in this
// program (one poll loop: accept, read the framed command, write it back,
// close) for plain commands, and, for sessions, against a one-thread epoll
// server that plays the bytes and turns of one command recorded from the
// daemon (bench/session_transcript.h): a resumed-session command for the
// session kind, a new-session command for the new kind, on a new
// connection per command. Every answer is checked; a wrong one ends the
// run.
//
// udp: DC_NOP_WRITE datagrams on established sessions (CLAIMTOBE, AES,
// encryption and integrity). Before the runs, 64 sessions are made over
// TCP as the UDP client makes them, and one datagram of each is caught on
// the loopback interface (root is needed); in a run, each client process
// sends its session's datagram flat out. The rate is what the daemon
// handled (the "HandlerRuns" of its TESTD_STATE) per second, beside a
// one-thread epoll peer that reads the same datagrams and checks each
// against the caught ones (bench/datagram_flood.h); datagrams a server
// could not take are dropped by the host and not counted. The udp kind has a
// test daemon of its own, so that the new-session kind, whose sessions
// fill the session cache, cannot push the flood's sessions out of it.
// After the rates, the daemon's system calls per command for each kind
// run (bench/syscall_count.h: strace -c -f on the daemon around 1,000
// commands, 200 new-session ones, from this process one after another;
// for udp 1,000 datagrams sent paced, the calls divided by those the
// daemon handled); skipped with a note where strace cannot attach.
//
// startup: the time from starting the test daemon to the answer of its
// first command (a plain one on a new connection), the daemon stopped after
// each run. The daemon's address is read from the file it writes, looked
// for every 10 ms.
//
// Each measurement runs the servers in turn (paired runs), repeated;
// printed are the medians with their spread (lowest and highest) and each
// daemon rate's ratio to its yardstick's at the same concurrency (the echo
// server's; for new sessions the transcript server's). The last columns are
// the median processor time (user and system, read from /proc) the serving
// process spent per command: the daemon's own work apart from its clients',
// which share the cores with it and are heavier than the transcript
// server's clients; and the part of it the kernel spent on the process's
// behalf (system calls, the wake-ups of its peers, page faults), which no
// work in the daemon's own code takes away.
//
// Usage: bench_daemon_commands [seconds per measurement, default 2]
//                              [repetitions, default 5]
//                              [kinds: plain,session,new,udp,startup (default all)]
//        bench_daemon_commands trace N [plain|session|new]
// The second form is for counting the daemon's system calls or
// instructions per command: it makes the session, prints "daemon pid P",
// waits for a line on standard input (attach strace -c -f -p P or perf
// stat -p P then), runs N commands of the kind (resumed ones by default)
// from this process, prints "done N" and waits for another line.
// Needs the test daemon of the same build (QUARLO_BUILD_TESTS). Pin it:
// taskset -c 6,7 bench_daemon_commands (the daemon and clients inherit it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/datagram_flood.h"
#include "bench/loopback_client.h"
#include "bench/median.h"
#include "bench/session_transcript.h"
#include "bench/syscall_count.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/test_command_server.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Kind {
  plain,
  session,
  echo,
  fresh,
  transcript,
  resumed_transcript,
  datagram,
  datagram_peer
};
constexpr int kKinds = 8;

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::plain: return "plain";
    case Kind::session: return "session";
    case Kind::echo: return "echo server";
    case Kind::fresh: return "new session";
    case Kind::transcript: return "transcript (new)";
    case Kind::resumed_transcript: return "transcript (resumed)";
    case Kind::datagram: return "udp";
    case Kind::datagram_peer: return "epoll peer (udp)";
  }
  return "";
}

// The recorded new-session and resumed-session commands the transcript
// servers and their clients play.
bench_support::Transcript g_transcript;
int g_transcript_port = 0;
bench_support::Transcript g_resumed_transcript;
int g_resumed_transcript_port = 0;

// One caught datagram of an established session per client, and the epoll
// peer that counts them.
std::vector<std::string> g_datagrams;
std::unique_ptr<bench_support::CountingPeer> g_datagram_peer;

void configure_client() {
  bench_support::configure_loopback_client();
  quarlo::insert_config_knob("SEC_CLIENT_AUTHENTICATION_METHODS", "CLAIMTOBE");
}

// ---- the echo server ----------------------------------------------------------

// One connection of the echo server: the bytes of one framed message read
// so far, then written back.
struct EchoConnection {
  int fd;
  std::string bytes;
};

// Whether bytes hold a whole message: packets (end flag, 4-byte length,
// body) up to one whose end flag is set.
bool whole_message(const std::string& bytes) {
  size_t at = 0;
  while (at + 5 <= bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const size_t length = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
    if (at + 5 + length > bytes.size()) return false;
    if (p[0] == 1) return true;
    at += 5 + length;
  }
  return false;
}

[[noreturn]] void run_echo_server(int listener) {
  std::vector<EchoConnection> connections;
  std::vector<pollfd> ready;
  char buffer[4096];
  for (;;) {
    ready.assign(1, pollfd{listener, POLLIN, 0});
    for (const EchoConnection& c : connections) ready.push_back(pollfd{c.fd, POLLIN, 0});
    if (poll(ready.data(), ready.size(), -1) < 0) continue;
    for (size_t i = ready.size(); i-- > 1;) {
      if (!ready[i].revents) continue;
      EchoConnection& c = connections[i - 1];
      const ssize_t n = read(c.fd, buffer, sizeof buffer);
      bool done = n <= 0;
      if (n > 0) {
        c.bytes.append(buffer, static_cast<size_t>(n));
        if (whole_message(c.bytes)) {
          (void)!write(c.fd, c.bytes.data(), c.bytes.size());
          done = true;
        }
      }
      if (done) {
        close(c.fd);
        connections.erase(connections.begin() + static_cast<long>(i - 1));
      }
    }
    if (ready[0].revents) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections.push_back(EchoConnection{fd, {}});
    }
  }
}

// The echo server's listening port; its process id in pid.
int start_echo_server(pid_t& pid) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1024) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    perror("echo server");
    exit(1);
  }
  pid = fork();
  if (pid == 0) run_echo_server(listener);
  close(listener);
  return ntohs(address.sin_port);
}

// ---- the clients --------------------------------------------------------------

// One command on a new connection; whether its answer was right.
bool one_command(Kind kind, quarlo::SecMan& sec_man, const std::string& address, int serial) {
  if (kind == Kind::transcript)
    return bench_support::play_transcript(g_transcript_port, g_transcript);
  if (kind == Kind::resumed_transcript) {
    return bench_support::play_transcript(g_resumed_transcript_port, g_resumed_transcript);
  }
  if (kind == Kind::fresh) {
    quarlo::SecMan::forgetAllSessions();
    kind = Kind::session;
  }
  quarlo::ReliSock sock;
  sock.set_timeout_raw(30);
  if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return false;
  int command = kind == Kind::session ? static_cast<int>(quarlo::DC_NOP_WRITE)
                                      : static_cast<int>(quarlo_test::TESTD_ECHO);
  if (kind == Kind::session) {
    quarlo::ErrorStack errors;
    quarlo::StartCommandRequest req;
    req.m_cmd = command;
    req.m_sock = &sock;
    req.m_errstack = &errors;
    if (sec_man.startCommand(req) != quarlo::StartCommandSucceeded) return false;
  }
  std::string text = "command " + std::to_string(serial);
  sock.encode();
  if (kind != Kind::session && !sock.code(command)) return false;
  if (!sock.code(text) || !sock.end_of_message()) return false;
  sock.decode();
  // The echo server sends the whole request back; the daemon answers.
  int echoed = 0;
  if (kind == Kind::echo && (!sock.code(echoed) || echoed != command)) return false;
  std::string answer;
  if (!sock.get(answer) || !sock.end_of_message()) return false;
  return answer == (kind == Kind::echo ? text : "echo:" + text);
}

// One DC_NOP_WRITE datagram, its session made over TCP first when there is
// none; whether it went.
bool one_datagram(quarlo::SecMan& sec_man, const std::string& address) {
  return bench_support::send_write_datagram(sec_man, address, "datagram", 30);
}

// One datagram of each of `count` new sessions, caught on its way to the
// daemon; empty when one was not caught.
std::vector<std::string> catch_session_datagrams(const std::string& address, int port, int count) {
  configure_client();
  quarlo::SecMan sec_man;
  std::vector<std::string> datagrams;
  for (int i = 0; i < count; ++i) {
    std::string datagram;
    for (int attempt = 0; attempt < 5 && datagram.empty(); ++attempt) {
      quarlo::SecMan::forgetAllSessions();
      datagram =
          bench_support::catch_datagram(port, [&] { return one_datagram(sec_man, address); });
    }
    if (datagram.empty()) return {};
    datagrams.push_back(std::move(datagram));
  }
  return datagrams;
}

// Datagrams handled per second while `clients` senders flood the daemon
// (its "HandlerRuns") or the epoll peer (its count); negative when a server
// handled none or the peer met a wrong one.
double measure_datagrams(Kind kind, const std::string& daemon_address, int daemon_port, int clients,
                         double seconds) {
  const bool to_daemon = kind == Kind::datagram;
  const auto handled = [&] {
    return to_daemon ? bench_support::daemon_handler_runs(daemon_address)
                     : g_datagram_peer->count();
  };
  const long before = handled();
  bench_support::flood(g_datagrams, to_daemon ? daemon_port : g_datagram_peer->port(), clients,
                       seconds);
  const long after = handled();
  if (before < 0 || after <= before) return -1;
  return static_cast<double>(after - before) / seconds;
}

// One client process: negotiates its session (for the session kind) and
// says it is ready on `report`, waits for the go (the end of `go`), runs
// commands for `seconds` and writes their count, or -1 after a wrong answer.
[[noreturn]] void client_process(Kind kind, const std::string& address, double seconds, int go,
                                 int report) {
  configure_client();
  quarlo::SecMan sec_man;
  long count = 0;
  if (kind == Kind::session && !one_command(kind, sec_man, address, -1)) count = -1;
  const char ready = 1;
  (void)!write(report, &ready, 1);
  char nothing;
  (void)!read(go, &nothing, 1);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (count >= 0 && Clock::now() < deadline) {
    count = one_command(kind, sec_man, address, static_cast<int>(count)) ? count + 1 : -1;
  }
  (void)!write(report, &count, sizeof count);
  _exit(0);
}

// Commands per second of `clients` processes for `seconds`, all started
// together once every one is ready; negative after a wrong answer.
double measure(Kind kind, const std::string& address, int clients, double seconds) {
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) exit(1);
  std::vector<pid_t> children;
  std::vector<int> reports;
  for (int i = 0; i < clients; ++i) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(ends[0]);
      client_process(kind, address, seconds, go[0], ends[1]);
    }
    close(ends[1]);
    children.push_back(pid);
    reports.push_back(ends[0]);
  }
  close(go[0]);
  for (const int report : reports) {
    char ready = 0;
    (void)!read(report, &ready, 1);
  }
  close(go[1]);  // go
  long total = 0;
  bool wrong = false;
  for (size_t i = 0; i < children.size(); ++i) {
    long count = -1;
    if (read(reports[i], &count, sizeof count) != sizeof count || count < 0) wrong = true;
    total += count > 0 ? count : 0;
    close(reports[i]);
    waitpid(children[i], nullptr, 0);
  }
  return wrong ? -1 : static_cast<double>(total) / seconds;
}

// Processor time a process has used, in microseconds, all of it and the
// part spent in the kernel on its behalf; zeros when it cannot be read.
struct ProcessorTime {
  double total = 0;
  double system = 0;
};

ProcessorTime processor_time(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "r");
  if (!file) return {};
  char text[1024] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  // The fields after the command name, which may hold blanks and parentheses.
  const char* after = std::strrchr(text, ')');
  if (!after || got == 0) return {};
  unsigned long long user = 0, system = 0;
  if (std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2) {
    return {};
  }
  const double tick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(user + system) * tick, static_cast<double>(system) * tick};
}

struct Series {
  std::vector<double> rates;
  // The serving process's processor time per command, in microseconds, and
  // the part of it spent in the kernel.
  std::vector<double> cpu;
  std::vector<double> system;
  double median() const { return bench_support::median(rates); }
  double low() const { return *std::min_element(rates.begin(), rates.end()); }
  double high() const { return *std::max_element(rates.begin(), rates.end()); }
};

// The transcript server for turns in a process of its own, its port in
// port; its process id.
pid_t start_transcript_server(const bench_support::Transcript& turns, int& port) {
  const int listener = bench_support::loopback_listener(port, 1024);
  const pid_t pid = fork();
  if (pid == 0) bench_support::run_transcript_server(listener, turns);
  close(listener);
  return pid;
}

// Milliseconds from starting a test daemon to the answer of its first
// command, `runs` times; 1 when a daemon did not start or answered wrong.
int measure_startup(int runs) {
  std::vector<double> milliseconds;
  for (int run = 0; run < runs; ++run) {
    const Clock::time_point started = Clock::now();
    quarlo_test::TestCommandServer daemon({"TESTD_DEBUG="}, /*quiet=*/true);
    configure_client();
    quarlo::SecMan sec_man;
    if (!daemon.ok() || !one_command(Kind::plain, sec_man, daemon.address(), run)) {
      std::fprintf(stderr, "start-up run %d: no daemon, or a wrong or missing answer\n", run);
      return 1;
    }
    milliseconds.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  const auto [low, high] = std::minmax_element(milliseconds.begin(), milliseconds.end());
  std::printf("start-up to the first answered command, %d runs: %.1f ms [%.1f, %.1f]\n", runs,
              bench_support::median(milliseconds), *low, *high);
  return 0;
}

// The daemon's system calls per command for each daemon kind in pairs,
// counted over commands from this process one after another; 1 after a
// wrong answer.
int print_syscalls_per_command(const std::vector<std::pair<Kind, Kind>>& pairs,
                               quarlo_test::TestCommandServer& daemon,
                               quarlo_test::TestCommandServer* udp_daemon) {
  configure_client();
  quarlo::SecMan sec_man;
  // The session kind resumes one session made beforehand.
  if (!one_command(Kind::session, sec_man, daemon.address(), -1)) return 1;
  std::printf("the daemon's system calls per command (strace -c -f)\n");
  for (const auto& [kind, yardstick] : pairs) {
    const int commands = kind == Kind::fresh ? 200 : 1000;
    bench_support::SyscallCounts counts;
    if (kind == Kind::datagram) {
      // Datagrams are not answered: the calls are divided by those the
      // daemon handled, asked for outside strace's window.
      const long before = bench_support::daemon_handler_runs(udp_daemon->address());
      counts = bench_support::count_syscalls(udp_daemon->daemon().pid(), commands, [&] {
        return bench_support::send_paced(g_datagrams.front(), udp_daemon->port(), commands);
      });
      const long handled = bench_support::daemon_handler_runs(udp_daemon->address()) - before;
      if (counts.ok && (before < 0 || handled <= 0)) {
        counts.ok = false;
        counts.why = "the daemon handled none of the datagrams";
      }
      if (counts.ok) {
        const double scale = static_cast<double>(commands) / static_cast<double>(handled);
        counts.total *= scale;
        for (auto& [name, calls] : counts.by_name) calls *= scale;
      }
    } else {
      counts = bench_support::count_syscalls(daemon.daemon().pid(), commands, [&, kind = kind] {
        for (int i = 0; i < commands; ++i) {
          if (!one_command(kind, sec_man, daemon.address(), i)) return false;
        }
        return true;
      });
    }
    if (!counts.ok && counts.why == "the work went wrong under strace") {
      std::fprintf(stderr, "%s: a wrong or missing answer under strace\n", kind_name(kind));
      return 1;
    }
    bench_support::print_syscall_counts(kind_name(kind), counts);
  }
  return 0;
}

}  // namespace

// The trace form: N commands of a kind between two lines of standard input.
int trace_commands(const std::string& address, pid_t daemon_pid, int commands, Kind kind) {
  configure_client();
  quarlo::SecMan sec_man;
  if (!one_command(Kind::session, sec_man, address, -1)) return 1;
  std::printf("daemon pid %d\n", static_cast<int>(daemon_pid));
  std::fflush(stdout);
  char line[16];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  for (int i = 0; i < commands; ++i) {
    if (!one_command(kind, sec_man, address, i)) {
      std::fprintf(stderr, "command %d: a wrong or missing answer\n", i);
      return 1;
    }
  }
  std::printf("done %d\n", commands);
  std::fflush(stdout);
  return std::fgets(line, sizeof line, stdin) ? 0 : 1;
}

int main(int argc, char** argv) {
  const bool trace = argc > 2 && std::string(argv[1]) == "trace";
  const double seconds = trace ? 1.0 : argc > 1 ? std::atof(argv[1]) : 2.0;
  const int repetitions = trace ? 1 : argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string wanted = !trace && argc > 3 ? argv[3] : "plain,session,new,udp,startup";
  if (seconds <= 0 || repetitions <= 0) {
    std::fprintf(stderr, "usage: %s [seconds] [repetitions] [plain,session,new,udp,startup]\n",
                 argv[0]);
    return 2;
  }
  const auto wanted_kind = [&wanted](const char* name) {
    return ("," + wanted + ",").find(std::string(",") + name + ",") != std::string::npos;
  };
  // Each daemon kind with the yardstick it is set beside.
  std::vector<std::pair<Kind, Kind>> pairs;
  for (const auto& [name, kind, yardstick] :
       {std::tuple{"plain", Kind::plain, Kind::echo},
        std::tuple{"session", Kind::session, Kind::resumed_transcript},
        std::tuple{"new", Kind::fresh, Kind::transcript},
        std::tuple{"udp", Kind::datagram, Kind::datagram_peer}}) {
    if (wanted_kind(name)) {
      pairs.emplace_back(kind, yardstick);
    }
  }
  const std::vector<std::string> daemon_settings = {"SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE",
                                                    "SEC_DEFAULT_CRYPTO_METHODS=AES,BLOWFISH",
                                                    "SEC_DEFAULT_ENCRYPTION=REQUIRED",
                                                    "SEC_DEFAULT_INTEGRITY=REQUIRED",
                                                    "ALLOW_WRITE=*",
                                                    "TESTD_DEBUG=",
                                                    "MAX_ACCEPTS_PER_CYCLE=8"};
  quarlo_test::TestCommandServer daemon(daemon_settings, /*quiet=*/true);
  if (!daemon.ok()) {
    std::fprintf(stderr, "the test daemon did not start\n");
    return 1;
  }
  if (trace) {
    const std::string kind = argc > 3 ? argv[3] : "session";
    return trace_commands(daemon.address(), daemon.daemon().pid(), std::atoi(argv[2]),
                          kind == "plain" ? Kind::plain
                          : kind == "new" ? Kind::fresh
                                          : Kind::session);
  }
  pid_t echo_pid = 0;
  const int echo_port = start_echo_server(echo_pid);
  const std::string echo_address = "<127.0.0.1:" + std::to_string(echo_port) + ">";
  // One new-session command recorded through a relay, for the transcript
  // server to play.
  g_transcript = bench_support::record_exchange(daemon.port(), [](const std::string& address) {
    configure_client();
    quarlo::SecMan sec_man;
    return one_command(Kind::fresh, sec_man, address, 0);
  });
  if (g_transcript.empty()) {
    std::fprintf(stderr, "the new-session command could not be recorded\n");
    return 1;
  }
  // And a resumed-session one: the second command of a session made
  // through the same relay.
  g_resumed_transcript = bench_support::record_exchange(
      daemon.port(),
      [](const std::string& address) {
        configure_client();
        quarlo::SecMan sec_man;
        return one_command(Kind::session, sec_man, address, 0) &&
               one_command(Kind::session, sec_man, address, 1);
      },
      2);
  if (g_resumed_transcript.empty()) {
    std::fprintf(stderr, "the resumed-session command could not be recorded\n");
    return 1;
  }
  // The udp kind has a daemon of its own: the new-session kind fills the
  // session cache, whose bound per peer would drop the flood's sessions.
  std::unique_ptr<quarlo_test::TestCommandServer> udp_daemon;
  if (wanted_kind("udp")) {
    udp_daemon = std::make_unique<quarlo_test::TestCommandServer>(daemon_settings, /*quiet=*/true);
    if (!udp_daemon->ok()) {
      std::fprintf(stderr, "the udp kind's test daemon did not start\n");
      return 1;
    }
    g_datagrams = catch_session_datagrams(udp_daemon->address(), udp_daemon->port(), 64);
    if (g_datagrams.empty()) {
      std::fprintf(stderr, "no datagram caught (root is needed to watch the loopback interface)\n");
      return 1;
    }
    g_datagram_peer = std::make_unique<bench_support::CountingPeer>(g_datagrams);
    const auto [shortest, longest] = std::minmax_element(
        g_datagrams.begin(), g_datagrams.end(),
        [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    std::printf("udp: %zu sessions, one datagram each of %zu to %zu bytes\n", g_datagrams.size(),
                shortest->size(), longest->size());
  }
  const pid_t transcript_pid = start_transcript_server(g_transcript, g_transcript_port);
  const pid_t resumed_transcript_pid =
      start_transcript_server(g_resumed_transcript, g_resumed_transcript_port);

  std::printf(
      "commands per second, %d runs of %.1f s each: median [lowest, highest]; the ratio to\n"
      "the yardstick of the same run: median [lowest, highest]\n",
      repetitions, seconds);
  std::printf("%-8s %-20s %10s %18s %8s %18s %8s %9s\n", "clients", "kind", "median", "spread",
              "ratio", "ratio spread", "cpu us", "kernel us");
  int status = 0;
  for (const int clients : {1, 8, 64}) {
    Series series[kKinds];
    std::vector<double> ratios[kKinds];
    for (int run = 0; run < repetitions && status == 0; ++run) {
      for (const auto& [kind, yardstick] : pairs) {
        double rates[2] = {0, 0};
        for (int side = 0; side < 2 && status == 0; ++side) {
          // Alternate which side goes first, so that neither always runs
          // on a machine its partner just warmed.
          const Kind k = (side == 0) == (run % 2 == 0) ? kind : yardstick;
          const std::string& address = k == Kind::echo ? echo_address : daemon.address();
          const pid_t server = k == Kind::echo                 ? echo_pid
                               : k == Kind::transcript         ? transcript_pid
                               : k == Kind::resumed_transcript ? resumed_transcript_pid
                               : k == Kind::datagram_peer      ? g_datagram_peer->pid()
                               : k == Kind::datagram           ? udp_daemon->daemon().pid()
                                                               : daemon.daemon().pid();
          const ProcessorTime cpu_before = processor_time(server);
          const double rate = k == Kind::datagram || k == Kind::datagram_peer
                                  ? measure_datagrams(k, udp_daemon->address(), udp_daemon->port(),
                                                      clients, seconds)
                                  : measure(k, address, clients, seconds);
          if (rate > 0) {
            const ProcessorTime cpu_after = processor_time(server);
            const double commands = rate * seconds;
            series[static_cast<int>(k)].cpu.push_back((cpu_after.total - cpu_before.total) /
                                                      commands);
            series[static_cast<int>(k)].system.push_back((cpu_after.system - cpu_before.system) /
                                                         commands);
          }
          if (rate < 0) {
            std::fprintf(stderr, "%s with %d clients: a wrong or missing answer\n", kind_name(k),
                         clients);
            status = 1;
          }
          rates[k == kind ? 0 : 1] = rate;
        }
        if (status != 0) break;
        series[static_cast<int>(kind)].rates.push_back(rates[0]);
        series[static_cast<int>(yardstick)].rates.push_back(rates[1]);
        ratios[static_cast<int>(kind)].push_back(rates[1] > 0 ? rates[0] / rates[1] : 0.0);
      }
    }
    if (status != 0) break;
    for (int k = 0; k < kKinds; ++k) {
      const Series& s = series[k];
      if (s.rates.empty()) continue;
      char spread[64];
      std::snprintf(spread, sizeof spread, "[%.0f, %.0f]", s.low(), s.high());
      std::printf("%-8d %-20s %10.0f %18s", clients, kind_name(static_cast<Kind>(k)), s.median(),
                  spread);
      if (!ratios[k].empty()) {
        const auto [low, high] = std::minmax_element(ratios[k].begin(), ratios[k].end());
        char ratio_spread[64];
        std::snprintf(ratio_spread, sizeof ratio_spread, "[%.3f, %.3f]", *low, *high);
        std::printf(" %8.3f %18s", bench_support::median(ratios[k]), ratio_spread);
      } else {
        std::printf(" %8s %18s", "", "");
      }
      if (!s.cpu.empty()) {
        std::printf(" %8.1f %9.1f", bench_support::median(s.cpu), bench_support::median(s.system));
      }
      std::printf("\n");
    }
  }
  if (status == 0) status = print_syscalls_per_command(pairs, daemon, udp_daemon.get());
  if (status == 0 && wanted_kind("startup")) status = measure_startup(repetitions);
  for (const pid_t pid : {echo_pid, transcript_pid, resumed_transcript_pid}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  g_datagram_peer.reset();
  return status;
}
