/*
 * Identifies a process by pid, parent pid and birthday, and judges whether two such records mean
 * the same process. Each record's times are relative to its control time, so another record is
 * shifted to this one's control time before birthdays are compared. Only a confirmed record can
 * answer SAME_PROCESS; without a confirmation the best answer is UNCERTAIN_PROCESS. The text form
 * is one signature followed by any number of confirmations, and reading it back applies them in
 * order, so the last complete one counts. UNDEF marks a field that is not known.
 */
#include "quarlo_procapi/process_id.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "jovalin/values/value.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {
namespace {

// extractProcessId matches these keys literally and in this order, so the two must change
// together.
constexpr const char* kSignatureFormat =
    "PPID = %i\nPID = %i\nPRECISION = %i\nTIME_UNITS_IN_SECS = %f\nBDAY = %li\nCONTROL_TIME = "
    "%li\n";
constexpr const char* kConfirmationFormat = "CONFIRM = %li\nCONTROL_TIME = %li\n";

// Time units count as set outside (-0.0001, 0.0001); confirming also takes
// the two bounds themselves.
constexpr double kTimeUnitsEpsilon = 0.0001;

// One entry "<white space>KEY = <integer>" of the text form (`format` holds
// the key and a %lli). 1 when it matched within [low, high], 0 when it did
// not, EOF when the input ended before a number could be read.
int read_integer_entry(FILE* fp, const char* format, long long low, long long high,
                       long long& value) {
  long long read = 0;
  // fscanf does not clear errno, so an ERANGE left by an earlier call would reject a good number.
  errno = 0;
  const int matched = fscanf(fp, format, &read);
  if (matched != 1) return matched;
  // The value is left alone on rejection, though the text has been consumed. A PPID of 3000000000
  // fits a long long but exceeds the 32-bit limit of 2147483647, so it counts as not matched.
  if (errno == ERANGE || read < low || read > high) return 0;
  value = read;
  return 1;
}

int read_int32_entry(FILE* fp, const char* format, int32_t& value) {
  long long read = 0;
  const int matched = read_integer_entry(fp, format, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::max(), read);
  if (matched == 1) value = static_cast<int32_t>(read);
  return matched;
}

int read_int64_entry(FILE* fp, const char* format, int64_t& value) {
  long long read = 0;
  const int matched = read_integer_entry(fp, format, std::numeric_limits<int64_t>::min(),
                                         std::numeric_limits<int64_t>::max(), read);
  if (matched == 1) value = static_cast<int64_t>(read);
  return matched;
}

// The white space after a complete record, so the next record's first key
// starts the input.
void skip_white_space(FILE* fp) {
  // An int, so that EOF stays distinct from every byte. The CONFIRM format has no leading space,
  // so a newline left here would stop the next confirmation from matching.
  int c;
  while ((c = getc(fp)) != EOF && (c == ' ' || (c >= '\t' && c <= '\r'))) {
  }
  if (c != EOF) ungetc(c, fp);
}

// value + to - from, kept within 64 bits: times read from a file may be
// anything, and a shift must never overflow.
int64_t shifted(int64_t value, int64_t from, int64_t to) {
  // Three 64-bit values cannot overflow 128 bits, so the clamping below sees the true result.
  const __int128 result = static_cast<__int128>(value) + to - from;
  if (result > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (result < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(result);
}

}  // namespace

ProcessId::ProcessId(int32_t pid_, int32_t ppid_, int32_t precision, double time_units,
                     int64_t bday_, int64_t control) {
  init(pid_, ppid_, precision, time_units, bday_, control);
}

ProcessId::ProcessId(const ProcessId& other) { initFrom(other); }

// The status stays ID_FAILED and the fields UNDEF unless enough of the signature could be read. A
// signature cut short but with at least MIN_NUM_ENTRIES entries is accepted, and the fields it
// lacks stay UNDEF.
ProcessId::ProcessId(FILE* fp, int& status) {
  status = ID_FAILED;
  init(UNDEF, UNDEF, UNDEF, UNDEF, UNDEF, UNDEF);

  int32_t read_ppid = UNDEF;
  int32_t read_pid = UNDEF;
  int32_t read_precision = UNDEF;
  double read_units = UNDEF;
  int64_t read_bday = UNDEF;
  int64_t read_control = UNDEF;
  const int entries = extractProcessId(fp, read_ppid, read_pid, read_precision, read_units,
                                       read_bday, read_control);
  if (entries < 0) {
    dprintf(D_ALWAYS,
            "ERROR: Failed extract the process id in  ProcessId::ProcessId(char*, int&)\n");
    return;
  }
  init(read_pid, read_ppid, read_precision, read_units, read_bday, read_control);

  // Confirmations are looked for only after a full signature, since confirm refuses a partly
  // filled id.
  if (entries == NUM_PROC_ID_ENTRIES) {
    for (;;) {
      int64_t confirm_at = UNDEF;
      int64_t confirm_control = UNDEF;
      const int matched = extractConfirmation(fp, confirm_at, confirm_control);
      // The normal way out: the input has ended or something other than a confirmation follows.
      if (matched < 0) break;
      if (matched == NUM_CONFIRM_ENTRIES) confirm(confirm_at, confirm_control);
    }
  }
  status = ID_DONE;
}

ProcessId::~ProcessId() = default;

ProcessId& ProcessId::operator=(const ProcessId& other) {
  if (this != &other) {
    releaseFields();
    initFrom(other);
  }
  return *this;
}

// A fresh id is unconfirmed; the flag, not the 0 in confirm_time, tells whether a confirmation
// exists.
void ProcessId::init(int32_t pid_, int32_t ppid_, int32_t precision, double time_units,
                     int64_t bday_, int64_t control) {
  pid = pid_;
  ppid = ppid_;
  precision_range = precision;
  time_units_in_secs = time_units;
  bday = bday_;
  control_time = control;
  confirmed = false;
  confirm_time = 0;
}

void ProcessId::initFrom(const ProcessId& other) {
  pid = other.pid;
  ppid = other.ppid;
  precision_range = other.precision_range;
  time_units_in_secs = other.time_units_in_secs;
  bday = other.bday;
  control_time = other.control_time;
  confirmed = other.confirmed;
  confirm_time = other.confirm_time;
}

// The fields that init and initFrom set are plain numbers and a flag, so assignment has nothing to
// free.
void ProcessId::releaseFields() {}

// Reads entries in order, stops at the first that fails and returns how many were read, or -1 when
// they are too few. Outputs that were not reached keep the caller's values, which is why the
// constructor presets them to UNDEF.
int ProcessId::extractProcessId(FILE* fp, int32_t& ppid_out, int32_t& pid_out,
                                int32_t& precision_out, double& time_units_out, int64_t& bday_out,
                                int64_t& control_out) {
  if (fp == nullptr) {
    dprintf(D_ALWAYS, "ERROR: Failed to match any entries in ProcessId::extractProcessId(...)\n");
    return -1;
  }
  int matched = read_int32_entry(fp, "PPID = %lli", ppid_out);
  if (matched == EOF) {
    dprintf(D_ALWAYS, "ERROR: Failed to match any entries in ProcessId::extractProcessId(...)\n");
    return -1;
  }
  int entries = matched == 1 ? 1 : 0;
  // The space before this key and the later ones skips the newline after the previous value.
  if (entries == 1 && read_int32_entry(fp, " PID = %lli", pid_out) == 1) {
    ++entries;
    if (read_int32_entry(fp, " PRECISION = %lli", precision_out) == 1) {
      ++entries;
      if (fscanf(fp, " TIME_UNITS_IN_SECS = %lf", &time_units_out) == 1) {
        ++entries;
        if (read_int64_entry(fp, " BDAY = %lli", bday_out) == 1) {
          ++entries;
          if (read_int64_entry(fp, " CONTROL_TIME = %lli", control_out) == 1) {
            ++entries;
            skip_white_space(fp);
          }
        }
      }
    }
  }
  if (entries < MIN_NUM_ENTRIES) {
    dprintf(D_ALWAYS,
            "ERROR: Failed to match sufficient entries in ProcessId::extractProcessId(...)\n");
    return -1;
  }
  return entries;
}

// Returns 2 for a full confirmation, 1 when its control time is missing and -1 when nothing
// matched. It does not return 0, so each round of the constructor's loop either consumes input or
// ends it.
int ProcessId::extractConfirmation(FILE* fp, int64_t& confirm_out, int64_t& control_out) {
  int entries = 0;
  if (fp != nullptr && read_int64_entry(fp, "CONFIRM = %lli", confirm_out) == 1) {
    ++entries;
    if (read_int64_entry(fp, " CONTROL_TIME = %lli", control_out) == 1) {
      ++entries;
      skip_white_space(fp);
    }
  }
  if (entries == 0) {
    dprintf(D_PROCFAMILY,
            "ERROR: Failed to match any entries in ProcessId::extractConfirmation(char*, int&)\n");
    return -1;
  }
  return entries;
}

bool ProcessId::timeUnitsSet() const {
  return time_units_in_secs < -kTimeUnitsEpsilon || time_units_in_secs > kTimeUnitsEpsilon;
}

// The other record's precision and time units are not asked for, because the comparisons use only
// this record's precision.
bool ProcessId::isComplete(const ProcessId& rhs) const {
  return pid != UNDEF && rhs.pid != UNDEF && ppid != UNDEF && rhs.ppid != UNDEF &&
         precision_range != UNDEF && timeUnitsSet() && bday != UNDEF && rhs.bday != UNDEF &&
         control_time != UNDEF && rhs.control_time != UNDEF;
}

// Works on a copy, so the other record keeps its own times. A birthday of 500 at control time 100
// becomes 530 when this record's control time is 130.
ProcessId ProcessId::inThisFrame(const ProcessId& rhs) const {
  ProcessId copy(rhs);
  copy.shiftToControlTime(control_time);
  return copy;
}

// The other birthday must lie at least two precision ranges before the confirmation: confirmed at
// 1000 with precision 4, a birthday of 992 matches and 993 does not.
bool ProcessId::confirmedMatches(const ProcessId& rhs) const {
  const ProcessId other = inThisFrame(rhs);
  return pid == other.pid && ppid == other.ppid &&
         static_cast<__int128>(other.bday) <=
             static_cast<__int128>(confirm_time) - 2 * static_cast<__int128>(precision_range);
}

// The other birthday may be later by at most one precision range: for a birthday of 1000 and
// precision 4, 1004 matches and 1005 does not.
bool ProcessId::birthdayMatches(const ProcessId& rhs) const {
  const ProcessId other = inThisFrame(rhs);
  return pid == other.pid && ppid == other.ppid &&
         static_cast<__int128>(other.bday) <=
             static_cast<__int128>(bday) + static_cast<__int128>(precision_range);
}

// The answer depends on which side is asked, since only this record's confirmation and precision
// are used.
int ProcessId::isSameProcess(const ProcessId& rhs) const {
  const bool complete = isComplete(rhs);
  if (confirmed && complete) return confirmedMatches(rhs) ? SAME_PROCESS : DIFFERENT_PROCESS;
  if (pid == UNDEF) return UNCERTAIN_PROCESS;
  if (complete) return birthdayMatches(rhs) ? UNCERTAIN_PROCESS : DIFFERENT_PROCESS;
  // With an incomplete record the birthdays are not compared. Both ids are compared when known,
  // otherwise the pid alone: 42 against 43 is a different process, while 42 against 42 stays
  // uncertain.
  if (rhs.pid != UNDEF && ppid != UNDEF && rhs.ppid != UNDEF) {
    return pid == rhs.pid && ppid == rhs.ppid ? UNCERTAIN_PROCESS : DIFFERENT_PROCESS;
  }
  if (rhs.pid == UNDEF) return UNCERTAIN_PROCESS;
  return pid == rhs.pid ? UNCERTAIN_PROCESS : DIFFERENT_PROCESS;
}

void ProcessId::shiftToControlTime(int64_t control) {
  bday = shifted(bday, control_time, control);
  if (confirmed) confirm_time = shifted(confirm_time, control_time, control);
  // Set last, because both shifts above need the old control time.
  control_time = control;
}

int ProcessId::confirm(int64_t confirm_at, int64_t control) {
  const bool units_set =
      time_units_in_secs <= -kTimeUnitsEpsilon || time_units_in_secs >= kTimeUnitsEpsilon;
  if (pid == UNDEF || ppid == UNDEF || precision_range == UNDEF || !units_set || bday == UNDEF ||
      control_time == UNDEF) {
    dprintf(D_ALWAYS, "ProcessId: Cannot confirm a partially filled process id: %d\n", pid);
    return ID_FAILED;
  }
  // Stored relative to the record's own control time: 2000 taken at control time 110 becomes 1990
  // in a record whose control time is 100. A later confirmation replaces an earlier one.
  confirm_time = shifted(confirm_at, control, control_time);
  confirmed = true;
  return ID_DONE;
}

int ProcessId::writeSignature(FILE* fp) const {
  const int printed = fprintf(fp, kSignatureFormat, ppid, pid, precision_range, time_units_in_secs,
                              static_cast<long>(bday), static_cast<long>(control_time));
  // The flush brings out a write error that would otherwise stay hidden in the stream's buffer.
  if (printed < 0 || fflush(fp) != 0) {
    // Copied before logging, which may change errno.
    const int error = errno;
    dprintf(D_ALWAYS, "ERROR: Could not write the process signature: %s", strerror(error));
    return ID_FAILED;
  }
  return ID_DONE;
}

// Does not look at the confirmed flag; the callers here test it first.
int ProcessId::appendConfirmation(FILE* fp) const {
  const int printed = fprintf(fp, kConfirmationFormat, static_cast<long>(confirm_time),
                              static_cast<long>(control_time));
  if (printed < 0 || fflush(fp) != 0) {
    const int error = errno;
    dprintf(D_ALWAYS, "ERROR: Could not write the confirmation: %s", strerror(error));
    return ID_FAILED;
  }
  return ID_DONE;
}

int ProcessId::appendConfirmationIfConfirmed(FILE* fp) const {
  if (!confirmed) {
    dprintf(D_PROCFAMILY,
            "ERROR: Attempted to write a confirmation for a process id that was not confirmed\n");
    return ID_FAILED;
  }
  return appendConfirmation(fp);
}

// The signature goes first because the reader expects it there. An unconfirmed id is written
// without a confirmation and still counts as success.
int ProcessId::writeAll(FILE* fp) const {
  if (writeSignature(fp) == ID_FAILED) return ID_FAILED;
  if (confirmed && appendConfirmation(fp) == ID_FAILED) return ID_FAILED;
  return ID_DONE;
}

int ProcessId::waitSecondsBeforeConfirm() const {
  // An unset precision or time unit gives no range to wait for (and must
  // not be divided by).
  if (precision_range == UNDEF || !timeUnitsSet() || time_units_in_secs == UNDEF) return 1;
  // Three precision ranges: precision 4 with time units of 1.0 gives 12 seconds, and with 0.5
  // gives 24.
  const int32_t wait =
      jovalin::TruncateToInt32(std::ceil(precision_range / time_units_in_secs * 3.0));
  // At least one second, even when the time units are negative.
  return wait > 1 ? wait : 1;
}

}  // namespace quarlo
