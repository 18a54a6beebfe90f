// Log files: the open-write-close cycle of a file output, its process-shared
// lock (a lock file or a named mutex), the limit check that triggers
// rotation, and closing with retries.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "quarlo_platform/locks.h"
#include "quarlo_utils/dprintf_internal.h"
#include "quarlo_utils/except.h"
#include "quarlo_utils/file_lock.h"
#include "quarlo_utils/log_rotate.h"
#include "quarlo_utils/uids.h"

namespace quarlo {

LogLockState& log_lock_state() {
  // Allocated once and never freed, so logging from destructors that run at exit still finds it.
  static auto* state = new LogLockState;
  return *state;
}

namespace {

// Switches to the daemon's identity for the life of the object.
class AsDaemon {
 public:
  // The identity found here is the one restored, so these objects may nest, as open_file() does
  // inside open_for_write().
  AsDaemon() : previous_(set_priv(PRIV_QUARLO, __FILE__, __LINE__, 0)) {}
  ~AsDaemon() { set_priv(previous_, __FILE__, __LINE__, 0); }
  AsDaemon(const AsDaemon&) = delete;
  AsDaemon& operator=(const AsDaemon&) = delete;

 private:
  priv_state previous_;
};

// Opens a log file; "w" truncates, "a" appends, 'N' keeps it from children.
FILE* open_log_stream(const char* path, const char* mode) {
  int flags = O_WRONLY | O_CREAT;
  flags |= (mode[0] == 'w') ? O_TRUNC : O_APPEND;
  if (strchr(mode, 'N')) flags |= O_CLOEXEC;
  const int fd = ::open(path, flags, 0644);
  if (fd < 0) return nullptr;
  FILE* fp = fdopen(fd, mode[0] == 'w' ? "w" : "a");
  if (!fp) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return fp;
}

std::string directory_part(const std::string& path) {
  // "/var/log/lock" gives "/var/log", "/lock" gives "/" and a bare "lock" gives ".".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens the lock file, creating its directory when missing. Never follows a
// symbolic link at the lock path.
int open_lock_file(const std::string& path) {
  AsDaemon as_daemon;
  const int flags = O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, 0660);
  // With O_CREAT, ENOENT means that part of the path is missing, so the directory is tried next;
  // other errors return at once.
  if (fd >= 0 || errno != ENOENT) return fd;
  const int open_errno = errno;
  const std::string dir = directory_part(path);
  // Makes one level: a missing grandparent directory makes this fail too.
  bool created = mkdir(dir.c_str(), 0755) == 0;
  if (!created && errno == EACCES) {
    const priv_state before = set_priv(PRIV_ROOT, __FILE__, __LINE__, 0);
    created = mkdir(dir.c_str(), 0755) == 0;
    const int mkdir_errno = errno;
    set_priv(before, __FILE__, __LINE__, 0);
    if (!created) {
      fprintf(stderr, "Can't create lock directory \"%s\", errno: %d (%s)\n", dir.c_str(),
              mkdir_errno, strerror(mkdir_errno));
    }
  } else if (!created) {
    fprintf(stderr, "Can't create lock directory: \"%s\"errno: %d (%s)\n", dir.c_str(), errno,
            strerror(errno));
  }
  if (created) {
    fd = ::open(path.c_str(), flags, 0660);
    if (fd >= 0) return fd;
    return -1;
  }
  errno = open_errno;
  return -1;
}

// Locks (type 1) or unlocks (type 2) the log lock.
int lock_or_unlock(int fd, int type, bool blocking) {
  LogLockState& s = log_lock_state();
  // A lock path of NUL in any letter case succeeds without locking. Otherwise via_mutex chooses
  // between the lock file's descriptor and a named mutex, which is opened at first use and kept
  // for later calls.
  if (strcasecmp(s.lock_path.c_str(), "NUL") == 0) return 0;
  if (!s.via_mutex) return lock_file(fd, type, blocking);
  if (!s.mutex) {
    s.mutex = quarlo_platform::NamedMutex::open(lock_mutex_name(s.lock_path));
    if (!s.mutex) return -1;
  }
  if (type == 2) {
    s.mutex->release();
    return 0;
  }
  const auto result = s.mutex->wait(blocking ? -1 : 10000);
  // An abandoned mutex, whose last holder ended without releasing it, counts as acquired; treating
  // it as a failure would make the next log lock fatal after another process dies.
  return (result == quarlo_platform::NamedMutex::WaitResult::Signaled ||
          result == quarlo_platform::NamedMutex::WaitResult::Abandoned)
             ? 0
             : -1;
}

std::string formatted(const char* format, const char* text) {
  char buffer[4096];
  snprintf(buffer, sizeof buffer, format, text);
  return buffer;
}

}  // namespace

std::string lock_mutex_name(const std::string& lock_path) {
  // Different spellings of a path must lead to the same mutex, so C:\Logs\Lock and c:/logs/lock
  // both give Global\c:/logs/lock. Letters outside A to Z are not folded. After the 7-character
  // prefix, 252 characters of the path survive the cut below, and paths that differ later than
  // that share a mutex.
  std::string name = "Global\\";
  for (char c : lock_path) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    name += c;
  }
  if (name.size() > 259) name.resize(259);
  return name;
}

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

