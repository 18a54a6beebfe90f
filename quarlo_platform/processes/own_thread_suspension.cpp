#include "quarlo_platform/processes/own_thread_suspension.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "quarlo_platform/identity/last_error.h"

namespace quarlo_platform {
namespace {

// One thread held (or about to be): its id, whether it must wait, and the
// id of the thread whose handler waits on this slot (0 when none). Slots
// are claimed and freed under the caller's lock; the handler only reads
// `tid` and `held` and claims `parked` with a compare-exchange, so a
// handler that finds a slot given to another thread meanwhile leaves it
// alone. A slot is given out again only once its `parked` is back at 0.
//
// Every access is an atomic builtin, expanded in place: the handler runs
// no code of a thread sanitizer, whose atomic wrappers may run deferred
// handlers inside this one and lose the thread's signal mask.
struct Slot {
  pid_t tid;
  int held;
  pid_t parked;
};
static_assert(__atomic_always_lock_free(sizeof(pid_t), nullptr) &&
                  __atomic_always_lock_free(sizeof(int), nullptr),
              "the handler may only touch lock-free atomics");

constexpr int kSlots = 256;
Slot slots[kSlots];

template <class T>
T load(const T& value) {
  return __atomic_load_n(&value, __ATOMIC_SEQ_CST);
}
template <class T>
void store(T& place, T value) {
  __atomic_store_n(&place, value, __ATOMIC_SEQ_CST);
}

// A real-time signal above the ones the C library keeps for itself.
int suspend_signal_number() { return SIGRTMIN + 4; }
int suspend_signal = 0;  // set once, under the caller's lock, before use
// Every signal blocked but the suspension's: made before the handler is
// installed, so that the handler calls nothing to make it.
sigset_t only_suspension_signal;

Slot* slot_of(pid_t tid) {
  for (Slot& slot : slots) {
    if (load(slot.tid) == tid) return &slot;
  }
  return nullptr;
}

// A nested run (the wake-up signal arriving inside sigsuspend) finds the
// slot claimed by this thread already and returns to the wait. The wait is
// the system call itself, for the reason above.
__attribute__((no_sanitize("thread"))) void park_here(int) {
  const int saved_errno = errno;
  const pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
  Slot* slot = nullptr;
  for (Slot& candidate : slots) {
    if (__atomic_load_n(&candidate.tid, __ATOMIC_SEQ_CST) == me) slot = &candidate;
  }
  pid_t nobody = 0;
  if (slot && __atomic_compare_exchange_n(&slot->parked, &nobody, me, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST)) {
    while (__atomic_load_n(&slot->tid, __ATOMIC_SEQ_CST) == me &&
           __atomic_load_n(&slot->held, __ATOMIC_SEQ_CST) != 0) {
      syscall(SYS_rt_sigsuspend, &only_suspension_signal, _NSIG / 8);
    }
    __atomic_store_n(&slot->parked, 0, __ATOMIC_SEQ_CST);
  }
  errno = saved_errno;
}

bool install_handler() {
  if (suspend_signal != 0) return true;
  struct sigaction action = {};
  action.sa_handler = park_here;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  const int number = suspend_signal_number();
  sigfillset(&only_suspension_signal);
  sigdelset(&only_suspension_signal, number);
  if (sigaction(number, &action, nullptr) != 0) return false;
  suspend_signal = number;
  return true;
}

int send_to_thread(pid_t tid) {
  return static_cast<int>(syscall(SYS_tgkill, getpid(), tid, suspend_signal));
}

// 0 while the handle's thread exists.
bool thread_ended(int handle) {
  const int fd = openat(handle, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  close(fd);
  return false;
}

Slot* claim_slot(pid_t tid) {
  if (Slot* own = slot_of(tid)) return own;
  for (Slot& slot : slots) {
    if (load(slot.tid) == 0 && load(slot.parked) == 0) {
      store(slot.tid, tid);
      return &slot;
    }
  }
  return nullptr;
}

void free_slot(Slot& slot) {
  store(slot.held, 0);
  send_to_thread(load(slot.tid));  // out of sigsuspend; an ended thread gets nothing
  store(slot.tid, 0);
}

}  // namespace

int own_thread_suspend_signal() { return suspend_signal_number(); }

uint32_t park_own_thread(ThreadId tid, int thread_handle) {
  if (!install_handler()) return error_code_for_errno(errno);
  const pid_t target = static_cast<pid_t>(tid);
  Slot* slot = claim_slot(target);
  if (!slot) return kErrorNotEnoughMemory;
  store(slot->held, 1);
  if (send_to_thread(target) != 0) {
    free_slot(*slot);
    return kErrorInvalidParameter;
  }
  // Bounded: a thread that blocks the signal, or sits in an uninterruptible
  // wait, is not reported as suspended while it still runs. The signal goes
  // again now and then: one that arrived while an earlier one of the same
  // number was still pending may have been merged into it (as a sanitizer's
  // deferred delivery does) and found the thread not yet held. A signal too
  // many finds the thread waiting, or nothing to wait for, and returns.
  const auto start = std::chrono::steady_clock::now();
  auto next_send = start + std::chrono::milliseconds(20);
  while (load(slot->parked) != target) {
    if (thread_ended(thread_handle)) {
      free_slot(*slot);
      return kErrorInvalidParameter;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= std::chrono::seconds(2)) {
      free_slot(*slot);
      return kErrorTimeout;
    }
    if (now >= next_send) {
      send_to_thread(target);
      next_send = now + std::chrono::milliseconds(20);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return kErrorSuccess;
}

void release_own_thread(ThreadId tid) {
  if (Slot* slot = slot_of(static_cast<pid_t>(tid))) free_slot(*slot);
}

}  // namespace quarlo_platform
