// Job records: a record filled with the defaults a fresh job starts from,
// the text that tells how a job ended, and a job's signal settings.
#pragma once

#include <string>

#include "jovalin/expressions/jovalin.h"

namespace quarlo {

// The reasons a job's run ended, as printExitString reads them.
enum JobExitReason : int {
  JobExited = 100,
  JobCheckpointed = 101,
  JobKilled = 102,
  JobCoreDumped = 103,
  JobException = 104,
  JobNoMemory = 105,
  JobShadowUsage = 106,
  JobNotCheckpointed = 107,
  JobNotStarted = 108,
};

// A new record (the caller's) holding a job's default attributes. Without an
// owner, Owner is the undefined expression; without a command there is no
// Cmd. QDate and EnteredCurrentStatus are the current Unix time.
jovalin::Jovalin* make_default_job_record(const char* owner, int universe, const char* cmd);

// Appends the text for the exit reason to out, reading the job's
// ExitBySignal, ExitSignal or ExitCode, ExceptionName and ExitReason where
// the reason needs them; false, with a D_ALWAYS line and nothing appended,
// when one that is needed is missing.
bool printExitString(const jovalin::Jovalin* job, int exit_reason, std::string& out);

// The signal number an attribute gives: a number as it stands, a signal
// name looked up; -1 without a record or a usable value.
int signal_of_attr(const jovalin::Jovalin* record, const char* attr);
int kill_signal_of(const jovalin::Jovalin* record);
int remove_kill_signal_of(const jovalin::Jovalin* record);
int hold_kill_signal_of(const jovalin::Jovalin* record);
int checkpoint_signal_of(const jovalin::Jovalin* record);

}  // namespace quarlo
