// State shared by the logging units (core, set-up, log files, rotation).
// Not for callers outside the logging facility.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarlo_platform/files/locks.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

// The deepest stack a crash or an assertion writes to the log.
constexpr int max_backtrace_frames = 50;

// The installed outputs; the first is the main log. Null until the first
// installation (or dprintf_mark_configured).
extern std::vector<DebugOutput>* DebugLogs;

// The process-wide lock around every write. Re-entrant for its owner.
std::recursive_mutex& dprintf_critical_section();

// Lock settings of the log files, set by the daemon set-up.
struct LogLockState {
  bool has_lock_path = false;
  std::string lock_path;
  int via_mutex = -1;  // -1 unset, else 0/1
  int fd = -1;
  int fd_pid = 0;  // the process that opened fd (a child of fork reopens)
  std::unique_ptr<quarlo_platform::NamedMutex> mutex;
  std::string mutex_problem;  // why the mutex could not be opened, when it could not
  bool locked = false;
  bool lock_on_every_open = false;
  bool keep_open = false;
  int dont_panic = 0;
  bool rotation_enabled = true;
  bool failing = false;
  int64_t first_lock_time = 0;
  int32_t total_wait_seconds = 0;
};
LogLockState& log_lock_state();

// The time format of line headers (knob DEBUG_TIME_FORMAT). Written and
// read only inside the critical section.
extern std::string dprintf_time_format;

// Settings a set-up reads from the configuration and hands over in one
// step, inside the critical section, so that no writer on another thread
// ever sees half of them or a text being replaced. Only the parts marked
// for setting are changed.
struct LogSettings {
  bool set_log_dir = false;
  bool have_log_dir = false;
  std::string log_dir;  // knob LOG, for the fatal report
  bool set_time_format = false;
  std::string time_format;
  bool set_locks = false;
  bool lock_on_every_open = false;
  int via_mutex = -1;
  bool has_lock_path = false;
  std::string lock_path;
  bool keep_open = false;
};
void dprintf_apply_settings(const LogSettings& settings);

// The log directory for the fatal report; false when none is known. Safe
// from any thread, inside the critical section or not.
bool dprintf_log_dir_for_report(std::string* dir);

// Records the main log file's time at the first installation.
void dprintf_record_main_log_time(const char* path);

// Sets the configured flag (under the queue's lock) and routes fatal errors
// into the log.
void dprintf_set_configured();

// Rotated-file helpers used by rotation.
std::string rotation_stamp(int64_t time);
// The first time at or after `time` whose stamp sorts after every rotated
// file of the current base, so no rotation overwrites an earlier one.
int64_t next_free_rotation_time(int64_t time);

}  // namespace quarlo
