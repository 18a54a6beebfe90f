// A daemon started by a parent daemon takes over what the parent handed
// down. The test parent (tests/support/test_parent/) makes real sockets,
// sessions and a shared-port endpoint, serializes them into the two
// inheritance variables and becomes the test daemon; the tests then talk
// to the daemon on what it inherited and read its state record.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/claim_id_parser.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/shared_port_daemons.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/local_servers.h"
#include "tests/support/test_command_server.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_inheritance_test {
namespace {

using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// The test daemon started by the test parent with these options, and what
// the parent said it handed down ("parent", "general", "pair", "session",
// "family", "endpoint": the values of each kind in order). A child daemon
// must reach its parent's command address with its first keep-alive or
// end, so the address handed down is a running daemon's, which takes the
// keep-alive.
struct InheritingDaemon {
  // starts false: the daemon is expected to end during start-up, so no
  // address file or keep-alive is waited for.
  InheritingDaemon(const std::vector<std::string>& parent_options,
                   std::vector<std::string> settings = {}, bool behind_shared_port = false,
                   bool starts = true) {
    TestDaemonOptions parent_settings;
    parent_settings.settings = quarlo_test::claim_server_settings({"ALLOW_DAEMON=*"});
    parent_settings.report = false;
    keep_alive_peer = std::make_unique<TestDaemon>(parent_settings);
    settings.insert(settings.begin(), "ALLOW_CLIENT=*");
    TestDaemonOptions options;
    options.settings = quarlo_test::claim_server_settings(settings);
    options.launcher = {quarlo_test::binary_dir() + "/tests/test_parent", "--address",
                        keep_alive_peer->loopback_address()};
    options.launcher.insert(options.launcher.end(), parent_options.begin(), parent_options.end());
    options.launcher.push_back("--");
    options.behind_shared_port = behind_shared_port;
    options.wait_for_address = starts;
    daemon = std::make_unique<TestDaemon>(options);
    for (std::string line = daemon->read_output_line(5000); !line.empty() && line != "ready";
         line = daemon->read_output_line(5000)) {
      const size_t space = line.find(' ');
      handed[line.substr(0, space)].push_back(line.substr(space + 1));
    }
    // The child's first keep-alive is blocking: its loop serves nothing
    // until the parent has taken it, at once on a family session, after a
    // whole handshake with the parent without one. The child is up once it
    // is through, so a test's own time-outs never include a loaded parent's.
    if (starts && daemon->ok() && !first_keep_alive_through(60000)) {
      ADD_FAILURE() << "the child's first keep-alive did not go through";
    }
  }
  bool first_keep_alive_through(int timeout_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const std::string log = daemon->log();
      const size_t sent = log.find("DC_CHILDALIVE to daemon at");
      if (sent != std::string::npos &&
          log.find("SECMAN: startCommand succeeded.", sent) != std::string::npos) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string first(const std::string& kind) const {
    auto it = handed.find(kind);
    return it == handed.end() || it->second.empty() ? "" : it->second.front();
  }
  jovalin::Jovalin state() const { return quarlo_test::daemon_state(daemon->port()); }

  std::unique_ptr<TestDaemon> keep_alive_peer;
  std::unique_ptr<TestDaemon> daemon;
  std::map<std::string, std::vector<std::string>> handed;
};

std::string text_of(const jovalin::Jovalin& record, const char* name) {
  std::string value = "<absent>";
  record.ComputeAttrString(name, value);
  return value;
}

// The next report of an exchange of that command (over that transport);
// the reports of other exchanges are passed over.
quarlo_test::ServerReport report_of_command(TestDaemon& daemon, const std::string& command,
                                            const std::string& transport = "tcp") {
  quarlo_test::ServerReport report = quarlo_test::next_report_of(daemon);
  // A wrapped command reports the wrapper's number, its own is in the request.
  while (report.complete &&
         ((report["command"] != command && report["request.Command"] != command) ||
          report["transport"] != transport)) {
    report = quarlo_test::next_report_of(daemon);
  }
  return report;
}

int count_of(const std::string& text, const std::string& fragment) {
  int count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

// Whether a UDP socket can be bound to the loopback port: nobody holds it.
bool udp_port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST(DaemonInheritance, WithoutAParentTheDaemonMakesItsOwnFamilySession) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  for (const bool family : {true, false}) {
    SCOPED_TRACE(family ? "SEC_USE_FAMILY_SESSION true" : "SEC_USE_FAMILY_SESSION false");
    TestDaemonOptions options;
    options.settings = {"TESTD_DEBUG=D_COMMAND D_SECURITY D_DAEMONCORE",
                        std::string("SEC_USE_FAMILY_SESSION=") + (family ? "true" : "false")};
    TestDaemon daemon(options);
    ASSERT_TRUE(daemon.ok());
    const jovalin::Jovalin state = quarlo_test::daemon_state(daemon.port());
    EXPECT_TRUE(daemon.log_has("QUARLO_INHERIT: is NULL"));
    EXPECT_EQ(0, quarlo_test::state_value(state, "ParentPid"));
    EXPECT_EQ("<absent>", text_of(state, "ParentAddress"));
    EXPECT_EQ("none", text_of(state, "ParentHandle"));
    const std::string id = text_of(state, "FamilySessionId");
    if (family) {
      EXPECT_TRUE(std::regex_match(id, std::regex("family:[0-9a-f]{48}"))) << id;
      EXPECT_TRUE(daemon.log_has("Creating family security session."));
    } else {
      EXPECT_EQ("", id);
      EXPECT_TRUE(daemon.log_has("Not creating family security session"));
    }
  }
}

TEST(DaemonInheritance, APublicTextWithoutSocketsGivesTheParentRecordOnly) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  InheritingDaemon child({});
  ASSERT_TRUE(child.daemon->ok());
  const jovalin::Jovalin state = child.state();
  EXPECT_EQ(std::stoi(child.first("parent")), quarlo_test::state_value(state, "ParentPid"));
  EXPECT_EQ(child.keep_alive_peer->loopback_address(), text_of(state, "ParentAddress"));
  EXPECT_EQ("open", text_of(state, "ParentHandle"));
  EXPECT_EQ(0, quarlo_test::state_value(state, "InheritedSocks"));
  // Without inherited command sockets the daemon made its own.
  const std::string own = "T" + std::to_string(child.daemon->port());
  EXPECT_EQ(0u, text_of(state, "CommandSocketPairs").rfind(own, 0));
  EXPECT_EQ("<absent>", text_of(state, "Env_QUARLO_INHERIT"));
}

TEST(DaemonInheritance, TheDaemonServesOnItsParentsPortsAndShutsDownWhenItsParentDies) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  InheritingDaemon child({"--general", "TUT", "--pairs", "TU,T"},
                         {"TESTD_DEBUG=D_COMMAND D_SECURITY D_DAEMONCORE"});
  ASSERT_TRUE(child.daemon->ok());
  ASSERT_EQ(2u, child.handed["pair"].size());
  const std::string first_tcp =
      child.handed["pair"][0].substr(0, child.handed["pair"][0].find(' '));
  const std::string second_tcp =
      child.handed["pair"][1].substr(0, child.handed["pair"][1].find(' '));
  EXPECT_EQ(first_tcp + " " + first_tcp, child.handed["pair"][0]);
  EXPECT_EQ(second_tcp + " 0", child.handed["pair"][1]);

