// Indirect connections of the TCP socket, in one process: a shared-port
// target on this host handed to a real endpoint through a loopback pair
// (before its server's port is known, or because the target is this daemon
// itself), a shared-port server that closes before the id could be sent,
// and broker targets with and without a registered broker client. After
// every failing case the process holds no descriptor it did not hold before.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/tcp/reverse_connect_client.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "tests/quarlo_io/shared_port/shared_port_test_support.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"

namespace reli_sock_indirect_test {
namespace {

using quarlo::CONNECT_IN_PROGRESS;
using quarlo::CONNECT_NOT_HANDLED;
using quarlo::ReliSock;
using quarlo::SharedPortEndpoint;
using quarlo::Sock;
using quarlo_test::AddressWorld;
using quarlo_test::Bytes;
using quarlo_test::LogCapture;
using quarlo_test::PrivateStateRoot;
using quarlo_test::PumpKeepingCore;

const Bytes kPing = {'p', 'i', 'n', 'g'};
const Bytes kPong = {'p', 'o', 'n', 'g'};

class ReliSockSharedPortTest : public testing::Test {
 protected:
  ReliSockSharedPortTest() { quarlo_test::loopback_host(world_); }

  // The one connection the endpoint queued, as the daemon core's loop
  // receives it; null when none came.
  static ReliSock* served_connection(PumpKeepingCore& core) {
    if (!core.wait_for_work(1)) return nullptr;
    core.run_pump_work();
    if (core.handed.size() != 1) return nullptr;
    auto* served = dynamic_cast<ReliSock*>(core.handed[0]);
    if (served) served->set_timeout_raw(quarlo_test::kSocketTimeout);
    return served;
  }

  // A message each way between the two ends.
  static void expect_round_trip(ReliSock& ours, ReliSock& served) {
    ASSERT_TRUE(quarlo_test::send_message(ours, kPing));
    EXPECT_EQ(kPing, quarlo_test::receive_message(served, kPing.size()));
    ASSERT_TRUE(quarlo_test::send_message(served, kPong));
    EXPECT_EQ(kPong, quarlo_test::receive_message(ours, kPong.size()));
  }

