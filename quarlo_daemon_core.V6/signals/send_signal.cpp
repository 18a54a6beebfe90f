// Signals to any pid: the own process, child daemons over their command
// sockets, and plain processes through process control.
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/signals/dc_signal_msg.h"
#include "quarlo_utils/config/lookup/param_lookup.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

void DaemonCore::Send_Signal(const classy_counted_ptr<DCSignalMsg>& msg, bool nonblocking) {
  const int pid = msg->thePid();
  const int sig = msg->theSignal();
  if (pid >= -9 && pid <= -1) EXCEPT("Send_Signal: sent unsafe pid (%d)", pid);

  const bool is_self = pid == mypid;
  PidEntry* child = is_self ? nullptr : findPidEntry(pid);
  const bool has_address = is_self || (child && !child->sinful_string.empty());

  if (Exited_Not_Reaped(pid)) {
    msg->setStatus(DCMsg::MSG_FAILED);
    dprintf(D_ALWAYS,
            "Send_Signal: attempt to send signal %d to process %d, which has exited but not yet "
            "been reaped.\n",
            sig, pid);
    return;
  }

  if (config_bool("GLEXEC_JOB", false) && !has_address && child && child->new_process_group) {
    if (!m_proc_family) EXCEPT("Assertion ERROR on (%s)", "m_proc_family != 0");
    if (m_proc_family->signal_process(pid, sig)) {
      msg->setStatus(DCMsg::MSG_SUCCEEDED);
    } else {
      dprintf(D_ALWAYS, "error using procd to send signal %d to pid %u\n", sig,
              static_cast<unsigned>(pid));
    }
    return;
  }

  bool mapped = true;
  bool done = false;
  switch (sig) {
    case DC_SIGKILL:
      done = Shutdown_Fast(pid, false);
      break;
    case DC_SIGTERM:
      if (is_self || has_address) {
        mapped = false;
      } else {
        dprintf(D_ALWAYS, "Send_Signal SIGTERM to pid %d using Shutdown_Graceful\n", pid);
        done = Shutdown_Graceful(pid);
      }
      break;
    case DC_SIGCONT:
      done = Continue_Process(pid) != 0;
      break;
    case DC_SIGSTOP:
      done = Suspend_Process(pid) != 0;
      break;
    default:
      mapped = false;
      break;
  }
  if (mapped) {
    if (done) msg->setStatus(DCMsg::MSG_SUCCEEDED);
    return;
  }

  // Daemon-core delivery.
  const char* destination = nullptr;
  bool is_local = false;
  if (is_self) {
    if (onMainThread()) {
      HandleSig(SIG_OP_RAISE, sig);
      signals_.markRaised();
      msg->setStatus(DCMsg::MSG_SUCCEEDED);
      return;
    }
    // The signal table belongs to the main thread: other threads go
    // through the own command socket.
    destination = InfoCommandAddress(-1);
    is_local = true;
  } else if (has_address && child) {
    destination = child->sinful_string.c_str();
    is_local = child->is_local != 0;
  }
  if (!destination || !*destination) {
    dprintf(D_ALWAYS,
            "Send_Signal: ERROR Attempt to send signal %d to pid %d, but pid %d has no command "
            "socket\n",
            sig, pid, pid);
    return;
  }

  classy_counted_ptr<Daemon> target(new Daemon(DT_ANY, destination));
  const bool udp = is_local && useUdpForDcSignals && target->acceptsUDP();
  if (udp) {
    msg->setStreamType(Stream::safe_sock);
    if (!nonblocking) msg->setTimeout(3);
  } else {
    msg->setStreamType(Stream::reli_sock);
  }
  if (child && child->child_session_id) msg->setSecSessionId(child->child_session_id);
  dprintf(D_FULLDEBUG, "Send_Signal %d to pid %d via %s in %s mode\n", sig, pid,
          udp ? "UDP" : "TCP", nonblocking ? "nonblocking" : "blocking");
  msg->messengerDelivery(true);
  if (nonblocking) {
    target->sendMessage(msg.get());
  } else {
    target->sendMessageBlocking(msg.get());
  }
}

bool DaemonCore::Send_Signal(int pid, int signal_number) {
  classy_counted_ptr<DCSignalMsg> msg(new DCSignalMsg(pid, signal_number));
  Send_Signal(msg, false);
  return msg->deliveryStatus() == DCMsg::MSG_SUCCEEDED;
}

void DaemonCore::Send_Signal_Async(const classy_counted_ptr<DCSignalMsg>& msg) {
  Send_Signal(msg, true);
  if (msg->messengerDelivery()) return;
  // Nothing was handed over: the hooks run here, without messenger or
  // socket.
  switch (msg->deliveryStatus()) {
    case DCMsg::MSG_SUCCEEDED:
      msg->onSent(nullptr, nullptr);
      break;
    case DCMsg::MSG_NOT_YET:
    case DCMsg::MSG_FAILED:
    case DCMsg::MSG_CANCELED:
      msg->onSendFailed(nullptr);
      break;
  }
}

}  // namespace quarlo
