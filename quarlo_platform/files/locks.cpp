#include "quarlo_platform/files/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "quarlo_platform/files/state_root.h"

namespace quarlo_platform {

namespace {

// ---- file locks -------------------------------------------------------------

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileKey& o) const { return std::tie(dev, ino) < std::tie(o.dev, o.ino); }
};

// One file locked by this process: the private open file description that
// carries the flock, and how many holds are outstanding.
struct FileHold {
  int fd;
  int count;
  bool pending;  // a thread of this process is still waiting for the host lock
};

std::mutex file_table_mutex;
std::condition_variable file_settled;
std::map<FileKey, FileHold> file_table;
pid_t file_table_pid = 0;

// A child of fork() inherits copies of the parent's descriptors but none of
// its holds; closing the copies leaves the parent's locks in place.
void forget_inherited_files() {
  if (file_table_pid == getpid()) return;
  for (auto& [key, hold] : file_table) close(hold.fd);
  file_table.clear();
  file_table_pid = getpid();
}

// A new open file description of the file open on fd, so the lock belongs
// to this process alone even when fd came from a parent. The file is opened
// again through /proc with fd's own access (then for reading only, which an
// flock needs no more than); only when the host refuses both is fd's
// description duplicated, which still excludes every process that opened
// the file itself.
int fresh_description(int fd, int access_mode) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int own = ::open(path, access_mode | common);
  if (own < 0 && access_mode != O_RDONLY) own = ::open(path, O_RDONLY | common);
  if (own < 0) own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return own;
}

int set_flock(int fd, int operation) {
  for (;;) {
    if (flock(fd, operation) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) errno = EACCES;
    return -1;
  }
}

// ---- named mutexes ------------------------------------------------------------

struct MutexState {
  std::mutex guard;
  std::condition_variable released;
  int fd = -1;
  pid_t pid = 0;
  bool owned = false;
  std::thread::id owner;
  int count = 0;
};

std::mutex mutex_table_mutex;
std::map<std::string, std::shared_ptr<MutexState>>& mutex_table() {
  static auto* table = new std::map<std::string, std::shared_ptr<MutexState>>;
  return *table;
}

void forget_inherited_mutex(MutexState& s) {
  if (s.pid == getpid()) return;
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  s.owned = false;
  s.count = 0;
  s.pid = getpid();
}

// The mutex's file name: the name with every unsafe byte escaped, cut to a
// length every file system takes, and a hash of the whole name so that cut
// names stay apart.
std::string mutex_file_name(const std::string& name) {
  std::string safe;
  for (unsigned char c : name) {
    if (isalnum(c) || c == '.' || c == '-' || c == '_') {
      safe += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      safe += hex;
    }
  }
  if (safe.size() > 180) safe.resize(180);
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  char tail[24];
  snprintf(tail, sizeof tail, ".%016llx", static_cast<unsigned long long>(h));
  return safe + tail;
}

