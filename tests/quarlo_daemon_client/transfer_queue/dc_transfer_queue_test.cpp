// The transfer queue's i/o reports during real file transfers: the queue's
// connection is one end of a loopback pair, and the other end reads the
// report lines as the manager would.
#include "quarlo_daemon_client/transfer_queue/dc_transfer_queue.h"

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/quarlo_io/tcp/file_transfer_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo::DCTransferQueue;
using quarlo_test::Bytes;
using quarlo_test::ReliPair;
using quarlo_test::TempDir;

// A queue whose connection is one end of a loopback pair; the test reads
// the other end.
struct QueueAndManager {
  QueueAndManager() {
    auto* sock = new quarlo_test::TestReliSock;
    quarlo_test::adopt(*sock, loop.ours);
    sock->mark_connected();
    queue.set_queue_socket(sock);
    quarlo_test::adopt(manager, loop.peer);
    manager.mark_connected();
    loop.ours = loop.peer = -1;
  }
  // The report lines up to the disconnect request, each split in its fields.
  std::vector<std::vector<unsigned long long>> reports() {
    std::vector<std::vector<unsigned long long>> out;
    manager.decode();
    for (;;) {
      std::string line;
      if (!manager.code(line) || !manager.end_of_message()) {
        ADD_FAILURE() << "no disconnect request";
        break;
      }
      if (line.empty()) break;
      EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]+( [0-9]+){7}"))) << line;
      std::istringstream fields(line);
      std::vector<unsigned long long> values;
      for (unsigned long long value; fields >> value;) values.push_back(value);
      out.push_back(values);
    }
    return out;
  }
  quarlo_test::LoopbackPair loop;
  DCTransferQueue queue{quarlo::TransferQueueContactInfo()};
  quarlo_test::TestReliSock manager;
};

constexpr int kBytesSent = 2, kBytesReceived = 3, kFileRead = 4, kFileWrite = 5, kNetRead = 6,
              kNetWrite = 7;

unsigned long long sum_of(const std::vector<std::vector<unsigned long long>>& reports, int field) {
  unsigned long long sum = 0;
  for (const auto& report : reports) sum += report.at(field);
  return sum;
}

TEST(TransferQueueReports, ThrottledReceiveReportsEachSecondAndCountsEveryByte) {
  TempDir dir;
  QueueAndManager q;
  q.queue.start_reports(1);
  ReliPair pair;
  // 300,000 bytes in blocks of 10,000 every 100 ms: about three seconds.
  std::thread sending([&] {
    pair.a.encode();
    int64_t size = 300000;
    ASSERT_TRUE(pair.a.code(size) && pair.a.end_of_message());
    const Bytes block = quarlo_test::pattern(10000);
    for (int i = 0; i < 30; ++i) {
      pair.a.put_bytes_nobuffer(reinterpret_cast<const char*>(block.data()), 10000, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  int64_t size = 0;
  const int result = pair.b.get_file(size, (dir / "copy").c_str(), false, false, -1, &q.queue);
  sending.join();
  ASSERT_EQ(0, result);
  EXPECT_EQ(300000, size);
  q.queue.ReportIO(time(nullptr), true);

  const auto reports = q.reports();
  ASSERT_GE(reports.size(), 3u) << "two or more during the transfer, and the last";
  EXPECT_EQ(300000u, sum_of(reports, kBytesReceived));
  EXPECT_EQ(0u, sum_of(reports, kBytesSent));
  EXPECT_GT(sum_of(reports, kNetRead), 2000000u) << "most of three seconds waiting";
  EXPECT_EQ(0u, sum_of(reports, kFileRead) + sum_of(reports, kNetWrite));
  EXPECT_GT(sum_of(reports, kFileWrite), 0u);
}

TEST(TransferQueueReports, SenderCountsWhatItSentAndTheCountersStartAgain) {
  TempDir dir;
  quarlo_test::write_file(dir / "source", std::string(200000, 'x'));
  QueueAndManager q;
  q.queue.start_reports(1);
  ReliPair pair;
  // Encrypted, so the file goes out in chunks through the counters.
  quarlo_test::share_key(pair, quarlo::CRYPT_PROTOCOL_BLOWFISH, 16);
  const quarlo_test::TransferOutcome out = quarlo_test::transfer(
      pair.a, pair.b,
      [&](quarlo::ReliSock& s, int64_t& n) {
        return s.put_file(n, (dir / "source").c_str(), 0, -1, &q.queue);
      },
      [&](quarlo::ReliSock& s, int64_t& n) {
        return s.get_file(n, (dir / "copy").c_str(), false);
      });
  ASSERT_EQ(0, out.put);
  ASSERT_EQ(0, out.get);
  q.queue.ReportIO(time(nullptr), false);
  EXPECT_EQ(0u, q.queue.m_recent_bytes_sent);
  EXPECT_GE(q.queue.m_next_report, time(nullptr));
  q.queue.ReportIO(time(nullptr), true);

  // A transfer that crosses a second on a busy host adds a report of its
  // own: every byte is counted once, and the last report finds nothing new.
  const auto reports = q.reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(200000u, sum_of(reports, kBytesSent));
  EXPECT_EQ(0u, sum_of(reports, kBytesReceived));
  EXPECT_EQ(0u, reports.back()[kBytesSent]) << "the report before zeroed the counters";
}

struct CopyCase {
  bool unlimited_uploads;
  bool unlimited_downloads;
};

// A copy keeps the unlimited flags, so it never asks a manager for a slot
// its original would not need; an unlimited direction goes ahead at once,
// without a connection (port 9 has no manager).
TEST(TransferQueueHandle, CopiesKeepTheUnlimitedDirections) {
  for (const CopyCase c : {CopyCase{true, true}, CopyCase{true, false}, CopyCase{false, true}}) {
    SCOPED_TRACE(testing::Message() << c.unlimited_uploads << c.unlimited_downloads);
    const DCTransferQueue original(quarlo::TransferQueueContactInfo(
        "<127.0.0.1:9>", c.unlimited_uploads, c.unlimited_downloads));
    DCTransferQueue copy(original);
    DCTransferQueue assigned(quarlo::TransferQueueContactInfo("<127.0.0.1:9>", false, false));
    assigned = original;
    for (DCTransferQueue* queue : {&copy, &assigned}) {
      EXPECT_EQ(c.unlimited_uploads, queue->isUnlimited(false));
      EXPECT_EQ(c.unlimited_downloads, queue->isUnlimited(true));
      EXPECT_STREQ("<127.0.0.1:9>", queue->address());
      for (const bool downloading : {false, true}) {
        if (!queue->isUnlimited(downloading)) continue;
        std::string error = "untouched";
        bool pending = true;
        EXPECT_TRUE(queue->RequestTransferQueueSlot(downloading, 1, "f", "1.0", nullptr, 5, error));
        EXPECT_TRUE(queue->pollSlot(0, pending, error));
        EXPECT_EQ("untouched", error);
        EXPECT_EQ(nullptr, queue->queue_socket());
      }
    }
  }
}

}  // namespace
