// A brokered connect against a broker that lies: it takes the connection
// and says nothing, takes the request and never answers, answers yes and
// has nobody call back, or answers yes and calls back itself with a forged
// connect id. A tool's wait ends at the broker's own start time-out, or at
// the caller's time-out where shorter; a daemon's (on its loop) at the
// session deadline, or at the command's own shorter time-out. The error
// stack says which it was and the bound that ended it. The broker is a
// process of the test's own on 127.0.0.1 speaking the records over the
// real socket layer. A daemon without a command socket, which no target
// could connect back to, fails the command with that reason.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/errors/error_stack.h"
#include "rlb/protocol/rlb_records.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/rlb_e2e/broker_targets.h"
#include "tests/support/log_test_helpers.h"
#include "tests/support/temp_dir.h"

namespace broker_client_wait_bounds_test {
namespace {

using Clock = std::chrono::steady_clock;

enum class Lie { kSilent, kNeverAnswers, kYesWithoutCallBack, kForgedCallBack };

// The broker: listens on 127.0.0.1, takes one request (a bare RLB_REQUEST
// and its record) and lies in its way, in a child process that lives until
// the object goes (at most a minute).
class LyingBroker {
 public:
  explicit LyingBroker(Lie lie) {
    listener_.set_timeout_raw(30);
    if (!listener_.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true) || !listener_.listen()) {
      return;
    }
    port_ = listener_.local_port();
    child_ = ::fork();
    if (child_ == 0) {
      serve(lie);
      ::_exit(0);
    }
  }
  ~LyingBroker() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  LyingBroker(const LyingBroker&) = delete;
  LyingBroker& operator=(const LyingBroker&) = delete;

  bool ok() const { return child_ > 0; }
  // A target behind this broker, with the id 1.
  std::string target() const {
    quarlo::Sinful address("<127.0.0.1:9>");
    const std::string contact = "127.0.0.1:" + std::to_string(port_) + "#1";
    address.putRLBContact(contact.c_str());
    return address.sinfulText();
  }

 private:
  void serve(Lie lie) {
    // The kernel takes the connection; nobody ever reads it.
    if (lie == Lie::kSilent) std::this_thread::sleep_for(std::chrono::seconds(60));
    quarlo::ReliSock request_sock;
    if (!listener_.accept(&request_sock)) return;
    request_sock.set_timeout_raw(30);
    int command = 0;
    jovalin::Jovalin record;
    request_sock.decode();
    if (!request_sock.code(command) || !quarlo::getJovalin(request_sock, record) ||
        !request_sock.end_of_message()) {
      return;
    }
    if (lie != Lie::kNeverAnswers) {
      jovalin::Jovalin reply;
      quarlo::build_rlb_reply(reply, true, nullptr);
      request_sock.encode();
      if (quarlo::emitJovalin(request_sock, reply) != 1 || !request_sock.end_of_message()) return;
    }
    if (lie == Lie::kForgedCallBack) {
      quarlo::RLBRequest request;
      if (quarlo::check_rlb_request(record, request) != quarlo::RLBRequestCheck::ok) return;
      quarlo::RLBForwardedRequest forged;
      forged.my_address = request.my_address;
      forged.connect_id = "forged";
      forged.request_id_text = "1";
      quarlo::ReliSock back;
      back.set_timeout_raw(10);
      if (back.connect(request.my_address.c_str(), 0, false, nullptr) != 1) return;
      int hello_command = quarlo::RLB_REVERSE_CONNECT;
      jovalin::Jovalin hello;
      quarlo::build_rlb_hello(hello, forged);
      back.encode();
      if (!back.code(hello_command) || quarlo::emitJovalin(back, hello) != 1 ||
          !back.end_of_message()) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }

  quarlo::ReliSock listener_;
  int port_ = 0;
  pid_t child_ = -1;
};

struct LieCase {
  const char* name;
  Lie lie;
  const char* which;
};

const LieCase kLies[] = {
    {"never_answers", Lie::kNeverAnswers, "the RLB server did not answer the request"},
    {"yes_without_call_back", Lie::kYesWithoutCallBack,
     "the RLB server accepted the request, and no daemon connected back"},
    {"forged_call_back", Lie::kForgedCallBack,
     "1 connection(s) back came and were refused, and no valid one came"},
};

class BrokerClientWaitBounds : public ::testing::TestWithParam<LieCase> {
 protected:
  void SetUp() override {
    client.set("USE_SHARED_PORT", "false");
    // The request goes bare, as the lying broker reads it.
    client.set("SEC_CLIENT_NEGOTIATION", "OPTIONAL");
  }