// Opens the mutex's file, made private to this account. A file that
// belongs to another account is refused: its owner could hold it for ever.
int open_mutex_file(const std::string& name, std::string* problem) {
  const std::string dir = named_mutex_directory(problem);
  if (dir.empty()) return -1;
  const std::string path = dir + "/" + mutex_file_name(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    if (problem) *problem = "Cannot open mutex file \"" + path + "\": " + strerror(error);
    errno = error;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
    if (problem) {
      *problem = "Refusing mutex file \"" + path + "\": it belongs to " + account_text(st.st_uid) +
                 ", not to this account (" + account_text(geteuid()) + ")";
    }
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

std::shared_ptr<MutexState> state_of(const std::string& name) {
  std::lock_guard<std::mutex> lk(mutex_table_mutex);
  auto& slot = mutex_table()[name];
  if (!slot) slot = std::make_shared<MutexState>();
  return slot;
}

}  // namespace

int lock_whole_file(int fd, FileLockRequest request, FileLockAccess access) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  const int access_mode = flags & O_ACCMODE;
  if (request != FileLockRequest::Unlock && access == FileLockAccess::Write &&
      access_mode == O_RDONLY) {
    errno = EBADF;  // a write lock needs a descriptor open for writing
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  const FileKey key{st.st_dev, st.st_ino};

  std::unique_lock<std::mutex> lk(file_table_mutex);
  forget_inherited_files();
  auto it = file_table.find(key);
  while (it != file_table.end() && it->second.pending) {
    file_settled.wait(lk);
    it = file_table.find(key);
  }
  if (request == FileLockRequest::Unlock) {
    if (it == file_table.end()) {
      errno = EACCES;
      return -1;
    }
    if (--it->second.count > 0) return 0;
    const int held = it->second.fd;
    file_table.erase(it);
    set_flock(held, LOCK_UN);
    close(held);
    return 0;
  }
  if (it != file_table.end()) {
    ++it->second.count;
    return 0;
  }
  const int own = fresh_description(fd, access_mode);
  if (own < 0) return -1;
  // The table is not held while the host makes us wait; other threads
  // asking for this file wait for the outcome and then share the hold.
  file_table[key] = FileHold{own, 0, true};
  lk.unlock();
  const int rc = set_flock(own, request == FileLockRequest::Wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  const int saved = errno;
  lk.lock();
  if (rc != 0) {
    file_table.erase(key);
    close(own);
  } else {
    file_table[key] = FileHold{own, 1, false};
  }
  file_settled.notify_all();
  errno = saved;
  return rc;
}

std::string named_mutex_directory(std::string* problem) {
  std::string root;
  if (!state_root(&root, problem)) return std::string();
  const std::string dir = root + "/mutex";
  if (!make_private_directory(dir, 0700, problem)) return std::string();
  return dir;
}

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& name, std::string* problem) {
  auto state = state_of(name);
  std::lock_guard<std::mutex> lk(state->guard);
  forget_inherited_mutex(*state);
  if (state->fd < 0) {
    state->fd = open_mutex_file(name, problem);
    if (state->fd < 0) return nullptr;
  }
  return std::unique_ptr<NamedMutex>(new NamedMutex(name));
}

NamedMutex::~NamedMutex() = default;

NamedMutex::WaitResult NamedMutex::wait(int64_t timeout_ms) {
  auto state = state_of(name_);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  std::unique_lock<std::mutex> lk(state->guard);
  forget_inherited_mutex(*state);
  const auto self = std::this_thread::get_id();
  if (state->owned && state->owner == self) {
    ++state->count;
    return WaitResult::Signaled;
  }
  while (state->owned) {
    if (timeout_ms < 0) {
      state->released.wait(lk);
    } else if (state->released.wait_until(lk, deadline) == std::cv_status::timeout &&
               state->owned) {
      return WaitResult::Timeout;
    }
  }
  if (state->fd < 0) state->fd = open_mutex_file(name_, nullptr);
  if (state->fd < 0) return WaitResult::Failed;
  // Reserve the mutex inside this process, then win it from the others
  // without holding the guard, so that releases by other threads still work.
  state->owned = true;
  state->owner = self;
  state->count = 0;
  const int fd = state->fd;
  lk.unlock();

  WaitResult result = WaitResult::Signaled;
  if (timeout_ms < 0) {
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        result = WaitResult::Failed;
        break;
      }
    }
  } else {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        result = WaitResult::Failed;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        result = WaitResult::Timeout;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  lk.lock();
  if (result != WaitResult::Signaled) {
    state->owned = false;
    state->released.notify_one();
    return result;
  }
  state->count = 1;
  return result;
}

bool NamedMutex::release() {
  auto state = state_of(name_);
  std::lock_guard<std::mutex> lk(state->guard);
  forget_inherited_mutex(*state);
  if (!state->owned || state->owner != std::this_thread::get_id() || state->count == 0) {
    return false;
  }
  if (--state->count > 0) return true;
  flock(state->fd, LOCK_UN);
  state->owned = false;
  state->released.notify_one();
  return true;
}

}  // namespace quarlo_platform
