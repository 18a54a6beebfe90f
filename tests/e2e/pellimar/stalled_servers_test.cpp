// Servers that stop sending: an attempt that moves no byte for the stall
// limit ends with a time-out, which is retried, and a body that arrived in
// part is resumed. The test build takes a stall limit of 2 seconds from
// QUARLO_TEST_STALL_SECONDS; the real 60 seconds are covered in tests/slow.
#include <gtest/gtest.h>

#include "tests/support/local_servers.h"
#include "tests/support/pellimar_run.h"

namespace quarlo_test {
namespace stalled_servers_test {
namespace {

const size_t kResourceSize = 200 * 1000 + 3;

class PellimarStalled : public testing::Test {
 protected:
  void SetUp() override {
    resource_ = patterned_bytes(kResourceSize, 17);
    write_file(served_.file("data.bin"), resource_);
  }

  RunResult run(const std::vector<std::string>& args) {
    RunOptions options;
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
  EXPECT_NE(r.err.find("curl_easy_perform returned CURLcode 28: "), std::string::npos) << r.err;
  PrintedRecord record = parse_printed_record(r.out);
  EXPECT_EQ(record.value("TransferTries"), "2");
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

TEST_F(PellimarStalled, StallOnStandardOutputAfterSomeBytesIsFinal) {
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  const std::string half = resource_.substr(0, kResourceSize / 2);
  RunResult r = run({server.url("/cut/stall/data.bin"), "-"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  ASSERT_GE(r.out.size(), half.size());
  EXPECT_TRUE(r.out.substr(0, half.size()) == half);
  PrintedRecord record = parse_printed_record(r.out.substr(half.size()));
  EXPECT_EQ(record.value("TransferTries"), "1");
  EXPECT_EQ(record.text("TransferError").rfind(
                "Client library encountered an error: Timeout was reached", 0),
            0u)
      << r.out.substr(half.size());
}

}  // namespace
}  // namespace stalled_servers_test
}  // namespace quarlo_test