  // The daemon's address is the parent's first port: it bound nothing new.
  EXPECT_EQ(first_tcp, std::to_string(child.daemon->port()));
  const jovalin::Jovalin state = child.state();
  EXPECT_EQ("T" + first_tcp + "U" + first_tcp + ",T" + second_tcp,
            text_of(state, "CommandSocketPairs"));
  EXPECT_EQ(3, quarlo_test::state_value(state, "InheritedSocks"));
  std::string ports;
  for (const std::string& port : child.handed["general"])
    ports += (ports.empty() ? "" : ",") + port;
  EXPECT_EQ(ports, text_of(state, "InheritedSockPorts"));
  EXPECT_EQ(2, count_of(child.daemon->log(), "Inherited a ReliSock"));
  EXPECT_EQ(1, count_of(child.daemon->log(), "Inherited a SafeSock"));
  // Clients reach it on both inherited command ports, TCP and UDP.
  EXPECT_EQ("echo:second", quarlo_test::plain_tcp_command(std::stoi(second_tcp),
                                                          quarlo_test::TESTD_ECHO, "second"));
  EXPECT_TRUE(
      quarlo_test::plain_udp_command(std::stoi(first_tcp), quarlo_test::TESTD_ECHO, "datagram"));
  EXPECT_EQ("datagram", report_of_command(*child.daemon, "90001", "udp")["payload"]);
  // Both variables are gone from its environment.
  EXPECT_EQ("<absent>", text_of(state, "Env_QUARLO_INHERIT"));
  EXPECT_EQ("<absent>", text_of(state, "Env_QUARLO_PRIVATE_INHERIT"));

