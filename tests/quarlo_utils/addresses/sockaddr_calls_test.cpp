#include "quarlo_utils/addresses/sockaddr_calls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quarlo_utils/addresses/address_texts.h"
#include "tests/support/address_world.h"
#include "tests/support/death_text.h"

namespace quarlo {
namespace sockaddr_calls_test {
namespace {

using quarlo_test::address_of;
using quarlo_test::AddressWorld;
using quarlo_test::text_of;

// A socket closed when the test leaves.
class Socket {
 public:
  // SOCK_CLOEXEC keeps the descriptor from passing to a program started with exec.
  Socket(int family, int type) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {}
  // Takes over a descriptor made elsewhere, such as by accept. A negative one is held but not
  // closed.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opening a socket is not proof enough: a host can support IPv6 sockets and still have no ::1
// address, so a bind is tried as well.
bool ipv6_loopback_usable() {
  Socket s(AF_INET6, SOCK_DGRAM);
  return s.fd() >= 0 && sockaddr_bind(s.fd(), address_of("::1")) == 0;
}

class SockaddrCallsTest : public ::testing::TestWithParam<const char*> {
 protected:
  // A skip here also keeps the test body from running. The colon in the parameter marks it as
  // IPv6.
  void SetUp() override {
    if (std::strchr(GetParam(), ':') && !ipv6_loopback_usable()) {
      GTEST_SKIP() << "this host has no IPv6 loopback";
    }
  }
  int family() const { return std::strchr(GetParam(), ':') ? AF_INET6 : AF_INET; }
};

TEST_P(SockaddrCallsTest, BindToPortZeroAndReadTheNameBack) {
  Socket s(family(), SOCK_STREAM);
  ASSERT_EQ(sockaddr_bind(s.fd(), address_of(GetParam())), 0) << strerror(errno);
  quarlo_sockaddr bound;
  ASSERT_EQ(sockaddr_getsockname(s.fd(), bound), 0);
  EXPECT_EQ(bound.ip_text(false), GetParam());
  EXPECT_NE(bound.port_number(), 0);
  EXPECT_EQ(port_of_sinful_text(local_sinful_of_socket(s.fd())), bound.port_number());
  // The socket is bound to a definite address, so there is no wildcard to replace and both texts
  // must agree.
  EXPECT_EQ(std::string(local_sinful_of_socket(s.fd())), bound.sinful_text_exact().c_str());
}

TEST_P(SockaddrCallsTest, TcpConnectAndAcceptFillThePeer) {
  Socket listener(family(), SOCK_STREAM);
  ASSERT_EQ(sockaddr_bind(listener.fd(), address_of(GetParam())), 0);
  ASSERT_EQ(::listen(listener.fd(), 1), 0);
  quarlo_sockaddr server;
  ASSERT_EQ(sockaddr_getsockname(listener.fd(), server), 0);

  Socket client(family(), SOCK_STREAM);
  // Connecting before accepting works in one thread because the kernel completes the handshake for
  // a listening socket and queues the connection.
  ASSERT_EQ(sockaddr_connect(client.fd(), server), 0) << strerror(errno);
  quarlo_sockaddr peer;
  Socket accepted(sockaddr_accept(listener.fd(), peer));
  ASSERT_GE(accepted.fd(), 0);
  quarlo_sockaddr client_name, seen_from_client;
  ASSERT_EQ(sockaddr_getsockname(client.fd(), client_name), 0);
  // What the server learns from accept must be the name the client's own socket reports.
  EXPECT_TRUE(peer == client_name);
  ASSERT_EQ(sockaddr_getpeername(client.fd(), seen_from_client), 0);
  EXPECT_TRUE(seen_from_client == server);

  // A stream socket names no sender: "no address", not the end of the process.
  ASSERT_EQ(::send(client.fd(), "x", 1, 0), 1);
  char byte = 0;
  // Starts as a known address, so a wrapper that left the old value in place would fail the family
  // check below.
  quarlo_sockaddr sender = address_of("10.0.0.1");
  EXPECT_EQ(sockaddr_recvfrom(accepted.fd(), &byte, 1, 0, sender), 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_FALSE(sender.has_known_family());
}

TEST_P(SockaddrCallsTest, UdpSendtoAndRecvfromGiveTheSender) {
  Socket receiver(family(), SOCK_DGRAM), sender_socket(family(), SOCK_DGRAM);
  ASSERT_EQ(sockaddr_bind(receiver.fd(), address_of(GetParam())), 0);
  // Binding the sender as well gives it a port that can be read before sending and compared with
  // the one received.
  ASSERT_EQ(sockaddr_bind(sender_socket.fd(), address_of(GetParam())), 0);
  quarlo_sockaddr target, source;
  ASSERT_EQ(sockaddr_getsockname(receiver.fd(), target), 0);
  ASSERT_EQ(sockaddr_getsockname(sender_socket.fd(), source), 0);

  ASSERT_EQ(sockaddr_sendto(sender_socket.fd(), "hello", 5, 0, target), 5);
  // Zero-filled and longer than the message, so the five received bytes end in a NUL for the
  // string comparison.
  char buffer[16] = {};
  quarlo_sockaddr from;
  ASSERT_EQ(sockaddr_recvfrom(receiver.fd(), buffer, sizeof buffer, 0, from), 5);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_TRUE(from == source);

  // Nothing waiting: the failure comes back unchanged, the sender untouched.
  const quarlo_sockaddr before = from;
  // MSG_DONTWAIT turns the empty queue into an immediate EAGAIN; without it the call would block
  // forever.
  EXPECT_EQ(sockaddr_recvfrom(receiver.fd(), buffer, sizeof buffer, MSG_DONTWAIT, from), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(from == before);
}

INSTANTIATE_TEST_SUITE_P(Loopback, SockaddrCallsTest, ::testing::Values("127.0.0.1", "::1"));

TEST(SockaddrCalls, WildcardNameBecomesTheLocalAddressWithTheBoundPort) {
  AddressWorld world;
  world.set("NETWORK_HOSTNAME", "node7");
  // Supplies the address that is expected to replace the wildcard below, so the result does not
  // depend on the interfaces of this host.
  world.set("NETWORK_INTERFACE", "127.0.0.1");
  Socket s(AF_INET, SOCK_STREAM);
  ASSERT_EQ(sockaddr_bind(s.fd(), address_of("0.0.0.0")), 0);
  quarlo_sockaddr raw, local;
  ASSERT_EQ(sockaddr_getsockname(s.fd(), raw), 0);
  ASSERT_EQ(sockaddr_getsockname_local(s.fd(), local), 0);
  EXPECT_TRUE(raw.is_unspecified());
  EXPECT_EQ(text_of(local), "127.0.0.1");
  // Just the address is replaced; the port must remain the bound one, or nobody could connect to
  // the result.
  EXPECT_EQ(local.port_number(), raw.port_number());
  EXPECT_EQ(std::string(local_sinful_of_socket(s.fd())),
            "<127.0.0.1:" + std::to_string(raw.port_number()) + ">");

  // A bound address that is not a wildcard stays as it is.
  Socket t(AF_INET, SOCK_STREAM);
  ASSERT_EQ(sockaddr_bind(t.fd(), address_of("127.0.0.2")), 0);
  ASSERT_EQ(sockaddr_getsockname_local(t.fd(), local), 0);
  EXPECT_EQ(text_of(local), "127.0.0.2");
}

TEST(SockaddrCalls, LinkLocalTargetsFailWithEinvalAndTheProcessLivesOn) {
  Socket s(AF_INET6, SOCK_DGRAM);
  if (s.fd() < 0) GTEST_SKIP() << "this host has no IPv6 sockets";
  const quarlo_sockaddr link_local = address_of("fe80::1", 9618);
  // Cleared before each call, so that EINVAL cannot be left over from the one before.
  errno = 0;
  EXPECT_EQ(sockaddr_bind(s.fd(), link_local), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(sockaddr_connect(s.fd(), link_local), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(sockaddr_sendto(s.fd(), "x", 1, 0, link_local), -1);
  EXPECT_EQ(errno, EINVAL);
  // The socket was never bound by any of them.
  quarlo_sockaddr name;
  // A connect or sendto that had gone through would have made the kernel pick a port for the
  // socket.
  ASSERT_EQ(sockaddr_getsockname(s.fd(), name), 0);
  EXPECT_EQ(name.port_number(), 0);
}

TEST(SockaddrCalls, FailuresOfTheHostCallComeBackUnchanged) {
  quarlo_sockaddr out = address_of("10.0.0.1", 1);
  const quarlo_sockaddr before = out;
  EXPECT_EQ(sockaddr_getsockname(-1, out), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(sockaddr_getpeername(-1, out), -1);
  EXPECT_EQ(sockaddr_accept(-1, out), -1);
  EXPECT_TRUE(out == before);
  EXPECT_STREQ(local_sinful_of_socket(-1), "");
  // A valid descriptor without a peer, to tell ENOTCONN apart from the EBADF above.
  Socket unconnected(AF_INET, SOCK_STREAM);
  EXPECT_EQ(sockaddr_getpeername(unconnected.fd(), out), -1);
  EXPECT_EQ(errno, ENOTCONN);
}

TEST(SockaddrCallsDeathTest, ScopeIdLookupEndsTheProcess) {
  // The call runs in a child process, so its exit with status 4 does not end the test program.
  EXPECT_EXIT(ipv6_get_scope_id(), ::testing::ExitedWithCode(4),
              quarlo_test::regex_quoted(
                  "ipv6_get_scope_id is not implemented on this platform.  In practice this "
                  "means IPv6 does not work on Windows."));
}

}  // namespace
}  // namespace sockaddr_calls_test
}  // namespace quarlo
