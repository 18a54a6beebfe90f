// Log files: the open-write-close cycle of a file output, its process-shared
// lock (a lock file or a named mutex), the limit check that triggers
// rotation, and closing with retries.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "quarlo_platform/files/directories.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_platform/files/locks.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/locks/file_lock.h"
#include "quarlo_utils/files/locks/lock_mutex.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/log_files/dprintf_internal.h"
#include "quarlo_utils/log_files/log_rotate.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

LogLockState& log_lock_state() {
  static auto* state = new LogLockState;
  return *state;
}

namespace {

// Opens a log file; "NUL" is the null device wherever the program runs. A
// log may live in a directory another account owns: its open never follows
// a link at the log's name nor writes into that account's file.
FILE* open_log_stream(const char* path, const char* mode) {
  if (is_null_device(path)) path = "/dev/null";
  int flags = 0;
  if (safe_parse_fopen_mode(mode, &flags, true) != 0) return nullptr;
  return safe_fdopen(quarlo_platform::open_own_file(path, flags, 0644), mode);
}

// Makes the directory that holds the lock file, as root when the daemon's
// own identity may not. True when it was made.
bool make_lock_directory(const char* dir) {
  if (quarlo_platform::make_directory(dir, 0755) == 0) return true;
  if (errno != EACCES) {
    const int error = errno;
    fprintf(stderr, "Can't create lock directory: \"%s\"errno: %d (%s)\n", dir, error,
            strerror(error));
    return false;
  }
  QuietPrivScope as_root(PRIV_ROOT);
  if (quarlo_platform::make_directory(dir, 0755) == 0) return true;
  const int error = errno;
  fprintf(stderr, "Can't create lock directory \"%s\", errno: %d (%s)\n", dir, error,
          strerror(error));
  return false;
}

// Opens the lock file, creating its directory when missing. Never follows a
// symbolic link at the lock path. errno is that of the failed open.
int open_lock_file(const std::string& path) {
  QuietPrivScope as_daemon(PRIV_QUARLO);
  const char* name = is_null_device(path.c_str()) ? "/dev/null" : path.c_str();
  const int flags = _O_CREAT | _O_WRONLY | _O_NOINHERIT | _O_NOFOLLOW;
  const int fd = safe_open_wrapper(name, flags, 0660);
  if (fd >= 0 || errno != ENOENT) return fd;
  const int open_errno = errno;
  char* dir = path_dirname(name);
  const bool created = make_lock_directory(dir);
  free(dir);
  if (created) return safe_open_wrapper(name, flags, 0660);
  errno = open_errno;
  return -1;
}

// Locks (type 1) or unlocks (type 2) the log lock.
int lock_or_unlock(int fd, int type, bool blocking) {
  LogLockState& s = log_lock_state();
  if (stricmp_ascii(s.lock_path.c_str(), "NUL") == 0) return 0;
  if (!s.via_mutex) return lock_file(fd, type, blocking);
  if (!s.mutex) {
    s.mutex = quarlo_platform::NamedMutex::open(lock_mutex_name(s.lock_path), &s.mutex_problem);
    if (!s.mutex) return -1;
  }
  if (type == 2) {
    s.mutex->release();
    return 0;
  }
  return lock_mutex_taken(wait_for_lock_mutex(*s.mutex, blocking)) ? 0 : -1;
}

}  // namespace

// ---- DebugOutput ----------------------------------------------------------------

DebugOutput::DebugOutput(const DebugOutputConfig& config)
    : kind(DebugOutputStdout),
      categories(config.categories),
      header_flags(config.header_flags),
      path(config.path),
      max_log(config.max_log),
      max_num(config.max_num),
      truncate_on_open(config.truncate_on_open),
      accepts_all(config.accepts_all),
      rotate_by_time(config.rotate_by_time),
      writer(dprintf_write_to_stream) {}