// Closes the file held so far, then takes over o's stream. Clearing o.fp leaves one owner, so o's
// destructor does not close it again. The move constructor comes through here too, so kind and fp
// need default values beforehand.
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

// On failure the message goes to stderr with a log header in front, since the log itself cannot
// take it. The failure is fatal unless the argument or the shared state forbids that; then the
// result is null.
FILE* DebugOutput::open_file(const char* mode, bool dont_panic_here) {
  {
    AsDaemon as_daemon;
    fp = open_log_stream(path.c_str(), mode);
  }
  if (fp) return fp;
  const int open_errno = errno;
  const std::string message = formatted("Can't open \"%s\"\n", path.c_str());
  DebugHeaderInfo info;
  info.seconds = time(nullptr);
  struct tm calendar{};
  const time_t t = static_cast<time_t>(info.seconds);
  if (localtime_r(&t, &calendar)) info.calendar = &calendar;
  const char* header = dprintf_format_header(D_ALWAYS, header_flags | dprintf_header_flags, info);
  fprintf(stderr, "%s%s", header ? header : "", message.c_str());
  if (!dont_panic_here && !log_lock_state().dont_panic) dprintf_fatal(open_errno, message.c_str());
  errno = open_errno;
  return nullptr;
}

// Returns the stream ready for writing, or null. A lock taken on the way is left for
// close_after_write() to release. The loop runs at most twice: the second pass starts with the
// file closed and the lock forced, so locked_here is set and it cannot start over.
FILE* DebugOutput::open_for_write(const char* mode, bool force_lock, bool dont_panic_here) {
  if (!mode) mode = "aN";
  LogLockState& s = log_lock_state();
  AsDaemon as_daemon;
  errno = 0;
  for (;;) {
    bool locked_here = false;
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
      // Bytes still in the stdio buffer would be missing from the length.
      fflush(fp);
      const off_t end = lseek(fileno(fp), 0, SEEK_END);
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
        if (log_zero == 0) {
          // The file's own modification time starts the first period, so a log left from an
          // earlier run can be due at once.
          struct stat st{};
          log_zero = fstat(fileno(fp), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : now;
        }
        // The age is the difference of the aligned times, not of the raw ones. A clock set back
        // could make it negative, so it is raised to 0.
        length = align_rotation_time(now, max_log) - align_rotation_time(log_zero, max_log);
        if (length < 0) length = 0;
      }
    }

    // length is in bytes or seconds, like max_log. Reaching the limit is enough: 1000 with a
    // max_log of 1000 rotates, while a max_log of 0 turns rotation off.
    if (s.rotation_enabled && max_log != 0 && length >= max_log) {
      if (!locked_here) {
        if (fflush(fp) != 0) {
          s.failing = true;
          dprintf_fatal(errno, "Can't fflush debug log file\n");
        }
        if (s.has_lock_path) {
          // Rotate only under the lock: another writer may be rotating now.
          dprintf_unlock_log();
          // Closing makes the next pass open the path afresh and measure again: if another writer
          // has rotated meanwhile, the new file is short and no second rotation follows.
          close_file();
          force_lock = true;
          continue;
        }
      }
      dprintf_to_output(this, "MaxLog = %lld %s, length = %lld\n", static_cast<long long>(max_log),
                        rotate_by_time ? "sec" : "bytes", static_cast<long long>(length));
      // Worked out before log_zero moves to now, so that it belongs to the period that has ended.
      const int64_t rotation_time =
          rotate_by_time ? align_rotation_time(log_zero, max_log) : static_cast<int64_t>(time(nullptr));
      FILE* result = rotate(dont_panic_here, rotation_time);
      if (rotate_by_time) log_zero = now;
      return result;
    }
    return fp;
  }
}