  // The parent dies: the watcher sees its handle, its exit is handled like
  // a child's, and the daemon shuts down fast.
  EXPECT_EQ("open", text_of(state, "ParentHandle"));
  const std::string parent = child.first("parent");
  ASSERT_EQ(0, ::kill(std::stoi(parent), SIGKILL));
  EXPECT_TRUE(child.daemon->log_has(
      "Our parent process (pid " + parent + ") exited; shutting down fast", 60000));
  EXPECT_TRUE(child.daemon->log_has("test daemon: dc_main_shutdown_fast", 30000));
  EXPECT_EQ(0, child.daemon->wait_for_exit(60000));
}

TEST(DaemonInheritance, ADaemonWithoutUdpClosesTheInheritedUdpSocket) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  InheritingDaemon child({"--pairs", "TU"}, {"WANT_UDP_COMMAND_SOCKET=false",
                                             "TESTD_DEBUG=D_COMMAND D_SECURITY D_DAEMONCORE"});
  ASSERT_TRUE(child.daemon->ok());
  const std::string port = std::to_string(child.daemon->port());
  EXPECT_EQ(port + " " + port, child.first("pair"));
  EXPECT_EQ("T" + port, text_of(child.state(), "CommandSocketPairs"));
  EXPECT_TRUE(child.daemon->log_has("Removing inherited UDP command socket."));
  // Its descriptor is closed in the daemon: nobody holds the port any more.
  EXPECT_TRUE(udp_port_free(child.daemon->port()));
}

// Descriptors handed down as listening TCP sockets that are something
// else. As a general socket such a descriptor is not adopted and the log
// says which it is; as a command socket it ends start-up with one line that
// names it, never with an assertion, a signal or a hang.
struct OddDescriptor {
  const char* name;
  const char* letter;  // the test parent's kind
  std::vector<std::string> settings;
  const char* expected;
  const char* found;
};

const OddDescriptor kOddDescriptors[] = {
    {"closed", "C", {}, "a listening IPv4 or IPv6 TCP socket", "a closed descriptor"},
    {"regular file", "F", {}, "a listening IPv4 or IPv6 TCP socket", "a regular file"},
    {"pipe", "P", {}, "a listening IPv4 or IPv6 TCP socket", "a pipe"},
    {"Unix-domain listener",
     "L",
     {},
     "a listening IPv4 or IPv6 TCP socket",
     "a listening Unix-domain stream socket"},
    {"IPv6 listener with IPv6 off",
     "6",
     {"ENABLE_IPV6=false"},
     "a listening IPv4 TCP socket",
     "a listening IPv6 TCP socket"},
};

