// Signals to any pid: the own process, child daemons over their command
// sockets, and plain processes through process control; DC_RAISESIGNAL
// received.
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_core.V6/children/child_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/registration/handler_types.h"
#include "quarlo_daemon_core.V6/signals/dc_signal_msg.h"
#include "quarlo_daemon_core.V6/signals/signal_delivery.h"
#include "quarlo_daemon_core.V6/signals/signal_table.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_procd/proc_family_interface.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

// Read once here and kept in useUdp_; until then it is false and messages go over TCP. GLEXEC_JOB,
// by contrast, is looked up on every send.
void SignalDelivery::configure() { useUdp_ = config_bool("USE_UDP_FOR_DC_SIGNALS", false); }

// Tries the routes in order: the process-family service, process control, a raise in this process,
// then a message to a command socket. The only status set here is MSG_SUCCEEDED; a route that
// fails before the messenger takes over just returns, and callers read the untouched status as not
// delivered.
void SignalDelivery::send(const classy_counted_ptr<DCSignalMsg>& msg, bool nonblocking) {
  const int pid = msg->thePid();
  const int sig = msg->theSignal();
  // To kill(), -1 means every process the caller may signal and other negative numbers mean
  // process groups, so a small negative pid stops the daemon rather than going further.
  if (pid >= -9 && pid <= -1) EXCEPT("Send_Signal: sent unsafe pid (%d)", pid);

  const bool is_self = pid == ownPid_;
  // Stays null for the own pid as well as for an unknown one, so later uses test child even where
  // has_address is true.
  PidEntry* child = is_self ? nullptr : children_.find(pid);
  const bool has_address = is_self || (child && !child->sinful_string.empty());

  // Only for a known child without a command socket that leads its own process group. This branch
  // returns on failure too: process control is not tried as a second route.
  if (config_bool("GLEXEC_JOB", false) && !has_address && child && child->new_process_group) {
    ProcFamilyInterface* family = host_.procFamily();
    if (!family) EXCEPT("Assertion ERROR on (%s)", "m_proc_family != 0");
    if (family->signal_process(pid, sig)) {
      msg->setStatus(DCMsg::MSG_SUCCEEDED);
    } else {
      dprintf(D_ALWAYS, "error using procd to send signal %d to pid %u\n", sig,
              static_cast<unsigned>(pid));
    }
    return;
  }

  // mapped says process control was responsible for the signal, done whether it worked. A mapped
  // signal that failed ends here and is never sent as a message.
  bool mapped = true;
  bool done = false;
  switch (sig) {
    // Goes to process control even when the child has a command socket: SignalTable refuses
    // handlers for SIGKILL, SIGCONT and SIGSTOP, so a message could not be acted on.
    case DC_SIGKILL: done = shutdownFast(pid); break;
    case DC_SIGTERM:
      // A process with a command address gets SIGTERM as a message, so that its own registered
      // handler runs; one without is shut down gracefully.
      if (is_self || has_address) {
        mapped = false;
      } else {
        dprintf(D_ALWAYS, "Send_Signal SIGTERM to pid %d using Shutdown_Graceful\n", pid);
        done = shutdownGraceful(pid);
      }
      break;
    case DC_SIGCONT: done = continueProcess(pid) != 0; break;
    case DC_SIGSTOP: done = suspendProcess(pid) != 0; break;
    default: mapped = false; break;
  }
  if (mapped) {
    if (done) msg->setStatus(DCMsg::MSG_SUCCEEDED);
    return;
  }

  // Daemon-core delivery.
  const char* destination = nullptr;
  bool is_local = false;
  if (is_self) {
    if (host_.onMainThread()) {
      // Success here means the raise was handed to the table; the handler itself runs later, from
      // runHandlers.
      signals_.handle(SIG_OP_RAISE, sig);
      signals_.markRaised();
      msg->setStatus(DCMsg::MSG_SUCCEEDED);
      return;
    }
    // The signal table belongs to the main thread: other threads go
    // through the own command socket.
    destination = host_.InfoCommandAddress(-1);
    is_local = true;
  } else if (has_address && child) {
    destination = child->sinful_string.c_str();
    is_local = child->is_local != 0;
  }
  // Also catches a pid that is neither this process nor a known child: destination was never set
  // for it.
  if (!destination || !*destination) {
    dprintf(D_ALWAYS,
            "Send_Signal: ERROR Attempt to send signal %d to pid %d, but pid %d has no command "
            "socket\n",
            sig, pid, pid);
    return;
  }

  classy_counted_ptr<Daemon> target(new Daemon(DT_ANY, destination));
  // UDP needs all three: a local target, the setting, and a target that accepts it. Otherwise the
  // message goes over TCP.
  const bool udp = is_local && useUdp_ && target->acceptsUDP();
  if (udp) {
    msg->setStreamType(Stream::safe_sock);
    if (!nonblocking) msg->setTimeout(3);
  } else {
    msg->setStreamType(Stream::reli_sock);
  }
  if (child && child->child_session_id) msg->setSecSessionId(child->child_session_id);
  dprintf(D_FULLDEBUG, "Send_Signal %d to pid %d via %s in %s mode\n", sig, pid,
          udp ? "UDP" : "TCP", nonblocking ? "nonblocking" : "blocking");
  // Marks the message as the messenger's before the handover. sendAsync reads the mark after send
  // returns and then leaves the hooks alone.
  msg->messengerDelivery(true);
  if (nonblocking) {
    target->sendMessage(msg.get());
  } else {
    target->sendMessageBlocking(msg.get());
  }
}

// The local counted pointer keeps the message alive past the send, so its status can still be
// read.
bool SignalDelivery::send(int pid, int signal_number) {
  classy_counted_ptr<DCSignalMsg> msg(new DCSignalMsg(pid, signal_number));
  send(msg, false);
  return msg->deliveryStatus() == DCMsg::MSG_SUCCEEDED;
}

void SignalDelivery::sendAsync(const classy_counted_ptr<DCSignalMsg>& msg) {
  send(msg, true);
  if (msg->messengerDelivery()) return;
  // Nothing was handed over: the hooks run here, without messenger or
  // socket.
  switch (msg->deliveryStatus()) {
    case DCMsg::MSG_SUCCEEDED: msg->onSent(nullptr, nullptr); break;
    // Where send returned early without setting a status, the message counts as failed, so its
    // sender still hears of it.
    case DCMsg::MSG_NOT_YET:
    case DCMsg::MSG_FAILED:
    case DCMsg::MSG_CANCELED: msg->onSendFailed(nullptr); break;
  }
}

int SignalDelivery::handleSigCommand(int command, Stream* stream) {
  if (command != DC_RAISESIGNAL) EXCEPT("Assertion ERROR on (%s)", "command == (60000+0)");
  int signal_number = 0;
  // An unreadable number gives 0, the same result handle gives for an unregistered signal.
  if (!stream->code(signal_number)) return 0;
  stream->end_of_message();
  return signals_.handle(SIG_OP_RAISE, signal_number);
}

// Off the main thread the table is left untouched, and nothing is sent through the command socket
// as send would do.
bool SignalDelivery::sendToSelf(int signal_number) {
  if (!host_.onMainThread()) return false;
  signals_.handle(SIG_OP_RAISE, signal_number);
  signals_.markRaised();
  return true;
}

}  // namespace quarlo
