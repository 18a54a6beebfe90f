// Messages and the messenger without a daemon: settings and deadlines,
// the completion steps and the single callback, cancellation, the exchange
// of a TwoJovalinMsg over a real loopback connection with the wait
// registered on a stand-in daemon core, postponement while descriptors are
// short, cancellation of a start whose connect never completes,
// ChildAliveMsg retries, and the fatal errors of misuse.
#include "quarlo_daemon_client/messages/dc_message.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_platform/clock/clock.h"
#include "tests/quarlo_daemon_client/messages/messenger_core.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/address_world.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/refused_port.h"

namespace dc_message_test {
namespace {

using quarlo::classy_counted_ptr;
using quarlo::DCMessenger;
using quarlo::DCMsg;
using quarlo::DCMsgCallback;
using quarlo_test::LogCapture;
using quarlo_test::MessengerCore;
using quarlo_test::ReliPair;

// Counts the callbacks it receives and what the message said then.
class Completion : public quarlo::Service {
 public:
  // Status and error text are copied while the callback runs, so a later change to the message
  // can't alter what a test compares. The counter shows a callback that fires twice or not at all.
  void done(DCMsgCallback* callback) {
    ++calls;
    status = callback->getMessage()->deliveryStatus();
    errors = callback->getMessage()->errorText();
  }
  // The cast turns a Completion member into the handler type the callback takes; it holds because
  // the object passed with it is this Completion. The callback is given a plain pointer, so this
  // object must still be alive when a message is delivered.
  classy_counted_ptr<DCMsgCallback> make() {
    return new DCMsgCallback(static_cast<DCMsgCallback::Handler>(&Completion::done), this);
  }
  int calls = 0;
  DCMsg::MsgStatus status = DCMsg::MSG_NOT_YET;
  std::string errors;
};

classy_counted_ptr<quarlo::Daemon> daemon_at(int port) {
  const std::string address = "<127.0.0.1:" + std::to_string(port) + ">";
  return new quarlo::Daemon(quarlo::DT_ANY, address.c_str());
}

jovalin::Jovalin record_with(const char* name, int value) {
  jovalin::Jovalin record;
  record.InsertInt(name, value);
  return record;
}

// The lookup's own result is ignored. The value starts at -1, which no test here writes, so it
// can't be taken for a sent number.
int int_attr(const jovalin::Jovalin& record, const char* name) {
  int64_t value = -1;
  record.ComputeAttrInt64(name, value);
  return static_cast<int>(value);
}

// Waits, bounded, until the socket has something to report.
void await_readable(quarlo::Sock& sock) {
  // The wait ends after 10 seconds at the latest. A peer that closes also makes the socket
  // readable, which the hang-up test relies on. A failed ASSERT here leaves only this helper, and
  // the calling test goes on.
  pollfd item = {sock.get_file_desc(), POLLIN, 0};
  ASSERT_EQ(1, poll(&item, 1, 10000));
}

// Settings for tests that go through a Daemon. Tests declare it first, so that it is destroyed
// last and the settings stay in force while messages and targets exist.
struct Tool {
  Tool() {
    quarlo_test::loopback_host(world);
    world.set("SEC_CLIENT_AUTHENTICATION_METHODS", "CLAIMTOBE");
  }
  quarlo_test::AddressWorld world;
};

TEST(DCMsgSettings, DeadlinesAndStatus) {
  classy_counted_ptr<DCMsg> msg = new quarlo::DCCommandOnlyMsg(quarlo::DC_NOP);
  const int64_t now = quarlo_platform::wall_clock_seconds();
  // The clock is read after the message was built, so the deadline may lie a little under now +
  // 600; five seconds of slack cover that.
  EXPECT_GE(msg->deadline(), now + 600 - 5);  // ten minutes by default
  EXPECT_STREQ("DC_NOP", msg->commandName());
  EXPECT_EQ(nullptr, msg->sessionIdOrNull());
  msg->setSecSessionId("s1");
  EXPECT_STREQ("s1", msg->sessionIdOrNull());
  msg->setSecSessionId(nullptr);
  EXPECT_EQ(nullptr, msg->sessionIdOrNull());

  // A deadline of 0 is numerically long past but means no deadline, so it needs its own row.
  const struct {
    const char* name;
    int64_t deadline;
    bool past;
  } cases[] = {{"in the past", now - 1, true},
               {"none (0) never expires", 0, false},
               {"in the future", now + 100, false}};
  for (const auto& c : cases) {
    msg->setDeadline(c.deadline);
    EXPECT_EQ(c.past, msg->pastDeadline()) << c.name;
  }
  // A negative delay removes the deadline: it is stored as 0, not as now - 1, which would already
  // have expired.
  msg->setDeadlineAfter(-1);
  EXPECT_EQ(0, msg->deadline());
  msg->setDeadlineAfter(30);
  EXPECT_NEAR(static_cast<double>(now + 30), static_cast<double>(msg->deadline()), 5);

  // The first final status stays: a success reported after a cancel must not hide the cancel.
  msg->setStatus(DCMsg::MSG_CANCELED);
  msg->setStatus(DCMsg::MSG_SUCCEEDED);
  EXPECT_EQ(DCMsg::MSG_CANCELED, msg->deliveryStatus());  // final
}

TEST(DCMessengerStart, RefusedBeforeAnyConnection) {
  Tool tool;
  // A listener that counts what reaches it: nothing may.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Port 0 lets the kernel choose a free port; getsockname then reads back which one it took.
  sockaddr_in address = quarlo_test::loopback_address(0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(listener, 4));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  auto target = daemon_at(ntohs(address.sin_port));

  // Both ways of refusing a start are covered, each with its own code in the error text. The two
  // cancel rows differ only in the debug level: at 0 the error is still recorded on the message,
  // but the failure line is not logged.
  const struct {
    const char* name;
    bool cancel;
    int cancel_level;
    const char* error;
    bool failure_line;
  } cases[] = {
      {"deadline in the past", false, static_cast<int>(quarlo::D_FAILURE),
       "TIREL:6008:deadline for delivery of this message expired", true},
      {"canceled before the start", true, static_cast<int>(quarlo::D_FAILURE),
       "TIREL:6007:operation was canceled", true},
      {"canceled quietly (level 0)", true, 0, "TIREL:6007:operation was canceled", false},
  };
  // The log capture is new for each row, otherwise the failure line of an earlier row would
  // satisfy or spoil the quiet one.
  for (const auto& c : cases) {
    LogCapture log;
    Completion completion;
    classy_counted_ptr<DCMsg> msg = new quarlo::DCStringMsg(quarlo::DC_NOP, "x");
    msg->attachCallback(completion.make().get());
    msg->setCancelDebugLevel(c.cancel_level);
    if (c.cancel) {
      msg->cancel();
    } else {
      msg->setDeadline(quarlo_platform::wall_clock_seconds() - 1);
    }
    target->sendMessage(msg.get());
    // The refusal is decided inside sendMessage, so the callback has already run when it returns
    // and no event loop is needed.
    EXPECT_EQ(1, completion.calls) << c.name;
    EXPECT_EQ(c.cancel ? DCMsg::MSG_CANCELED : DCMsg::MSG_FAILED, completion.status) << c.name;
    EXPECT_EQ(c.error, msg->errorText()) << c.name;
    EXPECT_EQ(c.failure_line, log.has_line_containing("Failed to send DC_NOP to ")) << c.name;
    // The message lets go of its callback once it has run, which keeps it from firing a second
    // time.
    EXPECT_FALSE(msg->hasCallback()) << c.name;
  }
  // The listener is non-blocking, so with nobody in its queue accept returns -1 at once instead of
  // hanging the test.
  EXPECT_EQ(-1, accept(listener, nullptr, nullptr));  // no connection was made
  close(listener);
}

// A TwoJovalinMsg written on a given connection, whose reply the stand-in
// core waits for.
struct WaitingExchange {
  // The body runs after all the members below are built, so the messenger and the message are
  // ready here. The order of the members matters: the core is installed before the messenger
  // exists and is removed last, and the messenger takes the address of pair.a, so the pair must
  // come before it.
  WaitingExchange() {
    msg->attachCallback(completion.make().get());
    // Writes both records and then begins to wait for the reply, which leaves pair.a registered
    // with the core when the constructor returns.
    messenger->writeMessage(msg.get(), &pair.a);
  }
  MessengerCore core;
  ReliPair pair;
  classy_counted_ptr<DCMessenger> messenger = new DCMessenger(&pair.a);
  Completion completion;
  classy_counted_ptr<quarlo::TwoJovalinMsg> msg =
      new quarlo::TwoJovalinMsg(quarlo::DC_NOP, record_with("First", 1), record_with("Second", 2));
};

// Two records out, the peer's two records back into the same message.
TEST(DCMessengerExchange, TwoJovalinMsgWaitsForItsReplyAndFiresOnce) {
  WaitingExchange x;
  // The names bind by position, so they must follow the order of the members in WaitingExchange.
  auto& [core, pair, messenger, completion, msg] = x;
  EXPECT_EQ(DCMsg::MSG_SUCCEEDED, msg->deliveryStatus());  // written, now waiting
  EXPECT_EQ(0, completion.calls);
  EXPECT_EQ(DCMessenger::RECEIVE_PENDING, messenger->pendingOperation());
  ASSERT_EQ(1u, core.sockets.count(&pair.a));
  EXPECT_EQ("DCMessenger::receiveMsgCallback DC_NOP", core.sockets.at(&pair.a).description);
  EXPECT_EQ("unauthenticated@unmapped", msg->peerIdentity());

  jovalin::Jovalin first, second;
  // The peer has to read both records and the end of the message, in the order they were sent,
  // before it turns its side round to encode the answer.
  pair.b.decode();
  ASSERT_TRUE(quarlo::getJovalin(pair.b, first));
  ASSERT_TRUE(quarlo::getJovalin(pair.b, second));
  ASSERT_TRUE(pair.b.end_of_message());
  EXPECT_EQ(1, int_attr(first, "First"));
  EXPECT_EQ(2, int_attr(second, "Second"));
  pair.b.encode();
  // The reply uses 10 and 20 where the request had 1 and 2, so the later checks prove that the
  // message now holds the peer's records and not its own.
  ASSERT_TRUE(quarlo::emitJovalin(pair.b, record_with("First", 10)));
  ASSERT_TRUE(quarlo::emitJovalin(pair.b, record_with("Second", 20)));
  ASSERT_TRUE(pair.b.end_of_message());

  // core.call runs the handler directly, whether or not data is there, so the test must first wait
  // for the reply to arrive.
  await_readable(pair.a);
  // STREAM_KEPT is the right answer for a socket that belongs to the test's pair and not to the
  // loop.
  EXPECT_EQ(quarlo::DaemonCoreInterface::STREAM_KEPT, core.call(&pair.a));
  EXPECT_EQ(1, completion.calls);
  EXPECT_EQ(DCMsg::MSG_SUCCEEDED, completion.status);
  EXPECT_EQ(10, int_attr(msg->first(), "First"));
  EXPECT_EQ(20, int_attr(msg->second(), "Second"));
  EXPECT_FALSE(messenger->hasPending());
  EXPECT_TRUE(core.sockets.empty());
}

TEST(DCMessengerExchange, PeerThatHangsUpEndsTheWaitInFailReceive) {
  LogCapture log;
  WaitingExchange x;
  auto& [core, pair, messenger, completion, msg] = x;
  pair.b.close_socket();  // the peer goes away while we wait
  await_readable(pair.a);
  core.call(&pair.a);
  EXPECT_EQ(1, completion.calls);
  EXPECT_EQ(DCMsg::MSG_FAILED, completion.status);
  // Only a part of the text is looked for, since the error stack may hold further entries around
  // this one.
  EXPECT_NE(std::string::npos, completion.errors.find("TIREL:6004:failed reading from socket"))
      << completion.errors;
  EXPECT_FALSE(messenger->hasPending());
  // A failed wait for the reply is logged with the same line as a failed send, although the
  // request itself was written.
  EXPECT_TRUE(log.has_line_containing("Failed to send DC_NOP to "));
}

// A reply that asks for the next one on the same socket, `more` times.
class ChainMsg : public quarlo::DCStringMsg {
 public:
  // With more = 2 three messages are taken: the counter goes 2, 1, 0 and the third one finds
  // nothing left to ask for.
  ChainMsg(int more) : DCStringMsg(quarlo::DC_NOP, ""), more_(more) {}
  MsgClosure onReceived(DCMessenger* messenger, quarlo::Sock* sock) override {
    ++received;
    if (more_-- > 0) {
      // awaitMessage asserts that no other message is pending, so this works only because the
      // messenger has let go of the current one before it calls onReceived. MSG_CONTINUES then
      // says that the exchange is not over yet.
      messenger->awaitMessage(this, sock);
      return MSG_CONTINUES;
    }
    return DCStringMsg::onReceived(messenger, sock);
  }
  int received = 0;

