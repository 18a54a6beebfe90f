// The TCP socket's authentication run, reverse connections and raw lines,
// on real loopback connections.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_io/auth/authentication.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/quarlo_io/auth/authentication_test_support.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::ErrorStack;
using quarlo::ReliSock;
using quarlo::Sock;
using quarlo_test::AddressWorld;
using quarlo_test::LogCapture;

// Checks how a TCP socket authenticates, takes over a connection made from the other side and
// handles raw lines. The fixture joins client_ and server_ over loopback, so a test can run both
// ends of an authentication or hand client_'s connection to a third socket and still talk to
// server_. State is the common thread: a socket goes from virgin to reverse-connect pending, then
// to connected or back to virgin, and an authentication that was tried is remembered. The raw-line
// tests use a socket facing a plain descriptor instead, so the exact bytes can be seen.
class ReliSockSessionTest : public testing::Test {
 protected:
  ReliSockSessionTest() {
    quarlo_test::loopback_host(world_);
    // Ten is also the value the authentication test expects to find again once its own time-outs
    // have run out of use.
    client_.set_timeout_raw(10);
    server_.set_timeout_raw(10);
    EXPECT_TRUE(client_.connect_socketpair(server_));
  }
  AddressWorld world_;
  LogCapture log_;
  ReliSock client_;
  ReliSock server_;
};

TEST_F(ReliSockSessionTest, AnAuthenticationWithoutMethodsFailsAndIsNotRepeated) {
  ErrorStack errors;
  ErrorStack server_errors;
  // Filled beforehand so that the null check below proves that a failed run clears the caller's
  // pointer.
  char* method = strdup("stale");
  // The two ends use different overloads: the client's takes no key, the server's has a key to
  // fill in. Both need to take part, since each talks to the other.
  const quarlo_test::EndResults results = quarlo_test::run_ends(
      [&] { return client_.run_authentication("FS,GSI", &errors, 5, false, &method); },
      [&] {
        quarlo::CryptKey* key = nullptr;
        return server_.run_authentication(key, "FS", &server_errors, -1, false, nullptr);
      });
  EXPECT_EQ(0, results.client);
  EXPECT_EQ(0, results.server);
  EXPECT_EQ(nullptr, method);
  EXPECT_EQ(1003, errors.codeAt(0));
  EXPECT_STREQ("AUTHENTICATE", errors.subsystemAt(0));
  EXPECT_STREQ("Failed to authenticate with any method", errors.messageAt(0));
  EXPECT_EQ(1003, server_errors.codeAt(0));
  EXPECT_STREQ("unauthenticated@unmapped", client_.full_user());
  EXPECT_FALSE(client_.is_user_authenticated());
  EXPECT_EQ(nullptr, client_.auth_method_used());
  // A failed attempt counts as tried, and the repeated calls below depend on that.
  EXPECT_TRUE(client_.was_authentication_tried());
  // The attempt's time-out was the socket's only while it ran.
  EXPECT_EQ(10, client_.current_timeout());
  EXPECT_EQ(10, server_.current_timeout());

  // A second run answers the first one's result without a new attempt.
  errors.removeAll();
  // A method not offered before is named on purpose: even that starts nothing. The emptied error
  // stack shows it, since a failing attempt would have left code 1003 there again.
  EXPECT_EQ(0, client_.run_authentication("CLAIMTOBE", &errors, 5, false, nullptr));
  EXPECT_TRUE(errors.isEmpty());
  quarlo::CryptKey* key = nullptr;
  EXPECT_EQ(0, client_.run_authentication(key, "CLAIMTOBE", &errors, 5, false, nullptr));
  EXPECT_EQ(nullptr, key);
  EXPECT_TRUE(errors.isEmpty());
  EXPECT_STREQ("unauthenticated@unmapped", client_.full_user());
}

TEST_F(ReliSockSessionTest, AnAdoptedReverseConnectionBecomesThisSocketsConnection) {
  ReliSock waiting;
  waiting.mark_reverse_connect_pending();
  EXPECT_EQ(Sock::sock_reverse_connect_pending, waiting.state());

  // Noted before the hand-over, because client_ holds INVALID_SOCKET afterwards.
  const int handle = client_.get_file_desc();
  waiting.adopt_reverse_connection(&client_);
  EXPECT_EQ(Sock::sock_connected, waiting.state());
  EXPECT_EQ(handle, waiting.get_file_desc());
  EXPECT_EQ(1, waiting.is_client());
  // The descriptor has moved, not been shared: one owner is left, so client_ cannot close the
  // connection under the new holder.
  EXPECT_EQ(Sock::sock_virgin, client_.state());
  EXPECT_EQ(quarlo::INVALID_SOCKET, client_.get_file_desc());
  EXPECT_TRUE(log_.has_line_containing("REVERSE CONNECT bound to"));

  waiting.set_timeout_raw(10);
  const quarlo_test::Bytes body = quarlo_test::pattern(64);
  ASSERT_TRUE(quarlo_test::send_message(waiting, body));
  // server_ took no part in the swap and still receives over the same connection.
  EXPECT_EQ(body, quarlo_test::receive_message(server_, body.size()));
}

