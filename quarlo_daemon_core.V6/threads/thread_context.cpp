#include "quarlo_daemon_core.V6/threads/thread_context.h"

#include <cstdlib>

#include "quarlo_io/stream/stream.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

int win32_thread_start_func(ThreadStartRecord* record) {
  dprintf(D_FULLDEBUG, "In win32_thread_start_func\n");
  set_priv(record->priv, __FILE__, __LINE__, 1);
  const int result = record->start(record->arg, record->sock);
  std::free(record->arg);
  delete record->sock;
  delete record;
  return result;
}

void dc_thread_context_switch(void** incoming_context) { (void)incoming_context; }

}  // namespace quarlo
