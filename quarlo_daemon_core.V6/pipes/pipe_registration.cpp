// Pipe ends registered with handlers: the pipe table, its cancellation, and
// the loop's two passes that run the handlers of the ends the watcher
// threads found ready.
#include <string>

#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/lock/core_lock.h"
#include "quarlo_daemon_core.V6/pipes/pipe_end.h"
#include "quarlo_daemon_core.V6/pipes/pipe_table.h"
#include "quarlo_daemon_core.V6/registration/handler_data.h"
#include "quarlo_daemon_core.V6/registration/handler_table_host.h"
#include "quarlo_daemon_core.V6/statistics/daemon_core_stats.h"
#include "quarlo_platform/processes/waits.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

// Fills the row at nPipe, the first one past the packed rows, and hands a new PidEntry for it to
// the watcher threads. An unknown end gives -1, but an end already registered, or one that is not
// overlapped, is fatal.
int PipeTable::registerPipe(int pipe_end, const char* pipe_description, PipeHandler handler,
                            PipeHandlercpp handlercpp, const char* handler_description,
                            Service* service, int handler_type, int permission, bool is_cpp) {
  // Pipe end 65539, for example, is index 3 of the end table.
  const int index = pipe_end - PIPE_INDEX_OFFSET;
  PipeEnd* end = nullptr;
  if (!lookupEnd(index, &end)) {
    dprintf(D_DAEMONCORE, "Register_Pipe: invalid index\n");
    return -1;
  }
  if (static_cast<int>(pipeTable.size()) <= nPipe) pipeTable.resize(nPipe + 1);
  // The row past the last one in use must be free; cancel keeps this true by leaving index -1 in
  // the row it vacates.
  if (pipeTable[nPipe].index != -1) EXCEPT("Pipe table fubar!  nPipe = %d", nPipe);
  for (int i = 0; i < nPipe; ++i) {
    if (pipeTable[i].index == index) EXCEPT("DaemonCore: Same pipe registered twice");
  }
  stats_.New("Pipe", handler_description ? handler_description : "<NULL>", DC_HANDLER_PROBE_FLAGS);

  PipeEntry& entry = pipeTable[nPipe];
  entry.pentry = nullptr;
  entry.call_handler = false;
  entry.in_handler = false;
  entry.index = index;
  entry.fill(handler, handlercpp, is_cpp, service, pipe_description, handler_description);
  entry.handler_type = handler_type;
  entry.perm = permission;
  ++nPipe;
  lastRegisteredData = &entry.data_ptr;

  end->set_registered();
  auto* watch = new PidEntry;
  watch->watched_end = end;
  entry.pentry = watch;
  // Handed over last, when the end is marked registered and the record already names the end to
  // wait on.
  core_.Add_To_Watcher(watch);
  return pipe_end;
}

// Drops the registration but leaves the end itself open. daemonCoreLock may be given up inside
// cancel_watch, so other threads can run before this returns.
int PipeTable::cancel(int pipe_end) {
  if (pipe_end < PIPE_INDEX_OFFSET) {
    dprintf(D_ALWAYS, "Cancel_Pipe on invalid pipe end: %d\n", pipe_end);
    EXCEPT("Cancel_Pipe error");
  }
  const int index = pipe_end - PIPE_INDEX_OFFSET;
  int i = 0;
  while (i < nPipe && pipeTable[i].index != index) ++i;
  if (i == nPipe) {
    dprintf(D_ALWAYS, "Cancel_Pipe: called on non-registered pipe!\n");
    dprintf(D_ALWAYS, "Offending pipe end number %d\n", pipe_end);
    return 0;
  }
  PipeEntry& entry = pipeTable[i];
  forget_handler_data_slot(&entry.data_ptr);
  dprintf(D_DAEMONCORE, "Cancel_Pipe: cancelled pipe end %d <%s> (entry=%d)\n", pipe_end,
          entry.descrip, i);
  entry.index = -1;
  std::free(entry.descrip);
  entry.descrip = nullptr;
  std::free(entry.handler_descrip);
  entry.handler_descrip = nullptr;

  PidEntry* watch = entry.pentry;
  if (!watch) EXCEPT("Assertion ERROR on (%s)", "(*pipeTable)[i].pentry");
  // Marked before the watcher is woken, so that it finds the mark when it looks. The wait in
  // cancel_watch comes after both, since a watcher left asleep on an idle pipe would not let go of
  // the end.
  watch->deallocate.exchange(1);
  // A watcher holding the record rebuilds its list and drops it (once the
  // watchers are stopped their events are gone).
  const int held_by = watch->watcher_event.load();
  if (held_by != -1 && !daemonCoreGoingAway) quarlo_platform::set_event(held_by);
  if (watch->watched_end) watch->watched_end->cancel_watch();
  // A handler running now still has the record: the loop frees it after.
  if (entry.in_handler) {
    // The null end tells runReadyHandlers, which still holds this record, to delete it rather than
    // watch it again.
    watch->watched_end = nullptr;
  } else {
    delete watch;
  }
  entry.pentry = nullptr;

  // Fills the gap with the last row. With three rows, cancelling row 0 copies row 2 into it,
  // clears row 2 and leaves nPipe at 2.
  const int last = nPipe - 1;
  if (i != last) {
    PipeEntry& moved = pipeTable[last];
    // Both pointers aim into a row, so they have to follow the moved one or they would be left on
    // a cleared slot.
    const bool was_current = currentHandlerData == &moved.data_ptr;
    const bool was_last_registered = lastRegisteredData == &moved.data_ptr;
    entry = moved;
    if (was_current) currentHandlerData = &entry.data_ptr;
    if (was_last_registered) lastRegisteredData = &entry.data_ptr;
    moved = PipeEntry{};
  }
  --nPipe;
  return 1;
}

