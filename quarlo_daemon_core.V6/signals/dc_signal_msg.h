// DC_RAISESIGNAL as a message: one daemon-core signal for the daemon whose
// command socket receives it. The body is the signal number only; the
// target pid is what the sender logs.
#pragma once

#include "quarlo_daemon_client/messages/dc_message.h"

namespace quarlo {

class DCSignalMsg : public DCMsg {
 public:
  DCSignalMsg(int pid, int signal_number);

  bool writeBody(DCMessenger* messenger, Sock* sock) override;
  bool readBody(DCMessenger* messenger, Sock* sock) override;
  void logSuccess(DCMessenger* messenger) override;
  void logFailure(DCMessenger* messenger) override;

  int thePid() const { return pid_; }
  int theSignal() const { return signal_; }
  // The name the logs give the signal: SIGQUIT, SIGKILL, SIGUSR1, SIGUSR2,
  // SIGTERM, SIGCONT, SIGSTOP, else the command table's name, else "".
  const char* signalName() const;
  // Set once the message was handed to a messenger, whose completion then
  // runs the hooks.
  bool messengerDelivery() const { return messenger_delivery_; }
  void messengerDelivery(bool value) { messenger_delivery_ = value; }

 private:
  int pid_;
  int signal_;
  bool messenger_delivery_ = false;
};

}  // namespace quarlo
