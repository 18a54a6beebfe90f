// Messages between daemons: the test daemon's sending mode delivers
// messages from its loop to the message echo role of another test daemon,
// and a tool delivers blocking ones.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/messages/dc_message.h"
#include "tests/e2e/admin_command_clients.h"
#include "tests/e2e/loop_probes.h"
#include "tests/support/held_still.h"
#include "tests/support/log_test_helpers.h"
#include "tests/support/refused_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_daemon/test_daemon_commands.h"
#include "tests/support/test_daemon_fixture.h"

namespace messenger_test {
namespace {

using quarlo::classy_counted_ptr;
using quarlo::DCMsg;
using quarlo_test::admin_daemon_options;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// The lines a sender daemon wrote after delivering count messages of the
// class to the target ("one by one" or "together").
// The options of a sender daemon (sending_mode.h) with more settings.
TestDaemonOptions sender_options(const std::string& target, const std::string& results,
                                 const char* message_class, int count,
                                 const std::vector<std::string>& settings = {},
                                 const char* how = "one by one") {
  std::vector<std::string> all = {"SEC_USE_FAMILY_SESSION=false", "ALLOW_CLIENT=*"};
  all.insert(all.end(), settings.begin(), settings.end());
  TestDaemonOptions options = admin_daemon_options(all);
  options.arguments = {"send",
                       target,
                       results,
                       message_class,
                       std::to_string(quarlo_test::TESTD_MSG_ECHO),
                       std::to_string(count),
                       how};
  return options;
}

std::vector<std::string> send_from_daemon(const TestDaemon& target, const std::string& results,
                                          const char* message_class, int count,
                                          const char* how = "one by one") {
  TestDaemon sender(
      sender_options(target.loopback_address(), results, message_class, count, {}, how));
  EXPECT_TRUE(sender.ok());
  quarlo_test::lines_once_written(results, static_cast<size_t>(count));
  // A second callback would come soon after the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return quarlo_test::lines_once_written(results, static_cast<size_t>(count));
}

// One echo daemon serves the suite; it reports a trust domain in its
// handshakes.
class MessengerBetweenDaemons : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    echo_ = new TestDaemon(admin_daemon_options({"TRUST_DOMAIN=pool.test"}));
  }
  static void TearDownTestSuite() {
    delete echo_;
    echo_ = nullptr;
  }
  std::vector<std::string> send(const char* message_class, int count,
                                const char* how = "one by one") {
    return send_from_daemon(*echo_, files_ / "results", message_class, count, how);
  }

  static TestDaemon* echo_;
  quarlo_test::TempDir files_;
};

TestDaemon* MessengerBetweenDaemons::echo_ = nullptr;

bool contains(const std::string& text, const std::string& fragment) {
  return text.find(fragment) != std::string::npos;
}

TEST_F(MessengerBetweenDaemons, TwoJovalinMsgGetsItsReplyAndOneCallbackEach) {
  ASSERT_TRUE(echo_->ok());
  const std::vector<std::string> lines = send("two", 3);
  ASSERT_EQ(3u, lines.size()) << testing::PrintToString(lines);
  for (int i = 0; i < 3; ++i) {
    const std::string prefix = "message " + std::to_string(i) + " status=1 callbacks=1 echoed=1 ";
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }))
        << testing::PrintToString(lines);
  }
  // The handle keeps what the last handshake reported: the first made the
  // session and heard the peer's trust domain; the others resumed it and
  // heard no answer, so none.
  EXPECT_TRUE(contains(lines[0], " trust=pool.test try_token=0 errors=")) << lines[0];
  EXPECT_TRUE(contains(lines[1], " trust= try_token=0 errors=")) << lines[1];
  EXPECT_TRUE(contains(lines[2], " trust= try_token=0 errors=")) << lines[2];
  EXPECT_TRUE(echo_->log_has("test daemon: message echo 3", 5000));
}

