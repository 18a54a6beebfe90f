#include "tests/support/test_daemon/sending_mode.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jovalin/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/messages/dc_message.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_utils/logging/dprintf.h"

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
  std::vector<int> callbacks;
  quarlo::classy_counted_ptr<quarlo::Daemon> handle;

  quarlo::DCMsg* make() const {
    jovalin::Jovalin record;
    record.InsertInt("Serial", sent);
    if (message_class == "string") return new quarlo::DCStringMsg(command, "hello");
    if (message_class == "jovalin") return new quarlo::JovalinMsg(command, record);
    if (message_class == "two") return new quarlo::TwoJovalinMsg(command, record, record);
    return new quarlo::DCCommandOnlyMsg(command);
  }

  void sendAll() {
    handle = new quarlo::Daemon(quarlo::DT_ANY, target.c_str());
    callbacks.assign(static_cast<size_t>(count), 0);
    if (!together) {
      sendNext();
      return;
    }
    while (sent < count) sendOne();
  }

  // One message at a time: the next goes out when the last one completed.
  void sendNext() {
    if (sent < count && !together) sendOne();
  }

  void sendOne() {
    quarlo::classy_counted_ptr<quarlo::DCMsg> msg = make();
    msg->attachCallback(new quarlo::DCMsgCallback(
        static_cast<quarlo::DCMsgCallback::Handler>(&SendingRun::done), this,
        reinterpret_cast<void*>(static_cast<intptr_t>(sent))));
    ++sent;
    handle->sendMessage(msg.get());
  }

  void done(quarlo::DCMsgCallback* callback) {
    const int i = static_cast<int>(reinterpret_cast<intptr_t>(callback->getMiscDataPtr()));
    quarlo::DCMsg* msg = callback->getMessage();
    bool echoed = false;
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
  if (argc < 7 || std::string(argv[1]) != "send") return false;
  sending_run = new SendingRun;
  SendingRun* run = sending_run;
  run->target = argv[2];
  run->result_file = argv[3];
  run->message_class = argv[4];
  run->command = quarlo::command_number_for_name(argv[5]);
  if (run->command < 0) run->command = std::atoi(argv[5]);
  run->count = std::atoi(argv[6]);
  run->together = argc > 7 && std::string(argv[7]) == "together";
  core.Schedule_ServiceTimer(
      0, static_cast<quarlo::DaemonCore::ServiceTimerHandler>(&SendingRun::sendAll),
      "SendingRun::sendAll", run);
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: sending mode for %s\n", argv[2]);
  return true;
}

}  // namespace quarlo_test
