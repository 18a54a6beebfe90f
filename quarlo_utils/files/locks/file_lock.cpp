/*
 * Implements lock objects that exclude other processes through a named mutex derived from the lock
 * path, or through the file itself when the mutex is switched off or gives no answer. Each object
 * links itself into a global list on construction and leaves it on destruction, which lets
 * touchAllLocks() refresh the time stamps of the live ones. Locking and unlocking both run through
 * obtain(), which changes m_state only on success. When the wanted lock file cannot be created,
 * create_local_lock_file() moves the object to a path computed from a hash, so processes that name
 * the same file and share the lock directory setting meet at the same place.
 */
#include "quarlo_utils/files/locks/file_lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_platform/files/locks.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/files/directories/directory_util.h"
#include "quarlo_utils/files/locks/lock_mutex.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// The live lock objects, newest first. Used from the daemon's main thread.
FileLock* all_locks = nullptr;

// The absolute form of a path, with "." and ".." resolved by text only
// (links are not followed); a copy of the text when that fails.
char* full_path_of(const char* path) {
  // The path is made absolute because the mutex name and the hashed lock file derive from this
  // text; processes in different directories must arrive at the same one.
  std::string absolute = path;
  if (path[0] != '/') {
    MyString cwd;
    if (!quarlo_getcwd(cwd)) return strdup(path);
    join_path_std(cwd.c_str(), path, absolute);
  }
  std::string result;
  size_t i = 0;
  while (i < absolute.size()) {
    const size_t next = absolute.find('/', i);
    const size_t end = next == std::string::npos ? absolute.size() : next;
    const std::string part = absolute.substr(i, end - i);
    // ".." drops the last component kept so far and does nothing at the root: /a/./b/../c becomes
    // /a/c, and /.. becomes /.
    if (part == "..") {
      const size_t slash = result.find_last_of('/');
      result.resize(slash == std::string::npos ? 0 : slash);
    } else if (!part.empty() && part != ".") {
      result += '/';
      result += part;
    }
    i = end + 1;
  }
  return strdup(result.empty() ? "/" : result.c_str());
}

// Creates path and its missing directories (shared, sticky directories; the
// file never reached through a symbolic link).
bool touch_with_directories(const char* path) {
  // These modes take full effect only while the creation mask is 0, which create_local_lock_file()
  // sets before it calls here.
  const int fd = directory_util::rec_touch_file(path, 0666, 0777);
  if (fd < 0) return false;
  quarlo_platform::close_descriptor(fd);
  return true;
}

// LOCAL_DISK_LOCK_DIR, else the temporary directory's "quarloLocks", with
// one trailing separator.
std::string local_lock_directory() {
  // The trailing separator matters, since hashed_local_path() appends its digits directly to this
  // text.
  std::string dir;
  if (char* configured = config_string("LOCAL_DISK_LOCK_DIR")) {
    join_dir_path_std(configured, "", dir);
    free(configured);
  } else {
    char* temporary = temporary_directory();
    join_dir_path_std(temporary, "quarloLocks", dir);
    free(temporary);
  }
  return dir;
}

}  // namespace

// ---- the list of live locks ------------------------------------------------------

void FileLock::register_self() {
  m_next = all_locks;
  all_locks = this;
}

void FileLock::erase_existence() {
  // link addresses the pointer that leads to the current lock, so removing the newest one, held by
  // all_locks itself, needs no special case.
  for (FileLock** link = &all_locks; *link; link = &(*link)->m_next) {
    if (*link == this) {
      *link = m_next;
      return;
    }
  }
  EXCEPT("FileLock::erase_existence(): Programmer error. A FileLock to be erased was not found.");
}

void FileLockBase::touchAllLocks() {
  for (FileLock* lock = all_locks; lock; lock = lock->m_next) lock->updateLockTime();
}

// ---- construction ------------------------------------------------------------------

FileLock::FileLock(int fd, FILE* fp, const char* path) : m_fd(fd), m_fp(fp) {
  register_self();
  if (path) {
    m_path = full_path_of(path);
    // A second copy, because create_local_lock_file() may replace m_path and still needs the given
    // path to hash.
    m_orig_path = full_path_of(path);
    updateLockTime();
  } else if (fd >= 0 || fp) {
    // With neither path, descriptor nor stream the object is legal but idle until SetFdFpFile()
    // supplies them.
    EXCEPT("FileLock::FileLock(). You must supply a valid file argument with a valid fd or fp_arg");
  }
}

