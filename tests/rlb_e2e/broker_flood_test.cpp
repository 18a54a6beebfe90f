// A broker daemon under flood, with its bounds set low: a peer that
// registers again and again and keeps every connection, one that registers
// again and again and leaves each time (every registration a reconnect
// record), and registrations whose Name is 256 KB. An honest client, asking
// for an honest target on another address, is served during and after the
// flood within 2 s where the same is served in 200 ms by a second broker
// nobody floods, and proportionally longer on a busier machine; the
// broker's resident memory grows by no more than its bound, no line of its
// log repeats more than a few times in a second, and it keeps running.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/rlb_e2e/broker_peers.h"
#include "tests/support/machine_speed.h"

namespace broker_flood_test {
namespace {

using quarlo_test::broker_options;
using quarlo_test::HandshakeClient;
using quarlo_test::ScriptedClient;
using quarlo_test::ScriptedTarget;
using quarlo_test::TestDaemon;

constexpr int kPerPeer = 20;
constexpr int kInAll = 50;
constexpr int kRecordsPerPeer = 30;
constexpr int kRecordsInAll = 60;

size_t line_count(const std::string& path) {
  std::ifstream file(path);
  size_t lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  return lines;
}

int64_t resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// The most times one line (its time stamp left out) was logged within one
// second.
int most_repeats_in_a_second(const std::string& log) {
  std::map<std::string, int> seen;
  int most = 0;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    // The tables' dumps hold blank lines.
    if (line.find_first_not_of(' ', 18) == std::string::npos) continue;
    // "MM/DD/YY HH:MM:SS text": the same text within the same second.
    most = std::max(most, ++seen[line]);
  }
  return most;
}

// One honest brokered connection (the client and the target are this
// thread); its times.
quarlo_test::WorkTimes served_in(HandshakeClient& peers, const TestDaemon& broker,
                                 ScriptedTarget& honest) {
  const quarlo_test::WorkTimer timer(broker.pid());
  ScriptedClient client(peers, broker);
  quarlo_test::expect_served(client, honest);
  return timer.finish();
}

// The bound on an honest connection through the flooded broker: 2 s on a
// machine where the unflooded broker serves one in kQuietMachineMs, and
// proportionally longer when it takes longer there, just before or after
// (the sanitizer build serves one in 50-200 ms on a quiet machine; a busy
// one takes seconds over each new session). Both are timed less the longer
// of what the broker and this thread waited meanwhile for a processor, the
// machine's share of the time (quarlo_test::WorkTimer). A broker held behind the
// flood still fails.
constexpr int64_t kServedWithinMs = 2000;
constexpr int64_t kQuietMachineMs = 200;

// The broker's bound on a command's record: whole within a second of its
// first bytes.
constexpr int64_t kRecordWithinMs = 1000;

class HonestService {
 public:
  HonestService(HandshakeClient& peers, const TestDaemon& flooded, ScriptedTarget& honest,
                const TestDaemon& unflooded, ScriptedTarget& measure)
      : peers_(peers),
        flooded_(flooded),
        honest_(honest),
        unflooded_(unflooded),
        measure_(measure) {
    before_ms_ = served_in(peers_, unflooded_, measure_).net_ms();
  }

  // One honest connection through the flooded broker, within its bound.
  void expect_served_in_time(const std::string& when) {
    const quarlo_test::WorkTimes took = served_in(peers_, flooded_, honest_);
    const int64_t after_ms = served_in(peers_, unflooded_, measure_).net_ms();
    EXPECT_LT(took.net_ms(), quarlo_test::bound_on_this_machine_ms(kServedWithinMs, kQuietMachineMs,
                                                                   before_ms_, after_ms))
        << when << ": took " << took.took_ms << " ms, of which the broker waited "
        << took.peer_wait_ms << " ms for a processor and the peers " << took.own_wait_ms
        << "; unflooded, less its waits, " << before_ms_ << " ms before and " << after_ms
        << " ms after";
    before_ms_ = after_ms;
  }

 private:
  HandshakeClient& peers_;
  const TestDaemon& flooded_;
  ScriptedTarget& honest_;
  const TestDaemon& unflooded_;
  ScriptedTarget& measure_;
  int64_t before_ms_ = 0;
};

// A row of the table, each a test of its own: hundreds of registrations,
// each a new session, take a loaded machine minutes.
struct Case {
  const char* name;
  int registrations;       // from 127.0.0.2, every connection kept
  size_t name_bytes;       // of each registration's Name
  int64_t most_growth_kb;  // of the broker's resident memory
  bool keep_connections = true;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"registrations_kept_again_and_again", 400, 20, 16 * 1024},
    {"registrations_left_again_and_again", 400, 20, 16 * 1024, false},
    // The Name is kept cut; what remains is the kept connections' own
    // buffers, which may each hold the last record's packets. (A record
    // must come whole within a second of its first bytes: a loaded
    // machine moves 256 KB in that time, not always 2 MB.)
    {"registrations_with_a_name_of_256_kb", 60, 256 * 1024, 24 * 1024},
};

class BrokerFlood : public ::testing::TestWithParam<Case> {};

