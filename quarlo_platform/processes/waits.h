// Waitable handles: events (eventfds), thread ends and process handles
// (pidfds) waited on together, up to 64 at once, the way the daemon core's
// watcher threads wait.
//
// An event is an eventfd: set makes it readable, reset takes that away. A
// host thread started here owns an end event that its start wrapper sets
// when the thread's function has returned, after keeping the result, so a
// thread's end is waited on like any other handle.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace quarlo_platform {

// The most handles one wait takes.
constexpr int kMaxWaitHandles = 64;

// A new event, unset; -1 with errno set on failure.
int create_event();
bool set_event(int event);
// Unsets the event (whether or not it was set).
bool reset_event(int event);
void close_event(int event);

// Waits until one of the handles is readable (an event set, a thread ended,
// a process ended) or timeout_ms passes (negative: no limit). The index of
// the first ready handle; kWaitTimedOut; kWaitFailed with errno set (EINVAL
// for more than kMaxWaitHandles or a bad handle).
constexpr int kWaitTimedOut = -1;
constexpr int kWaitFailed = -2;
int wait_for_any(const int* handles, int count, int timeout_ms);

// A descriptor waited on for reading (readable or hung up) or, with
// for_write, for writing (room for more, or the reader gone): a pipe end
// with bytes still to go is waited on beside events and process handles.
struct WaitHandle {
  int descriptor = -1;
  bool for_write = false;
};
int wait_for_any(const WaitHandle* handles, int count, int timeout_ms);

// A thread of the host with its default stack size. Its end event (end())
// becomes readable once the function has returned; the result stays here.
class HostThread {
 public:
  ~HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  // Starts body on a new thread; null with errno set when the host would
  // not start one (nothing ran then).
  static std::shared_ptr<HostThread> start(std::function<int()> body);

  // The thread's kernel id; known once start has returned.
  uint32_t id() const { return tid_.load(); }
  int end() const { return end_event_; }
  bool ended() const { return ended_.load(); }
  // The function's result; meaningful once ended().
  int result() const { return result_; }

 private:
  HostThread() = default;
  static void* run(void* self);

  std::function<int()> body_;
  std::shared_ptr<HostThread> keep_;  // the running thread's own reference
  std::atomic<uint32_t> tid_{0};
  std::atomic<bool> ended_{false};
  int result_ = 0;
  int end_event_ = -1;
  int started_event_ = -1;
};

}  // namespace quarlo_platform