FileLock::FileLock(const char* path, bool lock_path_only) {
  register_self();
  if (!path) EXCEPT("Assertion ERROR on (%s)", "path != 0");
  m_path = full_path_of(path);
  // When this stays null, create_local_lock_file() hashes the lock path instead.
  if (!lock_path_only) m_orig_path = full_path_of(path);
  updateLockTime();
}

FileLock::~FileLock() {
  // Unlocking needs the mutex, the path and the descriptor, so it has to come before they are
  // given up below.
  if (m_state != UN_LOCK) release();
  m_use_mutex = -1;
  m_mutex.reset();
  free(m_path);
  free(m_orig_path);
  if (m_delete && m_fd >= 0) quarlo_platform::close_descriptor(m_fd);
  erase_existence();
}

void FileLock::SetFdFpFile(int fd, FILE* fp, const char* path) {
  if (!path && (fd >= 0 || fp)) {
    EXCEPT(
        "FileLock::SetFdFpFile(). You must supply a valid file argument with a valid fd or "
        "fp_arg");
  }
  m_fd = fd;
  m_fp = fp;
  // path must not be the pointer lockPath() returned, because that text is freed before path is
  // copied.
  free(m_path);
  m_path = nullptr;
  // The mutex is named after the old path; dropping it makes the next obtain() open the one for
  // the new path.
  m_mutex.reset();
  if (path) {
    m_path = full_path_of(path);
    updateLockTime();
  }
}

void FileLock::display() const {
  dprintf(D_FULLDEBUG, "fd = %d\n", m_fd);
  dprintf(D_FULLDEBUG, "blocking = %s\n", m_blocking ? "TRUE" : "FALSE");
  dprintf(D_FULLDEBUG, "state = %s\n", lock_type_name(m_state));
}

void FileLock::updateLockTime() {
  // An object without a path has no file to touch, yet it is still on the list that
  // touchAllLocks() walks.
  if (!m_path) return;
  dprintf(D_FULLDEBUG, "FileLock object is updating timestamp on: %s\n", m_path);
  int rc;
  int saved;
  {
    QuietPrivScope as_daemon(PRIV_QUARLO);
    rc = quarlo_platform::touch_file_times(m_path);
    // Read inside the block, because switching the privileges back when the scope ends may change
    // errno.
    saved = errno;
  }
  // Lack of permission is passed over silently; other failures are only logged, so a stale time
  // stamp never stops the locking.
  if (rc != 0 && saved != EACCES && saved != EPERM) {
    dprintf(D_FULLDEBUG,
            "FileLock::updateLockTime(): utime() failed %d(%s) on lock file %s. Not updating "
            "timestamp.\n",
            saved, strerror(saved), m_path);
  }
}

// ---- locking --------------------------------------------------------------------------

