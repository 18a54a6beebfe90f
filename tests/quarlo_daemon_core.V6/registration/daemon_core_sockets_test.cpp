/*
 * Runs a daemon core's event loop over real sockets and checks when a registered handler is called
 * and how its registration ends. Most tests join two streams in a Pair, register the server end
 * with a Handler, send from the client end and turn the loop with runOnce or runUntil until the
 * call count shows the result. The Handler's result and its cancel_inside flag decide whether the
 * registration lives on, is cancelled from within the call, or is ended by the core together with
 * the stream. The last test leaves the sockets aside and covers the core's cookie, reached
 * directly and through the global daemonCore pointer.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "tests/support/address_world.h"

namespace {

// Counts its calls; cancels its own registration when asked to.
struct Handler : quarlo::Service {
  int calls = 0;
  // Keeping the stream has to be the default: any other result makes the core delete it, and most
  // streams here are local objects that it must not delete.
  int result = quarlo::DaemonCoreInterface::STREAM_KEPT;
  bool cancel_inside = false;
  // Has to be set before cancel_inside is turned on, because Ready goes through it.
  quarlo::DaemonCore* core = nullptr;
  int Ready(quarlo::Stream* stream) {
    ++calls;
    if (cancel_inside) core->Cancel_Socket(stream);
    return result;
  }
};

// The core stores handlers as members of Service, so the pointer is cast down to the base type.
// That is valid as long as the object registered with it is really a Handler.
quarlo::DaemonCoreInterface::SocketHandler ready_handler() {
  return static_cast<quarlo::DaemonCoreInterface::SocketHandler>(&Handler::Ready);
}

struct Pair {
  Pair() {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    addresses.set("IPV4_ADDRESS", "127.0.0.1");
    client.set_timeout_raw(5);
    server.set_timeout_raw(5);
    // Joins the two ends directly, so no listener or port is needed.
    EXPECT_TRUE(client.connect_socketpair(server));
  }
  quarlo_test::AddressWorld addresses;
  quarlo::ReliSock client;
  quarlo::ReliSock server;
};

TEST(DaemonCoreSockets, HandlerRunsWhenReadableAndNotBefore) {
  quarlo::DaemonCore core;
  Pair pair;
  Handler handler;
  ASSERT_GE(core.Register_Socket(&pair.server, "peer", ready_handler(), "Handler::Ready", &handler),
            0);
  // Nothing has been sent, so the cycle runs out its wait and reports no handler run.
  EXPECT_EQ(0, core.runOnce(50));
  EXPECT_EQ(0, handler.calls);
  pair.client.encode();
  int value = 7;
  ASSERT_TRUE(pair.client.code(value));
  ASSERT_TRUE(pair.client.end_of_message());
  EXPECT_TRUE(core.runUntil([&] { return handler.calls == 1; }, 5000));
  // The handler returned STREAM_KEPT, so its row outlives the call.
  EXPECT_EQ(1, core.registeredSocketCount());
}

TEST(DaemonCoreSockets, EveryConnectThatEndsInACycleGetsItsHandler) {
  quarlo::DaemonCore core;
  Pair pair;
  // A bare listening socket that never accepts: the kernel finishes the handshakes from the
  // backlog, and nobody writes to the connections.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(listener, 8));
  socklen_t length = sizeof(address);
  // The bind asked for port 0, so the port the kernel picked has to be read back before the target
  // can be written.
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  const std::string target = "<127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + ">";
  // Two outgoing connects under way at once; the peer never writes, so only
  // the connects' ends can run the handlers.
  quarlo::ReliSock first, second;
  Handler first_handler, second_handler;
  for (auto [sock, handler] :
       {std::pair{&first, &first_handler}, std::pair{&second, &second_handler}}) {
    ASSERT_NE(0, sock->connect(target.c_str(), 0, true, nullptr));
    // Each handler leaves the table on its first call, so its count can rest at exactly 1, as the
    // condition below needs for both at once.
    handler->cancel_inside = true;
    handler->core = &core;
    ASSERT_GE(core.Register_Socket(sock, "peer", ready_handler(), "Handler::Ready", handler), 0);
  }
  EXPECT_TRUE(
      core.runUntil([&] { return first_handler.calls == 1 && second_handler.calls == 1; }, 5000))
      << first_handler.calls << " " << second_handler.calls;
  close(listener);
}

TEST(DaemonCoreSockets, RegistrationErrorsAndEndings) {
  quarlo::DaemonCore core;
  Pair pair;
  Handler handler;
  handler.core = &core;
  // A null stream gives -1 and a stream already in the table gives -2; success is the row number,
  // zero or more.
  EXPECT_EQ(-1, core.Register_Socket(nullptr, "x", ready_handler(), "x", &handler));
  ASSERT_GE(core.Register_Socket(&pair.server, "x", ready_handler(), "x", &handler), 0);
  EXPECT_EQ(-2, core.Register_Socket(&pair.server, "x", ready_handler(), "x", &handler));

  // Cancelled inside its own handler: the row goes after the handler.
  handler.cancel_inside = true;
  pair.client.encode();
  int value = 1;
  ASSERT_TRUE(pair.client.code(value) && pair.client.end_of_message());
  EXPECT_TRUE(core.runUntil([&] { return handler.calls == 1; }, 5000));
  EXPECT_EQ(0, core.registeredSocketCount());
  // The row went when the handler returned, so there is nothing left to cancel.
  EXPECT_EQ(-1, core.Cancel_Socket(&pair.server));

  // A result other than STREAM_KEPT ends the registration and deletes the
  // stream, once.
  handler.cancel_inside = false;
  handler.result = 0;
  // Static because a member function of a local class cannot use the enclosing function's
  // automatic variables.
  static int deleted = 0;
  struct CountedSock : quarlo::ReliSock {
    ~CountedSock() override { ++deleted; }
  };
  // Allocated on the heap, since the core deletes it once the handler's result gives it up; the
  // test must not delete it as well.
  auto* owned = new CountedSock;
  owned->set_timeout_raw(5);
  quarlo::ReliSock peer;
  ASSERT_TRUE(peer.connect_socketpair(*owned));
  ASSERT_GE(core.Register_Socket(owned, "x", ready_handler(), "x", &handler), 0);
  peer.encode();
  ASSERT_TRUE(peer.code(value) && peer.end_of_message());
  // The same handler served the first part, so its count goes from 1 to 2.
  EXPECT_TRUE(core.runUntil([&] { return handler.calls == 2; }, 5000));
  EXPECT_EQ(0, core.registeredSocketCount());
  EXPECT_EQ(1, deleted);
  // One more cycle would show a second deletion if the core still held the stream.
  core.runOnce(50);
  EXPECT_EQ(1, deleted);
}

TEST(DaemonCoreSockets, PassedDeadlineRunsTheHandlerWithoutData) {
  quarlo::DaemonCore core;
  Pair pair;
  Handler handler;
  // One second in the past, so the deadline has already gone by at the first cycle and the handler
  // runs though the peer sent nothing.
  pair.server.set_due_time(quarlo_platform::wall_clock_seconds() - 1);
  ASSERT_GE(core.Register_Socket(&pair.server, "x", ready_handler(), "x", &handler), 0);
  EXPECT_EQ(1, core.runOnce(2000));
  EXPECT_EQ(1, handler.calls);
}

// A whole message as the stream frames it: the end flag, the length and
// an int of 8 bytes.
const std::string kWholeMessage("\x01\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x07", 13);

// Writes to the descriptor below the stream's own framing, which lets a test cut a message
// anywhere. A short write counts as failure, and MSG_NOSIGNAL turns a closed peer into an error
// instead of a signal.
bool send_raw(quarlo::ReliSock& sock, const std::string& bytes) {
  return ::send(sock.get_file_desc(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// Asked through the interface the layers under the core use; the wait
// belongs to the registration and ends with it, and its row, once freed,
// serves a plain registration again.
TEST(DaemonCoreSockets, WholeMessageWaitHoldsTheHandlerUntilTheLastByte) {
  quarlo::DaemonCore core;
  quarlo::DaemonCoreInterface& loop = core;
  Pair waiting;
  Handler handler;
  // The wait is a property of a registration, so asking before the stream is registered fails.
  EXPECT_FALSE(loop.waitForWholeMessages(&waiting.server));
  ASSERT_GE(core.Register_Socket(&waiting.server, "x", ready_handler(), "x", &handler), 0);
  ASSERT_TRUE(loop.waitForWholeMessages(&waiting.server));
  // Seven of the 13 bytes make the descriptor readable while the message is incomplete; the three
  // cycles that follow must all pass without a call.
  ASSERT_TRUE(send_raw(waiting.client, kWholeMessage.substr(0, 7)));
  for (int cycle = 0; cycle < 3; ++cycle) core.runOnce(50);
  EXPECT_EQ(0, handler.calls);
  ASSERT_TRUE(send_raw(waiting.client, kWholeMessage.substr(7)));
  // Asks for more than zero calls, not exactly one: the handler reads nothing, so the waiting
  // bytes may run it again.
  EXPECT_TRUE(core.runUntil([&] { return handler.calls > 0; }, 5000));

  EXPECT_EQ(1, core.Cancel_Socket(&waiting.server));
  Pair plain;
  Handler plain_handler;
  ASSERT_GE(core.Register_Socket(&plain.server, "x", ready_handler(), "x", &plain_handler), 0);
  // Three bytes are no whole message, yet must run this handler; a wait left over in the reused
  // row would hold it back.
  ASSERT_TRUE(send_raw(plain.client, kWholeMessage.substr(0, 3)));
  EXPECT_TRUE(core.runUntil([&] { return plain_handler.calls > 0; }, 5000));
}

TEST(DaemonCoreSockets, CookieCopiesAndTheOneBeforeStillMatches) {
  quarlo::DaemonCore core;
  int length = 0;
  unsigned char* bytes = nullptr;
  EXPECT_FALSE(core.copyCookie(length, bytes));
  const unsigned char first[] = "first-cookie";
  const unsigned char second[] = "second";
  // Lengths leave out the terminating zero: 12 for "first-cookie" and 6 for "second".
  core.setCookie(12, first);
  core.setCookie(6, second);
  EXPECT_TRUE(core.cookieMatches("second"));
  EXPECT_TRUE(core.cookieMatches("first-cookie"));
  EXPECT_FALSE(core.cookieMatches("third"));
  EXPECT_FALSE(core.cookieMatches(nullptr));
  // The copy is of the current cookie, not the one before, and belongs to the caller, who releases
  // it with free.
  ASSERT_TRUE(core.copyCookie(length, bytes));
  EXPECT_EQ(6, length);
  EXPECT_EQ(0, std::memcmp(bytes, "second", 6));
  // The output must be empty: a set pointer is not overwritten.
  EXPECT_FALSE(core.copyCookie(length, bytes));
  std::free(bytes);

  // Without a daemon core in the process there is no cookie.
  quarlo::daemonCore = nullptr;
  unsigned char* none = nullptr;
  EXPECT_FALSE(quarlo::dc_copy_cookie(length, none));
  quarlo::daemonCore = &core;
  EXPECT_TRUE(quarlo::dc_copy_cookie(length, none));
  std::free(none);
  // The core is a local about to be destroyed, so the global must not go on pointing at it.
  quarlo::daemonCore = nullptr;
}

}  // namespace
