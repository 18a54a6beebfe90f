// A tool's daemon handle against the test daemon: finding it through its
// address file, its record file, the super-user file and the collector
// host list; the start-command forms over TCP, UDP and raw; the test
// daemon's own non-blocking starts in client mode; and peers that die or
// lie in place of the handshake.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/version/version_stamp.h"
#include "tests/e2e/admin_command_clients.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/support/log_test_helpers.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/temp_dir.h"

namespace daemon_handle_test {
namespace {

using quarlo::Daemon;
using quarlo_test::admin_daemon_options;
using quarlo_test::HandshakeClient;
using quarlo_test::open_descriptor_count;
using quarlo_test::TempDir;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// Building a std::string from a null pointer is undefined, so a getter that has no value shows up
// as "<null>" in a failed comparison instead of crashing the test.
std::string text(const char* value) { return value ? value : "<null>"; }

// The daemon's address file as the daemon wrote it, with line 1 replaced
// when first_line is given.
std::string address_file_text(const TestDaemon& daemon, const char* first_line = nullptr) {
  return std::string(first_line ? first_line : daemon.address().c_str()) + "\n" +
         daemon.version_line() + "\n" + daemon.platform_line() + "\n";
}

// The test daemon with the client's side configured to reach it.
struct HandleSetup {
  // Members are built in declaration order, client first, and destroyed in reverse: the files,
  // then the daemon, then the client. A second daemon that a test declares after its HandleSetup
  // is gone before the directory it writes to.
  HandleSetup() : daemon(admin_daemon_options()) {}
  HandshakeClient client;
  TestDaemon daemon;
  TempDir files;
};

TEST(DaemonHandle, ScheddFoundThroughItsAddressFile) {
  HandleSetup s;
  ASSERT_TRUE(s.daemon.ok());
  s.client.set("SCHEDD_ADDRESS_FILE", s.daemon.address_file().c_str());
  Daemon schedd(quarlo::DT_SCHEDD);
  // There is no explicit locate() call: the getters are expected to give the located values by
  // themselves.
  EXPECT_EQ(s.daemon.address(), text(schedd.address()));
  EXPECT_EQ(s.daemon.port(), schedd.port());
  EXPECT_EQ(s.daemon.version_line(), text(schedd.version()));
  EXPECT_EQ(s.daemon.platform_line(), text(schedd.platform()));
  EXPECT_TRUE(schedd.isLocal());
  EXPECT_STREQ("local schedd", schedd.describe());
  EXPECT_TRUE(schedd.sendCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 10, &s.client.errors))
      << s.client.errors.fullText();
  // The successful send is the client's view; the daemon's own log shows that the handler ran.
  EXPECT_TRUE(
      s.daemon.log_has("Calling HandleReq <handle_nop()> (0) for command 60011 (DC_NOP)", 5000));
}

TEST(DaemonHandle, ScheddFoundThroughItsRecordFile) {
  HandleSetup s;
  ASSERT_TRUE(s.daemon.ok());
  const std::string record = s.files / "schedd_record";
  // The record carries a full machine name and a daemon name that differ from the loopback host,
  // so the checks below can tell that both came from this file.
  quarlo_test::write_file(record,
                          "Machine = \"node7.example.org\"\n"
                          "MyAddress = \"" +
                              s.daemon.address() +
                              "\"\n"
                              "Name = \"s1@node7\"\n"
                              "QuarloVersion = \"" +
                              s.daemon.version_line() + "\"\n");
  s.client.set("SCHEDD_DAEMON_AD_FILE", record.c_str());
  Daemon schedd(quarlo::DT_SCHEDD);
  EXPECT_EQ(s.daemon.address(), text(schedd.address()));
  EXPECT_EQ("s1@node7", text(schedd.daemonName()));
  EXPECT_EQ(s.daemon.version_line(), text(schedd.version()));
  EXPECT_EQ("node7.example.org", text(schedd.fullHostname()));
  // The short name is the part of Machine before the first dot: "node7.example.org" gives "node7".
  EXPECT_EQ("node7", text(schedd.hostname()));
  ASSERT_NE(nullptr, schedd.daemonRecord());
  EXPECT_TRUE(schedd.sendCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 10, &s.client.errors))
      << s.client.errors.fullText();
}