  AddressWorld world_;
  PrivateStateRoot root_;
  LogCapture log_;
};

TEST_F(ReliSockSharedPortTest, AnEndpointOfThisHostGetsTheOtherEndOfALoopbackPair) {
  const char* target = "<127.0.0.1:0?sock=x>";
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    log_.clear();
    PumpKeepingCore core;
    SharedPortEndpoint endpoint("x");
    ASSERT_TRUE(endpoint.StartListener());
    ReliSock sock;
    sock.set_timeout_raw(quarlo_test::kSocketTimeout);
    if (non_blocking) {
      ASSERT_EQ(CONNECT_IN_PROGRESS, sock.connect(target, 0, true, nullptr));
      EXPECT_EQ(Sock::sock_connect_pending, sock.state());
      // As the event loop finishes it once the handle is writable.
      ASSERT_TRUE(quarlo_test::wait_writable(sock.get_file_desc()));
      ASSERT_EQ(1, sock.finish_connect());
    } else {
      ASSERT_EQ(1, sock.connect(target, 0, false, nullptr));
    }
    EXPECT_EQ(Sock::sock_connected, sock.state());
    EXPECT_TRUE(log_.has_line(
        std::string("Bypassing connection to shared port server, because its address is not yet "
                    "established; passing socket directly to ") +
        target + "."));
    // The pair's own connect leaves no trace in the target texts, and no id
    // goes to the endpoint: it is no shared-port server.
    EXPECT_STREQ(target, sock.connect_address_text());
    EXPECT_STREQ(target, sock.connect_target_text());
    EXPECT_EQ(nullptr, sock.target_shared_port_id());

    ReliSock* served = served_connection(core);
    ASSERT_NE(nullptr, served);
    // The two ends are one connection over loopback.
    EXPECT_EQ(sock.local_port(), served->peer_port());
    expect_round_trip(sock, *served);
  }
}

TEST_F(ReliSockSharedPortTest, ATargetThatIsThisDaemonItselfIsHandedOverLocally) {
  PumpKeepingCore core("<127.0.0.1:9618?sock=me>");
  SharedPortEndpoint endpoint("me");
  ASSERT_TRUE(endpoint.StartListener());
  ReliSock sock;
  sock.set_timeout_raw(quarlo_test::kSocketTimeout);
  ASSERT_EQ(1, sock.connect("<127.0.0.1:9618?sock=me>", 0, false, nullptr));
  EXPECT_TRUE(log_.has_line(
      "Bypassing connection to shared port server <127.0.0.1:9618?sock=me>, because that is me."));
  EXPECT_EQ(0, log_.count_containing("not yet established"));
  ReliSock* served = served_connection(core);
  ASSERT_NE(nullptr, served);
  expect_round_trip(sock, *served);
}

// Which targets are this daemon: host and port as its own address says,
// and its shared-port id when it has one. The bypass cases name endpoints
// that do not exist, so they fail after the decision.
TEST_F(ReliSockSharedPortTest, ThatIsMeComparesHostPortAndIdAsTexts) {
  struct Case {
    const char* own;
    const char* target;
    int result;
    const char* logged;
  };
  const char* me = "because that is me.";
  const char* no_pipe = "ERROR: SharedPortClient: Failed to open named pipe id ";
  const std::vector<Case> cases = {
      {"<127.0.0.1:9618?sock=me>", "<127.0.0.1:9618?sock=me>", 0, no_pipe},
      {"<127.0.0.1:9618>", "<127.0.0.1:9618?sock=any>", 0, no_pipe},
      {"<127.0.0.1:9618?sock=me>", "<127.0.0.1:9618?sock=other>", CONNECT_NOT_HANDLED, nullptr},
      {"<127.0.0.1:9618?sock=me>", "<127.0.0.1:9619?sock=me>", CONNECT_NOT_HANDLED, nullptr},
      {"<127.0.0.2:9618?sock=me>", "<127.0.0.1:9618?sock=me>", CONNECT_NOT_HANDLED, nullptr},
      // The same name, but no IP text to make a loopback pair on.
      {"<localhost:9618>", "<localhost:9618?sock=me>", 0,
       "Failed to connect to loopback socket, so failing to connect via local shared port access "
       "to "},
      // A tool has no address of its own.
      {nullptr, "<127.0.0.1:9618?sock=me>", CONNECT_NOT_HANDLED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.own ? c.own : "(no daemon core)") + " " + c.target);
    log_.clear();
    std::unique_ptr<PumpKeepingCore> core;
    if (c.own) core = std::make_unique<PumpKeepingCore>(c.own);
    const std::set<int> before = quarlo_test::open_descriptors();
    ReliSock sock;
    EXPECT_EQ(c.result, sock.try_indirect_connect(c.target, 0, false));
    EXPECT_EQ(c.result == 0 ? 1 : 0, log_.count_containing(me));
    if (c.logged) {
      EXPECT_TRUE(log_.has_line_containing(c.logged));
    }
    if (c.result == CONNECT_NOT_HANDLED) {
      EXPECT_STREQ(quarlo::Sinful(c.target).getSharedPortID(), sock.target_shared_port_id());
    }
    // A failed bypass holds no half of a pair.
    EXPECT_EQ(Sock::sock_virgin, sock.state());
    EXPECT_EQ(before, quarlo_test::open_descriptors());
  }
}

TEST_F(ReliSockSharedPortTest, AMissingEndpointFailsTheConnectAndLeavesNoDescriptor) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    log_.clear();
    const std::set<int> before = quarlo_test::open_descriptors();
    ReliSock sock;
    sock.set_timeout_raw(quarlo_test::kSocketTimeout);
    EXPECT_EQ(0, sock.connect("<127.0.0.1:0?sock=absent>", 0, non_blocking, nullptr));
    EXPECT_TRUE(
        log_.has_line_containing("ERROR: SharedPortClient: Failed to open named pipe id 'absent'"));
    EXPECT_EQ(Sock::sock_virgin, sock.state());
    EXPECT_EQ(quarlo::INVALID_SOCKET, sock.get_file_desc());
    EXPECT_EQ(before, quarlo_test::open_descriptors());
  }
}

// A listener on 127.0.0.2, another host as this process sees it.
class OtherHostListener {
 public:
  OtherHostListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000002);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, listen(fd, 4));
    port = quarlo_test::port_of(fd);
  }
  ~OtherHostListener() { close(fd); }
  OtherHostListener(const OtherHostListener&) = delete;
  OtherHostListener& operator=(const OtherHostListener&) = delete;

  // Accepts the next connection and closes it at once.
  bool accept_and_close() {
    pollfd item = {fd, POLLIN, 0};
    if (poll(&item, 1, quarlo_test::kWaitMs) != 1) return false;
    const int accepted = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return false;
    close(accepted);
    return true;
  }

  int fd = -1;
  int port = 0;
};

