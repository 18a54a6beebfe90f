#include "quarlo_daemon_core.V6/signals/dc_signal_msg.h"

#include <cstring>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/children/pid_alive.h"
#include "quarlo_daemon_core.V6/registration/handler_types.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

DCSignalMsg::DCSignalMsg(int pid, int signal_number)
    : DCMsg(DC_RAISESIGNAL), pid_(pid), signal_(signal_number) {}

bool DCSignalMsg::writeBody(DCMessenger*, Sock* sock) {
  if (!sock->code(signal_)) {
    noteSocketFailure(sock);
    return false;
  }
  return true;
}

bool DCSignalMsg::readBody(DCMessenger*, Sock* sock) {
  if (!sock->code(signal_)) {
    noteSocketFailure(sock);
    return false;
  }
  return true;
}

const char* DCSignalMsg::signalName() const {
  switch (signal_) {
    case DC_SIGQUIT: return "SIGQUIT";
    case DC_SIGKILL: return "SIGKILL";
    case 10: return "SIGUSR1";
    case 12: return "SIGUSR2";
    case DC_SIGTERM: return "SIGTERM";
    case DC_SIGCONT: return "SIGCONT";
    case DC_SIGSTOP: return "SIGSTOP";
    default: break;
  }
  // The table answers "command <n>" for a number it does not name.
  const char* name = command_name_or_number(signal_);
  return std::strncmp(name, "command ", 8) == 0 ? "" : name;
}

void DCSignalMsg::logSuccess(DCMessenger*) {
  dprintf(D_DAEMONCORE, "Send_Signal: sent signal %d (%s) to pid %d\n", signal_, signalName(),
          pid_);
}

void DCSignalMsg::logFailure(DCMessenger*) {
  // A child is reaped as soon as its exit is seen: none is ever "exited but
  // not reaped" here.
  const char* state = IsPidAlive(pid_) ? "still alive" : "no longer exists";
  dprintf(D_ALWAYS, "Send_Signal: Warning: could not send signal %d (%s) to pid %d (%s)\n", signal_,
          signalName(), pid_, state);
}

}  // namespace quarlo