TEST(DaemonInheritance, AGeneralSocketThatIsSomethingElseIsNotAdopted) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  for (const OddDescriptor& odd : kOddDescriptors) {
    SCOPED_TRACE(odd.name);
    std::vector<std::string> settings = odd.settings;
    settings.push_back("TESTD_DEBUG=D_COMMAND D_SECURITY D_DAEMONCORE");
    // A real socket after it still counts and is taken.
    InheritingDaemon child({"--general", std::string(odd.letter) + "T"}, settings);
    ASSERT_TRUE(child.daemon->ok());
    const std::string line = "Inherited descriptor " + child.first("descriptor") +
                             " is not adopted: expected " + odd.expected + ", found " + odd.found +
                             ".";
    EXPECT_TRUE(child.daemon->log_has(line)) << line;
    EXPECT_EQ(1, count_of(child.daemon->log(), "Inherited a ReliSock"));
    const jovalin::Jovalin state = child.state();
    EXPECT_EQ(1, quarlo_test::state_value(state, "InheritedSocks"));
    EXPECT_EQ(child.first("general"), text_of(state, "InheritedSockPorts"));
    // It serves on its own command socket as ever.
    EXPECT_EQ("echo:still", quarlo_test::plain_tcp_command(child.daemon->port(),
                                                           quarlo_test::TESTD_ECHO, "still"));
    EXPECT_EQ(0, child.daemon->stop());
    EXPECT_EQ(std::string::npos, child.daemon->errors().find("ERROR: AddressSanitizer"));
  }
}

TEST(DaemonInheritance, ACommandSocketThatIsSomethingElseEndsStartUpWithOneClearLine) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  for (const OddDescriptor& odd : kOddDescriptors) {
    SCOPED_TRACE(odd.name);
    InheritingDaemon child({"--pairs", odd.letter}, odd.settings, false, false);
    const int status = child.daemon->wait_for_exit(60000);
    EXPECT_EQ(4, status);  // the runtime's fatal-error status: no signal, no hang
    const std::string line = "Cannot use inherited descriptor " + child.first("descriptor") +
                             " as a command socket: expected " + odd.expected + ", found " +
                             odd.found;
    EXPECT_TRUE(child.daemon->log_has(line)) << line;
    EXPECT_EQ(std::string::npos, child.daemon->log().find("Assertion ERROR"));
    EXPECT_EQ(std::string::npos, child.daemon->errors().find("Assertion ERROR"));
    EXPECT_FALSE(child.daemon->ok());
  }
}

// A client in the loopback world that runs a DAEMON-level command under a
// session handed to it as a claim id, with no way to authenticate
// otherwise.
struct ClaimClient {
  ClaimClient() { client.set("SEC_CLIENT_AUTHENTICATION_METHODS", "FS"); }
  std::string run(TestDaemon& daemon, const std::string& claim_text) {
    const quarlo::ClaimIdParser claim(claim_text.c_str());
    const std::string address = daemon.loopback_address();
    if (!quarlo::SecMan::EstablishNonNegotiatedSession(
            quarlo::DAEMON, claim.secSessionId(), claim.secSessionKey(), claim.secSessionInfo(),
            "FAMILY", "quarlo@child", address.c_str(), 0, nullptr)) {
      return "<no session>";
    }
    quarlo::ReliSock sock;
    sock.set_timeout_raw(10);
    if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return "<no connection>";
    quarlo::StartCommandRequest request = client.request(&sock, quarlo::DC_NOP_DAEMON);
    request.m_sec_session_id = claim.secSessionId();
    if (client.sec_man.startCommand(request) != quarlo::StartCommandSucceeded) {
      return "<refused: " + client.errors.fullText() + ">";
    }
    return quarlo_test::HandshakeClient::round_trip(sock, "in the family");
  }
  quarlo_test::HandshakeClient client;
};

