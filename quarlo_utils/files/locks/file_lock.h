// Advisory locks between processes that share a file.
//
// lock_file locks a 4-byte region at the start of an open file; FileLock
// wraps a descriptor, a stream and a path into a lock object that locks
// through a named mutex derived from the path (the default) or through the
// file itself, and keeps its lock file's time stamp fresh so that clean-up
// jobs leave it alone. Locks serialise processes, not threads: a thread
// that takes a lock its process already holds gets it at once.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace quarlo_platform {
class NamedMutex;
}

namespace quarlo {

enum LOCK_TYPE { READ_LOCK = 0, WRITE_LOCK = 1, UN_LOCK = 2 };

// 0 on success; negative with errno (EACCES: held elsewhere) on failure.
int lock_file(int fd, int type, bool blocking);
int lock_file_plain(int fd, int type, bool blocking);

// "READ", "WRITE", "UNLOCKED" or "UNKNOWN".
const char* lock_type_name(int type);

class FileLockBase {
 public:
  FileLockBase() = default;
  virtual ~FileLockBase() = default;
  virtual bool setupSucceeded() const = 0;
  virtual bool isNullLock() const = 0;
  virtual bool obtain(int type) = 0;
  virtual bool release() = 0;
  virtual void SetFdFpFile(int fd, FILE* fp, const char* path) = 0;
  virtual void display() const = 0;
  virtual void updateLockTime() {}

  bool isBlocking() const { return m_blocking; }
  void setBlocking(bool blocking) { m_blocking = blocking; }
  int getState() const { return m_state; }

  // Refreshes the time stamps of every live lock object.
  static void touchAllLocks();

 protected:
  bool m_blocking = true;
  int m_state = UN_LOCK;
};

class FileLock : public FileLockBase {
 public:
  FileLock(int fd, FILE* fp, const char* path);
  // path becomes the lock path and the given path; with lock_path_only,
  // only the lock path.
  explicit FileLock(const char* path, bool lock_path_only = false);
  ~FileLock() override;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool setupSucceeded() const override { return m_setup_ok; }
  bool isNullLock() const override { return false; }
  bool obtain(int type) override;
  bool release() override;
  void SetFdFpFile(int fd, FILE* fp, const char* path) override;
  void display() const override;
  void updateLockTime() override;

  // Creates the lock path as a file on local disk with its missing
  // directories; with fatal, a failure ends the process. On a failure that
  // is not fatal it retries once at the hashed local path of the given path.
  bool create_local_lock_file(bool fatal);

  // The lock file that stands in for path on local disk:
  // <lock dir>/d0d1/d2d3/<rest of the hash>.lockc
  static std::string hashed_local_path(const char* path);

  const char* lockPath() const { return m_path; }

 private:
  void register_self();
  void erase_existence();

  int m_fd = -1;
  FILE* m_fp = nullptr;
  char* m_path = nullptr;       // lock path
  char* m_orig_path = nullptr;  // given path
  int m_use_mutex = -1;
  bool m_delete = false;  // owns the descriptor
  bool m_setup_ok = true;
  std::unique_ptr<quarlo_platform::NamedMutex> m_mutex;

  FileLock* m_next = nullptr;
  friend class FileLockBase;
};

}  // namespace quarlo
