#include "quarlo_filetransfer_plugins/ending_signals.h"

#include <signal.h>

#include <atomic>

#include "quarlo_platform/threads/host_signals.h"

namespace quarlo {
namespace {

const char* g_dest = nullptr;
const CreatedOutput* g_created = nullptr;

// Async-signal-safe: remove_created_output only compares, takes the file's
// status and unlinks.
void remove_created_output_and_end(int signal_number) {
  if (g_dest && g_created && g_created->created) {
    std::atomic_signal_fence(std::memory_order_acquire);
    remove_created_output(g_dest, *g_created);
  }
  // The default disposition is back: the signal ends the process once this
  // handler returns.
  quarlo_platform::raise_host_signal(signal_number);
}

}  // namespace

void remove_created_output_on_ending_signals(const char* dest, const CreatedOutput* created) {
  g_dest = dest;
  g_created = created;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    quarlo_platform::catch_ending_signal_once(signal_number, remove_created_output_and_end);
  }
}

}  // namespace quarlo
