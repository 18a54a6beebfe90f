#include "quarlo_platform/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace quarlo_platform {

namespace {

// ---- byte-range locks -------------------------------------------------------

struct RegionKey {
  dev_t dev;
  ino_t ino;
  int64_t offset;
  int64_t length;
  bool operator<(const RegionKey& o) const {
    return std::tie(dev, ino, offset, length) < std::tie(o.dev, o.ino, o.offset, o.length);
  }
};

// One region held by this process: the private descriptor that carries the
// open-file-description lock, and how many holds are outstanding.
struct RegionHold {
  int fd;
  int count;
  bool pending;  // a thread of this process is still waiting for the host lock
};

std::mutex region_table_mutex;
std::condition_variable region_settled;
std::map<RegionKey, RegionHold> region_table;
pid_t region_table_pid = 0;

// A child of fork() inherits copies of the parent's descriptors but none of
// its holds; closing the copies leaves the parent's locks in place.
void forget_inherited_regions() {
  if (region_table_pid == getpid()) return;
  for (auto& [key, hold] : region_table) close(hold.fd);
  region_table.clear();
  region_table_pid = getpid();
}

int set_ofd_lock(int fd, short type, int64_t offset, int64_t length, bool wait) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) errno = EACCES;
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

bool make_directory(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) {
    chmod(path.c_str(), mode);  // the process mask must not narrow it
    return true;
  }
  return errno == EEXIST;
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

int open_mutex_file(const std::string& name) {
  const std::string dir = named_mutex_directory();
  if (dir.empty()) return -1;
  const std::string path = dir + "/" + mutex_file_name(name);
  const mode_t old_mask = umask(0);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  const int saved = errno;
  umask(old_mask);
  errno = saved;
  return fd;
}

std::shared_ptr<MutexState> state_of(const std::string& name) {
  std::lock_guard<std::mutex> lk(mutex_table_mutex);
  auto& slot = mutex_table()[name];
  if (!slot) slot = std::make_shared<MutexState>();
  return slot;
}

}  // namespace

int lock_region(int fd, int64_t offset, int64_t length, RegionLock mode) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return -1;
  const RegionKey key{st.st_dev, st.st_ino, offset, length};

  std::unique_lock<std::mutex> lk(region_table_mutex);
  forget_inherited_regions();
  auto it = region_table.find(key);
  while (it != region_table.end() && it->second.pending) {
    region_settled.wait(lk);
    it = region_table.find(key);
  }
  if (mode == RegionLock::Unlock) {
    if (it == region_table.end()) {
      errno = EACCES;
      return -1;
    }
    if (--it->second.count > 0) return 0;
    const int held = it->second.fd;
    region_table.erase(it);
    set_ofd_lock(held, F_UNLCK, offset, length, false);
    close(held);
    return 0;
  }
  if (it != region_table.end()) {
    ++it->second.count;
    return 0;
  }
  // A private duplicate keeps the lock alive however the caller's own
  // descriptor is used or closed meanwhile. The table is not held while the
  // host makes us wait; other threads asking for this region wait for the
  // outcome and then share the hold.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return -1;
  region_table[key] = RegionHold{own, 0, true};
  lk.unlock();
  const int rc = set_ofd_lock(own, F_WRLCK, offset, length, mode == RegionLock::Wait);
  const int saved = errno;
  lk.lock();
  if (rc != 0) {
    region_table.erase(key);
    close(own);
  } else {
    region_table[key] = RegionHold{own, 1, false};
  }
  region_settled.notify_all();
  errno = saved;
  return rc;
}

std::string named_mutex_directory() {
  const char* root = getenv("QUARLO_STATE_ROOT");
  std::string base = (root && *root) ? root : "/tmp/quarlo-state";
  if (!make_directory(base, 01777)) return std::string();
  std::string dir = base + "/mutex";
  if (!make_directory(dir, 01777)) return std::string();
  return dir;
}

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& name) {
  auto state = state_of(name);
  std::lock_guard<std::mutex> lk(state->guard);
  forget_inherited_mutex(*state);
  if (state->fd < 0) {
    state->fd = open_mutex_file(name);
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
  if (state->fd < 0) state->fd = open_mutex_file(name_);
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
