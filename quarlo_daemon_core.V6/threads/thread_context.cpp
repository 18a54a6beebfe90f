/*
 * Gives each pool thread its own pair of handler-data pointers by swapping the two globals at
 * every context switch. lastContextTid names the thread whose values the globals hold, so it
 * decides where they are saved before the incoming pair is loaded.
 */
#include "quarlo_daemon_core.V6/threads/thread_context.h"

#include <cstdlib>

#include "quarlo_daemon_core.V6/registration/handler_data.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/quarlo_threads.h"
#include "quarlo_utils/process/thread_pool_tid.h"

namespace quarlo {

int win32_thread_start_func(ThreadStartRecord* record) {
  dprintf(D_FULLDEBUG, "In win32_thread_start_func\n");
  set_priv(record->priv, __FILE__, __LINE__, 1);
  // The result is kept first because the record, which holds the function and its arguments, is
  // deleted before returning.
  const int result = record->start(record->arg, record->sock);
  std::free(record->arg);
  delete record->sock;
  delete record;
  return result;
}

int lastContextTid = 1;

void dc_adopt_main_thread_context() {
  if (thread_pool_size() == 0) return;
  Service** slot = thread_pool_get_handle(1)->context_slot();
  if (!*slot) *slot = new DCThreadState(1);
}

void dc_thread_context_switch(Service** incoming_slot) {
  const int current_tid = thread_pool_current_tid();
  dprintf(D_THREADS, "DaemonCore context switch from tid %d to %d\n", lastContextTid, current_tid);
  if (!*incoming_slot) {
    *incoming_slot = new DCThreadState(current_tid);
    ASSERT(*incoming_slot);  // "incoming_context"
  }
  const int last_tid = lastContextTid;
  // A thread whose pool record is gone has nowhere to save to, so saving is skipped; one with a
  // record but no context is a fatal error.
  if (const WorkerThreadPtr outgoing = thread_pool_get_handle(last_tid)) {
    DCThreadState* outgoing_context = dynamic_cast<DCThreadState*>(*outgoing->context_slot());
    if (!outgoing_context) EXCEPT("ERROR: daemonCore - no thread context for tid %d", last_tid);
    ASSERT(outgoing_context->get_tid() == last_tid);
    outgoing_context->current_handler_data = currentHandlerData;
    outgoing_context->last_registered_data = lastRegisteredData;
  }
  DCThreadState* incoming_context = dynamic_cast<DCThreadState*>(*incoming_slot);
  ASSERT(incoming_context);
  ASSERT(incoming_context->get_tid() == current_tid);
  currentHandlerData = incoming_context->current_handler_data;
  lastRegisteredData = incoming_context->last_registered_data;
  // Moves last, as the save above still needs the old tid.
  lastContextTid = current_tid;
}

}  // namespace quarlo
