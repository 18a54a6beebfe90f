// A client call ends whole, however many waits and loops it makes: against
// servers on 127.0.0.1 that lie or stall (the test daemon playing a hostile
// daemon, or a small server of the test's own), each call ends within its
// deadline, keeps less than 256 MB, says what ended it and never succeeds
// without its payload. The rows: a list of 60 MB records, a blocking
// command whose replies come one after another (each just within its
// wait), and file bodies that announce a terabyte at 64 KB a second, a
// size of -5 or more than the receiver allows.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/commands/daemon_types.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_client/handle/timed_out_waits.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/support/heap_peak.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/process_measures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_daemon_fixture.h"

namespace client_call_bounds_test {
namespace {

using quarlo::ErrorStack;
using quarlo_test::HandshakeClient;
using quarlo_test::HeapPeak;
using quarlo_test::stack_has_error;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

constexpr size_t kMostHeapMb = 256;
// What a loaded machine may add to a call's deadline before the test calls
// it lost: a backstop only; each test asserts what ended the call.
constexpr int64_t kLateMs = 15000;

TestDaemon hostile_daemon(std::vector<std::string> lies) {
  TestDaemonOptions options;
  options.settings = quarlo_test::claim_server_settings(std::move(lies));
  options.report = false;
  return TestDaemon(options);
}

TEST(ClientCallBounds, AListOfSixtyMegabyteRecordsStopsAtItsByteBudget) {
  HandshakeClient client;
  TestDaemon daemon = hostile_daemon({"TESTD_TOKEN_FAULT=huge"});
  ASSERT_TRUE(daemon.ok());
  quarlo::Daemon handle(quarlo::DT_ANY, daemon.loopback_address().c_str());
  ErrorStack errors;
  std::vector<jovalin::Jovalin> records;
  HeapPeak heap;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(handle.listTokenRequest("", records, &errors));
  const int64_t took = quarlo_test::ms_since(start);
  heap.stop();
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(stack_has_error(errors, 2,
                              "Remote daemon at '" + daemon.loopback_address() +
                                  "' sent more than the 4194304 bytes a list of token requests "
                                  "keeps, after 0 requests"))
      << errors.fullText();
  EXPECT_LT(heap.above_start_mb(), 32u) << "the list keeps at most its budget's worth";
  EXPECT_LT(took, 20000 + kLateMs);
}

// A blocking command started by the caller, whose replies the caller reads
// in a loop of its own: the socket holds the call's deadline, so the loop
// ends there whatever each reply's wait would allow.
struct ReplyCase {
  const char* name;
  int timeout;             // the command's own time-out; 0: the default
  const char* trickle_ms;  // the server's pause between replies
  int deadline;            // what ends the call
  int fewest_replies;      // at least this many arrive before it ends
};

const ReplyCase kReplyCases[] = {
    {"many_replies_each_within_its_wait", 4, "300", 4, 5},
    {"each_reply_just_before_its_bound", 3, "2700", 3, 1},
    // The session deadline's length, set to 3 s for the test.
    {"the_default_without_a_time_out", 0, "300", 3, 5},
};

class RepliesOfACall : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(RepliesOfACall, EndAtTheCallsDeadline) {
  const ReplyCase& c = GetParam();
  HandshakeClient client;
  client.set("SEC_TCP_SESSION_DEADLINE", "3");
  TestDaemon daemon = hostile_daemon(
      {"TESTD_TOKEN_FAULT=trickle", std::string("TESTD_TOKEN_TRICKLE_MS=") + c.trickle_ms});
  ASSERT_TRUE(daemon.ok());
  quarlo::Daemon handle(quarlo::DT_ANY, daemon.loopback_address().c_str());
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<quarlo::Sock> sock(handle.startCommand(
      quarlo::DC_LIST_TOKEN_REQUEST, quarlo::Stream::reli_sock, c.timeout, &client.errors));
  ASSERT_NE(nullptr, sock.get()) << client.errors.fullText();
  jovalin::Jovalin request;
  sock->encode();
  ASSERT_TRUE(quarlo::emitJovalin(*sock, request) && sock->end_of_message());
  sock->decode();
  int replies = 0;
  for (;;) {
    jovalin::Jovalin reply;
    if (!quarlo::getJovalin(*sock, reply) || !sock->end_of_message()) break;
    ++replies;
  }
  const int64_t took = quarlo_test::ms_since(start);
  auto& tcp = static_cast<quarlo::ReliSock&>(*sock);
  EXPECT_TRUE(tcp.last_read_ended_call());
  EXPECT_GE(replies, c.fewest_replies);
  const std::string reason =
      quarlo::note_timed_out_wait(&client.errors, *sock, "the next token request");
  EXPECT_EQ("waiting for daemon at " + daemon.loopback_address() +
                " to send the next token request timed out after " + std::to_string(c.deadline) +
                " s, the deadline of the whole call",
            reason);
  EXPECT_TRUE(client.has_error(6008, reason));
  EXPECT_GE(took, c.deadline * 1000 - 1000);
  EXPECT_LT(took, c.deadline * 1000 + kLateMs);
}

INSTANTIATE_TEST_SUITE_P(Servers, RepliesOfACall, ::testing::ValuesIn(kReplyCases),
                         quarlo_test::case_name<ReplyCase>);

// A server of the test's own that sends a file's announced size as the
// sender does (one message of a 64-bit number) and then the body, 64 KiB
// a second, until the client goes.
class FileServer {
 public:
  explicit FileServer(int64_t announced) : announced_(announced) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = quarlo_test::loopback_address(0);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, peer_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::string address() const { return "<127.0.0.1:" + std::to_string(port_) + ">"; }
  int64_t body_sent() const { return body_sent_; }

