// Process control: asking another process to exit, ending it, stopping and
// continuing it; and holding a thread of this daemon alone.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/children/child_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/registration/handler_types.h"
#include "quarlo_daemon_core.V6/signals/signal_delivery.h"
#include "quarlo_platform/processes/process_signals.h"
#include "quarlo_platform/processes/process_table.h"
#include "quarlo_platform/processes/waits.h"
#include "quarlo_procapi/ntsysinfo.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/process_control.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// A thread record of the child table: no process handle, a thread.
bool is_thread_record(const PidEntry* entry) {
  return entry && entry->h_process == -1 && (entry->h_thread != -1 || entry->thread);
}

// The handle a thread record's thread is suspended by, opened once and
// kept with the record: opened while the thread's function had not yet
// returned, it names that thread and never a later one given its id.
int suspend_handle_of(PidEntry& entry) {
  if (entry.suspend_handle < 0 && entry.thread && !entry.thread->ended()) {
    const int handle = quarlo_platform::open_thread_handle(entry.tid);
    if (handle >= 0 && entry.thread->ended()) {
      quarlo_platform::close_thread_handle(handle);
    } else {
      entry.suspend_handle = handle;
    }
  }
  return entry.suspend_handle;
}

// A thread of this process other than its main one: kill() with its id
// would reach this process.
bool is_own_secondary_thread(int pid, int own_pid) {
  if (pid == own_pid) return false;
  std::vector<quarlo_platform::ThreadId> tids;
  if (!quarlo_platform::list_thread_ids(static_cast<quarlo_platform::ProcessId>(own_pid), tids)) {
    return false;
  }
  return std::find(tids.begin(), tids.end(), static_cast<quarlo_platform::ThreadId>(pid)) !=
         tids.end();
}

}  // namespace

bool SignalDelivery::isSignallableProcess(int pid) const {
  if (pid <= 0) return false;
  if (is_thread_record(children_.find(pid))) return false;
  return !is_own_secondary_thread(pid, ownPid_);
}

bool SignalDelivery::shutdownFast(int pid) {
  dprintf(D_PROCFAMILY, "called DaemonCore::Shutdown_Fast(%d)\n", pid);
  if (pid == host_.parentProcessId()) return false;
  if (!isSignallableProcess(pid)) return false;
  host_.dropChildSessions(pid);
  if (shutdownGraceful(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(250));

  if (dprintf_category_enabled(D_PROCFAMILY | D_VERBOSE)) {
    char name[260] = "";
    CSysinfo sysinfo;
    sysinfo.processBaseName(static_cast<uint32_t>(pid), name, sizeof name);
    const PidEntry* entry = children_.find(pid);
    dprintf(D_PROCFAMILY, "Shutdown_Fast(%d):calling TerminateProcess handle=%x check_name='%s'\n",
            pid, entry ? static_cast<unsigned>(entry->h_process) : 0u, name);
  }
  // A child's own process handle cannot name a process that took over a
  // reused pid; anything else is opened for the kill.
  const PidEntry* entry = children_.find(pid);
  const bool terminated = entry && entry->h_process >= 0
                              ? quarlo_platform::terminate_process(entry->h_process)
                              : windows_hard_kill(static_cast<uint32_t>(pid));
  if (terminated) {
    dprintf(D_PROCFAMILY, "Shutdown_Fast:Successfully terminated pid %d\n", pid);
  } else {
    dprintf(D_PROCFAMILY, "Shutdown_Fast: Failed to TerminateProcess on pid %d\n", pid);
  }
  return terminated;
}

bool SignalDelivery::shutdownGraceful(int pid) {
  dprintf(D_PROCFAMILY, "called DaemonCore::Shutdown_Graceful(%d)\n", pid);
  if (pid == host_.parentProcessId()) return false;
  if (!isSignallableProcess(pid)) return false;
  host_.dropChildSessions(pid);
  const PidEntry* child = children_.find(pid);
  if (child && !child->sinful_string.empty()) {
    dprintf(D_PROCFAMILY, "Shutdown_Graceful: Sending pid %d SIGTERM\n", pid);
    return host_.Send_Signal(pid, DC_SIGTERM);
  }
  std::string program;
  if (!config_string_into("WINDOWS_SOFTKILL", program)) {
    dprintf(D_ALWAYS, "cannot send softkill since WINDOWS_SOFTKILL is undefined\n");
    return false;
  }
  set_windows_soft_kill_program(program.c_str());
  // The program's own exit code stays with the soft kill: 0 is success.
  const int result = windows_soft_kill(static_cast<uint32_t>(pid)) ? 0 : 1;
  dprintf(result == 0 ? D_FULLDEBUG : D_ALWAYS, "return value from my_system for softkill: %d\n",
          result);
  return result == 0;
}

int SignalDelivery::suspendProcess(int pid) {
  dprintf(D_DAEMONCORE, "called DaemonCore::Suspend_Process(%d)\n", pid);
  if (pid == host_.parentProcessId()) return 0;
  if (!isSignallableProcess(pid)) return 0;
  // Suspending twice is a caller's error to the layer below, which ends the
  // process; a request from outside must not end the daemon.
  if (windows_process_is_suspended(static_cast<uint32_t>(pid))) {
    dprintf(D_ALWAYS, "DaemonCore:Suspend_Process(%d) failed, already suspended\n", pid);
    return 0;
  }
  return windows_suspend_process(static_cast<uint32_t>(pid)) ? 1 : 0;
}

int SignalDelivery::continueProcess(int pid) {
  dprintf(D_DAEMONCORE, "called DaemonCore::Continue_Process(%d)\n", pid);
  if (!isSignallableProcess(pid)) return 0;
  return windows_continue_process(static_cast<uint32_t>(pid)) ? 1 : 0;
}

int SignalDelivery::suspendThread(int tid) {
  dprintf(D_DAEMONCORE, "called DaemonCore::Suspend_Thread(%d)\n", tid);
  PidEntry* entry = children_.find(tid);
  if (!is_thread_record(entry)) {
    dprintf(D_ALWAYS, "DaemonCore:Suspend_Thread(%d) failed, bad tid\n", tid);
    return 0;
  }
  // A thread whose function has returned is not held on its way out.
  const bool ended = entry->thread && entry->thread->ended();
  const int handle = ended ? -1 : suspend_handle_of(*entry);
  if (handle < 0 || quarlo_platform::suspend_thread(handle) < 0) {
    dprintf(D_ALWAYS, "DaemonCore:Suspend_Thread tid %d failed!\n", tid);
    return 0;
  }
  return 1;
}

int SignalDelivery::continueThread(int tid) {
  dprintf(D_DAEMONCORE, "called DaemonCore::Continue_Thread(%d)\n", tid);
  PidEntry* entry = children_.find(tid);
  if (!is_thread_record(entry)) {
    dprintf(D_ALWAYS, "DaemonCore:Continue_Thread(%d) failed, bad tid\n", tid);
    return 0;
  }
  const int handle = suspend_handle_of(*entry);
  for (;;) {
    const int32_t previous = handle < 0 ? -1 : quarlo_platform::resume_thread(handle);
    if (previous < 0) {
      dprintf(D_ALWAYS, "DaemonCore:Continue_Thread tid %d failed!\n", tid);
      return 0;
    }
    if (previous <= 1) return 1;
  }
}

int SignalDelivery::killThread(int tid) {
  dprintf(D_DAEMONCORE, "called DaemonCore::Kill_Thread(%d)\n", tid);
  // Nothing is done to the thread: it runs to its end, and its reaper is
  // told of that exit as of any other.
  return 1;
}

}  // namespace quarlo
