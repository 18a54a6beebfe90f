/*
 * Sends a given number of messages through one daemon handle and appends a result line for each
 * completion callback. start_sending_mode fills a SendingRun from the arguments and settings and
 * schedules sendAll on the loop; sendOne then starts a message and done records its end. In a
 * one-at-a-time run done calls sendNext, so completions drive the chain, with a timer polling the
 * gate file. In a together run sendAll starts everything itself. The counter sent is both the
 * number of messages started and the index of the next one.
 */
#include "tests/support/test_daemon/sending_mode.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/messages/dc_message.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo_test {

namespace {

struct SendingRun : quarlo::Service {
  std::string target;
  std::string result_file;
  std::string message_class;
  int command = 0;
  int count = 0;
  int sent = 0;
  bool together = false;
  // Completion calls counted per message index. sendAll sizes it before the first send, and a
  // message whose callback ran twice shows up as callbacks=2.
  std::vector<int> callbacks;
  quarlo::classy_counted_ptr<quarlo::Daemon> handle;
  // The switches of the configuration (sending_mode.h).
  std::string gate_file;
  std::string cancel_how;
  int deadline_after = 0;
  int timeout = 0;
  std::vector<std::unique_ptr<quarlo::ReliSock>> held_sockets;
  // The message last started and its callback, for a cancel while it waits.
  quarlo::classy_counted_ptr<quarlo::DCMsg> last;
  quarlo::classy_counted_ptr<quarlo::DCMsgCallback> last_callback;

  // Builds the message for index sent, which sendOne raises only afterwards, so serials start at
  // 0. The caller must take the returned object into a counted pointer. The alive class does not
  // use the command argument, and a class name not listed here gives a command-only message.
  quarlo::DCMsg* make() const {
    jovalin::Jovalin record;
    record.InsertInt("Serial", sent);
    if (message_class == "string") return new quarlo::DCStringMsg(command, "hello");
    if (message_class == "jovalin") return new quarlo::JovalinMsg(command, record);
    if (message_class == "two") return new quarlo::TwoJovalinMsg(command, record, record);
    if (message_class == "alive") return new quarlo::ChildAliveMsg(getpid(), 60, 3, 0.0, false);
    return new quarlo::DCCommandOnlyMsg(command);
  }

  // The handle and the callback counts must exist before the first send, because done uses both.
  void sendAll() {
    handle = new quarlo::Daemon(quarlo::DT_ANY, target.c_str());
    callbacks.assign(static_cast<size_t>(count), 0);
    holdSockets();
    if (!together) {
      sendNext();
      return;
    }
    while (sent < count) sendOne();
  }

  // One message at a time: the next goes out when the last one completed
  // and, with a gate file, once the file has a line for it.
  void sendNext() {
    // In a together run the loop in sendAll starts the messages, so the calls that come from done
    // must do nothing here.
    if (sent >= count || together) return;
    // With sent at 0 the first message passes at once, even without a file; with sent at 2 the
    // third one waits, looking again each second, until two lines are there.
    if (!gate_file.empty() && gateLines() < sent) {
      schedule(1, &SendingRun::sendNext, "SendingRun::sendNext");
      return;
    }
    sendOne();
  }

  // Counts newline characters, so a last line that is not yet ended does not open the gate. A file
  // that cannot be opened reads as empty text and gives 0.
  int gateLines() const {
    std::ifstream file(gate_file);
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  void sendOne() {
    last = make();
    // The index travels inside the callback's data pointer as a plain number, not as an address;
    // done casts it back to find its counter.
    last_callback =
        new quarlo::DCMsgCallback(static_cast<quarlo::DCMsgCallback::Handler>(&SendingRun::done),
                                  this, reinterpret_cast<void*>(static_cast<intptr_t>(sent)));
    last->attachCallback(last_callback.get());
    if (deadline_after > 0) last->setDeadlineAfter(deadline_after);
    if (timeout > 0) last->setTimeout(timeout);
    // Raised before sendMessage, so that if the completion callback runs inside that call,
    // sendNext already sees the next index.
    ++sent;
    handle->sendMessage(last.get());
    if (!cancel_how.empty()) schedule(1, &SendingRun::cancelWhileWaiting, "SendingRun::cancel");
  }

  // Cancels the last message once it was written and waits for its reply.
  void cancelWhileWaiting() {
    // A succeeded delivery whose callback is still attached means the message was written and its
    // reply is outstanding. In another state with a callback the check is repeated a second later;
    // once the callback is gone there is nothing left to cancel and the polling ends.
    if (!last || last->deliveryStatus() != quarlo::DCMsg::MSG_SUCCEEDED || !last->hasCallback()) {
      if (last && last->hasCallback()) {
        schedule(1, &SendingRun::cancelWhileWaiting, "SendingRun::cancel");
      }
      return;
    }
    quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: canceling message %d (%s)\n", sent - 1,
                    cancel_how.c_str());
    if (cancel_how == "quiet") {
      last_callback->cancelPendingMessage(true);
    } else {
      last->cancel();
    }
  }