// Three messages started together through one handle each run their own
// handshake and are all delivered: the peer parks a command whose body has
// not come, so neither loop waits on the other.
TEST_F(MessengerBetweenDaemons, ThreeMessagesStartedTogetherAreAllDelivered) {
  ASSERT_TRUE(echo_->ok());
  const std::vector<std::string> lines = send("two", 3, "together");
  ASSERT_EQ(3u, lines.size()) << testing::PrintToString(lines);
  for (const std::string& line : lines) {
    EXPECT_TRUE(contains(line, " status=1 callbacks=1 echoed=1 ")) << line;
  }
}

TEST(MessengerPeerDies, PeerThatHangsUpFailsTheReceiveOnce) {
  TestDaemon echo(admin_daemon_options({"TESTD_MSG_ECHO_HANGUP=true"}));
  ASSERT_TRUE(echo.ok());
  quarlo_test::TempDir files;
  const std::vector<std::string> lines = send_from_daemon(echo, files / "results", "two", 2);
  ASSERT_EQ(2u, lines.size()) << testing::PrintToString(lines);
  for (const std::string& line : lines) {
    EXPECT_TRUE(contains(line, " status=2 callbacks=1 echoed=0 ")) << line;
    EXPECT_TRUE(contains(line, "TIREL:6004:") || contains(line, "TIREL:6002:")) << line;
  }
}

// The echo daemon is killed while the sender waits for its reply.
TEST(MessengerPeerDies, PeerKilledDuringTheWaitFailsTheReceiveOnce) {
  TestDaemon echo(admin_daemon_options({"TESTD_MSG_ECHO_WAIT_MS=20000"}));
  ASSERT_TRUE(echo.ok());
  quarlo_test::TempDir files;
  std::thread killer([&] {
    if (echo.log_has("test daemon: message echo 1", 60000)) ::kill(echo.pid(), SIGKILL);
  });
  const std::vector<std::string> lines = send_from_daemon(echo, files / "results", "two", 1);
  killer.join();
  ASSERT_EQ(1u, lines.size()) << testing::PrintToString(lines);
  EXPECT_TRUE(contains(lines[0], " status=2 callbacks=1 echoed=0 ")) << lines[0];
  EXPECT_TRUE(contains(lines[0], "TIREL:6004:") || contains(lines[0], "TIREL:6002:")) << lines[0];
}

TEST_F(MessengerBetweenDaemons, StringAndRecordMessagesDeliveredBlockingFromATool) {
  ASSERT_TRUE(echo_->ok());
  quarlo_test::HandshakeClient client;
  classy_counted_ptr<quarlo::Daemon> target =
      new quarlo::Daemon(quarlo::DT_ANY, echo_->loopback_address().c_str());

  classy_counted_ptr<quarlo::DCStringMsg> text =
      new quarlo::DCStringMsg(quarlo_test::TESTD_ECHO, "from a tool");
  target->sendMessageBlocking(text.get());
  EXPECT_EQ(DCMsg::MSG_SUCCEEDED, text->deliveryStatus()) << text->errorText();
  EXPECT_TRUE(echo_->log_has("for command 90001", 5000));

  jovalin::Jovalin record;
  record.InsertInt("Serial", 7);
  // The echo role reads the record (and then misses its second one).
  classy_counted_ptr<quarlo::JovalinMsg> one =
      new quarlo::JovalinMsg(quarlo_test::TESTD_MSG_ECHO, record);
  target->sendMessageBlocking(one.get());
  EXPECT_EQ(DCMsg::MSG_SUCCEEDED, one->deliveryStatus()) << one->errorText();
  EXPECT_FALSE(one->peerIdentity().empty());
  EXPECT_TRUE(echo_->log_has("test daemon: message echo", 5000));
}