TEST(DaemonHandle, OnlyARootOrSuperPortClientReadsTheSuperUserFile) {
  HandleSetup s;
  ASSERT_TRUE(s.daemon.ok());
  // The TOOL row leaves USE_SUPER_PORT false and still expects the super-user file, which rests on
  // the process being root.
  ASSERT_EQ(0u, geteuid()) << "the tests run as root";
  const std::string super_file = s.files / "super";
  const std::string local_file = s.files / "local";
  quarlo_test::write_file(super_file, address_file_text(s.daemon));
  // Both files carry the same version and platform, so the address alone tells which one was read.
  // Port 1 is never contacted, because the test only asks for the address.
  quarlo_test::write_file(local_file, address_file_text(s.daemon, "<127.0.0.1:1>"));
  s.client.set("SCHEDD_SUPER_ADDRESS_FILE", super_file.c_str());
  s.client.set("SCHEDD_ADDRESS_FILE", local_file.c_str());
  // The process is root in all three rows. The COLLECTOR rows still expect the ordinary file, with
  // USE_SUPER_PORT on or off, so the outcome here follows the subsystem and not the user id alone.
  const struct {
    const char* subsystem;
    int type;
    const char* use_super_port;
    bool super;
  } cases[] = {
      {"TOOL", quarlo::SUBSYSTEM_TYPE_TOOL, "false", true},
      {"COLLECTOR", quarlo::SUBSYSTEM_TYPE_COLLECTOR, "true", false},
      {"COLLECTOR", quarlo::SUBSYSTEM_TYPE_COLLECTOR, "false", false},
  };
  for (const auto& c : cases) {
    // The subsystem and the setting are changed before the handle is made, and each row makes a
    // new handle, so no result carries over from the row before.
    quarlo::replace_mySubSystem(c.subsystem, c.type);
    s.client.set("USE_SUPER_PORT", c.use_super_port);
    Daemon schedd(quarlo::DT_SCHEDD);
    EXPECT_EQ(c.super ? s.daemon.address() : "<127.0.0.1:1>", text(schedd.address()))
        << c.subsystem << " " << c.use_super_port;
  }
  // The subsystem belongs to the whole process and outlives this test. The loop uses only EXPECT
  // checks, so a failing row still reaches this line; an ASSERT there would return early and skip
  // it.
  quarlo::replace_mySubSystem("COLLECTOR", quarlo::SUBSYSTEM_TYPE_COLLECTOR);
}

TEST(DaemonHandle, JunkAddressLineStillGivesTheStampsAndAVersionFromTheBinary) {
  HandleSetup s;
  ASSERT_TRUE(s.daemon.ok());
  const std::string file = s.files / "address";
  quarlo_test::write_file(file, address_file_text(s.daemon, "junk"));
  s.client.set("SCHEDD_ADDRESS_FILE", file.c_str());
  {
    Daemon schedd(quarlo::DT_SCHEDD);
    EXPECT_FALSE(schedd.locate());
    EXPECT_EQ(s.daemon.version_line(), text(schedd.version()));
    EXPECT_EQ(s.daemon.platform_line(), text(schedd.platform()));
  }
  // An address alone: the version comes from the daemon's program.
  quarlo_test::write_file(file, s.daemon.address() + "\n");
  // The one-line file offers no version, so the handle has to get it from the program named by the
  // SCHEDD setting. The expected value is this test's own version string.
  const std::string program = std::string(QUARLO_TEST_BINARY_DIR) + "/tests/test_daemon";
  s.client.set("SCHEDD", program.c_str());
  Daemon schedd(quarlo::DT_SCHEDD);
  EXPECT_TRUE(schedd.locate());
  EXPECT_STREQ(quarlo::own_version_string(), schedd.version());
}

TEST(DaemonHandle, CollectorHostListSkipsAHostThatDoesNotResolve) {
  HandleSetup s;
  ASSERT_TRUE(s.daemon.ok());
  // The .invalid domain is reserved and never resolves, so the first entry is sure to fail and the
  // lookup has to move on to the second.
  const std::string hosts = "nohost.invalid, 127.0.0.1:" + std::to_string(s.daemon.port());
  s.client.set("COLLECTOR_HOST", hosts.c_str());
  Daemon collector(quarlo::DT_COLLECTOR);
  ASSERT_TRUE(collector.locate());
  // The error left by the first host remains although locate() succeeded. Callers must judge by
  // the result of locate(), not by errorCode().
  EXPECT_EQ(quarlo::CA_LOCATE_FAILED, collector.errorCode());
  EXPECT_STREQ("unknown host nohost.invalid", collector.error());
  EXPECT_EQ(s.daemon.port(), collector.port());
  EXPECT_STREQ("nohost.invalid", collector.daemonName()) << "the first name stays";
  EXPECT_TRUE(
      collector.sendCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 10, &s.client.errors))
      << s.client.errors.fullText();
}