  // Registered sockets the daemon holds for a while, so that the sends
  // meet the descriptor safety limit; they are freed after three seconds.
  void holdSockets() {
    const int wanted = quarlo::config_int("TESTD_SEND_HOLD_SOCKETS", 0, 0, 200);
    for (int i = 0; i < wanted; ++i) {
      auto sock = std::make_unique<quarlo::ReliSock>();
      // The first socket that cannot be bound or set to listen ends the loop; those already
      // registered stay held and are freed by the timer as usual.
      if (!sock->bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true) || !sock->listen()) break;
      quarlo::DaemonCore::current()->Register_Socket(
          sock.get(), "held socket",
          static_cast<quarlo::DaemonCoreInterface::SocketHandler>(&SendingRun::heldReadable),
          "SendingRun::heldReadable", this);
      // Moving the pointer does not move the socket, so the address registered with the core stays
      // valid.
      held_sockets.push_back(std::move(sock));
    }
    if (held_sockets.empty()) return;
    quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: holding %zu sockets\n", held_sockets.size());
    schedule(3, &SendingRun::freeSockets, "SendingRun::freeSockets");
  }

  // Accepts nothing and keeps the stream, since held_sockets owns the socket until freeSockets
  // runs.
  int heldReadable(quarlo::Stream*) { return quarlo::DaemonCoreInterface::STREAM_KEPT; }

  void freeSockets() {
    // Each registration is canceled before clear destroys the socket, or the core would be left
    // with a pointer to a deleted object.
    for (auto& sock : held_sockets) quarlo::DaemonCore::current()->Cancel_Socket(sock.get());
    held_sockets.clear();
    quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: freed the held sockets\n");
  }

  // The timers hold this object by raw pointer, which works because the run is never deleted.
  void schedule(unsigned seconds, void (SendingRun::*handler)(), const char* description) {
    quarlo::DaemonCore::current()->Schedule_ServiceTimer(
        seconds, static_cast<quarlo::DaemonCore::ServiceTimerHandler>(handler), description, this);
  }

  void done(quarlo::DCMsgCallback* callback) {
    const int i = static_cast<int>(reinterpret_cast<intptr_t>(callback->getMiscDataPtr()));
    quarlo::DCMsg* msg = callback->getMessage();
    bool echoed = false;
    // Only this class carries a record back in its first() part; for the other classes echoed
    // stays false and is written as 0.
    if (auto* two = dynamic_cast<quarlo::TwoJovalinMsg*>(msg)) {
      two->first().ComputeAttrBool("Echoed", echoed);
    }
    const std::string line = "message " + std::to_string(i) +
                             " status=" + std::to_string(msg->deliveryStatus()) +
                             " callbacks=" + std::to_string(++callbacks[static_cast<size_t>(i)]) +
                             " echoed=" + (echoed ? "1" : "0") + " peer=" + msg->peerIdentity() +
                             " trust=" + handle->trustDomain() +
                             " try_token=" + (handle->shouldTryTokenRequest() ? "1" : "0") +
                             " errors=" + msg->errorText();
    // The file is opened and closed for each line, and before sendNext, so in a one-at-a-time run
    // the line of message n is in the file before message n+1 starts.
    if (FILE* file = std::fopen(result_file.c_str(), "a")) {
      std::fprintf(file, "%s\n", line.c_str());
      std::fclose(file);
    }
    sendNext();
  }
};

// Lives as long as the daemon: callbacks may come until it exits.
SendingRun* sending_run = nullptr;

}  // namespace

bool start_sending_mode(quarlo::DaemonCore& core, int argc, char** argv) {
  // Seven counts the program name, the word send and the five required values; together is an
  // optional eighth. False is returned before anything is allocated or scheduled.
  if (argc < 7 || std::string(argv[1]) != "send") return false;
  sending_run = new SendingRun;
  SendingRun* run = sending_run;
  run->target = argv[2];
  run->result_file = argv[3];
  run->message_class = argv[4];
  run->command = quarlo::command_number_for_name(argv[5]);
  // A negative lookup result means the table has no such name, so the text is read as a number;
  // atoi gives 0 for text that does not start with one.
  if (run->command < 0) run->command = std::atoi(argv[5]);
  run->count = std::atoi(argv[6]);
  run->together = argc > 7 && std::string(argv[7]) == "together";
  quarlo::config_string_into("TESTD_SEND_GATE", run->gate_file);
  quarlo::config_string_into("TESTD_SEND_CANCEL", run->cancel_how);
  run->deadline_after = quarlo::config_int("TESTD_SEND_DEADLINE_AFTER", 0, 0, 3600);
  run->timeout = quarlo::config_int("TESTD_SEND_TIMEOUT", 0, 0, 3600);
  core.Schedule_ServiceTimer(
      0, static_cast<quarlo::DaemonCore::ServiceTimerHandler>(&SendingRun::sendAll),
      "SendingRun::sendAll", run);
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: sending mode for %s\n", argv[2]);
  return true;
}

}  // namespace quarlo_test