TEST_P(BrokerFlood, HonestClientsAreServedAndTheBrokerStaysWithinItsBounds) {
  const Case& c = GetParam();
  HandshakeClient peers;
  quarlo_test::TestDaemonOptions options = broker_options(
      {"RLB_MAX_TARGETS_PER_PEER=" + std::to_string(kPerPeer),
       "RLB_MAX_TARGETS=" + std::to_string(kInAll),
       "RLB_MAX_RECONNECT_RECORDS_PER_PEER=" + std::to_string(kRecordsPerPeer),
       "RLB_MAX_RECONNECT_RECORDS=" + std::to_string(kRecordsInAll), "TESTD_DEBUG="});
  // Freed memory goes back to use at once: the sanitizer's quarantine
  // would otherwise hold every freed byte of the flood in the figure.
  options.environment.push_back(
      "ASAN_OPTIONS=quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
  TestDaemon unflooded(options);
  ASSERT_TRUE(unflooded.ok());
  ScriptedTarget measure(peers, unflooded, "127.0.0.1");
  ASSERT_TRUE(measure.registerWithBroker());
  TestDaemon broker(options);
  ASSERT_TRUE(broker.ok());
  ScriptedTarget honest(peers, broker, "127.0.0.1");
  ASSERT_TRUE(honest.registerWithBroker());
  HonestService service(peers, broker, honest, unflooded, measure);
  service.expect_served_in_time("before the flood");
  const int64_t before_kb = resident_kb(broker.pid());
  const size_t log_before = broker.log().size();

  const std::string name(c.name_bytes, 'n');
  std::vector<std::unique_ptr<quarlo::ReliSock>> kept;
  int late = 0;
  for (int i = 0; i < c.registrations; ++i) {
    auto sock = quarlo_test::start_broker_command(peers, broker, quarlo::RLB_REGISTER, "127.0.0.2");
    ASSERT_TRUE(sock);
    // The whole record goes to the kernel in one write: once it is sent,
    // only the broker sets the pace of its arrival.
    sock->grow_os_buffer(static_cast<int>(2 * c.name_bytes) + 64 * 1024, true);
    jovalin::Jovalin registration;
    quarlo::build_rlb_registration(registration, name.c_str(), nullptr, nullptr);
    const quarlo_test::WorkTimer record_timer(broker.pid());
    const auto begun = std::chrono::steady_clock::now();
    const bool sent = quarlo_test::send_broker_record(*sock, registration);
    const auto sending_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - begun)
                                .count();
    jovalin::Jovalin reply;
    if (!sent || !quarlo_test::read_broker_record(*sock, reply)) {
      // The broker takes a record only whole within a second of its first
      // bytes, by its own clock, reading what has come each time it runs:
      // one this thread, on a loaded machine, took longer to make and send
      // may be refused, and so may one whose bytes the broker, kept from a
      // processor, was not there to read in its second (the rest of them
      // wait in this end's buffer until it reads). Either is sent again as
      // a target would. One sent within the second to a broker that ran
      // must be taken.
      const quarlo_test::WorkTimes record_times = record_timer.finish();
      ASSERT_GT(sending_ms + record_times.peer_wait_ms, kRecordWithinMs)
          << "registration " << i << " was refused, sent within " << sending_ms
          << " ms while the broker waited " << record_times.peer_wait_ms << " ms for a processor";
      ASSERT_LT(++late, c.registrations) << "too late, time and again";
      --i;
      continue;
    }
    if (c.keep_connections) kept.push_back(std::move(sock));
    if (i % 20 == 19) service.expect_served_in_time("after registration " + std::to_string(i));
  }
  if (late > 0) std::printf("%d registrations came too late and were sent again\n", late);
  service.expect_served_in_time("after the flood");

  // One look at the broker's state: each costs its log a dump of tables.
  jovalin::Jovalin state = quarlo_test::broker_state(peers, broker);
  int64_t connected = -1;
  int64_t records = -1;
  state.ComputeAttrInt64Exact("RLBEndpointsConnected", connected);
  state.ComputeAttrInt64Exact("RLBEndpointsRegistered", records);
  // The honest target is never the one dropped: its peer holds one.
  EXPECT_LE(connected, kPerPeer + 1);
  EXPECT_GE(connected, 1);
  // Every registration made a reconnect record: those of targets gone
  // give way, within their bounds, in memory and in the file (which
  // keeps lines of dropped records up to as many as live ones).
  EXPECT_LE(records, kRecordsPerPeer + 1);
  EXPECT_GE(records, 1);
  const std::string file = quarlo_test::reconnect_file_of(broker);
  EXPECT_LE(line_count(file), 2u * (kRecordsPerPeer + 1) + 1) << file;
  EXPECT_GE(line_count(file), static_cast<size_t>(records)) << file;
  const int64_t growth_kb = resident_kb(broker.pid()) - before_kb;
  EXPECT_LT(growth_kb, c.most_growth_kb);
  EXPECT_LE(most_repeats_in_a_second(broker.log().substr(log_before)), 3);
  EXPECT_TRUE(broker.running());
  quarlo_test::expect_clean_exit(broker);
}

INSTANTIATE_TEST_SUITE_P(Floods, BrokerFlood, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace broker_flood_test
