/*
 * Implements a recursive lock over a plain mutex and a lock-free list built on one atomic head.
 * The lock records its holder's thread id in owner_, so a nested lock only raises depth_ and the
 * mutex is taken and released once per outermost pair. The list is pushed link by link and
 * detached whole.
 */
#include "quarlo_platform/threads.h"

#include "quarlo_platform/processes.h"

namespace quarlo_platform {

namespace {

// One system call per thread; the id never changes while the thread lives.
int caller_id() {
  thread_local const int id = static_cast<int>(current_thread_id());
  return id;
}

}  // namespace

void CountingRecursiveMutex::lock() {
  const int me = caller_id();
  // Relaxed order is enough: a thread finds its own id here only if it stored it, and otherwise
  // mutex_ does the ordering.
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return;
  }
  mutex_.lock();
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
}

bool CountingRecursiveMutex::try_lock() {
  const int me = caller_id();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return true;
  }
  if (!mutex_.try_lock()) return false;
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void CountingRecursiveMutex::unlock() {
  if (--depth_ > 0) return;
  // Cleared while mutex_ is still held; after the release, this store could wipe out the next
  // owner's id.
  owner_.store(0, std::memory_order_relaxed);
  mutex_.unlock();
}

int CountingRecursiveMutex::depth() const {
  // Only the owner ever sees its own id here, and only the owner reads depth_.
  return owner_.load(std::memory_order_relaxed) == caller_id() ? depth_ : 0;
}

void LockFreeList::push(LockFreeLink* item) {
  LockFreeLink* head = head_.load(std::memory_order_relaxed);
  do {
    item->next = head;
  } while (!head_.compare_exchange_weak(head, item, std::memory_order_release,
                                        std::memory_order_relaxed));
}

LockFreeLink* LockFreeList::take_all() { return head_.exchange(nullptr, std::memory_order_acquire); }

LockFreeLink* LockFreeList::oldest_first(LockFreeLink* newest_first) {
  LockFreeLink* reversed = nullptr;
  while (newest_first) {
    LockFreeLink* next = newest_first->next;
    newest_first->next = reversed;
    reversed = newest_first;
    newest_first = next;
  }
  return reversed;
}

}  // namespace quarlo_platform
