// Threads: a recursive lock that knows how deep its owner holds it, and a
// lock-free list that any thread may push to and one thread empties at
// once. The calling thread's host id (gettid) is current_thread_id() of
// processes.h.
#pragma once

#include <atomic>
#include <mutex>

namespace quarlo_platform {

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
// pushed so far, newest first, and leaves the list empty.
class LockFreeList {
 public:
  void push(LockFreeLink* item);
  LockFreeLink* take_all();
  // Reverses a chain taken from the list into push order (oldest first).
  static LockFreeLink* oldest_first(LockFreeLink* newest_first);

 private:
  std::atomic<LockFreeLink*> head_{nullptr};
};

}  // namespace quarlo_platform
