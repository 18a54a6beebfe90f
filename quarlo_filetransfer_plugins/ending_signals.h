// A run ended by SIGINT, SIGTERM or SIGHUP before any byte of the download
// reached the DEST it created leaves no empty DEST behind: an empty file is
// no partial download to resume, only a false trace of one. A DEST holding
// bytes stays for a later run to resume; one that was there before the run
// is never touched. The process then ends by the same signal, as it would
// have without the handler. A signal the process was started ignoring stays
// ignored.
#pragma once

#include "quarlo_filetransfer_plugins/transfer_attempt.h"

namespace quarlo {

// Catches the ending signals for the rest of the run. `dest` and `created`
// (which the attempts fill in) must live as long as the process.
void remove_empty_output_on_ending_signals(const char* dest, const CreatedOutput* created);

}  // namespace quarlo