 private:
  int more_;
};

TEST(DCMessengerExchange, ReceiveDurationBoundsMessagesPerReadableEvent) {
  // The setting limits how long one readable event may go on taking messages. With "0" the handler
  // takes one and returns to the loop; "1000" leaves enough time for all three in a single call.
  const struct {
    const char* duration;
    int first_call_handles;
  } cases[] = {{"0", 1}, {"1000", 3}};
  for (const auto& c : cases) {
    quarlo_test::AddressWorld world;
    world.set("RECEIVE_MSGS_DURATION", c.duration);
    MessengerCore core;
    ReliPair pair;
    classy_counted_ptr<DCMessenger> messenger = new DCMessenger(&pair.a);
    classy_counted_ptr<ChainMsg> msg = new ChainMsg(2);
    messenger->awaitMessage(msg.get(), &pair.a);
    pair.b.encode();
    // All three messages are written before the handler runs once, so what the first call handles
    // depends on the setting and not on when the peer writes.
    for (const char* text : {"one", "two", "three"}) {
      std::string body = text;
      ASSERT_TRUE(pair.b.code(body));
      ASSERT_TRUE(pair.b.end_of_message());
    }
    await_readable(pair.a);
    core.call(&pair.a);
    EXPECT_EQ(c.first_call_handles, msg->received) << "duration " << c.duration;
    while (messenger->hasPending()) core.call(&pair.a);
    // The limit only spreads the work over more calls: with "0" the loop above handles the other
    // two, and no message is lost.
    EXPECT_EQ(3, msg->received);
    EXPECT_EQ("three", msg->text());
  }
}

TEST(DCMessengerStart, DescriptorLimitPostponesDeliveryByOneSecond) {
  Tool tool;
  MessengerCore core;
  LogCapture log;
  const quarlo_test::RefusedPort refused;
  auto target = daemon_at(refused.port());
  Completion completion;
  // Makes the core report a shortage of descriptors, so a start is postponed before any socket is
  // opened.
  core.limit_exceeded = true;
  for (auto type : {quarlo::Stream::reli_sock, quarlo::Stream::safe_sock}) {
    classy_counted_ptr<DCMsg> msg = new quarlo::DCCommandOnlyMsg(quarlo::DC_NOP);
    msg->setStreamType(type);
    msg->attachCallback(completion.make().get());
    target->sendMessage(msg.get());
    EXPECT_EQ(type == quarlo::Stream::safe_sock ? 2 : 1, core.last_extra);  // UDP counts two
    // One timer in each round, because fire removed the one from the round before.
    ASSERT_EQ(1u, core.timers.size());
    const auto timer = core.timers.begin();
    EXPECT_EQ(1u, timer->second.delay);
    EXPECT_EQ("DCMessenger::startCommandAfterDelay", timer->second.description);
    // The postponed start travels as the timer's handler data, which the core hands out only while
    // that timer runs.
    ASSERT_NE(nullptr, timer->second.data);
    // Canceled while postponed: the start fails at once when the timer runs.
    msg->cancel();
    // The limit is lifted for the timer's run, so that the start gets as far as noticing the
    // cancel and is not postponed again. It is put back afterwards for the next stream type.
    core.limit_exceeded = false;
    EXPECT_EQ(0, completion.calls);
    // fire takes the id by value, so it may erase the entry this iterator points to; the iterator
    // must not be used after this call.
    ASSERT_TRUE(core.fire(timer->first));
    core.limit_exceeded = true;
    EXPECT_EQ(1, completion.calls);
    EXPECT_EQ(DCMsg::MSG_CANCELED, completion.status);
    // Both rounds share one Completion, so the count starts again from zero.
    completion.calls = 0;
  }
  EXPECT_EQ(2, log.count_containing("Delaying delivery of DC_NOP to "));
  EXPECT_TRUE(log.has_line_containing(", because limit reached for 2 more"));
}

TEST(ChildAliveMsgRetries, ThreeTriesThenNoMore) {
  Tool tool;
  const quarlo_test::RefusedPort refused;
  auto target = daemon_at(refused.port());
  {
    // Blocking: the retries come at once, against a port nobody listens on.
    LogCapture log;
    // The third argument is the number of tries and the last one chooses blocking delivery.
    classy_counted_ptr<quarlo::ChildAliveMsg> msg =
        new quarlo::ChildAliveMsg(getpid(), 60, 3, 0.0, true);
    msg->setTimeout(5);
    target->sendMessageBlocking(msg.get());
    // Each number must show exactly once, which rules out both a skipped and a repeated try.
    for (const char* line : {"(try 1 of 3)", "(try 2 of 3)", "(try 3 of 3)"}) {
      EXPECT_EQ(1, log.count_containing(line)) << line;
    }
    EXPECT_EQ(3, log.count_containing("ChildAliveMsg: failed to send DC_CHILDALIVE to parent"));
    EXPECT_EQ(3, msg->triesSoFar());
  }
  {
    // Non-blocking: each retry is a 5-second timer.
    MessengerCore core;
    LogCapture log;
    Completion completion;
    classy_counted_ptr<quarlo::ChildAliveMsg> msg =
        new quarlo::ChildAliveMsg(getpid(), 60, 3, 0.0, false);
    msg->attachCallback(completion.make().get());
    // The cancel stays in force over the retries, so each attempt fails at once and the test
    // depends on neither the network nor real time.
    msg->cancel();  // every attempt fails before connecting
    target->sendMessage(msg.get());
    // The first of the three tries was made inside sendMessage, so two timers are left to run.
    for (int retry = 0; retry < 2; ++retry) {
      ASSERT_EQ(1u, core.timers.size());
      EXPECT_EQ(5u, core.timers.begin()->second.delay);
      // The core removes the timer before it runs the handler. The next try can therefore schedule
      // its own, and the count is 1 again at the top of the loop.
      ASSERT_TRUE(core.fire(core.timers.begin()->first));
    }
    EXPECT_TRUE(core.timers.empty());  // no fourth attempt
    EXPECT_EQ(3, msg->triesSoFar());
    EXPECT_TRUE(log.has_line_containing("(try 3 of 3)"));
    // The callback does not wait for the retries, so its status tells of the first attempt and not
    // of the final outcome.
    EXPECT_EQ(1, completion.calls);  // the first failure fired it
  }
  {
    // Without a daemon core a delayed start is not scheduled.
    LogCapture log;
    classy_counted_ptr<quarlo::ChildAliveMsg> msg =
        new quarlo::ChildAliveMsg(getpid(), 60, 3, 0.0, false);
    msg->cancel();
    // The core of the block above took itself out when it was destroyed, so there is nobody to
    // hold a timer. The retry is dropped after the first try instead of being run at once.
    target->sendMessage(msg.get());
    EXPECT_EQ(1, msg->triesSoFar());
    EXPECT_TRUE(log.has_line_containing("(try 1 of 3)"));
  }
}

// A listener on 127.0.0.1 (the given port, or one the kernel picks).
int listen_on(int port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  // Has to be set before bind to have an effect; it lets a port be bound again while old
  // connections on it are still winding down.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address = quarlo_test::loopback_address(port);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  EXPECT_EQ(0, listen(fd, backlog));
  return fd;
}

int port_of(int fd) {
  sockaddr_in address = {};
  socklen_t length = sizeof(address);
  EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
  // The port in the address is in network byte order and must be converted before it goes into an
  // address text.
  return ntohs(address.sin_port);
}

// Runs the handlers of the registered sockets, as the loop would, until
// none is left (bounded).
void drain_registrations(MessengerCore& core) {
  // The first entry is looked up anew each round because a handler may remove its own registration
  // or add another. The bound of 100 keeps a socket that stays registered from hanging the test.
  for (int round = 0; round < 100 && !core.sockets.empty(); ++round) {
    core.call(core.sockets.begin()->first);
  }
}

// A start whose connect never completes (the listener's backlog is held
// full, so the peer drops the handshake's first packet): cancelling closes
// the socket and runs its handler, and the start ends once, through its
// failure path.
TEST(DCMessengerStart, CancelDuringAConnectThatNeverCompletes) {
  Tool tool;
  MessengerCore core;
  // The smallest backlog, so that a few connections nobody accepts are enough to fill the queue.
  const int listener = listen_on(0, 0);
  const int port = port_of(listener);
  std::vector<int> fillers;
  // The result of connect is ignored because a non-blocking one normally reports that it is still
  // in progress. The descriptors are kept open until the end, since closing them early could make
  // room for the connection under test.
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = quarlo_test::loopback_address(port);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(fd);
  }
  auto target = daemon_at(port);
  Completion completion;
  classy_counted_ptr<DCMsg> msg = new quarlo::DCCommandOnlyMsg(quarlo::DC_NOP);
  msg->attachCallback(completion.make().get());
  target->sendMessage(msg.get());
  ASSERT_NE(nullptr, msg->messenger());
  EXPECT_EQ(DCMessenger::CONNECT_PENDING, msg->messenger()->pendingOperation());
  EXPECT_EQ(1u, core.sockets.size());  // the start waits on the loop
  EXPECT_EQ(0, completion.calls);

