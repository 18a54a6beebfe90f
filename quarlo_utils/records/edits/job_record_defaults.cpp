/*
 * Builds the record a new job starts from, describes in words how a job ended, and reads signal
 * settings out of a job record. The three parts share no state and meet only in the attributes of
 * the record. The exit text is appended to the caller's string, so a caller can put its own words
 * in front. The signal readers accept either a number or a signal name.
 */
#include "quarlo_utils/records/edits/job_record_defaults.h"

#include <cstdint>
#include <memory>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/edits/compat_jovalin_edit.h"
#include "quarlo_utils/settings/product_word.h"
#include "quarlo_utils/strings/name_number_tables.h"
#include "quarlo_utils/time/unix_time.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

// Whole seconds only; the microseconds part is required by the call and dropped.
int64_t now() {
  int microseconds = 0;
  return unix_time_usec(microseconds);
}

// A null value leaves the attribute out of the record altogether, which a reader can tell apart
// from an empty string.
void put_string(jovalin::Jovalin& job, const char* name, const char* value) {
  if (name != nullptr && value != nullptr) job.InsertCString(name, value);
}

}  // namespace

// The caller owns the returned record and must delete it. A null owner or cmd is allowed: Owner is
// then bound to an expression, and Cmd is left out.
jovalin::Jovalin* make_default_job_record(const char* owner, int universe, const char* cmd) {
  // Held by a smart pointer until the end, so the half-built record is freed if an insertion
  // throws.
  auto job = std::make_unique<jovalin::Jovalin>();
  jovalin::Jovalin& j = *job;
  store_my_type_attr(&j, "Job");
  store_target_type_attr(&j, "Machine");
  if (owner != nullptr) {
    j.InsertCString("Owner", owner);
  } else {
    // Inserted as an expression, not as a string, so Owner does not read as a user whose name is
    // "Undefined".
    j.InsertExprCString("Owner", "Undefined");
  }
  j.InsertInt("JobUniverse", universe);
  put_string(j, "Cmd", cmd);
  // The full time: 32 bits would run out in 2038.
  j.InsertInt64("QDate", now());
  j.InsertInt("CompletionDate", 0);
  j.PutReal("RemoteWallClockTime", 0.0);
  j.PutReal("RemoteUserCpu", 0.0);
  j.PutReal("RemoteSysCpu", 0.0);
  j.InsertInt("CoreSize", -1);
  j.InsertInt("ExitStatus", 0);
  j.PutBool("ExitBySignal", false);
  // These start as explicit zeros, so that a reader finds a number in a record whose job has not
  // run yet.
  for (const char* counter :
       {"NumCkpts", "NumJobStarts", "NumJobCompletions", "NumRestarts", "NumSystemHolds",
        "CommittedTime", "CumulativeSlotTime", "CommittedSlotTime", "TotalSuspensions",
        "LastSuspensionTime", "CumulativeSuspensionTime", "CommittedSuspensionTime"}) {
    j.InsertInt(counter, 0);
  }
  j.InsertCString("RootDir", "/");
  j.InsertInt("MinHosts", 1);
  j.InsertInt("MaxHosts", 1);
  j.InsertInt("CurrentHosts", 0);
  j.PutBool("WantRemoteSyscalls", false);
  j.PutBool("WantCheckpoint", false);
  j.PutBool("WantRemoteIO", true);
  j.InsertInt("JobStatus", 1);
  j.InsertInt64("EnteredCurrentStatus", now());
  j.InsertInt("JobPrio", 0);
  j.InsertInt("JobNotification", 0);
  j.InsertInt("ImageSize", 100);
  j.InsertCString("Iwd", "/tmp");
  j.InsertCString("In", "NUL");
  j.InsertCString("Out", "NUL");
  j.InsertCString("Err", "NUL");
  j.InsertInt("BufferSize", 524288);
  j.InsertInt("BufferBlockSize", 32768);
  put_string(j, "ShouldTransferFiles", should_transfer_files_name(2));
  put_string(j, "WhenToTransferOutput", file_transfer_output_name(1));
  j.PutBool("Requirements", true);
  j.PutBool("PeriodicHold", false);
  j.PutBool("PeriodicRemove", false);
  j.PutBool("PeriodicRelease", false);
  j.PutBool("OnExitHold", false);
  j.PutBool("OnExitRemove", true);
  j.InsertCString("Args", "");
  j.PutBool("LeaveJobInQueue", false);
  // MemoryUsage is used once it is defined; until then the request is ImageSize divided by 1024
  // and rounded up. The default ImageSize of 100 gives 1123 / 1024, which is 1, and 2049 would
  // give 3.
  j.InsertExprCString(
      "RequestMemory",
      "ifthenelse(MemoryUsage isnt undefined,MemoryUsage,( ImageSize + 1023 ) / 1024)");
  // An expression that refers to DiskUsage, not a copy of its value: it yields 1 from the default
  // below and follows later changes to DiskUsage.
  j.InsertExprCString("RequestDisk", "DiskUsage");
  j.InsertInt("DiskUsage", 1);
  j.InsertInt("RequestCpus", 1);
  j.PutBool("StreamOut", false);
  j.PutBool("StreamErr", false);
  // The attribute names come from a table by index; put_string skips the entry when either the
  // name or the value is null.
  put_string(j, attr_name_by_index(4), own_version_string());
  put_string(j, attr_name_by_index(2), own_platform_string());
  j.PutInt64("QDate", now());
  return job.release();
}

