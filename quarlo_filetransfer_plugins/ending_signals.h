// A run ended by SIGINT, SIGTERM or SIGHUP leaves no file of its download:
// the staged file beside DEST (staged_output), empty or holding part of the
// body, is removed. DEST itself changes only when a whole body is renamed
// over it, so a DEST that was there before keeps every byte, and one the
// run would have created never appears. The process then ends by the same
// signal, as it would have without the handler. A signal the process was
// started ignoring stays ignored.
#pragma once

#include "quarlo_filetransfer_plugins/staged_output.h"

namespace quarlo {

// Catches the ending signals for the rest of the run. `staged` (which the
// attempts fill in) must live as long as the process.
void remove_staged_output_on_ending_signals(const StagedOutput* staged);

}  // namespace quarlo
