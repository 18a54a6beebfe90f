// ProcessId: a process named so that the name survives the reuse of its id.
//
// An id is the process's pid, its parent's pid and its birthday, measured
// against a control time, with a precision range in time units of a given
// length in seconds. It may carry a confirmation: a later moment, in the
// same frame as the birthday, at which the process was seen alive with that
// birthday. Two ids compare as the same process, a different one, or
// uncertain.
//
// The text form (a signature, then any number of confirmations) is written
// to and read from a stream, so one process can record the signature of
// another and a later one check it. Signatures are files that other
// processes write: reading takes any text and never trusts a number beyond
// its field's range.
//
// Times (birthday, control and confirmation times) are 64-bit; their text
// form reads as it always did for values that fit 32 bits.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quarlo {

class ProcessId {
 public:
  // The value of a field that is not set.
  static constexpr int32_t UNDEF = -1;

  // Results of reading, writing and confirming.
  static constexpr int ID_FAILED = 3;
  static constexpr int ID_DONE = 4;
  // Results of comparing.
  static constexpr int DIFFERENT_PROCESS = 0;
  static constexpr int SAME_PROCESS = 1;
  static constexpr int UNCERTAIN_PROCESS = 2;

  static constexpr int MIN_NUM_ENTRIES = 2;
  static constexpr int NUM_PROC_ID_ENTRIES = 6;
  static constexpr int NUM_CONFIRM_ENTRIES = 2;

  ProcessId(int32_t pid, int32_t ppid, int32_t precision_range, double time_units_in_secs,
            int64_t bday, int64_t control_time);
  ProcessId(const ProcessId& other);
  // Reads a signature and the confirmations after it; `status` is ID_DONE,
  // or ID_FAILED (every field unset) when too little could be read.
  ProcessId(FILE* fp, int& status);
  virtual ~ProcessId();

  // Copies another id (not itself): releaseFields, then initFrom.
  ProcessId& operator=(const ProcessId& other);

  int isSameProcess(const ProcessId& rhs) const;
  // Moves the birthday (and confirmation) into the frame of `control_time`.
  void shiftToControlTime(int64_t control_time);
  // Records that the process was seen alive at `confirm_time`, read against
  // `control_time`. ID_FAILED for an id with a field unset.
  int confirm(int64_t confirm_time, int64_t control_time);

  int writeSignature(FILE* fp) const;
  int appendConfirmation(FILE* fp) const;
  int appendConfirmationIfConfirmed(FILE* fp) const;
  int writeAll(FILE* fp) const;

  // How long to wait after making an id before confirming it: three
  // precision ranges in seconds, rounded up, at least 1 (and 1 when the
  // precision or the time units are unset).
  int waitSecondsBeforeConfirm() const;

  int32_t getPid() const { return pid; }
  bool isConfirmed() const { return confirmed; }

  // The signature entries read in order; the first that fails ends the
  // reading, and entries not matched keep the values they had. The number
  // matched (MIN_NUM_ENTRIES to NUM_PROC_ID_ENTRIES), or -1 (logged) when
  // the input ended before the first or fewer than MIN_NUM_ENTRIES matched.
  static int extractProcessId(FILE* fp, int32_t& ppid, int32_t& pid, int32_t& precision_range,
                              double& time_units_in_secs, int64_t& bday, int64_t& control_time);
  // One confirmation: the number of its two entries matched, or -1 (logged
  // at D_PROCFAMILY) when nothing matched or the input ended.
  static int extractConfirmation(FILE* fp, int64_t& confirm_time, int64_t& control_time);

 protected:
  virtual void init(int32_t pid, int32_t ppid, int32_t precision_range, double time_units_in_secs,
                    int64_t bday, int64_t control_time);
  virtual void initFrom(const ProcessId& other);
  // Nothing to release: every field is a value. Called before a copy.
  virtual void releaseFields();

 private:
  bool timeUnitsSet() const;
  bool isComplete(const ProcessId& rhs) const;
  bool birthdayMatches(const ProcessId& rhs) const;
  bool confirmedMatches(const ProcessId& rhs) const;
  // The other id moved into this one's frame.
  ProcessId inThisFrame(const ProcessId& rhs) const;

  int32_t pid;
  int32_t ppid;
  int32_t precision_range;
  double time_units_in_secs;
  int64_t bday;
  int64_t control_time;
  bool confirmed;
  int64_t confirm_time;
};

}  // namespace quarlo