int count_of(const std::string& text, const std::string& fragment) {
  int count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

std::string loopback(int port) { return "<127.0.0.1:" + std::to_string(port) + ">"; }

void append_line(const std::string& path) { std::ofstream(path, std::ios::app) << "go\n"; }

// The first match's group in the text, empty without one.
std::string first_group(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : "";
}

// The echo daemon is killed while the sender waits; a new one on the same
// port does not know the session the sender resumes, and tells the sender
// so at its return address (DC_INVALIDATE_KEY); the sender's same handle
// and messenger then deliver the next message.
TEST(MessengerPeerRestarts, SessionInvalidatedThenNextMessageDelivered) {
  auto echo = std::make_unique<TestDaemon>(admin_daemon_options({"TESTD_MSG_ECHO_WAIT_MS=20000"}));
  ASSERT_TRUE(echo->ok());
  const int port = echo->port();
  quarlo_test::TempDir files;
  const std::string results = files / "results";
  const std::string gate = files / "gate";
  TestDaemon sender(
      sender_options(echo->loopback_address(), results, "two", 3, {"TESTD_SEND_GATE=" + gate}));
  ASSERT_TRUE(sender.ok());
  ASSERT_TRUE(echo->log_has("test daemon: message echo 1", 60000));
  ::kill(echo->pid(), SIGKILL);
  std::vector<std::string> lines = quarlo_test::lines_once_written(results, 1);
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(contains(lines[0], " status=2 callbacks=1 echoed=0 ")) << lines[0];
  echo.reset();

  TestDaemonOptions again = admin_daemon_options({"ALLOW_CLIENT=*"});
  again.arguments = {"-port", std::to_string(port)};
  TestDaemon restarted(again);
  ASSERT_TRUE(restarted.ok());
  ASSERT_EQ(port, restarted.port());
  append_line(gate);  // message 1: resumes the session the new daemon never made
  ASSERT_TRUE(sender.log_has("DC_INVALIDATE_KEY: removed key id ", 60000)) << sender.log();
  const std::string unknown =
      first_group(restarted.log(), "attempt to open invalid session ([^ ,]+), failing");
  ASSERT_FALSE(unknown.empty()) << restarted.log();
  EXPECT_TRUE(sender.log_has("DC_INVALIDATE_KEY: removed key id " + unknown + "."));
  lines = quarlo_test::lines_once_written(results, 2);
  ASSERT_EQ(2u, lines.size());

  append_line(gate);  // message 2: a fresh session
  lines = quarlo_test::lines_once_written(results, 3);
  ASSERT_EQ(3u, lines.size()) << testing::PrintToString(lines);
  EXPECT_TRUE(contains(lines[2], "message 2 status=1 callbacks=1 echoed=1 ")) << lines[2];
}

// Three tries of a ChildAliveMsg from the loop: each retry is a 5-second
// timer on the core's timer table, and none follows the third. A target
// that listens before the second try receives it.
TEST(MessengerChildAlive, ThreeTriesOnTheLoopAndATargetThatComesUpInTime) {
  quarlo_test::TempDir files;
  quarlo_test::RefusedPort nobody_port;
  const int nobody = nobody_port.port();
  const std::vector<std::string> timers = {"TESTD_DEBUG = D_COMMAND D_SECURITY D_DAEMONCORE:2"};
  TestDaemon lost(sender_options(loopback(nobody), files / "lost", "alive", 1, timers));
  quarlo_test::RefusedPort late_port;
  const int late = late_port.port();
  TestDaemon found(sender_options(loopback(late), files / "found", "alive", 1));
  ASSERT_TRUE(lost.ok());
  ASSERT_TRUE(found.ok());

  ASSERT_TRUE(found.log_has("(try 1 of 3)", 60000)) << found.log();
  TestDaemonOptions target = admin_daemon_options();
  late_port.release();
  target.arguments = {"-port", std::to_string(late)};
  std::unique_ptr<TestDaemon> parent;
  {
    // The sender is held still while the target starts, which can take a
    // loaded machine longer than the 5 s to the second try; that try is
    // due when the sender goes on.
    const quarlo_test::HeldStill held(found.pid());
    parent = std::make_unique<TestDaemon>(target);
  }
  ASSERT_TRUE(parent->ok());
  // The second try reaches it; the sender is no child of this daemon, so
  // its handler refuses the keep-alive, which was still delivered.
  EXPECT_TRUE(parent->log_has("Received child alive command from unknown pid", 30000))
      << parent->log();
  EXPECT_EQ(0, count_of(found.log(), "(try 2 of 3)")) << found.log();

  ASSERT_TRUE(lost.log_has("(try 3 of 3)", 60000)) << lost.log();
  // The fourth try would come five seconds after the third.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const std::string log = lost.log();
  for (const char* line : {"(try 1 of 3)", "(try 2 of 3)", "(try 3 of 3)"}) {
    EXPECT_EQ(1, count_of(log, line)) << line;
  }
  EXPECT_EQ(0, count_of(log, "(try 4 of 3)"));
  // Each retry is a one-shot timer on the table: two of them, the second
  // due five seconds or more after the first.
  const std::regex entry(
      "id = (\\d+), when = (\\d+), period = 0, "
      "handler_descrip=<DCMessenger::startCommandAfterDelay>");
  std::map<int, long> retries;
  for (std::sregex_iterator it(log.begin(), log.end(), entry), end; it != end; ++it) {
    retries[std::stoi((*it)[1].str())] = std::stol((*it)[2].str());
  }
  ASSERT_EQ(2u, retries.size()) << log;
  EXPECT_GE(std::prev(retries.end())->second - retries.begin()->second, 5);
  const std::vector<std::string> lines = quarlo_test::lines_once_written(files / "lost", 1);
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(contains(lines[0], " status=2 callbacks=1 ")) << lines[0];
}

// A listener whose backlog is held full: a connect to it never completes.
struct FullListener {
  FullListener() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, listen(listener, 0));
    EXPECT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    port = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fillers.push_back(fd);
    }
  }
  ~FullListener() {
    for (int fd : fillers) close(fd);
    close(listener);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int listener = -1;
  int port = 0;
  std::vector<int> fillers;
};

