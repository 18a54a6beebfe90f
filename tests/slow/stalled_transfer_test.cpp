// A body that stops halfway is given up after the real stall limit of 60
// seconds without a byte, then resumed.
#include <gtest/gtest.h>
#include <time.h>

#include "tests/support/local_servers.h"
#include "tests/support/pellimar_run.h"

namespace quarlo_test {
namespace stalled_transfer_test {
namespace {

double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

TEST(PellimarStall, SilentServerIsGivenUpAfterSixtySeconds) {
  TempDir served, work;
  const std::string resource = patterned_bytes(100 * 1000 + 1, 19);
  write_file(served.file("data.bin"), resource);
  ScriptedHttpServer server(served.path());
  ASSERT_TRUE(server.ok());

  // With -diagnostic each attempt writes its "fetching" line as it starts.
  std::vector<double> starts;
  RunOptions options;
  options.timeout_seconds = 300;
  options.unset_env = {"QUARLO_TEST_STALL_SECONDS"};
  options.on_stderr_line = [&](const std::string& line) {
    if (line.rfind("fetching ", 0) == 0) starts.push_back(monotonic_seconds());
  };
  const std::string dest = work.file("out.bin");
  RunResult r = run_pellimar({server.url("/cut/stall/data.bin"), dest, "-diagnostic"}, options);

  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(read_file(dest) == resource);
  EXPECT_NE(r.err.find("curl_easy_perform returned CURLcode 28: "), std::string::npos) << r.err;
  EXPECT_EQ(parse_printed_record(r.out).value("TransferTries"), "2");
  ASSERT_EQ(starts.size(), 2u);
  // Sixty seconds without a byte, the range check, then a wait of one second.
  const double gap = starts[1] - starts[0];
  EXPECT_GE(gap, 61.0 - 0.3);
  EXPECT_LT(gap, 61.0 + 10.0);
}

}  // namespace
}  // namespace stalled_transfer_test
}  // namespace quarlo_test
