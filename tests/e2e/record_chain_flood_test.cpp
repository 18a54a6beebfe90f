// Handshake records that cost a peer a kilobyte and would cost the daemon
// for ever: a chain of attributes that each use the next twice, in the
// record's Command, its AuthMethods, CryptoMethods or Encryption, built of
// sums or of strings that double at every level; and in the last three, the
// built-in functions' own worst work: a backtracking pattern at the end of a
// chain that reaches the clock, two lists of 262,144 items built by doubling
// and intersected, a 16 KiB built pattern matched against 4,097 items, 240
// nested groups in a substitution over 512 KiB, work no step sees (a
// caseless class over every code point at the end of such a chain, a
// UTF-8 substitution over 256 KiB), and prints (an error text naming an
// 8 KiB list, and the text of a record 990 deep and 3,000 wide, each at the
// end of such a chain). Four senders that never
// authenticate, each from an address of its own on the loopback network,
// send them one connection after another for eight seconds, while an honest
// client sends DC_NOP every half second. Each DC_NOP is answered within 1 s
// (2 s in the sanitizer build; less what the client and the daemon waited
// for a processor), the daemon's
// resident memory stays under 100 MB, and its log names each sender and the
// attribute once, not once per record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/machine_speed.h"
#include "tests/support/process_measures.h"
#include "tests/support/test_daemon_fixture.h"