// The flush comes before the unlock, so the message is in the file while the lock still keeps
// other writers out. In keep-open mode or after a failure the stream is left as it is.
void DebugOutput::close_after_write() {
  LogLockState& s = log_lock_state();
  if (s.keep_open || s.failing) return;
  AsDaemon as_daemon;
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
  // Cleared first, so that nothing reached from the fatal path below uses a stream already closed.
  fp = nullptr;
  if (fclose_wrapper(stream, 10) != 0) {
    log_lock_state().failing = true;
    dprintf_fatal(errno, "Can't fclose debug log file\n");
  }
}

bool DebugOutput::try_open(bool truncate, bool dont_panic_here) {
  // A log at its limit is rotated here too, since this takes the same path as a message.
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
    if (s.fd >= 0 && s.fd_pid != getpid()) {
      // Inherited from the parent: that descriptor shares the parent's lock.
      close(s.fd);
      s.fd = -1;
    }
    if (s.fd >= 0) {
      struct stat st{};
      // A lock on an unlinked file excludes nobody who opens the path anew, as the two would lock
      // different files.
      if (fstat(s.fd, &st) == 0 && st.st_nlink == 0) {
        close(s.fd);  // someone removed the lock file: make a new one
        s.fd = -1;
      }
    }
    if (s.fd < 0) {
      s.fd = open_lock_file(s.lock_path);
      if (s.fd < 0) {
        dprintf_fatal(errno, formatted("Can't open \"%s\"\n", s.lock_path.c_str()).c_str());
      }
      s.fd_pid = getpid();
    }
  }

  const time_t start = time(nullptr);
  if (s.first_lock_time == 0) s.first_lock_time = start;
  if (lock_or_unlock(s.fd, 1, true) < 0) {
    char message[4200];
    snprintf(message, sizeof message, "Can't get exclusive lock on \"%s\", LockFd: %d\n",
             s.lock_path.c_str(), s.fd);
    dprintf_fatal(errno, message);
  }
  s.locked = true;
  const time_t waited = time(nullptr) - start;
  // Whole-second clock readings can differ by 1 after a wait of a few milliseconds, so a
  // difference of 1 is not counted.
  if (waited > 1) s.total_wait_seconds += static_cast<int32_t>(waited);
}

void dprintf_unlock_log() {
  LogLockState& s = log_lock_state();
  // Without a held lock this does nothing, so callers need not know whether one was taken.
  if (s.failing || !s.locked) return;
  if (lock_or_unlock(s.fd, 2, false) < 0) {
    // Set before the fatal call, so an unlock reached from there returns at once.
    s.failing = true;
    char message[4200];
    snprintf(message, sizeof message, "Can't release exclusive lock on \"%s\", LockFd=%d\n",
             s.lock_path.c_str(), s.fd);
    dprintf_fatal(errno, message);
  }
  s.locked = false;
}

bool dprintf_set_rotation_enabled(bool enabled) {
  LogLockState& s = log_lock_state();
  const bool previous = s.rotation_enabled;
  s.rotation_enabled = enabled;
  return previous;
}

double dprintf_lock_wait_ratio() {
  LogLockState& s = log_lock_state();
  if (s.first_lock_time == 0) return 0.0;
  // With the first lock at second 1000, 10 seconds waited and a time of 1200, the ratio is 10 /
  // 200 = 0.05. A clock that has not advanced, or went back, gives 0 rather than a division by
  // zero or a negative ratio.
  const int64_t elapsed = static_cast<int64_t>(time(nullptr)) - s.first_lock_time;
  if (elapsed <= 0) return 0.0;
  return static_cast<double>(s.total_wait_seconds) / static_cast<double>(elapsed);
}

void dprintf_reset_lock_wait() {
  LogLockState& s = log_lock_state();
  // A zero time makes the next lock start a new measuring span.
  s.first_lock_time = 0;
  s.total_wait_seconds = 0;
}

// One fclose is made whatever max_retries says: the stream is gone afterwards even on failure, so
// a second call on it would be undefined. errno is kept across the output for the caller.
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
