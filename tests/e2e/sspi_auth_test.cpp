// The SSPI method between two processes over loopback, on the host's
// GSS-API library and its NTLM mechanism: each end is an auth_peer_process
// with its own NTLM user file (or provider configuration), and a relay of
// the test's own between them records every message on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo_test::BackgroundProcess;
using quarlo_test::RunOptions;
using quarlo_test::TempDir;

// Runs the peer program twice, as server and as client, and checks that both ends agree on the
// method, user and key they report. The fixture writes the user files, starts the server, learns
// its port, puts a relay in front of it and points the client at the relay. Afterwards it holds
// both reports, the server's log and the relayed messages, which the tests compare. The order
// matters: the relay needs the server's port, the client needs the relay's, and the messages can
// be read only once the relay's thread has ended.
const std::string kPeer = std::string(QUARLO_TEST_BINARY_DIR) + "/tests/auth_peer_process";

// Forwards one connection to the server's port and cuts what passes each
// way into the framing's messages (5-byte packet headers: end flag, body
// length). Gives up after a minute.
class MessageRelay {
 public:
  struct Message {
    bool from_client;
    std::string body;
  };

  // Binds to port 0 so that the system picks a free port, which getsockname() then reads back. The
  // socket already listens when the constructor returns, so a client may connect before the thread
  // gets to its first poll(). The thread starts last, when the members it uses are set.
  explicit MessageRelay(int server_port) : server_port_(server_port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = quarlo_test::loopback_address(0);
    EXPECT_EQ(0, bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, listen(listener_, 1));
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // Joins before closing, since the thread still uses listener_. If no client ever connects, this
  // waits until the poll() in run() times out.
  ~MessageRelay() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  int port() const { return port_; }
  // All messages, once both ends closed.
  const std::vector<Message>& messages() {
    if (thread_.joinable()) thread_.join();
    return messages_;
  }

 private:
  void run() {
    // Set before the wait for the client, so both share one minute: a client that connects after
    // 50 seconds leaves about 10 for relaying.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    pollfd waiting = {listener_, POLLIN, 0};
    if (poll(&waiting, 1, 60000) != 1) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = quarlo_test::loopback_address(server_port_);
    if (client < 0 || connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(client);
      close(server);
      return;
    }
    std::string pending[2];
    std::string message[2];
    bool open[2] = {true, true};
    const int from[2] = {server, client};  // index 1: from the client
    while ((open[0] || open[1]) && std::chrono::steady_clock::now() < give_up) {
      // A side that has reached its end is no longer polled for input, while the other side goes
      // on. The one-second limit on poll() brings the loop back to its deadline check even when
      // nothing arrives.
      pollfd fds[2] = {{server, static_cast<short>(open[0] ? POLLIN : 0), 0},
                       {client, static_cast<short>(open[1] ? POLLIN : 0), 0}};
      if (poll(fds, 2, 1000) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[65536];
        const ssize_t got = read(from[side], buffer, sizeof buffer);
        if (got <= 0) {
          open[side] = false;
          // Passes on only the end of this direction. Closing the whole socket would cut off what
          // the other end still has to say.
          shutdown(from[1 - side], SHUT_WR);
          continue;
        }
        // Without MSG_NOSIGNAL, a write to an end that has already closed would raise SIGPIPE and
        // kill the test program.
        send(from[1 - side], buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
        pending[side].append(buffer, static_cast<size_t>(got));
        cut_messages(pending[side], message[side], side == 1);
      }
    }
    close(client);
    close(server);
  }

  // Works on a byte stream, so one read may hold part of a packet or several. Incomplete packets
  // stay in pending, and bodies gather in message until a packet with end flag 1 closes it. For
  // example, the header 01 00 00 00 08 announces 8 bytes: with 12 bytes pending the function
  // returns and waits, with 13 it records the message.
  void cut_messages(std::string& pending, std::string& message, bool from_client) {
    while (pending.size() >= 5) {
      const auto* header = reinterpret_cast<const unsigned char*>(pending.data());
      const size_t length = (size_t{header[1]} << 24) | (size_t{header[2]} << 16) |
                            (size_t{header[3]} << 8) | header[4];
      if (pending.size() < 5 + length) return;
      message.append(pending, 5, length);
      if (header[0] == 1) {
        messages_.push_back({from_client, message});
        message.clear();
      }
      // Comes last because header points into pending, and erasing invalidates it.
      pending.erase(0, 5 + length);
    }
  }

  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Filled by thread_ alone and without a lock; messages() joins the thread before handing it out.
  std::vector<Message> messages_;
};

// "word value" lines of a peer, by word.
using PeerReport = std::map<std::string, std::string>;

// Splits at the first blank only, so a value may contain blanks itself. A line without a blank is
// skipped, a repeated word keeps its last value, and a last line without a newline still counts.
PeerReport report_of(const std::string& lines) {
  PeerReport report;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(start, end - start);
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) report[line.substr(0, blank)] = line.substr(blank + 1);
    start = end + 1;
  }
  return report;
}