 private:
  void serve() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto in_time = [&] { return !stop_ && std::chrono::steady_clock::now() < give_up; };
    pollfd waiting{listener_, POLLIN, 0};
    while (in_time() && ::poll(&waiting, 1, 50) == 0) {
    }
    if (!in_time()) return;
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer_ < 0) return;
    // One packet ending its message: the flag, the length 8, the size.
    std::string size_message = {1, 0, 0, 0, 8};
    for (int shift = 56; shift >= 0; shift -= 8) {
      size_message += static_cast<char>(static_cast<uint64_t>(announced_) >> shift);
    }
    if (::send(peer_, size_message.data(), size_message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(size_message.size())) {
      return;
    }
    const std::string block(65536, 'f');
    while (in_time()) {
      const ssize_t sent = ::send(peer_, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN) return;
      if (sent > 0) body_sent_ += sent;
      for (int tick = 0; tick < 20 && in_time(); ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  int64_t announced_;
  int listener_ = -1;
  int peer_ = -1;
  int port_ = 0;
  std::atomic<int64_t> body_sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct FileCase {
  const char* name;
  int64_t announced;
  int64_t most_bytes;  // the caller's limit; -1 none
  int result;
  const char* reason;  // file_failure() begins with it
};

const FileCase kFileCases[] = {
    {"a_terabyte_at_64_KiB_a_second", 1000LL * 1000 * 1000 * 1000, -1, -1,
     "the call's deadline of 3 s passed after "},
    {"a_size_of_minus_five", -5, -1, -1, "the peer announced a file of -5 bytes"},
    {"past_the_default_limit", int64_t{1} << 41, -1, -5,
     "the peer announced a file of 2199023255552 bytes, more than the 1099511627776 bytes "
     "allowed"},
    {"past_the_callers_limit", 100000, 1000, -5,
     "the peer announced a file of 100000 bytes, more than the 1000 bytes allowed"},
};

class FileBodies : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileBodies, EndWithinTheCallAndSayWhy) {
  const FileCase& c = GetParam();
  HandshakeClient client;
  FileServer server(c.announced);
  quarlo::ReliSock sock;
  ASSERT_EQ(1, sock.connect(server.address().c_str(), 0, false, nullptr));
  sock.begin_call(3);
  quarlo_test::TempDir dir;
  const std::string target = dir.path() + "/received";
  HeapPeak heap;
  const auto start = std::chrono::steady_clock::now();
  int64_t size = -7;
  EXPECT_EQ(c.result, sock.get_file(size, target.c_str(), false, false, c.most_bytes));
  const int64_t took = quarlo_test::ms_since(start);
  heap.stop();
  EXPECT_EQ(-7, size) << "no size of a file that did not come whole";
  EXPECT_EQ(0, sock.file_failure().rfind(c.reason, 0)) << sock.file_failure();
  EXPECT_NE(0, ::access(target.c_str(), F_OK)) << "a failed receive leaves no file";
  EXPECT_LT(heap.above_start_mb(), kMostHeapMb);
  EXPECT_LT(took, 3000 + kLateMs);
  if (c.announced > 0 && c.result == -1) {
    // The bytes read are what the server sent by then, the whole file far off.
    const std::string read = sock.file_failure().substr(std::string(c.reason).size());
    EXPECT_LE(std::stoll(read), server.body_sent());
    EXPECT_GE(std::stoll(read), 65536);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FileBodies, ::testing::ValuesIn(kFileCases),
                         quarlo_test::case_name<FileCase>);

}  // namespace
}  // namespace client_call_bounds_test