bool FileLock::obtain(int type) {
  // Looked up once per object and then kept, so a later change of the setting does not reach an
  // object that has already locked.
  if (m_use_mutex == -1) m_use_mutex = config_bool_int("FILE_LOCK_VIA_MUTEX", 1);

  int status = -1;
  bool decided = false;  // the mutex gave an answer, success or not
  int saved_errno = 0;
  if (m_path && m_use_mutex) {
    // Opened on first use and kept for later calls. When it cannot be opened, status stays
    // undecided and the file is locked instead.
    if (!m_mutex) {
      std::string problem;
      m_mutex = quarlo_platform::NamedMutex::open(lock_mutex_name(m_path), &problem);
      if (!m_mutex && !problem.empty()) {
        dprintf(D_ALWAYS, "FileLock::obtain(%d): %s; locking the file itself\n", type,
                problem.c_str());
      }
    }
    if (m_mutex) {
      if (type == READ_LOCK || type == WRITE_LOCK) {
        // Both lock types take the same mutex, so readers exclude each other too. A result that is
        // neither taken nor a timeout leaves decided false and falls through to the file lock.
        const auto r = wait_for_lock_mutex(*m_mutex, m_blocking);
        if (lock_mutex_taken(r)) {
          status = 0;
          decided = true;
        } else if (r == quarlo_platform::NamedMutex::WaitResult::Timeout) {
          // Held by another process: that is the answer, not a reason to
          // lock something else instead.
          saved_errno = EACCES;
          decided = true;
        }
      } else {
        // A failed release is final as well: it is reported as EPERM and the file itself is not
        // tried.
        status = m_mutex->release() ? 0 : -1;
        saved_errno = status == 0 ? 0 : EPERM;
        decided = true;
      }
    }
  }

  if (!decided) {
    if (m_fd < 0 && !m_fp) {
      saved_errno = EBADF;  // nothing to lock the file through
    } else {
      const int fd = m_fd >= 0 ? m_fd : fileno(m_fp);
      long position = -1;
      // lock_file() moves the descriptor beneath the stream, so the stream's own position is noted
      // here and set again afterwards. If ftell() fails, position stays -1 and nothing is
      // restored.
      if (m_fp) position = ftell(m_fp);
      const time_t before = time(nullptr);
      status = lock_file(fd, type, m_blocking);
      // Copied at once, before time(), logging and fseek() can overwrite errno.
      saved_errno = errno;
      const time_t took = time(nullptr) - before;
      if (took > 5) {
        dprintf(D_FULLDEBUG, "FileLock::obtain(%d): lock_file() took %ld seconds\n", type,
                static_cast<long>(took));
      }
      if (m_fp && position >= 0) fseek(m_fp, position, SEEK_SET);
    }
  }

  if (status != 0) {
    dprintf(D_ALWAYS, "FileLock::obtain(%d) failed - errno %d (%s)\n", type, saved_errno,
            strerror(saved_errno));
    // Set after the log call, which may change errno, so the caller sees the reason for the
    // failure. m_state keeps its old value.
    errno = saved_errno;
    return false;
  }
  m_state = type;
  const quarlo_platform::WallTime now = quarlo_platform::precise_wall_clock();
  dprintf(D_FULLDEBUG, "FileLock::obtain(%d) - @%.6f lock on %s now %s\n", type,
          static_cast<double>(now.seconds) + now.microseconds / 1e6, m_path ? m_path : "",
          lock_type_name(type));
  return true;
}

bool FileLock::release() { return obtain(UN_LOCK); }

// ---- lock files on local disk ------------------------------------------------------------

std::string FileLock::hashed_local_path(const char* path) {
  // Computes h = c + h * 65599 modulo 2^32. For "ab" that is 97 * 65599 + 98 = 6363201, which
  // gives 63/63/201.lockc below the lock directory.
  uint32_t h = 0;
  for (const char* p = path; *p; ++p) {
    // The signed cast fixes the value of bytes from 0x80 up, whether or not plain char is signed:
    // 0xE9 counts as -23 on every platform.
    h = static_cast<uint32_t>(static_cast<signed char>(*p)) + h * 65599u;
  }
  char digits[16];
  snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(h));
  // Short numbers are repeated until there are at least five digits, so the file name part is
  // never empty: "a" hashes to 97, grows to 979797 and gives 97/97/97.lockc.
  std::string t = digits;
  while (t.size() < 5) t += digits;
  std::string result = local_lock_directory();
  result += t.substr(0, 2);
  result += '/';
  result += t.substr(2, 2);
  result += '/';
  result += t.substr(4);
  result += ".lockc";
  return result;
}

bool FileLock::create_local_lock_file(bool fatal) {
  // A zero mask lets the file and its directories get their full modes, so other users can share
  // them. The mask belongs to the whole process, hence the restore on both ways out, even before
  // EXCEPT.
  const int old_mask = quarlo_platform::set_file_creation_mask(0);
  bool ok = m_path && touch_with_directories(m_path);
  if (!ok) {
    if (fatal) {
      quarlo_platform::set_file_creation_mask(old_mask);
      EXCEPT("FileLock::FileLock(): You must have a valid file path as argument.");
    }
    dprintf(D_FULLDEBUG,
            "FileLock::FileLock: Unable to create file path %s. Trying with default /tmp path.\n",
            m_path ? m_path : "");
    // Computed before m_path is freed, since it may be the text being hashed. m_path then stays at
    // the hashed location whether or not the second attempt succeeds.
    const std::string hashed =
        hashed_local_path(m_orig_path ? m_orig_path : (m_path ? m_path : ""));
    free(m_path);
    m_path = strdup(hashed.c_str());
    // A mutex opened for the old path would not exclude processes that lock through the new one.
    m_mutex.reset();
    ok = touch_with_directories(m_path);
    if (!ok) {
      dprintf(D_ALWAYS,
              "FileLock::FileLock: File locks cannot be created on local disk - will fall back on "
              "locking the actual file. \n");
      m_delete = false;
    }
  }
  quarlo_platform::set_file_creation_mask(old_mask);
  return ok;
}

}  // namespace quarlo
