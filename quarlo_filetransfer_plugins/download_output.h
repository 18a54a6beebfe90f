// Where a download attempt's body goes: standard output for DEST "-"; DEST
// itself, written as the bytes come, when it is there and is no regular
// file (a device, a fifo); else the run's staged file beside DEST
// (staged_output), which takes DEST's place only once the body is whole.
// The one place every download opens and ends its output, so the rule that
// DEST changes only by a whole transfer holds whatever ends the attempt.
#pragma once

#include <stdio.h>

#include <cstdint>
#include <string>

#include "quarlo_filetransfer_plugins/staged_output.h"

namespace quarlo {

// Carried from one attempt to the next: once a partial download has been
// found resumable, later attempts append to the output and ask for the rest.
struct ResumeState {
  bool resume = false;
  int64_t offset = 0;  // where the next attempt asks the server to start
  // Body bytes went to an output that cannot be rewound (standard output, a
  // pipe): another attempt would write them again, so a failure is final.
  bool output_spent = false;
};

enum class OutputKind { kStandardOutput, kDirect, kStaged };

struct AttemptOutput {
  FILE* file = nullptr;  // null when the output could not be opened
  OutputKind kind = OutputKind::kStandardOutput;
  bool resuming = false;  // this attempt continues what earlier ones stored
};

// Opens the output for one attempt. A resumed attempt continues what the
// earlier ones stored, and the offset becomes its length, so bytes an attempt
// stored before it failed are never asked for again; any other attempt
// starts it empty. With `diagnostic`, "fetching URL to DEST" on standard
// error, whether or not the open succeeds; when it fails, "ERROR: could not
// open output file DEST" and the reason.
AttemptOutput open_attempt_output(const char* dest, bool diagnostic, const std::string& shown_url,
                                  ResumeState& resume_state, StagedOutput& staged);

// The end of an attempt's output: everything written is flushed; DEST
// written directly is closed; and when the attempt got the `whole` body, the
// staged file is put in DEST's place (a staged file that is not whole stays
// open for the next attempt). False with errno set when any of it failed, so
// bytes were lost or DEST is as it was.
bool finish_attempt_output(AttemptOutput& output, StagedOutput& staged, bool whole);

}  // namespace quarlo
