// The socket holds a call's deadline: whatever the socket's own time-out
// (10 s here), every kind of wait on it ends once the call's second is up,
// and a read says it was the call's deadline that ended it. The peer is a
// raw socket of the test that sends what each case needs and then nothing.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_io/tcp/reli_sock.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/process_measures.h"

namespace sock_call_deadline_test {
namespace {

using quarlo_test::Bytes;
using quarlo_test::ReliAndRaw;

struct WaitCase {
  const char* name;
  // What the peer sends before it goes silent.
  std::function<Bytes()> sent;
  // The wait; true when it (wrongly) succeeded.
  std::function<bool(quarlo::ReliSock&)> waits;
  // Whether the framing's read notes the call's deadline as its end.
  bool noted;
};

Bytes half_message() {
  Bytes bytes = quarlo_test::header(1, 100);
  bytes.resize(bytes.size() + 50, 'x');
  return bytes;
}

const WaitCase kCases[] = {
    {"message_never_sent", [] { return Bytes(); },
     [](quarlo::ReliSock& sock) {
       int value = 0;
       sock.decode();
       return sock.code(value) != 0;
     },
     true},
    {"message_half_sent", half_message,
     [](quarlo::ReliSock& sock) {
       char body[100];
       sock.decode();
       return sock.get_bytes(body, 100) == 100;
     },
     true},
    {"raw_bytes_never_sent", [] { return Bytes(); },
     [](quarlo::ReliSock& sock) {
       char byte = 0;
       return sock.read_raw(&byte, 1) == 1;
     },
     false},
    {"bulk_bytes_never_sent", [] { return Bytes(); },
     [](quarlo::ReliSock& sock) {
       char block[16];
       return sock.get_bytes_nobuffer(block, sizeof block, false) == sizeof block;
     },
     false},
};

class CallDeadline : public ::testing::TestWithParam<WaitCase> {};

TEST_P(CallDeadline, EndsEveryWaitOnTheSocket) {
  const WaitCase& c = GetParam();
  ReliAndRaw ends;
  const Bytes sent = c.sent();
  if (!sent.empty()) ends.send_raw(sent);
  ends.sock.begin_call(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.waits(ends.sock));
  const int64_t took = quarlo_test::ms_since(start);
  EXPECT_TRUE(ends.sock.call_deadline_passed());
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 9000) << "the socket's own 10 s did not end it";
  if (c.noted) {
    EXPECT_TRUE(ends.sock.last_read_timed_out());
    EXPECT_TRUE(ends.sock.last_read_ended_call());
    EXPECT_EQ(1, ends.sock.last_read_waited_seconds());
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, CallDeadline, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CallDeadlineWrites, AWriteToAPeerThatNeverReadsEndsAtTheCallsDeadline) {
  ReliAndRaw ends;
  int small = 4096;
  ASSERT_EQ(0, setsockopt(ends.sock.get_file_desc(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  ends.sock.begin_call(1);
  const std::vector<char> block(32 << 20, 'w');
  const auto start = std::chrono::steady_clock::now();
  ends.sock.encode();
  const bool sent = ends.sock.code_block_ok(const_cast<char*>(block.data()),
                                            static_cast<int>(block.size())) == 1 &&
                    ends.sock.end_of_message() == 1;
  const int64_t took = quarlo_test::ms_since(start);
  EXPECT_FALSE(sent);
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 9000) << "the socket's own 10 s did not end it";
}

TEST(CallDeadlineMessages, AMessageThatIsThereIsReadAfterTheDeadlineToo) {
  // Nothing waits for it: the bytes in hand are no wait.
  ReliAndRaw ends;
  Bytes message = quarlo_test::header(1, 4);
  for (char c : std::string("abcd")) message.push_back(static_cast<unsigned char>(c));
  ends.send_raw(message);
  ASSERT_TRUE(quarlo_test::wait_readable(ends.sock.get_file_desc()));
  ends.sock.begin_call(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(ends.sock.call_deadline_passed());
  char body[4];
  ends.sock.decode();
  EXPECT_EQ(4, ends.sock.get_bytes(body, 4));
  EXPECT_EQ("abcd", std::string(body, 4));
}

}  // namespace
}  // namespace sock_call_deadline_test
