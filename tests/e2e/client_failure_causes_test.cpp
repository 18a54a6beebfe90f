// Every command the client library fails carries its cause on the error
// stack, so that any client program shows it: here the test daemon's client,
// run as someone at a terminal would run it, against a host name that does
// not resolve (the accounts' namespace answers names from files only, so no
// query leaves the machine), a port nobody listens on, a real peer on
// 127.0.0.1 that answers HTTP, and a daemon that refuses the handshake.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/admin_command_clients.h"
#include "tests/support/files_test_support.h"
#include "tests/support/local_servers.h"
#include "tests/support/test_accounts.h"
#include "tests/support/test_daemon_fixture.h"

namespace client_failure_causes_test {
namespace {

using quarlo_test::TempDir;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

constexpr char kHttpAnswer[] =
    "HTTP/1.1 400 Bad Request\r\nServer: test\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A web server's manners on 127.0.0.1: it reads what comes, answers 400 and
// hangs up, for each connection until stopped. Every wait is bounded.
class HttpAnswerer {
 public:
  HttpAnswerer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpAnswerer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd item{listener_, POLLIN, 0};
      if (::poll(&item, 1, 100) <= 0) continue;
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      pollfd readable{peer, POLLIN, 0};
      char request[4096];
      if (::poll(&readable, 1, 5000) > 0) (void)::recv(peer, request, sizeof request, 0);
      (void)::send(peer, kHttpAnswer, sizeof kHttpAnswer - 1, MSG_NOSIGNAL);
      ::close(peer);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ClientCase {
  const char* what;
  std::string target;
  std::string cause;   // on the error stack: in the result file and on standard error
  std::string in_log;  // a fragment of the client's log; "" for none asked
};

TEST(ClientFailureCauses, EachFailedCommandSaysItsCause) {
  std::string why_not;
  if (!quarlo_test::TestAccounts::enter(&why_not)) GTEST_SKIP() << why_not;
  HttpAnswerer http;
  ASSERT_GT(http.port(), 0);
  const std::string web = "<127.0.0.1:" + std::to_string(http.port()) + ">";
  // A daemon that takes a method the client does not offer.
  TestDaemon strict(quarlo_test::admin_daemon_options({"SEC_DEFAULT_AUTHENTICATION_METHODS=FS"}));
  ASSERT_TRUE(strict.ok());
  const std::string nobody =
      "<127.0.0.1:" + std::to_string(quarlo_test::free_loopback_port()) + ">";
  const ClientCase cases[] = {
      {"a host that does not resolve", "<no-such-host.invalid:9618>",
       "TIREL:6001:Can't connect to daemon <no-such-host.invalid:9618>: the host "
       "\"no-such-host.invalid\" of \"<no-such-host.invalid:9618>\" does not resolve",
       ""},
      {"a name that is no address", "no-such-host.invalid",
       "\"no-such-host.invalid\" is not a daemon's address of the form <IP:PORT>", ""},
      {"a refused connection", nobody,
       "SECMAN:2003:TCP connection to daemon at " + nobody + " failed: Connection refused.", ""},
      {"a peer that answers HTTP", web,
       "SECMAN:2011:the peer at " + web +
           " does not speak the command protocol, so it is no daemon; its first bytes were "
           "\"HTTP/1.1 400 Bad Request??Server: test??Content-Length: 0??Conne\"",
       "IO: Incoming packet header unrecognized : 48 54 54 50 2f"},
      {"a handshake refused", strict.address(),
       "SECMAN:2005:Protocol Error: No auth methods. The daemon at " + strict.loopback_address() +
           " takes none of the methods this client offers (\"CLAIMTOBE\").",
       "SECMAN: no auth method!, failing."},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir files;
    const std::string answers = files / "answers";
    TestDaemonOptions options = quarlo_test::admin_daemon_options(
        {"SEC_USE_FAMILY_SESSION=false", "ALLOW_CLIENT=*", "TESTD_CLIENT_EXIT_WHEN_DONE=true"});
    options.arguments = {"-port", "0", "client", c.target, answers, "DC_NOP"};
    options.wait_for_address = false;
    options.report = false;
    TestDaemon client(options);
    EXPECT_EQ(1, client.wait_for_exit(60000));
    const std::string errors = client.errors();
    EXPECT_NE(errors.find("test daemon: client: DC_NOP failed: "), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.cause), std::string::npos) << errors;
    // Not blamed on the command when the peer is no daemon.
    EXPECT_EQ(errors.find("closed the connection"), std::string::npos) << errors;
    const std::string result = quarlo_test::read_file(answers);
    EXPECT_NE(result.find("callback DC_NOP success=0"), std::string::npos) << result;
    EXPECT_NE(result.find(c.cause), std::string::npos) << result;
    if (!c.in_log.empty()) {
      EXPECT_TRUE(client.log_has(c.in_log)) << client.log();
    }
  }
}

}  // namespace
}  // namespace client_failure_causes_test
