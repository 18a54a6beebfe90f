// A refused connection is tried 21 times, attempt k after a wait of k
// seconds: 210 seconds of real waiting, covered once here.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/local_servers.h"
#include "tests/support/pellimar_run.h"
#include "tests/support/refused_port.h"

namespace quarlo_test {
namespace {

double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

TEST(PellimarRetries, RefusedConnectionIsTried21TimesWithGrowingWaits) {
  TempDir work;
  // Held for the whole run: a number only read and let go could be taken
  // by another test's server during the three and a half minutes.
  const RefusedPort refused;
  const int port = refused.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/data.bin";

  // With -diagnostic each attempt writes its "fetching" line as it starts.
  // After each failed try it says which try it was and when the next comes.
  std::vector<double> starts;
  std::vector<std::string> tries;
  RunOptions options;
  options.timeout_seconds = 600;
  options.on_stderr_line = [&](const std::string& line) {
    if (line.rfind("fetching ", 0) == 0) starts.push_back(monotonic_seconds());
    if (line.rfind("try ", 0) == 0) tries.push_back(line);
  };
  const double launched = monotonic_seconds();
  RunResult r = run_pellimar({url, work.file("out.bin"), "-diagnostic"}, options);

  EXPECT_EQ(r.exit_status, 1);
  PrintedRecord record = parse_printed_record(r.out);
  EXPECT_EQ(record.value("TransferTries"), "21");
  EXPECT_EQ(record.text("TransferError"),
            "Client library encountered an error: Couldn't connect to server: could not reach "
            "127.0.0.1 port " +
                std::to_string(port));
  std::vector<std::string> expected_tries;
  for (int k = 1; k <= 20; ++k) {
    expected_tries.push_back("try " + std::to_string(k) + " of 21, next in " + std::to_string(k) +
                             " s");
  }
  expected_tries.push_back("try 21 of 21, no tries left");
  EXPECT_EQ(tries, expected_tries);
  ASSERT_EQ(starts.size(), 21u);
  // A line is timed when this process reads it, which is never before the
  // attempt began: so attempt k starting at least 1 + 2 + ... + k seconds
  // after the launch is an exact bound. A late read only delays the time
  // seen, so the upper bounds leave room for a loaded machine.
  double waited = 0;
  for (size_t k = 1; k < starts.size(); ++k) {
    waited += double(k);
    EXPECT_GE(starts[k] - launched, waited) << "attempt " << k << " came too soon";
    EXPECT_LT(starts[k] - starts[k - 1], double(k) + 5.0) << "before attempt " << k;
  }
  EXPECT_LT(starts.back() - launched, 210.0 + 60.0);
  // The output it created and never wrote is gone with the failure.
  EXPECT_NE(access(work.file("out.bin").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace quarlo_test