TEST_F(ReliSockSessionTest, AFailedReverseConnectionLeavesTheSocketVirgin) {
  ReliSock waiting;
  // Assigning a handle leaves the state virgin, which marking requires; a bound socket would fail
  // that assertion.
  ASSERT_EQ(1, waiting.assign_new_socket(quarlo::ADDRESS_PROTOCOL_IPV4));
  // An assigned handle is closed first.
  waiting.mark_reverse_connect_pending();
  EXPECT_EQ(quarlo::INVALID_SOCKET, waiting.get_file_desc());
  // Null reports that no connection came. The pending state ends there, and the socket is virgin
  // again and not a client.
  waiting.adopt_reverse_connection(nullptr);
  EXPECT_EQ(Sock::sock_virgin, waiting.state());
  EXPECT_EQ(0, waiting.is_client());
}

TEST(ReliSockReverseDeathTest, StatesAreAsserted) {
  AddressWorld world;
  quarlo_test::loopback_host(world);
  ReliSock bound;
  ASSERT_EQ(1, bound.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true));
  EXPECT_EXIT(bound.mark_reverse_connect_pending(), testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (_state == sock_virgin)"));
  // The opposite mistake: adopting without marking first is refused, even with the null that
  // reports a failure.
  ReliSock virgin;
  EXPECT_EXIT(
      virgin.adopt_reverse_connection(nullptr), testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("Assertion ERROR on (_state == sock_reverse_connect_pending)"));
}

// ---- raw lines ---------------------------------------------------------------------------

TEST(SockRawLineTest, ALineIsCutToTheBufferAndReadUpToItsNewline) {
  quarlo_test::ReliAndRaw pair;
  pair.send_raw({'a', 'b', 'c', 'd', 'e', 'f', '\n', 'n', 'e', 'x', 't', '\n'});
  char buffer[8];
  memset(buffer, 'Z', sizeof buffer);
  // A size of 4 leaves room for three characters and the terminator, so "abc" is stored and 3 is
  // the answer; "def" and the newline are read and dropped.
  EXPECT_EQ(3, pair.sock.read_raw_line(buffer, 4));
  EXPECT_STREQ("abc", buffer);
  // The cut part of the line is gone; the next line is whole.
  EXPECT_EQ(4, pair.sock.read_raw_line(buffer, sizeof buffer));
  EXPECT_STREQ("next", buffer);
  memset(buffer, 'Z', sizeof buffer);
  // With no room at all not even a terminator is written, which the untouched 'Z' shows.
  EXPECT_EQ(0, pair.sock.read_raw_line(buffer, 0));
  EXPECT_EQ('Z', buffer[0]);
}

TEST(SockRawLineTest, ALineEndsAtThePeersClose) {
  quarlo_test::ReliAndRaw pair;
  pair.send_raw({'p', 'a', 'r', 't'});
  // Closes only the sending direction, so the reader gets the four bytes and then the end of the
  // stream in place of a newline.
  shutdown(pair.raw, SHUT_WR);
  char buffer[16];
  EXPECT_EQ(4, pair.sock.read_raw_line(buffer, sizeof buffer));
  EXPECT_STREQ("part", buffer);
}

TEST(SockRawLineTest, AWrittenLineCountsTheTextOrFails) {
  quarlo_test::ReliAndRaw pair;
  // The newline is sent but not counted: 5 is the answer for six bytes on the wire.
  EXPECT_EQ(5, pair.sock.write_raw_line("hello"));
  // Zero is a success here, an empty line of one newline; failure is -1, so callers must not test
  // for zero.
  EXPECT_EQ(0, pair.sock.write_raw_line(""));
  const quarlo_test::Bytes expected = {'h', 'e', 'l', 'l', 'o', '\n', '\n'};
  EXPECT_EQ(expected, pair.recv_raw(expected.size()));

  // Shutting down its own sending side makes the next write fail at once, without depending on
  // when the peer closes.
  shutdown(pair.sock.get_file_desc(), SHUT_WR);
  EXPECT_EQ(-1, pair.sock.write_raw_line("lost"));
}

}  // namespace