TEST(DaemonInheritance, TheParentsSessionsAndTheFamilySessionWorkInTheChild) {
  ClaimClient client;
  InheritingDaemon child({"--sessions", "2", "--family"},
                         {"TESTD_DEBUG=D_COMMAND D_SECURITY D_DAEMONCORE"});
  ASSERT_TRUE(child.daemon->ok());
  ASSERT_EQ(2u, child.handed["session"].size());
  const quarlo::ClaimIdParser family(child.first("family").c_str());
  EXPECT_EQ(family.secSessionId(), text_of(child.state(), "FamilySessionId"));
  EXPECT_TRUE(child.daemon->log_has("Inheriting family security session."));

  // Every handed-down session runs a DAEMON command without authenticating.
  std::vector<std::string> claims = child.handed["session"];
  claims.push_back(child.first("family"));
  for (const std::string& claim_text : claims) {
    const quarlo::ClaimIdParser claim(claim_text.c_str());
    SCOPED_TRACE(claim.secSessionId());
    EXPECT_EQ("echo:in the family", client.run(*child.daemon, claim_text));
    const quarlo_test::ServerReport report = report_of_command(*child.daemon, "60026");
    EXPECT_EQ(claim.secSessionId(), report["resumed"]);
    EXPECT_EQ("skipped", report["authenticated"]);
  }
  // The keys never reach the log.
  for (const std::string& claim_text : claims) {
    EXPECT_EQ(std::string::npos,
              child.daemon->log().find(quarlo::ClaimIdParser(claim_text.c_str()).secSessionKey()));
  }
}

TEST(DaemonInheritance, AnInheritedFamilySessionIsIgnoredWhenFamilySessionsAreOff) {
  ClaimClient client;
  InheritingDaemon child({"--family"}, {"SEC_USE_FAMILY_SESSION=false",
                                        "TESTD_DEBUG=D_COMMAND D_SECURITY D_DAEMONCORE"});
  ASSERT_TRUE(child.daemon->ok());
  EXPECT_EQ("", text_of(child.state(), "FamilySessionId"));
  EXPECT_TRUE(child.daemon->log_has("Ignoring inherited family security session"));
  EXPECT_NE("echo:in the family", client.run(*child.daemon, child.first("family")));
}

TEST(DaemonInheritance, ClaimIdsWithoutSessionInformationMakeNoSession) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  InheritingDaemon child({"--sessions", "1", "--family", "--bare-claims"},
                         {"TESTD_DEBUG=D_COMMAND D_SECURITY D_DAEMONCORE"});
  ASSERT_TRUE(child.daemon->ok());
  EXPECT_TRUE(child.daemon->log_has("Ignoring inherited session key: its claim id has no"));
  EXPECT_TRUE(child.daemon->log_has("Ignoring inherited family security session: its claim id"));
  // Without a usable family session handed down the daemon made its own.
  const std::string id = text_of(child.state(), "FamilySessionId");
  EXPECT_TRUE(std::regex_match(id, std::regex("family:[0-9a-f]{48}"))) << id;
}

class InheritedSharedPort : public quarlo_test::SharedPortE2eTest {};

TEST_F(InheritedSharedPort, TheChildsEndpointTakesHandOversOnTheParentsPipe) {
  auto server = start_server();
  ASSERT_TRUE(server->ok());
  InheritingDaemon child({"--shared-port", "inherited_endpoint"},
                         {"USE_SHARED_PORT=true", "SHARED_PORT_DAEMON_AD_FILE=" + record_path(),
                          "TESTD_DEBUG=D_COMMAND D_SECURITY D_DAEMONCORE"},
                         true);
  ASSERT_TRUE(child.daemon->ok());
  EXPECT_TRUE(child.daemon->log_has("Inheriting a shared port pipe."));
  EXPECT_NE(std::string::npos, child.first("endpoint").find("inherited_endpoint"));
  const jovalin::Jovalin state = endpoint_state(*server, "inherited_endpoint");
  EXPECT_EQ("inherited_endpoint", text_of(state, "SharedPortEndpointId"));
  EXPECT_EQ(std::stoi(child.first("parent")), quarlo_test::state_value(state, "ParentPid"));
}

}  // namespace
}  // namespace daemon_inheritance_test