DebugOutput::~DebugOutput() {
  if (kind == DebugOutputFile && fp) fclose(fp);
}

DebugOutput::DebugOutput(DebugOutput&& o) noexcept { *this = std::move(o); }

DebugOutput& DebugOutput::operator=(DebugOutput&& o) noexcept {
  if (this == &o) return *this;
  if (kind == DebugOutputFile && fp) fclose(fp);
  kind = o.kind;
  fp = o.fp;
  categories = o.categories;
  header_flags = o.header_flags;
  path = std::move(o.path);
  max_log = o.max_log;
  log_zero = o.log_zero;
  log_zero_device = o.log_zero_device;
  log_zero_inode = o.log_zero_inode;
  open_device = o.open_device;
  open_inode = o.open_inode;
  open_identity_known = o.open_identity_known;
  max_num = o.max_num;
  truncate_on_open = o.truncate_on_open;
  accepts_all = o.accepts_all;
  rotate_by_time = o.rotate_by_time;
  dont_panic = o.dont_panic;
  sink = o.sink;
  writer = o.writer;
  o.fp = nullptr;
  return *this;
}

FILE* DebugOutput::open_file(const char* mode, bool dont_panic_here) {
  {
    QuietPrivScope as_daemon(PRIV_QUARLO);
    fp = open_log_stream(path.c_str(), mode);
  }
  if (fp) {
    quarlo_platform::FileStat opened{};
    open_identity_known = quarlo_platform::stat_descriptor(fileno(fp), &opened) == 0;
    open_device = opened.device;
    open_inode = opened.inode;
    return fp;
  }
  const int open_errno = errno;
  std::string message;
  sprintf_into(message, "Can't open \"%s\"\n", path.c_str());
  DebugHeaderInfo info;
  info.seconds = time(nullptr);
  struct tm calendar {};
  const time_t t = static_cast<time_t>(info.seconds);
  if (localtime_r(&t, &calendar)) info.calendar = &calendar;
  const char* header = dprintf_format_header(D_ALWAYS, header_flags | dprintf_header_flags, info);
  fprintf(stderr, "%s%s", header ? header : "", message.c_str());
  if (!dont_panic_here && !log_lock_state().dont_panic) dprintf_fatal(open_errno, message.c_str());
  errno = open_errno;
  return nullptr;
}

bool DebugOutput::stream_is_current_file() const {
  if (!fp) return false;
  quarlo_platform::FileStat open_file{};
  quarlo_platform::FileStat named_file{};
  if (open_identity_known) {
    open_file.device = open_device;
    open_file.inode = open_inode;
  } else if (quarlo_platform::stat_descriptor(fileno(fp), &open_file) != 0) {
    return false;
  }
  if (quarlo_platform::stat_path(path.c_str(), &named_file) != 0) return false;
  return open_file.device == named_file.device && open_file.inode == named_file.inode;
}

