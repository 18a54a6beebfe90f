/*
 * Provides the cached thread id, the recursive lock that compares it with owner_, and the
 * lock-free list. Producers push single links or whole chains; a consumer detaches everything with
 * take_all and can then restore push order with oldest_first.
 */
#include "quarlo_platform/threads/threads.h"

#include "quarlo_platform/processes/processes.h"

namespace quarlo_platform {

// One system call per thread; the id never changes while the thread lives.
int calling_thread_id() {
  thread_local const int id = static_cast<int>(current_thread_id());
  return id;
}

void CountingRecursiveMutex::lock() {
  const int me = calling_thread_id();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return;
  }
  // Reached only when the caller is not the owner, since locking a std::mutex again from its
  // holding thread is undefined.
  mutex_.lock();
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
}

bool CountingRecursiveMutex::try_lock() {
  const int me = calling_thread_id();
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
  // The owner must be cleared before the mutex is released, or the store could erase the id of a
  // thread that has just acquired it.
  owner_.store(0, std::memory_order_relaxed);
  mutex_.unlock();
}

int CountingRecursiveMutex::depth() const {
  // Only the owner ever sees its own id here, and only the owner reads depth_.
  return owner_.load(std::memory_order_relaxed) == calling_thread_id() ? depth_ : 0;
}

void LockFreeList::push(LockFreeLink* item) { push_chain(item, item); }

void LockFreeList::push_chain(LockFreeLink* first, LockFreeLink* last) {
  LockFreeLink* head = head_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads head, so the tail is linked again on each try. Pushing A->B onto C
    // gives A->B->C, which oldest_first turns into C->B->A with a count of 3.
    last->next = head;
  } while (!head_.compare_exchange_weak(head, first, std::memory_order_release,
                                        std::memory_order_relaxed));
}

LockFreeLink* LockFreeList::take_all() {
  return head_.exchange(nullptr, std::memory_order_acquire);
}

LockFreeLink* LockFreeList::oldest_first(LockFreeLink* newest_first, int* count) {
  LockFreeLink* reversed = nullptr;
  int links = 0;
  while (newest_first) {
    LockFreeLink* next = newest_first->next;
    newest_first->next = reversed;
    reversed = newest_first;
    newest_first = next;
    ++links;
  }
  if (count) *count = links;
  return reversed;
}

}  // namespace quarlo_platform