namespace {

// The description of a run that ended (codes 100 and 103).
bool append_exit_description(const jovalin::Jovalin& job, std::string& out) {
  // The attributes needed are checked before anything is appended, so out is unchanged when this
  // returns false.
  bool by_signal = false;
  if (!job.ComputeAttrBool("ExitBySignal", by_signal)) {
    dprintf(D_ALWAYS, "ERROR in printExitString: %s not found in ad\n", "ExitBySignal");
    return false;
  }
  // Holds the signal number or the exit code, depending on by_signal. The signal number is
  // required even when an exception name or a reason is printed in its place.
  int32_t number = 0;
  if (by_signal && !job.ComputeAttrInt("ExitSignal", number)) {
    dprintf(D_ALWAYS, "ERROR in printExitString: %s is true but %s not found in ad\n",
            "ExitBySignal", "ExitSignal");
    return false;
  }
  if (!by_signal && !job.ComputeAttrInt("ExitCode", number)) {
    dprintf(D_ALWAYS, "ERROR in printExitString: %s is false but %s not found in ad\n",
            "ExitBySignal", "ExitCode");
    return false;
  }
  std::string exception;
  std::string reason;
  const bool has_exception = job.ComputeAttrString("ExceptionName", exception);
  const bool has_reason = job.ComputeAttrString("ExitReason", reason);
  // The exception name and the reason count only for a death by signal, in that order, with the
  // bare number last. ExitBySignal false and ExitCode 3 give "exited normally with status 3",
  // whatever the other two hold.
  if (!by_signal) {
    out += "exited normally with status " + std::to_string(number);
  } else if (has_exception) {
    out += "died with exception " + exception;
  } else if (has_reason) {
    out += reason;
  } else {
    out += "died on signal " + std::to_string(number);
  }
  return true;
}

}  // namespace

// Only the two codes of a run that ended read the job, so it may be null for the others. False
// means that nothing was appended; an unknown code still returns true, with its number in the
// text.
bool printExitString(const jovalin::Jovalin* job, int exit_reason, std::string& out) {
  switch (exit_reason) {
    case JobExited:
    case JobCoreDumped: return job != nullptr && append_exit_description(*job, out);
    case JobKilled: out += "was removed by the user"; return true;
    case JobShadowUsage:
      out += "had incorrect arguments to the quarlo_shadow ";
      out += "(internal error)";
      return true;
    case JobNotCheckpointed: out += "was evicted by quarlo, without a checkpoint"; return true;
    case JobNotStarted: out += "was never started"; return true;
    default: out += "has a strange exit reason code of " + std::to_string(exit_reason); return true;
  }
}

// The number is tried first, then the text as a signal name, so both 9 and "SIGKILL" are accepted
// forms. The result is -1 for a null argument and for an attribute that is missing or of another
// type.
int signal_of_attr(const jovalin::Jovalin* record, const char* attr) {
  if (record == nullptr || attr == nullptr) return -1;
  int32_t number = 0;
  if (record->ComputeAttrInt(attr, number)) return number;
  std::string name;
  if (record->ComputeAttrString(attr, name)) return signal_number_from_name(name.c_str());
  return -1;
}

// This and the three readers below differ only in the attribute they name. None of them falls back
// on another: a record with KillSig but no RemoveKillSig gives -1 for the removal signal, and the
// choice of a default is left to the caller.
int kill_signal_of(const jovalin::Jovalin* record) { return signal_of_attr(record, "KillSig"); }

int remove_kill_signal_of(const jovalin::Jovalin* record) {
  return signal_of_attr(record, "RemoveKillSig");
}

int hold_kill_signal_of(const jovalin::Jovalin* record) {
  return signal_of_attr(record, "HoldKillSig");
}

int checkpoint_signal_of(const jovalin::Jovalin* record) {
  return signal_of_attr(record, "CheckpointSig");
}

}  // namespace quarlo
