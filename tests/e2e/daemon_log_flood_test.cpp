// Floods of what a peer that never authenticates can send, each one the
// daemon answers with a log line, against the test daemon at its default
// log levels: four senders at full speed for 30 s. For every row the log
// grows by at most 1 MB, each of the row's lines is written, and again
// after a count of the lines like it left out, and an honest client (a new
// session for each command) is served throughout, right, and after the
// flood.
//
// A row is a name, the lines it makes the daemon write, and a sender: what
// each of the four runs until the flood ends.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/security/sec_man.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/process_measures.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_log_flood_test {
namespace {

using quarlo_test::ms_since;

using quarlo_test::TestDaemon;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kSenders = 4;
constexpr int kFloodMs = 30000;
constexpr size_t kMostLogGrowth = 1024 * 1024;
constexpr int kProbeEveryMs = 200;
// The honest client's socket waits this long for anything: on a loaded
// machine its connection may wait behind the flood's in the listening
// queue; a daemon that never answers still fails the test.
constexpr int kHonestTimeoutS = 60;
constexpr const char* kLeftOut =
    "more lines like the next were left out since the last one written";

// ---- what the senders send ------------------------------------------------------------

std::string be16(uint32_t value) {
  return {static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

// A plain command in the stream encoding: its number and one string.
std::string plain_command(int command, const std::string& text) {
  return quarlo_test::int_bytes(command) + quarlo_test::string_bytes(text);
}

// A datagram whose security header names key ids no session has, with a
// MAC of garbage, before a plain TESTD_ECHO.
std::string unknown_key_id_datagram(const std::string& key_id) {
  const std::string mac(16, '\x5a');
  return "CRAP" + be16(3) + be16(static_cast<uint32_t>(key_id.size())) +
         be16(static_cast<uint32_t>(key_id.size())) + key_id + mac + key_id +
         plain_command(quarlo_test::TESTD_ECHO, "flood");
}

// A UDP socket connected to the daemon's port, or -1.
int udp_socket_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the datagrams made for n = 0, 1, 2... until stop: a full socket
// buffer or a refused port (the daemon busy) only slows the sender.
void send_datagrams(int port, const std::atomic<bool>& stop,
                    const std::function<std::string(uint64_t)>& datagram) {
  const int fd = udp_socket_to(port);
  if (fd < 0) return;
  for (uint64_t n = 0; !stop.load(); ++n) {
    const std::string bytes = datagram(n);
    if (::send(fd, bytes.data(), bytes.size(), 0) < 0) ::poll(nullptr, 0, 1);
  }
  ::close(fd);
}

// One TCP connection that sends bytes and waits (at most 5 s) for the
// daemon to hang up; with reset, it sends and then resets the connection
// at once instead.
void send_on_connection(int port, const std::string& bytes, bool reset) {
  const int fd = quarlo_test::raw_connection(port);
  if (fd < 0) {
    ::poll(nullptr, 0, 5);
    return;
  }
  quarlo_test::send_bytes(fd, bytes);
  if (reset) {
    const linger abort_at_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
  } else {
    pollfd hung_up{fd, POLLIN, 0};
    char sink[512];
    while (::poll(&hung_up, 1, 5000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
  ::close(fd);
}

// Handshake records the daemon refuses before anyone is authorized: no
// command, a command it does not have, a cookie it never gave, a session
// it does not hold.
std::vector<std::string> refused_handshakes() {
  std::vector<std::string> records;
  jovalin::Jovalin no_command;
  no_command.InsertString("AuthMethods", "CLAIMTOBE");
  records.push_back(quarlo_test::authenticate_bytes(no_command));
  jovalin::Jovalin unknown_command;
  unknown_command.InsertInt("Command", 77777);
  records.push_back(quarlo_test::authenticate_bytes(unknown_command));
  jovalin::Jovalin bad_cookie;
  bad_cookie.InsertInt("Command", quarlo::DC_NOP_WRITE);
  bad_cookie.InsertString("Cookie", "not-a-cookie-the-daemon-gave");
  records.push_back(quarlo_test::authenticate_bytes(bad_cookie));
  jovalin::Jovalin unknown_session;
  unknown_session.InsertInt("Command", quarlo::DC_NOP_WRITE);
  unknown_session.InsertString("UseSession", "YES");
  unknown_session.InsertString("Sid", "no-such-session");
  records.push_back(quarlo_test::authenticate_bytes(unknown_session));
  return records;
}

// ---- the honest client -------------------------------------------------------------------

// One DC_NOP_WRITE (an echo on the test daemon) on a new session over
// CLAIMTOBE with AES: empty when it was answered right, else what failed.
std::string honest_command(quarlo_test::HandshakeClient& client, const TestDaemon& daemon,
                           int number) {
  quarlo::ReliSock sock;
  sock.set_timeout_raw(kHonestTimeoutS);
  if (sock.connect(daemon.loopback_address().c_str(), 0, false, nullptr) != 1) {
    return "no connection";
  }
  quarlo::SecMan::forgetAllSessions();
  client.errors.removeAll();
  if (client.start(&sock, quarlo::DC_NOP_WRITE) != quarlo::StartCommandSucceeded) {
    return "handshake failed: " + client.errors.fullText();
  }
  const std::string text = "honest " + std::to_string(number);
  const std::string answer = quarlo_test::HandshakeClient::round_trip(sock, text);
  return answer == "echo:" + text ? "" : "answered " + answer.substr(0, 80);
}

// The texts that came most often among the log's lines, each with its
// count (a line is its text after the "MM/DD/YY HH:MM:SS " stamp).
std::string most_common_lines(const std::string& log) {
  std::map<std::string, int> counts;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) ++counts[line.size() > 18 ? line.substr(18, 100) : line];
  std::vector<std::pair<int, std::string>> ranked;
  for (const auto& [text, count] : counts) ranked.emplace_back(count, text);
  std::sort(ranked.rbegin(), ranked.rend());
  std::string out;
  for (size_t i = 0; i < ranked.size() && i < 5; ++i) {
    out += std::to_string(ranked[i].first) + "x " + ranked[i].second + "\n";
  }
  return out;
}

// The lines that come right after a count of lines left out: those the
// limit held back.
std::vector<std::string> lines_after_counts(const std::string& log) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  std::string line;
  bool after_count = false;
  while (std::getline(lines, line)) {
    if (after_count) found.push_back(line);
    after_count = line.find(kLeftOut) != std::string::npos;
  }
  return found;
}

// ---- the table ---------------------------------------------------------------------------

struct LogFloodCase {
  const char* name;
  // Lines (or their beginnings) the flood makes the daemon write.
  std::vector<std::string> lines;
  // Messages made before the flood, on the test's own thread (null for
  // none): the senders only replay bytes.
  std::function<std::vector<std::string>()> prepare;
  // One sender, given the daemon's port, the sender's number and the
  // prepared messages, until stop.
  std::function<void(int port, int sender, const std::vector<std::string>& prepared,
                     const std::atomic<bool>& stop)>
      sender;
};

void PrintTo(const LogFloodCase& row, std::ostream* out) { *out << row.name; }

class DaemonLogFlood : public ::testing::TestWithParam<LogFloodCase> {};

TEST_P(DaemonLogFlood, TheLogGrowsByAtMostAMegabyteAndHonestClientsAreServed) {
  const LogFloodCase& row = GetParam();
  quarlo_test::TestDaemonOptions options{
      quarlo_test::claim_server_settings({"TESTD_DEBUG=", "SEC_DEFAULT_SESSION_DURATION=86400"})};
  TestDaemon daemon(options);
  ASSERT_TRUE(daemon.ok());
  quarlo_test::HandshakeClient client;
  int commands = 0;
  std::string why = honest_command(client, daemon, ++commands);
  ASSERT_EQ("", why);
  const std::vector<std::string> prepared =
      row.prepare ? row.prepare() : std::vector<std::string>{};
  for (const std::string& message : prepared) ASSERT_FALSE(message.empty());
  const std::string log_before = daemon.log();

  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] { row.sender(daemon.port(), sender, prepared, stop); });
  }
  // The honest client all through the flood: each command right.
  const auto start = steady_clock::now();
  int during = 0;
  std::vector<std::string> failures;
  while (ms_since(start) < kFloodMs) {
    why = honest_command(client, daemon, ++commands);
    if (!why.empty()) failures.push_back(std::to_string(ms_since(start)) + " ms: " + why);
    ++during;
    std::this_thread::sleep_for(milliseconds(kProbeEveryMs));
  }
  stop = true;
  for (std::thread& sender : senders) sender.join();
  EXPECT_TRUE(failures.empty()) << during << " honest commands during the flood; failed:\n"
                                << ::testing::PrintToString(failures);
  EXPECT_EQ("", honest_command(client, daemon, ++commands)) << "after the flood";
  EXPECT_TRUE(daemon.running());

  const std::string log = daemon.log();
  // The log as it was is still there, whole: it was not rotated away.
  ASSERT_EQ(0, log.compare(0, log_before.size(), log_before)) << "the log was rotated or cut";
  const std::string grown = log.substr(log_before.size());
  EXPECT_LE(grown.size(), kMostLogGrowth) << "the lines written most often:\n"
                                          << most_common_lines(grown);
  // Each of the row's lines was written, and written again after a count
  // of those like it left out.
  const std::vector<std::string> counted = lines_after_counts(grown);
  for (const std::string& line : row.lines) {
    EXPECT_NE(std::string::npos, grown.find(line)) << "never written: " << line;
    EXPECT_TRUE(std::any_of(
        counted.begin(), counted.end(),
        [&](const std::string& written) { return written.find(line) != std::string::npos; }))
        << "no count of lines left out before: " << line;
  }
  std::printf("%s: log grew %zu bytes in %d s; %d honest commands during the flood\n", row.name,
              grown.size(), kFloodMs / 1000, during);
}

const LogFloodCase kFloods[] = {
    {"udp_unknown_key_ids",
     {"DC_AUTHENTICATE: session flood-"},
     nullptr,
     [](int port, int sender, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       send_datagrams(port, stop, [sender](uint64_t n) {
         return unknown_key_id_datagram("flood-" + std::to_string(sender) + "-" +
                                        std::to_string(n));
       });
     }},
    {"udp_improperly_sized",
     {"IO: Incoming datagram improperly sized"},
     nullptr,
     [](int port, int, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       // An empty datagram, a security header cut short, and a fragment
       // whose length claims bytes that never came.
       const std::string fragment =
           "MaGic6.0" + std::string(1, '\1') + be16(0) + be16(400) + std::string(12, '\0') + "x";
       const std::vector<std::string> datagrams = {"", "CRAP" + be16(3), fragment};
       send_datagrams(port, stop, [&](uint64_t n) { return datagrams[n % datagrams.size()]; });
     }},
    {"udp_refused_commands",
     {"DaemonCore: PERMISSION DENIED for 60021"},
     nullptr,
     [](int port, int, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       // A command that needs an authenticated, encrypted session, and one
       // the daemon does not have (which it drops without a word), each in
       // a plain datagram.
       const std::vector<std::string> datagrams = {plain_command(quarlo::DC_NOP_WRITE, "flood"),
                                                   plain_command(77777, "flood")};
       send_datagrams(port, stop, [&](uint64_t n) { return datagrams[n % datagrams.size()]; });
     }},
    {"tcp_bad_packet_headers",
     {"IO: Incoming packet improperly sized", "IO: Incoming packet header unrecognized",
      "IO: Incoming packet is larger than 1MB limit"},
     nullptr,
     [](int port, int, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       const std::vector<std::string> headers = {quarlo_test::packet(1, "", 0),
                                                 quarlo_test::packet(0x7f, "x"),
                                                 quarlo_test::packet(1, "", 2 * 1024 * 1024)};
       for (uint64_t n = 0; !stop.load(); ++n) {
         send_on_connection(port, headers[n % headers.size()], false);
       }
     }},
    {"tcp_resets",
     {"quarlo_read(): Socket closed abnormally"},
     nullptr,
     [](int port, int, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       // A packet's header, then a reset before its body.
       const std::string header = quarlo_test::packet(1, "", 100);
       while (!stop.load()) send_on_connection(port, header, true);
     }},
    {"tcp_refused_handshakes",
     {"ERROR: DC_AUTHENTICATE unable to extract auth_info.Command",
      "Received TCP command (77777) (UNREGISTERED COMMAND!)",
      "DC_AUTHENTICATE: received invalid cookie",
      "attempt to open invalid session no-such-session"},
     refused_handshakes,
     [](int port, int, const std::vector<std::string>& records, const std::atomic<bool>& stop) {
       for (uint64_t n = 0; !stop.load(); ++n) {
         send_on_connection(port, records[n % records.size()], false);
       }
     }},
};

INSTANTIATE_TEST_SUITE_P(LogFloods, DaemonLogFlood, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<LogFloodCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace daemon_log_flood_test