TEST_F(ReliSockSharedPortTest, AServerThatClosesBeforeTheIdIsSentFailsTheConnect) {
  OtherHostListener server;
  const std::set<int> before = quarlo_test::open_descriptors();
  {
    ReliSock sock;
    sock.set_timeout_raw(5);
    const std::string target = "<127.0.0.2:" + std::to_string(server.port) + "?sock=ep>";
    ASSERT_EQ(CONNECT_IN_PROGRESS, sock.connect(target.c_str(), 0, true, nullptr));
    EXPECT_STREQ("ep", sock.target_shared_port_id());
    // The server takes the connection and closes it before the loop comes
    // back to the socket.
    ASSERT_TRUE(server.accept_and_close());
    ASSERT_TRUE(quarlo_test::wait_readable(sock.get_file_desc()));
    EXPECT_EQ(0, sock.finish_connect());
    ASSERT_NE(nullptr, sock.connect_failure_reason());
    EXPECT_STREQ("Failed to send shared port id.", sock.connect_failure_reason());
    EXPECT_TRUE(log_.has_line_containing("SharedPortClient: failed to send target id ep to "));
  }
  EXPECT_EQ(before, quarlo_test::open_descriptors());
}

// ---- broker targets ---------------------------------------------------------------------

const char* const kBrokerTarget = "<127.0.0.1:4000?RLBID=127.0.0.1:9620%2317>";

// A broker client of the test's own: "the peer" connects back to a
// listener of the test, and the target socket adopts what it accepted.
class ConnectBackClient : public quarlo::ReverseConnectClient {
 public:
  explicit ConnectBackClient(ReliSock* target) : target_(target) {
    ++alive;
    last = this;
  }
  ~ConnectBackClient() override {
    --alive;
    if (last == this) last = nullptr;
  }

  bool StartReverseConnect(quarlo::ErrorStack*, bool non_blocking) override {
    if (!start_succeeds) return false;
    target_->mark_reverse_connect_pending();
    if (!non_blocking) connect_back();
    return true;
  }
  void AbortReverseConnect() override {
    ++aborts;
    target_->adopt_reverse_connection(nullptr);
  }
  void TargetGone() override {
    ++targets_gone;
    target_ = nullptr;
  }

  // The peer's connection arrives; the target takes it over.
  void connect_back() {
    ReliSock listener;
    ASSERT_EQ(1, listener.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true));
    ASSERT_EQ(1, listener.listen());
    peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = quarlo_test::loopback_address(listener.local_port());
    ASSERT_EQ(0, ::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    ReliSock* accepted = listener.accept();
    ASSERT_NE(nullptr, accepted);
    target_->adopt_reverse_connection(accepted);
    delete accepted;
  }

  static quarlo::ReverseConnectClient* make(const char*, ReliSock* target) {
    return new ConnectBackClient(target);
  }

  static inline int alive = 0;
  static inline int aborts = 0;
  static inline int targets_gone = 0;
  static inline bool start_succeeds = true;
  static inline ConnectBackClient* last = nullptr;
  static inline int peer = -1;

 private:
  ReliSock* target_;
};

class ReliSockBrokerTest : public testing::Test {
 protected:
  ReliSockBrokerTest() {
    quarlo_test::loopback_host(world_);
    ConnectBackClient::alive = ConnectBackClient::aborts = ConnectBackClient::targets_gone = 0;
    ConnectBackClient::start_succeeds = true;
    ConnectBackClient::peer = -1;
    quarlo::register_reverse_connect_client_factory(&ConnectBackClient::make);
  }
  ~ReliSockBrokerTest() override {
    quarlo::register_reverse_connect_client_factory(nullptr);
    if (ConnectBackClient::peer >= 0) close(ConnectBackClient::peer);
  }

  // Whether bytes the peer writes arrive on sock.
  static bool reaches(ReliSock& sock) {
    if (write(ConnectBackClient::peer, "data", 4) != 4) return false;
    char got[4] = {};
    return sock.read_raw(got, 4) == 4 && std::string(got, 4) == "data";
  }

  AddressWorld world_;
  LogCapture log_;
};

TEST_F(ReliSockBrokerTest, WithoutARegisteredClientTheBrokerPathFails) {
  quarlo::register_reverse_connect_client_factory(nullptr);
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    log_.clear();
    const std::set<int> before = quarlo_test::open_descriptors();
    ReliSock sock;
    EXPECT_EQ(0, sock.connect(kBrokerTarget, 0, non_blocking, nullptr));
    EXPECT_TRUE(log_.has_line("Failed to reverse connect to <127.0.0.1:4000> via RLB."));
    EXPECT_EQ(Sock::sock_virgin, sock.state());
    EXPECT_EQ(before, quarlo_test::open_descriptors());
  }
}