TEST(DaemonHandle, PortZeroReadsTheRewrittenAddressFile) {
  HandleSetup s;
  ASSERT_TRUE(s.daemon.ok());
  const std::string file = s.files / "address";
  quarlo_test::write_file(file, address_file_text(s.daemon, "<127.0.0.1:0>"));
  s.client.set("SCHEDD_ADDRESS_FILE", file.c_str());
  Daemon schedd(quarlo::DT_SCHEDD);
  // This call matters beyond its check: it makes the handle hold port 0 before the file is
  // rewritten. Without it, the send below could pass on a first lookup that saw only the new file.
  EXPECT_STREQ("<127.0.0.1:0>", schedd.address());
  // The daemon has bound its port since.
  quarlo_test::write_file(file, address_file_text(s.daemon));
  EXPECT_TRUE(schedd.sendCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 10, &s.client.errors))
      << s.client.errors.fullText();
  EXPECT_EQ(s.daemon.address(), text(schedd.address()));
}

TEST(DaemonHandle, EveryStartFormReachesTheDaemon) {
  HandleSetup s;
  ASSERT_TRUE(s.daemon.ok());
  Daemon d(quarlo::DT_ANY, s.daemon.loopback_address().c_str());
  quarlo::ErrorStack& errors = s.client.errors;

  // New connections: the socket for a body, or the whole command.
  {
    // The form that takes a socket type returns a new socket which the caller owns, hence the
    // unique_ptr.
    std::unique_ptr<quarlo::Sock> sock(
        d.startCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 10, &errors));
    ASSERT_NE(nullptr, sock) << errors.fullText();
    // startCommand leaves the message open for a body. DC_NOP is sent without one, so switching to
    // encode and ending the message completes the command.
    sock->encode();
    EXPECT_TRUE(sock->end_of_message());
  }
  EXPECT_TRUE(d.sendCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 10, &errors))
      << errors.fullText();
  EXPECT_TRUE(d.sendCommand(quarlo::DC_NOP, quarlo::Stream::safe_sock, 10, &errors))
      << errors.fullText();
  EXPECT_TRUE(
      s.daemon.log_has("Calling HandleReq <handle_nop()> (0) for command 60011 (DC_NOP)", 5000));

  // Sockets the caller holds.
  for (bool send_whole : {false, true}) {
    // Each pass connects a socket of its own, so the two forms do not share a connection. The
    // socket lives on the stack and stays the caller's after the command.
    quarlo::ReliSock sock;
    ASSERT_EQ(1, sock.connect(s.daemon.loopback_address().c_str(), 0, false, nullptr));
    if (send_whole) {
      EXPECT_TRUE(d.sendCommand(quarlo::DC_NOP_WRITE, &sock, 10, &errors)) << errors.fullText();
    } else {
      // Given a socket, startCommand reports only success or failure, and the caller ends the
      // message itself; sendCommand in the other branch does both steps.
      EXPECT_TRUE(d.startCommand(quarlo::DC_NOP_WRITE, &sock, 10, &errors)) << errors.fullText();
      sock.encode();
      EXPECT_TRUE(sock.end_of_message());
    }
  }

  // Raw: no handshake at all.
  {
    // The last argument, true, selects the raw form; the checks here cover the client's side only.
    std::unique_ptr<quarlo::Sock> sock(
        d.startCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 10, &errors, nullptr, true));
    ASSERT_NE(nullptr, sock) << errors.fullText();
    sock->encode();
    EXPECT_TRUE(sock->end_of_message());
  }
}

TEST(DaemonHandle, TheStartLineNamesTheCommand) {
  HandleSetup s;
  ASSERT_TRUE(s.daemon.ok());
  Daemon d(quarlo::DT_ANY, s.daemon.loopback_address().c_str());
  // Both results are dropped on purpose, since this test is about the line logged at the start.
  // Command 3 is logged by number where DC_NOP is logged by name.
  d.sendCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 10, &s.client.errors);
  d.sendCommand(3, quarlo::Stream::reli_sock, 10, &s.client.errors);
  const std::string where = " making connection to " + s.daemon.loopback_address();
  EXPECT_TRUE(s.client.log.has_line("Daemon::startCommand(DC_NOP,...)" + where));
  EXPECT_TRUE(s.client.log.has_line("Daemon::startCommand(command 3,...)" + where));
}

