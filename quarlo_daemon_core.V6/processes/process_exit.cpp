// A child's exit on the main thread: DC_SERVICEWAITPIDS takes the exits the
// watcher threads handed over, at most MAX_REAPS_PER_CYCLE a cycle, and
// HandleProcessExit reaps each child once through its pidfd, calls its
// reaper and forgets it.
#include <cerrno>
#include <cstdlib>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/children/child_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/pipes/pipe_table.h"
#include "quarlo_daemon_core.V6/processes/child_exits.h"
#include "quarlo_daemon_core.V6/processes/process_launcher.h"
#include "quarlo_daemon_core.V6/processes/reaper_table.h"
#include "quarlo_daemon_core.V6/signals/signal_delivery.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_platform/processes/process_table.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_platform/processes/waits.h"
#include "quarlo_procd/proc_family_interface.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/setenv.h"

namespace quarlo {

int ProcessLauncher::serviceWaitPids() {
  int left = reapsPerCycle_ > 0 ? reapsPerCycle_ : -1;
  while (children_.hasExits() && left != 0) {
    const ChildTable::ExitedChild exited = children_.takeExit();
    handleProcessExit(exited.pid, exited.exit_status);
    if (left > 0) --left;
  }
  // The rest waits for a later cycle of the loop.
  if (children_.hasExits()) delivery_.sendToSelf(DC_SERVICEWAITPIDS);
  return 1;
}

int ProcessLauncher::handleProcessExit(int pid, int exit_status) {
  PidEntry* entry = children_.find(pid);
  if (!entry) {
    if (reapers_.defaultId() == -1) {
      dprintf(D_DAEMONCORE, "Unknown process exited (popen?) - pid=%d\n", pid);
      return 0;
    }
    entry = new PidEntry;
    entry->pid = pid;
    entry->parent_is_local = 1;
    entry->reaper_id = reapers_.defaultId();
    entry->new_process_group = 0;
    children_.insert(entry);
  }

  // What the child's output pipes still hold, then the pipes themselves.
  // The watch is cancelled first, so that the last read does not find the
  // end held by a watcher.
  for (int i = 1; i <= 2; ++i) {
    if (entry->std_pipes[i] == -1) continue;
    pipes_.cancel(entry->std_pipes[i]);
    entry->pipeHandler(entry->std_pipes[i]);
    if (entry->std_pipes[i] != -1) pipes_.close(entry->std_pipes[i]);
    entry->std_pipes[i] = -1;
  }
  if (entry->std_pipes[0] != -1) {
    pipes_.close(entry->std_pipes[0]);
    entry->std_pipes[0] = -1;
  }
  host_.dropChildSessions(pid);
  entry->deallocate = 0;

  const bool is_thread = entry->thread != nullptr;
  const char* kind = is_thread ? "tid" : "pid";
  if (entry->is_local) {
    uint32_t code = 0;
    bool read = false;
    if (is_thread) {
      read = entry->thread->ended();
      code = static_cast<uint32_t>(entry->thread->result());
    } else if (entry->h_process >= 0) {
      // The watcher saw the pidfd signalled: the child has ended, and this
      // is its one reaping.
      read = quarlo_platform::reap_child_handle(entry->h_process, false, &code) == 1;
    }
    if (!read) {
      dprintf(D_ALWAYS, "WARNING: Cannot get exit status for %s = %d\n", kind, pid);
      // A process that is not this one's child (the watched parent) has
      // no status to read here: its exit is finished with -1.
      code = static_cast<uint32_t>(-1);
    }
    exit_status = static_cast<int>(code);
  }

  if (entry->parent_is_local) reapers_.invoke(entry->reaper_id, kind, pid, exit_status);

  if (entry->new_process_group == 1) {
    if (!family_) EXCEPT("Assertion ERROR on (%s)", "m_proc_family != 0");
    if (!family_->unregister_subfamily(pid)) {
      dprintf(D_ALWAYS, "error unregistering pid %u with the procd\n", static_cast<unsigned>(pid));
    }
  }
  if (entry->child_session_id) SecMan::sessionCache()->removeSession(entry->child_session_id);

  children_.erase(pid);
  delete entry;

  if (pid == host_.parentProcessId()) {
    dprintf(D_ALWAYS, "Our parent process (pid %lu) exited; shutting down fast\n",
            static_cast<unsigned long>(pid));
    delivery_.sendToSelf(DC_SIGQUIT);
  }
  return 1;
}

int ProcessLauncher::childAliveStatus(int pid, bool* not_responding) const {
  const PidEntry* entry = children_.find(pid);
  if (!entry) return 0;
  if (not_responding) *not_responding = entry->was_not_responding != 0;
  return entry->got_alive_msg;
}

}  // namespace quarlo
