// Servers that stop sending: an attempt that moves no byte for the stall
// limit ends with a time-out, which is retried, and a body that arrived in
// part is resumed. The test build takes a stall limit of 2 seconds from
// QUARLO_TEST_STALL_SECONDS; the real 60 seconds are covered in tests/slow.
#include <gtest/gtest.h>

#include <optional>

#include "tests/support/held_still.h"
#include "tests/support/local_servers.h"
#include "tests/support/pellimar_run.h"

namespace quarlo_test {
namespace stalled_servers_test {
namespace {

const size_t kResourceSize = 200 * 1000 + 3;

// How many attempts -diagnostic reported as ended by the stall limit. On a
// loaded machine the server may be slow to answer at all, and an attempt that
// got no byte in time is rightly tried again: the counts of tries below are
// judged against these, the bytes moved stay exact.
size_t stalled_attempts(const std::string& err) {
  const std::string line = "curl_easy_perform returned CURLcode 28: ";
  size_t count = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
  return count;
}

class PellimarStalled : public testing::Test {
 protected:
  void SetUp() override {
    resource_ = patterned_bytes(kResourceSize, 17);
    write_file(served_.file("data.bin"), resource_);
  }

  RunResult run(const std::vector<std::string>& args, RunOptions options = {}) {
    options.set_env = {"QUARLO_TEST_STALL_SECONDS=2"};
    options.timeout_seconds = 60;
    return run_pellimar(args, options);
  }

  TempDir served_, work_;
  std::string resource_;
};

TEST_F(PellimarStalled, BodyThatStallsHalfwayIsResumed) {
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  const std::string dest = work_.file("out.bin");
  RunResult r = run({server.url("/cut/stall/data.bin"), dest, "-diagnostic"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(read_file(dest) == resource_);
  ASSERT_GE(stalled_attempts(r.err), 1u) << r.err;
  PrintedRecord record = parse_printed_record(r.out);
  // Usually the stalled attempt and the resumed one.
  EXPECT_EQ(record.value("TransferTries"), std::to_string(stalled_attempts(r.err) + 1));
  // The half, the one-byte check, the rest: nothing fetched twice.
  EXPECT_EQ(record.value("TransferTotalBytes"), std::to_string(kResourceSize + 1));
  EXPECT_FALSE(record.has("TransferError"));
}

TEST_F(PellimarStalled, ServerThatNeverAnswersIsGivenUpAndTriedAgain) {
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  const std::string dest = work_.file("out.bin");
  RunResult r = run({server.url("/silent/1/data.bin"), dest});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(read_file(dest) == resource_);
  PrintedRecord record = parse_printed_record(r.out);
  EXPECT_EQ(record.value("TransferTries"), "2");
  EXPECT_EQ(record.value("TransferTotalBytes"), std::to_string(kResourceSize));
}

TEST_F(PellimarStalled, UploadThatIsNeverAnsweredIsGivenUpAndTriedAgain) {
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  const std::string source = work_.file("upload.bin");
  write_file(source, resource_);
  RunResult r = run({source, server.url("/silent/1/stored.bin")});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(read_file(served_.file("uploads/stored.bin")) == resource_);
  PrintedRecord record = parse_printed_record(r.out);
  EXPECT_EQ(record.value("TransferTries"), "2");
  EXPECT_EQ(record.value("TransferHTTPStatusCode"), "201");
}

// Bytes on standard output cannot be taken back: once some arrived, a stall
// ends the run. The server answers every attempt with the same half and
// stall, so an attempt too many would show as the half written twice.
void expect_final_stall_on_stdout(const RunResult& r, const std::string& half) {
  EXPECT_EQ(r.exit_status, 1) << r.err;
  ASSERT_GE(r.out.size(), half.size());
  EXPECT_TRUE(r.out.substr(0, half.size()) == half);
  PrintedRecord record = parse_printed_record(r.out.substr(half.size()));
  EXPECT_TRUE(record.malformed.empty()) << "more than the record after the half";
  EXPECT_EQ(record.value("TransferTotalBytes"), std::to_string(half.size()));
  EXPECT_EQ(record.value("TransferSuccess"), "false");
  EXPECT_EQ(record.text("TransferError")
                .rfind("Client library encountered an error: Timeout was reached", 0),
            0u)
      << r.out.substr(half.size());
  // Every attempt ended at the stall limit, the last one after the half.
  EXPECT_EQ(record.value("TransferTries"), std::to_string(stalled_attempts(r.err)));
}

TEST_F(PellimarStalled, StallOnStandardOutputAfterSomeBytesIsFinal) {
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  RunResult r = run({server.url("/cut/stall/data.bin"), "-", "-diagnostic"});
  expect_final_stall_on_stdout(r, resource_.substr(0, kResourceSize / 2));
}

// An attempt that got no byte wrote nothing to standard output, so it is
// tried again. The server is held still until the second attempt starts.
TEST_F(PellimarStalled, StallOnStandardOutputBeforeAnyByteIsTriedAgain) {
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  std::optional<HeldStill> held;
  held.emplace(server.pid());
  size_t attempts = 0;
  RunOptions options;
  options.on_stderr_line = [&](const std::string& line) {
    if (line.rfind("fetching ", 0) == 0 && ++attempts == 2) held.reset();
  };
  RunResult r = run({server.url("/cut/stall/data.bin"), "-", "-diagnostic"}, options);
  held.reset();
  EXPECT_GE(attempts, 2u);
  expect_final_stall_on_stdout(r, resource_.substr(0, kResourceSize / 2));
}

}  // namespace
}  // namespace stalled_servers_test
}  // namespace quarlo_test