struct EndSettings {
  std::string user_file;
  bool without_ntlm = false;
};

class SspiProcessesTest : public testing::Test {
 protected:
  SspiProcessesTest() {
    quarlo_test::write_file(dir_ / "users", "TESTDOM:alice:Secret-1\n");
    quarlo_test::write_file(dir_ / "other_password", "TESTDOM:alice:Other-2\n");
    quarlo_test::write_file(dir_ / "no_mechanisms", "");
  }

  // The environment of one end: nothing of the test's own leaks in.
  std::vector<std::string> environment(const EndSettings& end, bool client) const {
    // The claimed user differs from the NTLM user alice, so the name a server reports also shows
    // which method produced it.
    std::vector<std::string> settings = {"NTLM_USER_FILE=" + (dir_ / end.user_file),
                                         "SEC_CLAIMTOBE_USER=bob"};
    if (client) settings.push_back("NTLMUSER=alice");
    if (end.without_ntlm) settings.push_back("GSS_MECH_CONFIG=" + (dir_ / "no_mechanisms"));
    return settings;
  }

  // Runs both ends through the relay; the two reports.
  void run(const EndSettings& server_end, const EndSettings& client_end, int timeout) {
    // env wants its -u options first, then the assignments, then the command. A GSS_MECH_CONFIG
    // set for this end is therefore applied after the inherited one is removed.
    std::vector<std::string> server_argv = {"env", "-u", "NTLMUSER", "-u", "GSS_MECH_CONFIG"};
    for (const std::string& setting : environment(server_end, false)) {
      server_argv.push_back(setting);
    }
    for (const std::string& word :
         {kPeer, std::string("server"), std::string("NTSSPI,CLAIMTOBE")}) {
      server_argv.push_back(word);
    }
    server_argv.push_back(std::to_string(timeout));
    unlink((dir_ / "server.log").c_str());
    BackgroundProcess server;
    ASSERT_TRUE(server.start(server_argv, dir_ / "server.log"));
    // Said once the server has started, which a loaded machine can take
    // longer than the usual 10 s to do.
    const std::string port_line = server.read_line(60000);
    // Guards the conversion below, which takes what follows the five characters of "port " as the
    // number and would throw on other text.
    ASSERT_EQ(0u, port_line.rfind("port ", 0)) << port_line;

    MessageRelay relay(std::stoi(port_line.substr(5)));
    RunOptions options;
    options.set_env = environment(client_end, true);
    options.unset_env = {"GSS_MECH_CONFIG"};
    options.timeout_seconds = 60;
    const quarlo_test::RunResult result =
        quarlo_test::run_program({kPeer, "client", std::to_string(relay.port()), "NTSSPI,CLAIMTOBE",
                                  std::to_string(timeout)},
                                 options);
    // Expected of a refused client too: the outcome of the authentication is read from the
    // report's "result", not from the exit status.
    EXPECT_EQ(0, result.exit_status) << result.err;
    client_ = report_of(result.out);

    std::string lines;
    // The key line ends the report. An empty result from read_line() also stops the loop, and
    // words not received by then are missing from server_.
    for (std::string line; (line = server.read_line(30000)) != "";) {
      lines += line + "\n";
      if (line.rfind("key ", 0) == 0) break;
    }
    server_ = report_of(lines);
    server_log_ = quarlo_test::read_file(dir_ / "server.log");
    messages_ = relay.messages();
  }

  // The NTLM messages on the wire: sender and message type, in order.
  std::vector<std::pair<bool, int>> ntlm_tokens() const {
    // The length is given because the signature contains its closing NUL, at which a plain C
    // string would end.
    static const std::string signature("NTLMSSP\0", 8);
    std::vector<std::pair<bool, int>> tokens;
    for (size_t i = 0; i < messages_.size(); ++i) {
      const std::string& body = messages_[i].body;
      // Skips the size messages and all else without the signature. The length check also covers
      // the four-byte type field at offset 8, whose low byte comes first and is read below.
      if (body.compare(0, 8, signature) != 0 || body.size() < 12) continue;
      tokens.emplace_back(messages_[i].from_client, body[8]);
      // Each token follows its size, from the same end: 4 zero bytes, then
      // the length big-endian.
      EXPECT_GT(i, 0u);
      if (i == 0) continue;
      const std::string& size = messages_[i - 1].body;
      EXPECT_EQ(messages_[i].from_client, messages_[i - 1].from_client);
      EXPECT_EQ(8u, size.size());
      if (size.size() != 8) continue;
      // For example, the last four bytes 00 00 01 20 stand for a token of 288 bytes.
      const auto* bytes = reinterpret_cast<const unsigned char*>(size.data());
      EXPECT_EQ(body.size(), (size_t{bytes[4]} << 24) | (size_t{bytes[5]} << 16) |
                                 (size_t{bytes[6]} << 8) | bytes[7]);
    }
    return tokens;
  }

