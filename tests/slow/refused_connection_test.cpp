// A refused connection is tried 21 times, attempt k after a wait of k
// seconds: 210 seconds of real waiting, covered once here.
#include <gtest/gtest.h>
#include <time.h>

#include "tests/support/local_servers.h"
#include "tests/support/pellimar_run.h"

namespace quarlo_test {
namespace {

double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

TEST(PellimarRetries, RefusedConnectionIsTried21TimesWithGrowingWaits) {
  TempDir work;
  const int port = free_loopback_port();  // nothing listens there
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/data.bin";

  // With -diagnostic each attempt writes its "fetching" line as it starts.
  std::vector<double> starts;
  RunOptions options;
  options.timeout_seconds = 600;
  options.on_stderr_line = [&](const std::string& line) {
    if (line.rfind("fetching ", 0) == 0) starts.push_back(monotonic_seconds());
  };
  RunResult r = run_pellimar({url, work.file("out.bin"), "-diagnostic"}, options);

  EXPECT_EQ(r.exit_status, 1);
  PrintedRecord record = parse_printed_record(r.out);
  EXPECT_EQ(record.value("TransferTries"), "21");
  EXPECT_EQ(record.text("TransferError"),
            "Client library encountered an error: Couldn't connect to server");
  ASSERT_EQ(starts.size(), 21u);
  // The lines are timed as this process reads them, so one line read late
  // shortens the next gap: allow that jitter on each gap, but not on the sum.
  constexpr double kReadJitter = 0.3;
  for (size_t k = 1; k < starts.size(); ++k) {
    // Attempt k follows a wait of k seconds; a refused connect itself takes
    // next to no time, so the gap is the wait plus a little.
    const double gap = starts[k] - starts[k - 1];
    EXPECT_GE(gap, double(k) - kReadJitter) << "before attempt " << k;
    EXPECT_LT(gap, double(k) + 1.5) << "before attempt " << k;
  }
  // Waits of 1 + 2 + ... + 20 seconds in all.
  EXPECT_GE(starts.back() - starts.front(), 210.0 - kReadJitter);
}

}  // namespace
}  // namespace quarlo_test
