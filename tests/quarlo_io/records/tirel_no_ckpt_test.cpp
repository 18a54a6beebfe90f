// The clock-offset exchange over a real loopback TCP connection: the
// client's arithmetic against a scripted daemon end, the checks of the
// answer, and the real handler on the daemon end.
#include "quarlo_io/records/tirel_no_ckpt.h"

#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_platform/clock/clock.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::TimeOffsetPacket;
using quarlo_test::LogCapture;
using quarlo_test::ReliPair;

// Puts the wall clock back when the test's scope ends, because fix_wall_clock() changes a clock
// that both threads of a test read. Declared before the ReliPair, it is destroyed after it.
class ClockGuard {
 public:
  ~ClockGuard() { quarlo_platform::reset_wall_clock(); }
};

// The daemon end of one exchange, scripted: reads the request, moves the
// client's clock to client_arrival (the client stamps the answer after it
// has read it) and sends back the given answer times; a departure of -1
// echoes the request's. The client sets its clock for each request itself.
struct ScriptedAnswer {
  int64_t local_departure;
  int64_t remote_arrival;
  int64_t remote_departure;
  int64_t client_arrival;
};

// Plays one request and one answer, so a test needs one call for each query it makes. code() reads
// after decode() and writes after encode(), and the four times travel in the same order both ways.
void answer_once(quarlo::ReliSock& daemon, const ScriptedAnswer& script) {
  TimeOffsetPacket request;
  daemon.decode();
  if (!daemon.code(request.local_departure) || !daemon.code(request.remote_arrival) ||
      !daemon.code(request.remote_departure) || !daemon.code(request.local_arrival) ||
      !daemon.end_of_message()) {
    ADD_FAILURE() << "no request";
    return;
  }
  // The copy keeps the request's local_departure, which is what a scripted -1 echoes, and sends
  // local_arrival back as it came.
  TimeOffsetPacket answer = request;
  if (script.local_departure != -1) answer.local_departure = script.local_departure;
  answer.remote_arrival = script.remote_arrival;
  answer.remote_departure = script.remote_departure;
  // The clock has to move before the answer goes out. Moved afterwards, it would race with the
  // client, which could still stamp the arrival with its time of departure.
  quarlo_platform::fix_wall_clock(script.client_arrival);
  daemon.encode();
  EXPECT_TRUE(daemon.code(answer.local_departure) && daemon.code(answer.remote_arrival) &&
              daemon.code(answer.remote_departure) && daemon.code(answer.local_arrival) &&
              daemon.end_of_message());
}

// The expected offset is half of (remote arrival - local departure) + (remote departure - local
// arrival). The range is that offset minus and plus half the travel time, which is the client's
// wait less the time the daemon held the request.
struct ArithmeticCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* what;
  int64_t sent;  // the client's clock when the request leaves
  ScriptedAnswer answer;
  int offset;
  int min;
  int max;
};

class TimeOffsetArithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(TimeOffsetArithmetic, OffsetAndRangeFromTheFourTimes) {
  const ArithmeticCase& c = GetParam();
  ClockGuard guard;
  ReliPair pair;
  // The query waits for its answer, so the daemon end needs a thread of its own, with one scripted
  // answer for each of the two queries.
  std::thread daemon([&] {
    answer_once(pair.b, c.answer);
    answer_once(pair.b, c.answer);
  });
  quarlo_platform::fix_wall_clock(c.sent);
  // A value that no case expects, so an output the query leaves untouched fails the comparison.
  int offset = 12345;
  const bool measured = quarlo::time_offset_query(pair.a, offset);
  // The first answer left the clock at client_arrival. The daemon thread does not touch it again
  // until it has read the second request, so setting it here does not race.
  quarlo_platform::fix_wall_clock(c.sent);
  int min = 12345;
  int max = 12345;
  const bool ranged = quarlo::time_offset_query_range(pair.a, min, max);
  daemon.join();
  EXPECT_TRUE(measured);
  EXPECT_TRUE(ranged);
  EXPECT_EQ(c.offset, offset);
  EXPECT_EQ(c.min, min);
  EXPECT_EQ(c.max, max);
}

// DaemonAhead100: (1101 - 1000) + (1101 - 1002) = 101 + 99 = 200, halved to 100; the travel time
// is 2, so the range is 99 to 101. In the odd case the travel time is 2 - 1 = 1, which halves to
// 0, so both ends equal the offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeOffsetArithmetic,
    ::testing::Values(
        ArithmeticCase{"InStep", 5000, {-1, 5000, 5000, 5000}, 0, 0, 0},
        ArithmeticCase{"DaemonAhead100", 1000, {-1, 1101, 1101, 1002}, 100, 99, 101},
        ArithmeticCase{"DaemonBehind100", 1000, {-1, 901, 901, 1002}, -100, -101, -99},
        // (-1) + (-2) = -3, halved towards zero.
        ArithmeticCase{"OddSumTruncatesTowardsZero", 1000, {-1, 999, 1000, 1002}, -1, -1, -1}),
    [](const auto& info) { return std::string(info.param.what); });