  TempDir dir_;
  PeerReport client_;
  PeerReport server_;
  std::string server_log_;
  std::vector<MessageRelay::Message> messages_;
};

TEST_F(SspiProcessesTest, TheServerLearnsTheUserAndDomainOfTheUserFile) {
  run({"users"}, {"users"}, 10);
  EXPECT_EQ("1", client_["result"]);
  EXPECT_EQ("NTSSPI", client_["method"]);
  EXPECT_EQ("1", server_["result"]);
  EXPECT_EQ("NTSSPI", server_["method"]);
  EXPECT_EQ("alice", server_["user"]);
  // Reported in lower case although the user file has TESTDOM; the full name below keeps the
  // file's spelling.
  EXPECT_EQ("testdom", server_["domain"]);
  EXPECT_EQ("alice@TESTDOM", server_["name"]);
  // The session key arrived whole, sealed by the context.
  EXPECT_EQ(server_["key"], client_["key"]);
  // Two characters for each of the 32 bytes that wrap() logs below; sealing adds 16 bytes, which
  // makes 48.
  EXPECT_EQ(64u, client_["key"].size());
  // Exactly three token messages: client, server, client.
  const std::vector<std::pair<bool, int>> expected = {{true, 1}, {false, 2}, {true, 3}};
  EXPECT_EQ(expected, ntlm_tokens());
  EXPECT_NE(std::string::npos,
            server_log_.find("Quarlo_Auth_SSPI::wrap() - input_len=32 output_len=48"));
}

TEST_F(SspiProcessesTest, AClientWithAnotherPasswordIsRefusedOnBothEnds) {
  run({"users"}, {"other_password"}, 10);
  EXPECT_EQ("0", server_["result"]);
  EXPECT_EQ("unauthenticated", server_["user"]);
  EXPECT_EQ("(none)", server_["name"]);
  EXPECT_EQ("0", client_["result"]);
  EXPECT_EQ("(none)", client_["key"]);
  EXPECT_NE(std::string::npos, server_log_.find("sspi_server_auth(): Oops! ASC() returned"));
  // The server must fail before it gets as far as naming a user.
  EXPECT_EQ(std::string::npos, server_log_.find("sspi_server_auth(): user name is"));
}

// A provider without the NTLM mechanism, on either end or both: the method
// fails there, and both ends go on to CLAIMTOBE together.
struct MissingMechanism {
  // Serves as the suffix of the test's name too, so it must be unique and made of characters
  // GoogleTest accepts there.
  const char* what;
  bool server_without;
  bool client_without;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name instead of as raw
// bytes.
void PrintTo(const MissingMechanism& missing, std::ostream* out) { *out << missing.what; }

class SspiWithoutNtlmTest : public SspiProcessesTest,
                            public testing::WithParamInterface<MissingMechanism> {};

TEST_P(SspiWithoutNtlmTest, TheEndsGoOnToClaimToBe) {
  const MissingMechanism& c = GetParam();
  run({"users", c.server_without}, {"users", c.client_without}, 10);
  EXPECT_EQ("1", client_["result"]);
  EXPECT_EQ("CLAIMTOBE", client_["method"]);
  EXPECT_EQ("1", server_["result"]);
  EXPECT_EQ("CLAIMTOBE", server_["method"]);
  EXPECT_EQ("bob", server_["user"]);
  EXPECT_EQ(server_["key"], client_["key"]);
  // The client's opening token may already be on the wire when the server turns out to lack NTLM.
  // A second token would need the mechanism at both ends.
  EXPECT_LE(ntlm_tokens().size(), 1u);
  // Compared both ways: when only the client lacks the mechanism, the server's log must not
  // contain this line.
  EXPECT_EQ(c.server_without,
            server_log_.find("the NTLM security package is not available") != std::string::npos);
}

// The fourth combination, NTLM at both ends, is what the first test covers.
INSTANTIATE_TEST_SUITE_P(OnEitherEnd, SspiWithoutNtlmTest,
                         testing::Values(MissingMechanism{"BothEnds", true, true},
                                         MissingMechanism{"TheServer", true, false},
                                         MissingMechanism{"TheClient", false, true}),
                         [](const testing::TestParamInfo<MissingMechanism>& info) {
                           return std::string(info.param.what);
                         });

}  // namespace
