// The memory a collector query takes for a large answer: the test daemon's
// collector role answers every query with N copies of one small record in
// one message (its "flood" fault), and a query reads them
//   all    without a result limit: every record kept by the consumer;
//   limit  with a result limit of 100: the 100 records kept.
// Each run is a process of its own, forked for it, so that its peak resident
// memory (VmHWM) is the query's: the figure is that peak less the resident
// memory at the fork, beside the bytes of the collector's answer (counted
// once, in a process of its own too, by a reader of the answer by hand) and
// their ratio. Each row also gives the seconds a query took (median, runs of
// their own). A run whose query does not succeed with the records expected
// ends the benchmark with status 1.
//
// Usage: bench_collector_query [records in the answer, default 1000000]
//                              [runs of each kind, default 5] [plain]
// The answer comes encrypted (AES), as the collector requires by default;
// "plain" lets it come without encryption. Needs the test daemon of the same
// build (QUARLO_BUILD_TESTS). Pin it on two cores: taskset -c 6,7
// bench_collector_query (the daemon inherits it).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/loopback_client.h"
#include "bench/median.h"
#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/records/matching/compat_jovalin_list.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/test_daemon/test_daemon_commands.h"
#include "tests/support/test_daemon_fixture.h"

namespace {

// A field of a /proc/self file ("VmHWM:", "VmRSS:"), 0 when absent.
long long proc_field(const char* file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::atoll(line.c_str() + name.size());
  }
  return 0;
}

// What fn gives, run in a child process of its own, so that its memory is
// its own: nothing this process freed before is there for it to reuse.
// Exits the benchmark when the child fails.
template <typename Fn>
double in_child(Fn fn) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const double value = fn();
    _exit(write(pipe_fds[1], &value, sizeof value) == sizeof value ? 0 : 1);
  }
  close(pipe_fds[1]);
  double value = 0;
  const bool read_all = read(pipe_fds[0], &value, sizeof value) == sizeof value;
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return value;
}

// The bytes of the collector's answer to a query without a limit, as the
// socket received them, read by hand; 0 when the answer is not whole.
double answer_megabytes(const std::string& collector) {
  quarlo::Daemon daemon(quarlo::DT_COLLECTOR, collector.c_str(), nullptr);
  quarlo::QuarloQuery query(quarlo::QRT_MACHINE);
  jovalin::Jovalin record;
  std::unique_ptr<quarlo::Sock> sock(
      daemon.startCommand(query.command(), quarlo::Stream::reli_sock, 60));
  auto* reli = dynamic_cast<quarlo::ReliSock*>(sock.get());
  if (!reli || query.buildQueryRecord(record) != quarlo::QUERY_OK ||
      !quarlo::emitJovalin(*reli, record) || !reli->end_of_message()) {
    return 0;
  }
  reli->decode();
  const double before = reli->received_byte_count();
  for (int more = 1; more != 0;) {
    if (!reli->code(more) || (more != 0 && !quarlo::getJovalin(*reli, record))) return 0;
  }
  return reli->end_of_message() ? (reli->received_byte_count() - before) / 1e6 : 0;
}

// One query: the resident memory it added at its peak in MB, and the
// seconds it took. Ends the process when the query goes wrong.
double query_peak_mb(const std::string& collector, int limit, long long expected, double& seconds) {
  const long long resident_kib = proc_field("/proc/self/status", "VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  quarlo::QuarloQuery query(quarlo::QRT_MACHINE);
  query.setResultLimit(limit);
  quarlo::JovalinList records;
  quarlo::ErrorStack errors;
  const int result = query.fetchRecords(records, collector.c_str(), &errors);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result != quarlo::QUERY_OK || records.length() != expected) {
    std::fprintf(stderr, "query: result %d, %d records of %lld: %s\n", result, records.length(),
                 expected, errors.fullText().c_str());
    _exit(1);
  }
  return static_cast<double>(proc_field("/proc/self/status", "VmHWM:") - resident_kib) * 1024 / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const long long records = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const bool plain = argc > 3 && std::string(argv[3]) == "plain";
  bench_support::configure_loopback_client();
  quarlo::insert_config_knob("SEC_CLIENT_AUTHENTICATION_METHODS", "CLAIMTOBE");
  quarlo_test::TestDaemonOptions options;
  options.settings = quarlo_test::claim_server_settings({"TESTD_COLLECTOR=true"});
  if (plain) {
    options.settings.push_back("SEC_DEFAULT_ENCRYPTION=OPTIONAL");
    quarlo::insert_config_knob("SEC_CLIENT_ENCRYPTION", "NEVER");
  }
  options.report = false;
  quarlo_test::TestDaemon daemon(options);
  if (!daemon.ok()) return 1;
  const std::string collector = daemon.loopback_address();
  quarlo_test::role_record(collector, quarlo_test::TESTD_COLLECTOR,
                           "fault flood:" + std::to_string(records));

  const double answer_mb = in_child([&] { return answer_megabytes(collector); });
  if (answer_mb <= 0) {
    std::fprintf(stderr, "the collector's answer could not be read whole\n");
    return 1;
  }
  std::printf("%lld records in one %s answer of %.1f MB; %d runs of each kind (medians)\n", records,
              plain ? "plain" : "encrypted", answer_mb, runs);
  std::printf("%-6s %14s %22s %10s\n", "kind", "peak RSS MB", "peak / answer bytes", "seconds");
  const struct {
    const char* name;
    int limit;
    long long expected;
  } kinds[] = {{"all", 0, records}, {"limit", 100, std::min(records, 100LL)}};
  for (const auto& kind : kinds) {
    std::vector<double> peak;
    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run) {
      peak.push_back(in_child([&] {
        double taken = 0;
        return query_peak_mb(collector, kind.limit, kind.expected, taken);
      }));
      seconds.push_back(in_child([&] {
        double taken = 0;
        query_peak_mb(collector, kind.limit, kind.expected, taken);
        return taken;
      }));
    }
    const double peak_mb = bench_support::median(peak);
    std::printf("%-6s %14.1f %22.2f %10.2f\n", kind.name, peak_mb, peak_mb / answer_mb,
                bench_support::median(seconds));
  }
  return 0;
}