TEST(DaemonHandle, ClientModeCallsBackOncePerAsynchronousStart) {
  HandleSetup s;
  ASSERT_TRUE(s.daemon.ok());
  // Two unrelated daemons of one host share no family session: the client
  // negotiates one, so that success means the server ran the command.
  TestDaemonOptions options =
      admin_daemon_options({"SEC_USE_FAMILY_SESSION=false", "ALLOW_CLIENT=*"});
  const std::string results = s.files / "results";
  // The arguments are the mode, the address to reach, the file for the results, and then the
  // commands to start. Two commands give four lines: a return and a callback for each.
  options.arguments = {"client", s.daemon.loopback_address(), results, "DC_NOP", "DC_NOP_WRITE"};
  TestDaemon client(options);
  ASSERT_TRUE(client.ok());
  std::vector<std::string> lines = quarlo_test::lines_once_written(results, 4);
  // Anything more would come soon after.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Reading again after the pause lets the size check catch a fifth line, such as a callback that
  // ran twice.
  lines = quarlo_test::lines_once_written(results, 4);
  const std::vector<std::string> expected = {"returned DC_NOP 3", "returned DC_NOP_WRITE 3",
                                             "callback DC_NOP success=1 socket=1 errors=",
                                             "callback DC_NOP_WRITE success=1 socket=1 errors="};
  ASSERT_EQ(4u, lines.size()) << testing::PrintToString(lines);
  // The order of the four lines is left open. Four lines in total, with each of the four distinct
  // expected ones found once, fixes the whole content anyway.
  for (const std::string& line : expected) {
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), line)) << testing::PrintToString(lines);
  }
  EXPECT_TRUE(s.daemon.log_has("for command 60021 (DC_NOP_WRITE)", 5000));

  // An address that cannot be used: the callback at once, with the cause,
  // then 1.
  const std::string nowhere_results = s.files / "nowhere";
  // Only the arguments are replaced; the security settings from the first run stay in the options.
  options.arguments = {"client", "<127.0.0.1:0>", nowhere_results, "DC_NOP"};
  TestDaemon nowhere(options);
  ASSERT_TRUE(nowhere.ok());
  lines = quarlo_test::lines_once_written(nowhere_results, 2);
  ASSERT_EQ(2u, lines.size()) << testing::PrintToString(lines);
  // Here the order is part of the check: the callback line must come before the line for the
  // return value.
  EXPECT_EQ(
      "callback DC_NOP success=0 socket=0 errors=TIREL:6001:Can't connect to unknown daemon: port "
      "is still 0 after locate(), address invalid",
      lines[0]);
  EXPECT_EQ("returned DC_NOP 1", lines[1]);
}

// A peer on loopback that accepts one connection and then does what the
// case says, in a child process of its own.
class MisbehavingPeer {
 public:
  enum Behaviour { kDieAfterAccept, kAnswerGarbage };
  explicit MisbehavingPeer(Behaviour behaviour) {
    // The listener is already constructed when the constructor body runs, so the child inherits
    // it, and a client may connect before the child gets to accept().
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = accept(listener_.fd, nullptr, nullptr);
      // SIGKILL cannot be caught and runs no exit handlers; the kernel closes the connection
      // without a byte having been sent.
      if (behaviour == kDieAfterAccept) kill(getpid(), SIGKILL);
      // Waiting for the client's first bytes makes the garbage arrive as the answer to its
      // request.
      char request[512];
      (void)!read(fd, request, sizeof(request));
      const char garbage[] = "HTTP/1.0 418 I'm a teapot\r\n\r\n\x01\x02\x03\xff\xfe";
      (void)!write(fd, garbage, sizeof(garbage));
      // The child is a copy of the test process. Returning would let it carry on with the tests,
      // and exit() would run the inherited exit handlers and flush copied output buffers.
      _exit(0);
    }
  }
  // The guard matters when fork() failed: pid_ is then -1, and kill(-1, SIGKILL) would signal
  // every process that the user may signal. A child that has already ended keeps its pid until
  // waitpid(), so the signal cannot hit a stranger, and one still blocked in accept() is ended by
  // it.
  ~MisbehavingPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string address() const { return listener_.sinful(); }

 private:
  // Must stay a member set up before the fork in the constructor body, since parent and child
  // share this listening socket.
  quarlo_test::Listener listener_;
  pid_t pid_ = -1;
};

TEST(DaemonHandle, PeersThatDieOrLieInPlaceOfTheHandshake) {
  HandshakeClient client;
  for (auto behaviour : {MisbehavingPeer::kDieAfterAccept, MisbehavingPeer::kAnswerGarbage}) {
    MisbehavingPeer peer(behaviour);
    // Counted after the peer exists, so its listener is in both counts, and before the handle is
    // made, so a descriptor kept by the handle would show as well.
    const int descriptors = open_descriptor_count();
    Daemon d(quarlo::DT_ANY, peer.address().c_str());
    // A new stack for each peer, so that the text from the first failure cannot satisfy the check
    // for the second.
    quarlo::ErrorStack errors;
    {
      // The inner scope destroys the socket before the descriptors are counted again.
      quarlo::ReliSock sock;
      // The kernel completes the connection for a listening socket before accept() is called, so
      // connecting succeeds with both peers and the failure has to come from startCommand.
      ASSERT_EQ(1, sock.connect(peer.address().c_str(), 0, false, nullptr));
      EXPECT_FALSE(d.startCommand(quarlo::DC_NOP, &sock, 10, &errors));
    }
    EXPECT_NE("", errors.fullText()) << "a handshake error is reported";
    EXPECT_EQ(descriptors, open_descriptor_count());
  }
}

}  // namespace
}  // namespace daemon_handle_test