// Works in two passes: the first collects the watchers' marks, the second runs the handlers. An
// end that becomes ready during the second pass keeps its mark for the next call.
int PipeTable::runReadyHandlers() {
  for (int i = 0; i < nPipe; ++i) {
    PipeEntry& entry = pipeTable[i];
    if (entry.index == -1) continue;
    entry.call_handler = false;
    if (!entry.pentry) EXCEPT("Assertion ERROR on (%s)", "(*pipeTable)[i].pentry");
    // The exchange reads and clears the mark in one step, so one set by a watcher at that moment
    // is not lost.
    if (entry.pentry->pipe_ready.exchange(0)) entry.call_handler = true;
  }
  int handlers = 0;
  DaemonCoreStats& dc_stats = stats_;
  for (int i = 0; i < nPipe; ++i) {
    if (pipeTable[i].index == -1 || !pipeTable[i].call_handler) continue;
    pipeTable[i].call_handler = false;
    // Counted before the readiness check, so the figure includes ends that turn out to have
    // nothing for their handler.
    dc_stats.Count(dc_stats.PipeMessages);
    PidEntry* watch = pipeTable[i].pentry;
    // The end may have been read or written since the watcher found it ready. If it is no longer
    // ready it goes back to the watchers and its handler is not run.
    if (!watch->watched_end->is_ready()) {
      core_.Add_To_Watcher(watch);
      continue;
    }
    const double start = hires_clock_seconds();
    PipeEntry& entry = pipeTable[i];
    const int pipe_end = entry.index + PIPE_INDEX_OFFSET;
    // Copied because the handler may cancel its own pipe, which frees handler_descrip, while the
    // name is still needed for AddRuntime below.
    const std::string description = entry.handler_descrip ? entry.handler_descrip : "";
    entry.in_handler = true;
    currentHandlerData = &entry.data_ptr;
    dprintf(D_COMMAND, "Calling pipe Handler <%s> for Pipe end=%d <%s>\n", entry.handler_descrip,
            pipe_end, entry.descrip);
    if (entry.handler) {
      (*entry.handler)(pipe_end);
    } else if (entry.handlercpp) {
      (entry.service->*entry.handlercpp)(pipe_end);
    } else {
      EXCEPT("No pipe handler callback");
    }
    dprintf(D_COMMAND, "Return from pipe Handler\n");
    // The handler may have cancelled its pipe or others: rows move.
    for (int row = 0; row < nPipe; ++row) {
      // Found by record and not by i, since a cancel may have moved the row. If the handler
      // cancelled its own pipe, no row matches.
      if (pipeTable[row].pentry == watch) pipeTable[row].in_handler = false;
    }
    core_.checkHandlerPrivState();
    currentHandlerData = nullptr;
    if (watch->watched_end) {
      // Watching resumes only after the handler has returned, so no watcher waits on the end while
      // its handler runs.
      core_.Add_To_Watcher(watch);
    } else {
      delete watch;
    }
    dc_stats.AddRuntime(description.c_str(), start);
    ++handlers;
    // A marked row moved into this place: look at it too.
    if (i < nPipe && pipeTable[i].call_handler) --i;
  }
  return handlers;
}

// Rows go before ends, because their records still point at the ends. No event is waited for here.
void PipeTable::release() {
  // The watchers have stopped: nothing holds an end any more.
  for (PipeEntry& entry : pipeTable) {
    forget_handler_data_slot(&entry.data_ptr);
    std::free(entry.descrip);
    std::free(entry.handler_descrip);
    if (entry.pentry) {
      if (entry.pentry->watched_end && entry.pentry->watched_end->registered()) {
        // The destructor of an end is fatal while it is still registered, so the flag is cleared
        // before the ends are deleted below.
        entry.pentry->watched_end->set_unregistered();
      }
      delete entry.pentry;
    }
  }
  pipeTable.clear();
  nPipe = 0;
  // Freed indexes hold null, which delete ignores.
  for (PipeEnd* end : pipe_handle_table_) delete end;
  pipe_handle_table_.clear();
  max_pipe_handle_index_ = -1;
}

}  // namespace quarlo