FILE* DebugOutput::open_for_write(const char* mode, bool force_lock, bool dont_panic_here) {
  if (!mode) mode = "aN";
  LogLockState& s = log_lock_state();
  QuietPrivScope as_daemon(PRIV_QUARLO);
  errno = 0;
  bool checked_kept_stream = false;
  for (;;) {
    bool locked_here = false;
    // A stream kept open across messages may be a file another process has
    // rotated away (renaming a file held open succeeds here): measuring or
    // writing it would put lines where they are later overwritten. Follow
    // the path to the file it names now.
    if (fp && !checked_kept_stream && !is_null_device(path.c_str())) {
      checked_kept_stream = true;
      if (!stream_is_current_file()) close_file();
    }
    if (!fp) {
      if (s.lock_on_every_open || force_lock) {
        dprintf_lock_log();
        locked_here = true;
      }
      if (!open_file(mode, dont_panic_here)) {
        if (locked_here) dprintf_unlock_log();
        return nullptr;
      }
    } else if (s.lock_on_every_open || force_lock) {
      locked_here = true;  // keep-open mode: the lock is not taken per message
    }

    int64_t length = 0;
    int64_t now = 0;
    if (!rotate_by_time) {
      fflush(fp);
      const int64_t end =
          quarlo_platform::seek_descriptor(fileno(fp), 0, quarlo_platform::SeekFrom::End);
      if (end < 0) {
        if (!dont_panic_here) dprintf_fatal(errno, "Can't seek to end of DebugFP file\n");
        if (locked_here) dprintf_unlock_log();
        close_file();
        return nullptr;
      }
      length = end;
    } else {
      now = time(nullptr);
      if (max_log != 0) {
        // Log zero belongs to one file. When another writer has rotated that
        // file away since, the file open now started at its own time: read
        // that, or this writer would rotate the fresh file again.
        quarlo_platform::FileStat st{};
        const bool have_status = quarlo_platform::stat_descriptor(fileno(fp), &st) == 0;
        const bool same_file =
            have_status && st.device == log_zero_device && st.inode == log_zero_inode;
        if (log_zero == 0 || (have_status && !same_file)) {
          log_zero = have_status ? st.modification_time : now;
          log_zero_device = have_status ? st.device : 0;
          log_zero_inode = have_status ? st.inode : 0;
        }
        length = align_rotation_time(now, max_log) - align_rotation_time(log_zero, max_log);
        if (length < 0) length = 0;
      }
    }

    if (s.rotation_enabled && max_log != 0 && length >= max_log) {
      if (!locked_here) {
        if (fflush(fp) != 0) {
          s.failing = true;
          dprintf_fatal(errno, "Can't fflush debug log file\n");
        }
        if (s.has_lock_path) {
          // Rotate only under the lock: another writer may be rotating now.
          dprintf_unlock_log();
          close_file();
          force_lock = true;
          continue;
        }
      }
      dprintf_to_output(this, "MaxLog = %lld %s, length = %lld\n", static_cast<long long>(max_log),
                        rotate_by_time ? "sec" : "bytes", static_cast<long long>(length));
      const int64_t rotation_time = rotate_by_time ? align_rotation_time(log_zero, max_log)
                                                   : static_cast<int64_t>(time(nullptr));
      FILE* result = rotate(dont_panic_here, rotation_time);
      if (rotate_by_time) {
        log_zero = now;
        quarlo_platform::FileStat st{};
        const bool have_status =
            result && quarlo_platform::stat_descriptor(fileno(result), &st) == 0;
        log_zero_device = have_status ? st.device : 0;
        log_zero_inode = have_status ? st.inode : 0;
      }
      return result;
    }
    return fp;
  }
}

void DebugOutput::close_after_write() {
  LogLockState& s = log_lock_state();
  if (s.keep_open || s.failing) return;
  QuietPrivScope as_daemon(PRIV_QUARLO);
  if (fp && fflush(fp) != 0) {
    s.failing = true;
    dprintf_fatal(errno, "Can't fflush debug log file\n");
  }
  dprintf_unlock_log();
  close_file();
}

void DebugOutput::close_file() {
  if (!fp) return;
  FILE* stream = fp;
  fp = nullptr;
  open_identity_known = false;
  if (fclose_wrapper(stream, 10) != 0) {
    log_lock_state().failing = true;
    dprintf_fatal(errno, "Can't fclose debug log file\n");
  }
}

bool DebugOutput::try_open(bool truncate, bool dont_panic_here) {
  FILE* stream = open_for_write(truncate ? "wN" : "aN", false, dont_panic_here);
  if (!stream) return false;
  close_after_write();
  return true;
}

void dprintf_close_all_files() {
  if (!DebugLogs) return;
  for (DebugOutput& out : *DebugLogs) {
    if (out.kind == DebugOutputFile && out.fp) out.close_file();
  }
}

// ---- the log lock ------------------------------------------------------------------