struct CheckCase {
  const char* what;
  ScriptedAnswer answer;
  const char* message;
};

class TimeOffsetCheck : public ::testing::TestWithParam<CheckCase> {};

// A rejected answer must make both queries return false and also overwrite their outputs with 0,
// so a caller that ignores the result is left with no correction.
TEST_P(TimeOffsetCheck, IncompleteAnswerGivesOffsetZero) {
  const CheckCase& c = GetParam();
  ClockGuard guard;
  ReliPair pair;
  LogCapture log;
  std::thread daemon([&] {
    answer_once(pair.b, c.answer);
    answer_once(pair.b, c.answer);
  });
  quarlo_platform::fix_wall_clock(1000);
  int offset = 12345;
  const bool measured = quarlo::time_offset_query(pair.a, offset);
  quarlo_platform::fix_wall_clock(1000);
  int min = 12345;
  int max = 12345;
  const bool ranged = quarlo::time_offset_query_range(pair.a, min, max);
  daemon.join();
  EXPECT_FALSE(measured);
  EXPECT_FALSE(ranged);
  EXPECT_EQ(0, offset);
  EXPECT_EQ(0, min);
  EXPECT_EQ(0, max);
  // One line from each of the two queries.
  EXPECT_EQ(2, log.count_containing(std::string(c.message) + " Offset will default to 0"));
}

// A time of 0 counts as missing. In the last row the request leaves at 1000 and the answer claims
// 999, so it cannot belong to this request.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeOffsetCheck,
    ::testing::Values(
        CheckCase{"NoRemoteArrival",
                  {-1, 0, 1100, 1002},
                  "The time offset response does not have the remote arrival time."},
        CheckCase{"NoRemoteDeparture",
                  {-1, 1100, 0, 1002},
                  "The time offset response does not have the remote departure time."},
        CheckCase{"OtherDeparture",
                  {999, 1100, 1100, 1002},
                  "The time offset response has a different local departure timestamp."}),
    [](const auto& info) { return std::string(info.param.what); });

// Both ends run in one process and read the same fixed clock, so all four times are 1700000000 and
// every difference is 0.
TEST(TimeOffsetExchange, RealHandlerOnTheDaemonEndGivesZero) {
  ClockGuard guard;
  quarlo_platform::fix_wall_clock(1700000000);
  ReliPair pair;
  int handled[2] = {-1, -1};
  std::thread daemon([&] {
    handled[0] = quarlo::time_offset_receive_tirel_stub(60017, &pair.b);
    handled[1] = quarlo::time_offset_receive_tirel_stub(60017, &pair.b);
  });
  int offset = 12345;
  int min = 12345;
  int max = 12345;
  EXPECT_TRUE(quarlo::time_offset_query(pair.a, offset));
  EXPECT_TRUE(quarlo::time_offset_query_range(pair.a, min, max));
  daemon.join();
  EXPECT_EQ(1, handled[0]);
  EXPECT_EQ(1, handled[1]);
  EXPECT_EQ(0, offset);
  EXPECT_EQ(0, min);
  EXPECT_EQ(0, max);
}

// A local departure of 0 counts as empty: the handler logs it and sends nothing. The client's wait
// then ends because the daemon thread closes the socket.
TEST(TimeOffsetExchange, RequestWithoutDepartureGetsNoAnswer) {
  ReliPair pair;
  LogCapture log;
  int handled = -1;
  std::thread daemon([&] {
    handled = quarlo::time_offset_receive_tirel_stub(60017, &pair.b);
    // The daemon core closes a connection whose handler is done with it.
    pair.b.close_socket();
  });
  TimeOffsetPacket request;  // local_departure 0
  TimeOffsetPacket answer;
  EXPECT_FALSE(quarlo::time_offset_send_tirel(pair.a, request, answer));
  daemon.join();
  // The same value as for an answered request, so the handler's result does not tell the two
  // apart.
  EXPECT_EQ(1, handled);
  EXPECT_TRUE(log.has_line_containing(
      "Received a time offset request but the local departure time was empty."));
  EXPECT_TRUE(log.has_line_containing(
      "time_offset_send_tirel() failed to receive response packet from remote daemon"));
}

// The three times not yet known stay 0, the value that the checks on an answer treat as missing.
TEST(TimeOffsetExchange, NewPacketLeavesNow) {
  ClockGuard guard;
  quarlo_platform::fix_wall_clock(4242);
  const TimeOffsetPacket packet = TimeOffsetPacket::leaving_now();
  EXPECT_EQ(4242, packet.local_departure);
  EXPECT_EQ(0, packet.remote_arrival);
  EXPECT_EQ(0, packet.remote_departure);
  EXPECT_EQ(0, packet.local_arrival);
}

}  // namespace