// A deadline that passes during the connect, and a cancel while the reply
// is awaited (loud, or quiet through the callback): each message fails
// once. The three senders run side by side.
TEST(MessengerDeadlinesAndCancel, EachEndsOnceWithItsError) {
  TestDaemon echo(admin_daemon_options({"TESTD_MSG_ECHO_WAIT_MS=4000"}));
  ASSERT_TRUE(echo.ok());
  FullListener stalled;
  quarlo_test::TempDir files;
  const struct {
    const char* name;
    std::string target;
    const char* message_class;
    std::vector<std::string> settings;
    const char* status;
    const char* error;
    bool failure_line;
  } cases[] = {
      {"deadline during the connect",
       loopback(stalled.port),
       "command",
       {"TESTD_SEND_DEADLINE_AFTER=2", "TESTD_SEND_TIMEOUT=2"},
       "status=2",
       "TIREL:6008:deadline expired",
       true},
      {"canceled while waiting",
       echo.loopback_address(),
       "two",
       {"TESTD_SEND_CANCEL=cancel"},
       "status=3",
       "TIREL:6007:operation was canceled",
       true},
      {"canceled quietly while waiting",
       echo.loopback_address(),
       "two",
       {"TESTD_SEND_CANCEL=quiet"},
       "status=3",
       "TIREL:6007:operation was canceled",
       false},
  };
  std::vector<std::unique_ptr<TestDaemon>> senders;
  for (const auto& c : cases) {
    senders.push_back(std::make_unique<TestDaemon>(
        sender_options(c.target, files / c.name, c.message_class, 1, c.settings)));
  }
  for (size_t i = 0; i < senders.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(senders[i]->ok()) << c.name;
    std::vector<std::string> lines = quarlo_test::lines_once_written(files / c.name, 1);
    ASSERT_EQ(1u, lines.size()) << c.name;
    EXPECT_TRUE(contains(lines[0], std::string(c.status) + " callbacks=1 echoed=0 "))
        << c.name << ": " << lines[0];
    EXPECT_TRUE(contains(lines[0], c.error)) << c.name << ": " << lines[0];
    if (c.message_class == std::string("two")) {
      EXPECT_TRUE(senders[i]->log_has("test daemon: canceling message 0")) << c.name;
    }
    EXPECT_EQ(c.failure_line, senders[i]->log_has("Failed to send ")) << c.name;
  }
  // A second callback would come soon after the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const auto& c : cases) {
    EXPECT_EQ(1u, quarlo_test::lines_once_written(files / c.name, 1).size()) << c.name;
  }
}

