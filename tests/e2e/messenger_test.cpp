// Messages between daemons: the test daemon's sending mode delivers
// messages from its loop to the message echo role of another test daemon,
// and a tool delivers blocking ones.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "jovalin/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/messages/dc_message.h"
#include "tests/e2e/admin_command_clients.h"
#include "tests/support/log_test_helpers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace messenger_test {
namespace {

using quarlo::classy_counted_ptr;
using quarlo::DCMsg;
using quarlo_test::admin_daemon_options;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// The lines of a result file once it has count of them (bounded wait).
std::vector<std::string> result_lines(const std::string& path, size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    std::ifstream file(path);
    lines = quarlo_test::lines_of(std::string(std::istreambuf_iterator<char>(file), {}));
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return lines;
}

// The lines a sender daemon wrote after delivering count messages of the
// class to the target ("one by one" or "together").
std::vector<std::string> send_from_daemon(const TestDaemon& target, const std::string& results,
                                          const char* message_class, int count,
                                          const char* how = "one by one") {
  TestDaemonOptions options =
      admin_daemon_options({"SEC_USE_FAMILY_SESSION=false", "ALLOW_CLIENT=*"});
  options.arguments = {"send", target.loopback_address(), results, message_class,
                       std::to_string(quarlo_test::TESTD_MSG_ECHO), std::to_string(count), how};
  TestDaemon sender(options);
  EXPECT_TRUE(sender.ok());
  result_lines(results, static_cast<size_t>(count));
  // A second callback would come soon after the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return result_lines(results, static_cast<size_t>(count));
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

}  // namespace
}  // namespace messenger_test
