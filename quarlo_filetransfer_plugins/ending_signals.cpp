#include "quarlo_filetransfer_plugins/ending_signals.h"

#include <signal.h>

#include "quarlo_platform/threads/host_signals.h"

namespace quarlo {
namespace {

const StagedOutput* g_staged = nullptr;

// Async-signal-safe: remove_staged_file only reads a flag and unlinks.
void remove_staged_output_and_end(int signal_number) {
  if (g_staged) remove_staged_file(*g_staged);
  // The default disposition is back: the signal ends the process once this
  // handler returns.
  quarlo_platform::raise_host_signal(signal_number);
}

}  // namespace

void remove_staged_output_on_ending_signals(const StagedOutput* staged) {
  g_staged = staged;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    quarlo_platform::catch_ending_signal_once(signal_number, remove_staged_output_and_end);
  }
}

}  // namespace quarlo
