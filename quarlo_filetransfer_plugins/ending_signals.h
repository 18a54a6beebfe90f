// A run ended by SIGINT, SIGTERM or SIGHUP leaves no DEST it created, empty
// or holding part of the download: a later run does not resume it (it opens
// DEST afresh, having no way to tell those bytes are the same resource's),
// so the part would only be a false trace of a download. A DEST that was
// there before the run is never touched. The process then ends by the same
// signal, as it would have without the handler. A signal the process was
// started ignoring stays ignored.
#pragma once

#include "quarlo_filetransfer_plugins/transfer_attempt.h"

namespace quarlo {

// Catches the ending signals for the rest of the run. `dest` and `created`
// (which the attempts fill in) must live as long as the process.
void remove_created_output_on_ending_signals(const char* dest, const CreatedOutput* created);

}  // namespace quarlo