  msg->cancel();
  // Cancelling ends the start within the call itself; the callback has run before the loop gets
  // another turn.
  EXPECT_EQ(1, completion.calls);
  EXPECT_EQ(DCMsg::MSG_CANCELED, completion.status);
  EXPECT_NE(std::string::npos, completion.errors.find("TIREL:6007:operation was canceled"))
      << completion.errors;
  EXPECT_FALSE(msg->messenger()->hasPending());
  // Runs whatever may still be registered, so that the second look at the count would catch a late
  // handler completing the message again.
  drain_registrations(core);
  EXPECT_TRUE(core.sockets.empty());
  EXPECT_EQ(1, completion.calls);
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST(DCMsgCallbackCancel, HooksRunButNoHandler) {
  Tool tool;
  LogCapture log;
  const quarlo_test::RefusedPort refused;
  auto target = daemon_at(refused.port());
  Completion completion;
  // Held under a name because the test still uses the callback after it has been attached.
  classy_counted_ptr<DCMsgCallback> callback = completion.make();
  classy_counted_ptr<DCMsg> msg = new quarlo::DCCommandOnlyMsg(quarlo::DC_NOP);
  msg->attachCallback(callback.get());
  // This silences only the handler. The message itself is cancelled by the next call, which
  // reaches it through the callback and so needs the callback to be attached first.
  callback->cancel();
  callback->cancelPendingMessage(true);  // quiet: no failure line
  target->sendMessage(msg.get());
  EXPECT_EQ(0, completion.calls);
  // The message still goes through its failure path and gets its final status, though nobody is
  // told.
  EXPECT_EQ(DCMsg::MSG_CANCELED, msg->deliveryStatus());
  EXPECT_FALSE(log.has_line_containing("Failed to send"));
}

TEST(DCMessengerDeathTest, MisuseEndsTheProcessWithItsText) {
  // The expected text is matched as a regular expression, so the parentheses and dots in the
  // condition have to be quoted.
  const auto assertion = [](const char* condition) {
    return quarlo_test::regex_quoted(std::string("Assertion ERROR on (") + condition + ")");
  };
  // A messenger waits for one message at a time, so a second awaitMessage while the first is
  // pending ends the process. EXPECT_EXIT runs each block in a child process, which leaves this
  // one and its daemon core as they were.
  EXPECT_EXIT(
      {
        MessengerCore core;
        ReliPair pair;
        classy_counted_ptr<DCMessenger> messenger = new DCMessenger(&pair.a);
        classy_counted_ptr<DCMsg> msg = new quarlo::DCStringMsg(quarlo::DC_NOP, "");
        messenger->awaitMessage(msg.get(), &pair.a);
        messenger->awaitMessage(msg.get(), &pair.a);
      },
      ::testing::ExitedWithCode(4), assertion("!m_callback_msg.get()"));
  // A messenger must not be destroyed while it has an operation pending. It is held by a plain
  // pointer here so that the test can delete it by hand in that state.
  EXPECT_EXIT(
      {
        MessengerCore core;
        ReliPair pair;
        DCMessenger* messenger = new DCMessenger(&pair.a);
        classy_counted_ptr<DCMsg> msg = new quarlo::DCStringMsg(quarlo::DC_NOP, "");
        messenger->awaitMessage(msg.get(), &pair.a);
        delete messenger;
      },
      ::testing::ExitedWithCode(4), assertion("!m_callback_msg.get()"));
  // The limit forces a postponement and fail_timers makes the core return -1 instead of a timer
  // id. A start that can be neither made nor scheduled would be lost without a trace, so the
  // process ends.
  EXPECT_EXIT(
      {
        Tool tool;
        MessengerCore core;
        core.limit_exceeded = true;
        core.fail_timers = true;
        const quarlo_test::RefusedPort refused;
        auto target = daemon_at(refused.port());
        classy_counted_ptr<DCMsg> msg = new quarlo::DCCommandOnlyMsg(quarlo::DC_NOP);
        target->sendMessage(msg.get());
      },
      ::testing::ExitedWithCode(4), assertion("qc->timer_handle != -1"));
}

}  // namespace
}  // namespace dc_message_test