// The peer sends the first bytes of its reply and stops: the sender's loop
// waits for the rest while it goes on answering commands, and the message
// fails once at its deadline.
TEST(MessengerPeerStalls, HalfAReplyWaitsOnTheLoopUntilTheDeadline) {
  constexpr int kDeadlineSeconds = 6;
  quarlo_test::HandshakeClient client;  // the probes' loopback world
  TestDaemon echo(admin_daemon_options({"TESTD_MSG_ECHO_HALF_REPLY=true"}));
  ASSERT_TRUE(echo.ok());
  quarlo_test::TempDir files;
  const std::string results = files / "results";
  TestDaemon sender(
      sender_options(echo.loopback_address(), results, "two", 1,
                     {"TESTD_SEND_DEADLINE_AFTER=" + std::to_string(kDeadlineSeconds)}));
  ASSERT_TRUE(sender.ok());
  ASSERT_TRUE(echo.log_has("test daemon: half a reply sent", 60000)) << echo.log();
  const auto results_lines = [&] {
    std::ifstream file(results);
    return quarlo_test::lines_of(std::string(std::istreambuf_iterator<char>(file), {}));
  };
  const quarlo_test::LoopProbes seen = quarlo_test::probe_loop_until(
      sender.pid(), sender.port(), [&] { return !results_lines().empty(); });
  const std::vector<std::string> lines = results_lines();
  ASSERT_EQ(1u, lines.size()) << sender.log();
  EXPECT_TRUE(contains(lines[0], " status=3 callbacks=1 echoed=0 ")) << lines[0];
  EXPECT_TRUE(contains(lines[0], "TIREL:6007:deadline expired")) << lines[0];
  EXPECT_TRUE(sender.log_has("Deadline expired waiting for ")) << sender.log();
  // The wait lasted until the deadline, the loop answering all along.
  EXPECT_GE(seen.waited, std::chrono::seconds(kDeadlineSeconds - 2));
  EXPECT_LE(seen.waited, std::chrono::seconds(kDeadlineSeconds + 3));
  EXPECT_GE(seen.answered_while_waiting, 1);
}

// With few descriptors allowed and more than fifteen sockets registered,
// the sender postpones the delivery each second, and delivers it once the
// sockets are freed.
TEST_F(MessengerBetweenDaemons, DescriptorLimitDelaysDeliveryUntilSocketsAreFreed) {
  ASSERT_TRUE(echo_->ok());
  TestDaemon sender(sender_options(echo_->loopback_address(), files_ / "results", "two", 1,
                                   {"TESTD_SEND_HOLD_SOCKETS=16", "NETWORK_MAX_PENDING_CONNECTS=12",
                                    "TESTD_DEBUG = D_COMMAND D_SECURITY D_FULLDEBUG"}));
  ASSERT_TRUE(sender.ok());
  const std::vector<std::string> lines = quarlo_test::lines_once_written(files_ / "results", 1);
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(contains(lines[0], "message 0 status=1 callbacks=1 echoed=1 ")) << lines[0];
  const std::string log = sender.log();
  const std::string command = "command " + std::to_string(quarlo_test::TESTD_MSG_ECHO);
  const size_t delayed = log.find(
      "Delaying delivery of " + command + " to daemon at " + echo_->loopback_address() +
      ", because file descriptor safety level exceeded:  limit 12,  registered socket count ");
  const size_t freed = log.find("test daemon: freed the held sockets");
  ASSERT_NE(std::string::npos, delayed) << log;
  ASSERT_NE(std::string::npos, freed) << log;
  EXPECT_LT(delayed, freed);
  // The delivery started only after the sockets were freed.
  EXPECT_LT(freed, log.find("DCMessenger::startCommand(" + command + ",...) making non-blocking"))
      << log;
}

}  // namespace
}  // namespace messenger_test