  // A blocking brokered connect with the caller's time-out; how long it
  // took, in milliseconds.
  int64_t connect(const LyingBroker& broker, int timeout, int& result) {
    quarlo::ReliSock sock;
    sock.set_timeout_raw(timeout);
    const Clock::time_point start = Clock::now();
    result = sock.connect(broker.target().c_str(), 0, false, &errors);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  quarlo_test::HandshakeClient client;
  quarlo::ErrorStack errors;
};

// The caller's 3 s, shorter than the broker's own 20 s, ends each wait.
TEST_P(BrokerClientWaitBounds, EachLieEndsAtTheCallersTimeOutSayingWhich) {
  const LieCase& c = GetParam();
  LyingBroker broker(c.lie);
  ASSERT_TRUE(broker.ok());
  int result = -1;
  const int64_t took = connect(broker, 3, result);
  EXPECT_EQ(0, result);
  // The text below names the bound; the upper limit is a backstop only.
  EXPECT_GE(took, 2500);
  EXPECT_LT(took, 60000);
  const std::string text = errors.fullText();
  EXPECT_NE(text.find("Timed out waiting for response after requesting reversed connection"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string(c.which) + "; timed out after 3 s."), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerClientWaitBounds, ::testing::ValuesIn(kLies),
                         quarlo_test::case_name<LieCase>);

// Without a time-out or deadline of the caller's, the broker's own start
// time-out (20 s) ends the wait.
TEST_F(BrokerClientWaitBounds, WithoutACallersTimeOutTheBrokersOwnEndsTheWait) {
  LyingBroker broker(Lie::kNeverAnswers);
  ASSERT_TRUE(broker.ok());
  int result = -1;
  const int64_t took = connect(broker, 0, result);
  EXPECT_EQ(0, result);
  EXPECT_GE(took, 19000);
  EXPECT_LT(took, 90000);
  const std::string text = errors.fullText();
  EXPECT_NE(text.find("the RLB server did not answer the request; timed out after 20 s."),
            std::string::npos)
      << text;
}

// A client daemon starting DC_NOP on the target from its loop, with the
// command's time-out of 10 s; the request goes bare, as the lying broker
// reads it.
quarlo_test::TestDaemonOptions client_daemon_options(const std::string& target,
                                                     const std::string& results,
                                                     std::vector<std::string> more) {
  quarlo_test::TestDaemonOptions options;
  std::vector<std::string> settings = {
      "SEC_USE_FAMILY_SESSION=false", "ALLOW_CLIENT=*", "SEC_CLIENT_NEGOTIATION=OPTIONAL",
      "TESTD_DEBUG=D_NETWORK:2 D_FULLDEBUG", "PRIVATE_NETWORK_NAME=requesters"};
  settings.insert(settings.end(), more.begin(), more.end());
  options.settings = settings;
  options.arguments = {"client", target, results, "DC_NOP"};
  return options;
}

// The callback line of the one command, once written (or "").
std::string callback_line(const std::string& results) {
  for (const std::string& line : quarlo_test::lines_once_written(results, 2)) {
    if (line.rfind("callback DC_NOP ", 0) == 0) return line;
  }
  return "";
}

struct DaemonBoundCase {
  const char* name;
  Lie lie;
  std::vector<std::string> settings;
  // What the error stack says ended the wait.
  const char* reason;
};

const DaemonBoundCase kDaemonBounds[] = {
    {"silent_session_deadline",
     Lie::kSilent,
     {"SEC_TCP_SESSION_DEADLINE=5"},
     "did not answer the request; timed out after 5 s, the session deadline "
     "(SEC_TCP_SESSION_DEADLINE)"},
    {"never_answers_session_deadline",
     Lie::kNeverAnswers,
     {"SEC_TCP_SESSION_DEADLINE=5"},
     "did not answer the request; timed out after 5 s, the session deadline "
     "(SEC_TCP_SESSION_DEADLINE)"},
    {"yes_without_call_back_session_deadline",
     Lie::kYesWithoutCallBack,
     {"SEC_TCP_SESSION_DEADLINE=5"},
     "accepted the request, and no daemon connected back; timed out after 5 s, the session "
     "deadline (SEC_TCP_SESSION_DEADLINE)"},
    {"never_answers_command_time_out",
     Lie::kNeverAnswers,
     {},
     "did not answer the request; timed out after 10 s, the command's time-out"},
};

class BrokerDaemonWaitBounds : public ::testing::TestWithParam<DaemonBoundCase> {};

// The daemon's wait used to take the socket's deadline, else 600 s, and to
// name the handshake's bound when it ended.
TEST_P(BrokerDaemonWaitBounds, TheWaitEndsAtItsBoundSayingWhich) {
  const DaemonBoundCase& c = GetParam();
  LyingBroker broker(c.lie);
  ASSERT_TRUE(broker.ok());
  quarlo_test::TempDir files;
  const std::string results = files / "results";
  const Clock::time_point start = Clock::now();
  quarlo_test::TestDaemon client(client_daemon_options(broker.target(), results, c.settings));
  ASSERT_TRUE(client.ok());
  const std::string called = callback_line(results);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  ASSERT_EQ(0u, called.rfind("callback DC_NOP success=0 ", 0)) << called << "\n" << client.log();
  EXPECT_NE(called.find("TCP connection to daemon at <127.0.0.1:9> failed: no connection came "
                        "back through the RLB server: the RLB server 127.0.0.1:"),
            std::string::npos)
      << called;
  EXPECT_NE(called.find(c.reason), std::string::npos) << called;
  // The handshake never began: its bound ended nothing.
  EXPECT_EQ(called.find("security handshake for DC_NOP"), std::string::npos) << called;
  // A backstop only: the text above says what ended the wait.
  EXPECT_LT(took, 60);
}

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerDaemonWaitBounds, ::testing::ValuesIn(kDaemonBounds),
                         quarlo_test::case_name<DaemonBoundCase>);

// Started with -port 0 the daemon has no command socket for the target to
// connect back to: the command fails with that reason, where it used to end
// the daemon on an assertion (status 4).
TEST(BrokerDaemonWithoutCommandSocket, TheCommandFailsWithItsReason) {
  LyingBroker broker(Lie::kNeverAnswers);
  ASSERT_TRUE(broker.ok());
  quarlo_test::TempDir files;
  const std::string results = files / "results";
  quarlo_test::TestDaemonOptions options = client_daemon_options(broker.target(), results, {});
  options.arguments.insert(options.arguments.begin(), {"-port", "0"});
  options.wait_for_address = false;
  quarlo_test::TestDaemon client(options);
  const std::string called = callback_line(results);
  ASSERT_EQ(0u, called.rfind("callback DC_NOP success=0 ", 0)) << called << "\n" << client.log();
  EXPECT_NE(called.find("RLBClient:6001:Cannot request a reversed connection from daemon at "
                        "<127.0.0.1:9>: this daemon has no command socket"),
            std::string::npos)
      << called;
  EXPECT_TRUE(client.running()) << client.log();
}

}  // namespace
}  // namespace broker_client_wait_bounds_test
