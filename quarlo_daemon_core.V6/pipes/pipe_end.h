// The ends of a daemon-core pipe: a host pipe's descriptor wrapped with what
// the daemon core needs to read and write it from its loop without blocking
// and to let a watcher thread wait on it.
//
// Invariants:
// - The watched event is set while no watcher thread holds the end and
//   reset while one waits on it; the main thread waits for it (with
//   daemonCoreLock released) before it reads, writes or cancels, so the two
//   never work on the same end at once.
// - A registered end is overlapped: a read end made registerable, a write
//   end registerable or non-blocking.
// - The host descriptor is O_NONBLOCK for a non-blocking read end and an
//   overlapped write end, and left blocking otherwise (such ends are the
//   ones a child may be given). A blocking read or write gives up
//   daemonCoreLock while it waits.
// - A write end keeps what the host did not take and flushes it when the
//   descriptor is writable; a write error is kept, and every later write
//   fails with it.
#pragma once

#include <atomic>
#include <string>

#include "quarlo_platform/processes/waits.h"

namespace quarlo {

class PipeEnd {
 public:
  PipeEnd(int descriptor, bool overlapped, bool nonblocking, int pipe_size);
  // Closes the descriptor and the watched event; asserts the end is no
  // longer registered.
  virtual ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // What a watcher waits on.
  virtual quarlo_platform::WaitHandle pre_wait() = 0;
  // That handle became ready (watcher thread); whether the end is ready for
  // its handler now. The watcher sets the watched event afterwards.
  virtual bool post_wait() = 0;
  virtual bool is_ready() = 0;

  void set_registered();
  // Registered cleared, watched event set.
  void set_unregistered();
  void reset_watched_event();
  // The watcher is done with the end: its last touch of it.
  void release_watch();
  // Waits (daemonCoreLock released) until no watcher holds the end, then
  // unregisters it when it still is.
  void cancel_watch();

  int descriptor() const { return fd_; }
  bool registered() const { return registered_.load(); }
  bool nonblocking() const { return nonblocking_; }

 protected:
  // Waits for the watched event: a poll when poll_only. False when it
  // timed out.
  bool wait_watched(bool poll_only);

  int fd_;
  int pipe_size_;
  bool overlapped_;
  bool nonblocking_;
  std::atomic<bool> registered_{false};
  int watched_event_ = -1;
};

class ReadPipeEnd : public PipeEnd {
 public:
  ReadPipeEnd(int descriptor, bool overlapped, bool nonblocking, int pipe_size);
  quarlo_platform::WaitHandle pre_wait() override;
  bool post_wait() override;
  // Readable, or hung up.
  bool is_ready() override;
  // Bytes read (at most the pipe size), 0 at end of file, -1 with errno
  // (EWOULDBLOCK for a non-blocking end with nothing to read). A length of
  // 0 gives 0 and touches nothing.
  int read(void* buffer, int length);
};

class WritePipeEnd : public PipeEnd {
 public:
  WritePipeEnd(int descriptor, bool overlapped, bool nonblocking, int pipe_size);
  quarlo_platform::WaitHandle pre_wait() override;
  // Flushes what it can of the bytes in flight; ready once none are left.
  bool post_wait() override;
  bool is_ready() override;
  // The whole length once the bytes are taken (some may still be in
  // flight), -1 with errno: EWOULDBLOCK while earlier bytes are in flight
  // on a non-blocking end, EPIPE once the reader has gone.
  int write(const void* buffer, int length);
  // Flushes the bytes in flight, waiting (daemonCoreLock released) unless
  // nonblocking; false when that would have to wait.
  bool complete_write(bool nonblocking);
  bool has_data_in_flight() const { return !in_flight_.empty(); }

 private:
  // Writes in_flight_ once without waiting: what the host took goes; an
  // error other than would-block is kept and the bytes dropped. False on
  // that error.
  bool flush_once();

  std::string in_flight_;
  int last_error_ = 0;
};

// The pipe-end numbers: table index plus this, so that a pipe end can stand
// where a descriptor stands.
constexpr int PIPE_INDEX_OFFSET = 65536;

}  // namespace quarlo