TEST_F(ReliSockBrokerTest, ABlockingReverseConnectionIsAdoptedAndTheClientReleased) {
  ReliSock sock;
  sock.set_timeout_raw(quarlo_test::kSocketTimeout);
  ASSERT_EQ(1, sock.connect(kBrokerTarget, 0, false, nullptr));
  EXPECT_EQ(Sock::sock_connected, sock.state());
  EXPECT_EQ(1, sock.is_client());
  EXPECT_EQ(0, ConnectBackClient::alive);
  EXPECT_TRUE(reaches(sock));
}

TEST_F(ReliSockBrokerTest, ANonBlockingOneIsPendingUntilTheClientCompletesIt) {
  ReliSock sock;
  sock.set_timeout_raw(quarlo_test::kSocketTimeout);
  ASSERT_EQ(CONNECT_IN_PROGRESS, sock.connect(kBrokerTarget, 0, true, nullptr));
  EXPECT_EQ(Sock::sock_reverse_connect_pending, sock.state());
  ASSERT_EQ(1, ConnectBackClient::alive);
  ConnectBackClient::last->connect_back();
  EXPECT_EQ(Sock::sock_connected, sock.state());
  EXPECT_EQ(0, ConnectBackClient::alive);
  EXPECT_TRUE(reaches(sock));
}

TEST_F(ReliSockBrokerTest, ClosingAPendingSocketAbortsItsReverseConnection) {
  const std::set<int> before = quarlo_test::open_descriptors();
  ReliSock sock;
  ASSERT_EQ(CONNECT_IN_PROGRESS, sock.connect(kBrokerTarget, 0, true, nullptr));
  sock.close_socket();
  EXPECT_EQ(1, ConnectBackClient::aborts);
  EXPECT_EQ(Sock::sock_virgin, sock.state());
  EXPECT_EQ(0, ConnectBackClient::alive);
  EXPECT_EQ(before, quarlo_test::open_descriptors());
}

// Its owner destroying a pending socket: the client hears that the target
// is gone, and no handler runs on a socket being destroyed.
TEST_F(ReliSockBrokerTest, DestroyingAPendingSocketTellsTheClientWithoutAborting) {
  {
    ReliSock sock;
    ASSERT_EQ(CONNECT_IN_PROGRESS, sock.connect(kBrokerTarget, 0, true, nullptr));
    ASSERT_EQ(1, ConnectBackClient::alive);
  }
  EXPECT_EQ(1, ConnectBackClient::targets_gone);
  EXPECT_EQ(0, ConnectBackClient::aborts);
  EXPECT_EQ(0, ConnectBackClient::alive);
}

TEST_F(ReliSockBrokerTest, AClientThatFailsToStartStaysAttachedUntilTheSocketGoes) {
  ConnectBackClient::start_succeeds = false;
  {
    ReliSock sock;
    EXPECT_EQ(0, sock.connect(kBrokerTarget, 0, false, nullptr));
    EXPECT_TRUE(log_.has_line("Failed to reverse connect to <127.0.0.1:4000> via RLB."));
    EXPECT_EQ(1, ConnectBackClient::alive);
  }
  EXPECT_EQ(0, ConnectBackClient::alive);
}

// Without the log captured: the fatal text goes to standard error.
TEST(ReliSockBrokerDeathTest, CancellingWithoutAClientAndASecondAttemptAreFatal) {
  AddressWorld world;
  quarlo_test::loopback_host(world);
  ReliSock without_client;
  EXPECT_EXIT(without_client.cancel_broker_connect(), testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (m_rlb_client.get())"));
  quarlo::register_reverse_connect_client_factory(&ConnectBackClient::make);
  ConnectBackClient::start_succeeds = false;
  {
    ReliSock tried;
    ASSERT_EQ(0, tried.connect(kBrokerTarget, 0, false, nullptr));
    EXPECT_EXIT(tried.connect(kBrokerTarget, 0, false, nullptr), testing::ExitedWithCode(4),
                quarlo_test::regex_quoted("Assertion ERROR on (!m_rlb_client.get())"));
  }
  quarlo::register_reverse_connect_client_factory(nullptr);
}

}  // namespace
}  // namespace reli_sock_indirect_test