void dprintf_lock_log() {
  LogLockState& s = log_lock_state();
  if (s.via_mutex == -1) s.via_mutex = 1;
  if (!s.has_lock_path) return;

  if (!s.via_mutex) {
    if (s.fd >= 0 && s.fd_pid != static_cast<int>(quarlo_platform::current_process_id())) {
      // Inherited from the parent: that descriptor shares the parent's lock.
      quarlo_platform::close_descriptor(s.fd);
      s.fd = -1;
    }
    if (s.fd >= 0) {
      quarlo_platform::FileStat st{};
      if (quarlo_platform::stat_descriptor(s.fd, &st) == 0 && st.link_count == 0) {
        quarlo_platform::close_descriptor(s.fd);  // someone removed the lock file: make a new one
        s.fd = -1;
      }
    }
    if (s.fd < 0) {
      s.fd = open_lock_file(s.lock_path);
      if (s.fd < 0) {
        std::string message;
        sprintf_into(message, "Can't open \"%s\"\n", s.lock_path.c_str());
        dprintf_fatal(errno, message.c_str());
      }
      s.fd_pid = static_cast<int>(quarlo_platform::current_process_id());
    }
  }

  const time_t start = time(nullptr);
  if (s.first_lock_time == 0) s.first_lock_time = start;
  if (lock_or_unlock(s.fd, 1, true) < 0) {
    std::string message;
    const int error = errno;
    sprintf_into(message, "Can't get exclusive lock on \"%s\", LockFd: %d\n", s.lock_path.c_str(),
                 s.fd);
    // Say why a mutex could not be had (a file planted by another account).
    if (!s.mutex_problem.empty()) message += s.mutex_problem + "\n";
    dprintf_fatal(error, message.c_str());
  }
  s.locked = true;
  const time_t waited = time(nullptr) - start;
  if (waited > 1) s.total_wait_seconds += static_cast<int32_t>(waited);
}

void dprintf_unlock_log() {
  LogLockState& s = log_lock_state();
  if (s.failing || !s.locked) return;
  if (lock_or_unlock(s.fd, 2, false) < 0) {
    s.failing = true;
    std::string message;
    sprintf_into(message, "Can't release exclusive lock on \"%s\", LockFd=%d\n",
                 s.lock_path.c_str(), s.fd);
    dprintf_fatal(errno, message.c_str());
  }
  s.locked = false;
}

bool dprintf_set_rotation_enabled(bool enabled) {
  std::lock_guard<std::recursive_mutex> guard(dprintf_critical_section());
  LogLockState& s = log_lock_state();
  const bool previous = s.rotation_enabled;
  s.rotation_enabled = enabled;
  return previous;
}

double dprintf_lock_wait_ratio() {
  std::lock_guard<std::recursive_mutex> guard(dprintf_critical_section());
  LogLockState& s = log_lock_state();
  if (s.first_lock_time == 0) return 0.0;
  const int64_t elapsed = static_cast<int64_t>(time(nullptr)) - s.first_lock_time;
  if (elapsed <= 0) return 0.0;
  return static_cast<double>(s.total_wait_seconds) / static_cast<double>(elapsed);
}

void dprintf_reset_lock_wait() {
  std::lock_guard<std::recursive_mutex> guard(dprintf_critical_section());
  LogLockState& s = log_lock_state();
  s.first_lock_time = 0;
  s.total_wait_seconds = 0;
}

int fclose_wrapper(FILE* stream, int max_retries) {
  if (max_retries < 0) EXCEPT("Assertion ERROR on (%s)", "maxRetries >= 0");
  // No close error is worth retrying on this host.
  const int result = fclose(stream);
  if (result != 0) {
    const int saved = errno;
    fprintf(stderr, "fclose_wrapper() failed after %d retries; errno: %d (%s)\n", 0, saved,
            strerror(saved));
    errno = saved;
  }
  return result;
}

}  // namespace quarlo
