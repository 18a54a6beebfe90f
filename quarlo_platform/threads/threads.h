// Threads: a recursive lock that knows how deep its owner holds it, and a
// lock-free list that any thread may push to and one thread empties at
// once; the calling thread's host id (gettid), asked of the host once per
// thread.
#pragma once

#include <atomic>
#include <mutex>

namespace quarlo_platform {

// The calling thread's host id (current_thread_id of processes.h), asked of
// the host once per thread: checks made for every queued item or lock stay
// free of system calls. A child made by fork keeps, on its one thread, the
// id of the thread that forked, as it keeps that thread's hold on a
// CountingRecursiveMutex.
int calling_thread_id();

// A recursive mutex counting its owner's depth. A wait that must release it
// completely (the event loop's) checks that the depth is one first.
class CountingRecursiveMutex {
 public:
  CountingRecursiveMutex() = default;
  CountingRecursiveMutex(const CountingRecursiveMutex&) = delete;
  CountingRecursiveMutex& operator=(const CountingRecursiveMutex&) = delete;

  void lock();
  bool try_lock();
  // Only the owner may unlock; one unlock per lock.
  void unlock();
  // How many times the calling thread holds the lock (0 when it does not).
  int depth() const;
  bool held_by_caller() const { return depth() > 0; }

 private:
  std::mutex mutex_;
  std::atomic<int> owner_{0};
  // Written only by the owner while it holds mutex_.
  int depth_ = 0;
};

// One link of a LockFreeList; items embed it as their first member.
struct LockFreeLink {
  LockFreeLink* next = nullptr;
};

// A push from any thread without a lock; take_all hands back everything
// pushed so far, newest first, and leaves the list empty. Taking all at once
// is what keeps it free of the reuse hazard of popping single items.
class LockFreeList {
 public:
  void push(LockFreeLink* item);
  // Pushes a chain linked from first to last in one step; first ends up
  // newest.
  void push_chain(LockFreeLink* first, LockFreeLink* last);
  LockFreeLink* take_all();
  // Reverses a chain taken from the list into push order (oldest first);
  // with count, also how many links it has.
  static LockFreeLink* oldest_first(LockFreeLink* newest_first, int* count = nullptr);

 private:
  std::atomic<LockFreeLink*> head_{nullptr};
};

}  // namespace quarlo_platform
