// Messages between daemons: the test daemon's sending mode delivers
// messages from its loop to the message echo role of another test daemon,
// and a tool delivers blocking ones.
#include <gtest/gtest.h>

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

// An echo daemon with the given settings, and a sender daemon started on
// demand against it.
struct Peers {
  explicit Peers(std::vector<std::string> echo_settings = {})
      : echo(admin_daemon_options(std::move(echo_settings))) {}

  std::vector<std::string> send(const char* message_class, const char* command, int count) {
    TestDaemonOptions options =
        admin_daemon_options({"SEC_USE_FAMILY_SESSION=false", "ALLOW_CLIENT=*"});
    const std::string results = files / "results";
    options.arguments = {"send", echo.loopback_address(), results, message_class, command,
                         std::to_string(count)};
    TestDaemon sender(options);
    EXPECT_TRUE(sender.ok());
    result_lines(results, static_cast<size_t>(count));
    // A second callback would come soon after the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return result_lines(results, static_cast<size_t>(count));
  }

  quarlo_test::HandshakeClient client;
  TestDaemon echo;
  quarlo_test::TempDir files;
};

bool contains(const std::string& text, const std::string& fragment) {
  return text.find(fragment) != std::string::npos;
}

TEST(MessengerBetweenDaemons, TwoJovalinMsgGetsItsReplyAndOneCallbackEach) {
  Peers peers;
  ASSERT_TRUE(peers.echo.ok());
  const std::vector<std::string> lines = peers.send("two", "90011", 3);
  ASSERT_EQ(3u, lines.size()) << testing::PrintToString(lines);
  for (int i = 0; i < 3; ++i) {
    const std::string prefix = "message " + std::to_string(i) + " status=1 callbacks=1 echoed=1 ";
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }))
        << testing::PrintToString(lines);
  }
  for (const std::string& line : lines) EXPECT_TRUE(contains(line, " errors=")) << line;
  EXPECT_TRUE(peers.echo.log_has("test daemon: message echo 3", 5000));
}

TEST(MessengerBetweenDaemons, PeerThatHangsUpFailsTheReceiveOnce) {
  Peers peers({"TESTD_MSG_ECHO_HANGUP=true"});
  ASSERT_TRUE(peers.echo.ok());
  const std::vector<std::string> lines = peers.send("two", "90011", 2);
  ASSERT_EQ(2u, lines.size()) << testing::PrintToString(lines);
  for (const std::string& line : lines) {
    EXPECT_TRUE(contains(line, " status=2 callbacks=1 echoed=0 ")) << line;
    EXPECT_TRUE(contains(line, "TIREL:6004:") || contains(line, "TIREL:6002:")) << line;
  }
}

TEST(MessengerFromATool, StringAndRecordMessagesDeliveredBlocking) {
  Peers peers;
  ASSERT_TRUE(peers.echo.ok());
  classy_counted_ptr<quarlo::Daemon> target =
      new quarlo::Daemon(quarlo::DT_ANY, peers.echo.loopback_address().c_str());

  classy_counted_ptr<quarlo::DCStringMsg> text =
      new quarlo::DCStringMsg(quarlo_test::TESTD_ECHO, "from a tool");
  target->sendMessageBlocking(text.get());
  EXPECT_EQ(DCMsg::MSG_SUCCEEDED, text->deliveryStatus()) << text->errorText();
  EXPECT_TRUE(peers.echo.log_has("for command 90001", 5000));

  jovalin::Jovalin record;
  record.InsertInt("Serial", 7);
  // The echo role reads the record (and then misses its second one).
  classy_counted_ptr<quarlo::JovalinMsg> one =
      new quarlo::JovalinMsg(quarlo_test::TESTD_MSG_ECHO, record);
  target->sendMessageBlocking(one.get());
  EXPECT_EQ(DCMsg::MSG_SUCCEEDED, one->deliveryStatus()) << one->errorText();
  EXPECT_FALSE(one->peerIdentity().empty());
  EXPECT_TRUE(peers.echo.log_has("test daemon: message echo 1", 5000));
}

}  // namespace
}  // namespace messenger_test