namespace record_chain_flood_test {
namespace {

using quarlo_test::ms_since;
using quarlo_test::resident_kib;

using quarlo_test::TestDaemon;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kSenders = 4;
constexpr int kFloodMs = 8000;
constexpr int kProbeEveryMs = 500;
// Within a second; the sanitizer build spends some 250 ms on one evaluation
// that reaches its bound, and an honest command may wait behind one of
// each sender's: there the guide's two seconds hold.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kAnsweredWithinMs = 2000;
#else
constexpr int kAnsweredWithinMs = 1000;
#endif
constexpr int64_t kMostResidentKib = 100 * 1024;
constexpr int kLevels = 60;

// What a hostile record holds in one attribute.
enum class Shape {
  Sums,                  // a chain of sums
  Strings,               // a chain of strcat, the string doubling at each level
  BacktrackingChain,     // a chain of sums to the clock, then a backtracking pattern
  IntersectedLists,      // stringListsIntersect of two doubled lists with no item in common
  BuiltPatternPerItem,   // regexpmember of a 16 KiB built pattern over 4,097 items
  NestedGroups,          // replaceall with 240 nested groups over a 512 KiB value
  CaselessWideClass,     // a chain to the clock, then a caseless class over every code point
  GlobalReplaceAsUtf8,   // replaceall in UTF-8 mode over a doubled 256 KiB subject
  ErrorTextOfALongList,  // a chain to the clock, then an error text naming an 8 KiB list
  PrintOfADeepRecord,    // a chain to the clock, then unparse of a record 990 deep, 3,000 wide
};
constexpr Shape kBuiltinShapes[] = {Shape::BacktrackingChain,    Shape::IntersectedLists,
                                    Shape::BuiltPatternPerItem,  Shape::NestedGroups,
                                    Shape::CaselessWideClass,    Shape::GlobalReplaceAsUtf8,
                                    Shape::ErrorTextOfALongList, Shape::PrintOfADeepRecord};

// "<prefix>0 = <prefix>1 + <prefix>1; ... <prefix><levels> = last": each
// level doubles the work of evaluating <prefix>0; with strcat, the length
// of the string it builds.
bool add_chain(jovalin::Jovalin& record, const std::string& prefix, int levels, bool strings,
               const std::string& last) {
  bool ok = true;
  for (int level = 0; level < levels; ++level) {
    const std::string next = prefix + std::to_string(level + 1);
    ok &=
        record.InsertExprText(prefix + std::to_string(level),
                              strings ? "strcat(" + next + ", " + next + ")" : next + " + " + next);
  }
  return ok && record.InsertExprText(prefix + std::to_string(levels), last);
}

// The attribute bound to the shape; false when the record would not take it.
bool add_shape(jovalin::Jovalin& record, const std::string& attribute, Shape shape) {
  switch (shape) {
    case Shape::Sums:
      return record.InsertExprText(attribute, "a0") &&
             add_chain(record, "a", kLevels, false, "60021");
    case Shape::Strings:
      return record.InsertExprText(attribute, "a0") &&
             add_chain(record, "a", kLevels, true, "\"CLAIMTOBE\"");
    case Shape::BacktrackingChain:
      return record.InsertExprText(attribute, "a0") &&
             add_chain(record, "a", 40, false,
                       "time() > 0 ? regexp(\"(a+)+$\", \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!\") : 0");
    case Shape::IntersectedLists:
      return record.InsertExprText(attribute,
                                   "stringListsIntersect(x0, y0) ? \"AES\" : \"3DES\"") &&
             add_chain(record, "x", 18, true, "\"x,\"") &&
             add_chain(record, "y", 18, true, "\"y,\"");
    case Shape::BuiltPatternPerItem:
      return record.InsertExprText(attribute,
                                   "regexpmember(strcat(p0, \"q\"), "
                                   "eval(strcat(\"{\", z0, \"\\\"z\\\"}\")))") &&
             add_chain(record, "p", 13, true, "\"a?\"") &&
             add_chain(record, "z", 12, true, "\"\\\"z\\\",\"");
    case Shape::NestedGroups:
      return record.InsertExprText(attribute, "replaceall(\"" + std::string(240, '(') + "a*" +
                                                  std::string(240, ')') + "\", g0, \"x\")") &&
             add_chain(record, "g", 19, true, "\"a\"");
    case Shape::CaselessWideClass:
      // The class's upper end is U+10FFFF written as its four UTF-8 bytes.
      return record.InsertExprText(attribute, "a0") &&
             add_chain(record, "a", 40, false,
                       "time() > 0 ? regexp(\"(*UTF8)[ -\xF4\x8F\xBF\xBF]\", \"b\", \"i\") : 0");
    case Shape::GlobalReplaceAsUtf8:
      return record.InsertExprText(attribute, "replaceall(\"(*UTF8)a\", s0, \"b\")") &&
             add_chain(record, "s", 18, true, "\"a\"");
    case Shape::ErrorTextOfALongList: {
      std::string list = "{ 1";
      while (list.size() < 8 * 1024) list += ", 1";
      return record.InsertExprText(attribute, "a0") &&
             add_chain(record, "a", 40, false,
                       "time() > 0 ? isError(envV1ToV2(" + list + " })) : 0");
    }
    case Shape::PrintOfADeepRecord: {
      std::string deep = "[ w0 = 0";
      for (int i = 1; i < 3000; ++i) deep += "; w" + std::to_string(i) + " = 1";
      deep += " ]";
      for (int i = 0; i < 990; ++i) deep = "[ a = " + deep + " ]";
      return record.InsertExprText(attribute, "a0") && record.InsertExprText("d", deep) &&
             add_chain(record, "a", 40, false, "time() > 0 ? size(unparse(d)) : 0");
    }
  }
  return false;
}

struct Sender {
  const char* address;                // the sender's own source address
  std::set<std::string> attributes;   // what the daemon's line may name
  std::vector<std::string> messages;  // sent in turn
  // Whether the records must reach a bound: a string that doubles at each
  // level must; a sum the evaluator may find cheaply, each level's value
  // being the same wherever it is used.
  bool must_be_cut_short;
};

// DC_AUTHENTICATE with the shape in the attribute; empty when the record
// could not be made.
std::string authenticate_with(const std::string& attribute, Shape shape) {
  jovalin::Jovalin record;
  // An honest client's wishes beside the shape, so that the daemon's
  // reconciliation goes on to the method lists.
  record.InsertInt("Command", quarlo::DC_NOP_WRITE);
  record.InsertString("Authentication", "OPTIONAL");
  record.InsertString("Encryption", "OPTIONAL");
  record.InsertString("Integrity", "OPTIONAL");
  record.InsertString("AuthMethods", "CLAIMTOBE");
  record.InsertString("CryptoMethods", "AES");
  if (!add_shape(record, attribute, shape)) return "";
  return quarlo_test::authenticate_bytes(record);
}

// The chain of strings, then every built-in's shape, in each attribute.
std::vector<std::string> every_shape_in(std::initializer_list<const char*> attributes) {
  std::vector<std::string> messages;
  for (const char* attribute : attributes)
    messages.push_back(authenticate_with(attribute, Shape::Strings));
  for (Shape shape : kBuiltinShapes) {
    for (const char* attribute : attributes)
      messages.push_back(authenticate_with(attribute, shape));
  }
  return messages;
}

std::vector<Sender> senders() {
  return {
      {"127.0.0.2", {"Command"}, {authenticate_with("Command", Shape::Sums)}, false},
      {"127.0.0.3", {"Command"}, {authenticate_with("Command", Shape::Strings)}, true},
      {"127.0.0.4", {"AuthMethods"}, every_shape_in({"AuthMethods"}), true},
      {"127.0.0.5",
       {"CryptoMethods", "Encryption"},
       every_shape_in({"CryptoMethods", "Encryption"}),
       true},
  };
}

// One connection from the source address: the bytes sent, then a wait (at
// most 5 s) for the daemon to hang up. Whether the bytes went out.
bool send_from(const char* source, int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool sent = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    quarlo_test::send_bytes(fd, bytes);
  if (sent) {
    pollfd hung_up{fd, POLLIN, 0};
    char sink[512];
    while (::poll(&hung_up, 1, 5000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
  ::close(fd);
  return sent;
}

// One DC_NOP on a new connection, its payload echoed: empty when it was
// answered right, else what failed.
std::string honest_nop(quarlo_test::HandshakeClient& client, const TestDaemon& daemon,
                       const std::string& text) {
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  if (sock.connect(daemon.loopback_address().c_str(), 0, false, nullptr) != 1) {
    return "no connection";
  }
  client.errors.removeAll();
  if (client.start(&sock, quarlo::DC_NOP) != quarlo::StartCommandSucceeded) {
    return "handshake failed: " + client.errors.fullText();
  }
  const std::string answer = quarlo_test::HandshakeClient::round_trip(sock, text);
  return answer == "echo:" + text ? "" : "answered " + answer.substr(0, 80);
}

// The daemon's cut-short lines for one peer.
std::vector<std::string> cut_short_lines(const std::string& log, const std::string& peer) {
  const std::string start = "Record from " + peer + " cut short evaluating ";
  std::vector<std::string> found;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find(start);
    if (at != std::string::npos) found.push_back(line.substr(at + start.size()));
  }
  return found;
}

TEST(RecordChainFlood, HonestCommandsAreAnsweredAndEachSenderIsNamedOnce) {
  quarlo_test::TestDaemonOptions options{quarlo_test::claim_server_settings()};
  options.report = false;
  // Freed memory goes back to use at once: the sanitizer's quarantine
  // would count as the daemon's.
  const char* own = std::getenv("ASAN_OPTIONS");
  options.environment = {std::string("ASAN_OPTIONS=") +
                         (own && *own ? own + std::string(":") : "") +
                         "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"};
  TestDaemon daemon(options);
  ASSERT_TRUE(daemon.ok());
  quarlo_test::HandshakeClient client;
  // The honest client's session is made before the flood and resumed by
  // every DC_NOP, as a client keeps its sessions; the test daemon echoes
  // its payload.
  ASSERT_EQ("", honest_nop(client, daemon, "before"));

  const std::vector<Sender> rows = senders();
  for (const Sender& row : rows) {
    for (const std::string& message : row.messages) ASSERT_FALSE(message.empty());
  }
  std::atomic<bool> stop{false};
  std::vector<std::atomic<int>> sent(kSenders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      for (size_t n = 0; !stop.load(); ++n) {
        const Sender& row = rows[i];
        if (send_from(row.address, daemon.port(), row.messages[n % row.messages.size()])) ++sent[i];
      }
    });
  }

  const auto start = steady_clock::now();
  int64_t most_resident = 0;
  int probes = 0;
  int64_t slowest_ms = 0;
  std::vector<std::string> failures;
  while (ms_since(start) < kFloodMs) {
    const quarlo_test::WorkTimer probe(daemon.pid());
    const std::string why = honest_nop(client, daemon, "probe " + std::to_string(probes));
    const quarlo_test::WorkTimes times = probe.finish();
    ++probes;
    if (!why.empty()) failures.push_back(why);
    slowest_ms = std::max(slowest_ms, times.relayed_net_ms());
    if (times.relayed_net_ms() >= kAnsweredWithinMs) failures.push_back(times.text());
    most_resident = std::max(most_resident, resident_kib(daemon.pid()));
    std::this_thread::sleep_for(milliseconds(kProbeEveryMs));
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();

  EXPECT_TRUE(failures.empty()) << probes << " DC_NOP during the flood; failed:\n"
                                << ::testing::PrintToString(failures);
  EXPECT_LT(most_resident, kMostResidentKib);
  EXPECT_TRUE(daemon.running());
  const std::string log = daemon.log();
  for (int i = 0; i < kSenders; ++i) {
    EXPECT_GT(sent[i].load(), 1) << rows[i].address;
    const std::vector<std::string> lines = cut_short_lines(log, rows[i].address);
    // One line a minute at most, and one at least where a bound was met.
    EXPECT_EQ(rows[i].must_be_cut_short || !lines.empty() ? 1u : 0u, lines.size())
        << rows[i].address << " sent " << sent[i].load() << " records; "
        << ::testing::PrintToString(lines);
    if (lines.empty()) continue;
    const std::string attribute = lines[0].substr(0, lines[0].find(':'));
    EXPECT_EQ(1u, rows[i].attributes.count(attribute)) << rows[i].address << ": " << lines[0];
  }
  std::printf(
      "%d DC_NOP answered during the flood, the slowest in %lld ms; records sent %d %d %d %d; "
      "most resident %lld KiB\n",
      probes, static_cast<long long>(slowest_ms), sent[0].load(), sent[1].load(), sent[2].load(),
      sent[3].load(), static_cast<long long>(most_resident));
}

}  // namespace
}  // namespace record_chain_flood_test
