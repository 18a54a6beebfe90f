/*
 * Events are eventfd counters, and each wait comes down to one poll over an array on the stack, so
 * events, thread ends and process handles mix freely. HostThread uses two of them: start blocks on
 * the first until the new thread has stored its id, and run sets the second once the body's result
 * is in place.
 */
#include "quarlo_platform/processes/waits.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "quarlo_platform/processes/processes.h"

namespace quarlo_platform {

int create_event() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

bool set_event(int event) {
  const uint64_t one = 1;
  return write(event, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

// One read takes the whole count, so after three sets a single reset leaves the event unset.
bool reset_event(int event) {
  uint64_t value = 0;
  // Non-blocking: EAGAIN means it was not set.
  return read(event, &value, sizeof value) == static_cast<ssize_t>(sizeof value) || errno == EAGAIN;
}

void close_event(int event) {
  if (event >= 0) close(event);
}

int wait_for_any(const int* handles, int count, int timeout_ms) {
  if (count < 0 || count > kMaxWaitHandles || (count > 0 && !handles)) {
    errno = EINVAL;
    return kWaitFailed;
  }
  WaitHandle waits[kMaxWaitHandles];
  for (int i = 0; i < count; ++i) waits[i].descriptor = handles[i];
  return wait_for_any(waits, count, timeout_ms);
}

int wait_for_any(const WaitHandle* handles, int count, int timeout_ms) {
  if (count < 0 || count > kMaxWaitHandles || (count > 0 && !handles)) {
    errno = EINVAL;
    return kWaitFailed;
  }
  pollfd fds[kMaxWaitHandles];
  for (int i = 0; i < count; ++i) {
    fds[i] = pollfd{handles[i].descriptor,
                    static_cast<short>(handles[i].for_write ? POLLOUT : POLLIN), 0};
  }
  for (;;) {
    const int ready = poll(fds, static_cast<nfds_t>(count), timeout_ms < 0 ? -1 : timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return kWaitFailed;
    if (ready == 0) return kWaitTimedOut;
    // The lowest index wins when several are ready, and a bad descriptor counts only if it comes
    // first: with 0 ready and 1 invalid, the answer is 0.
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents & POLLNVAL) {
        errno = EINVAL;
        return kWaitFailed;
      }
      if (fds[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) return i;
    }
  }
}

HostThread::~HostThread() {
  close_event(end_event_);
  close_event(started_event_);
}

std::shared_ptr<HostThread> HostThread::start(std::function<int()> body) {
  std::shared_ptr<HostThread> thread(new HostThread);
  thread->body_ = std::move(body);
  thread->end_event_ = create_event();
  thread->started_event_ = create_event();
  if (thread->end_event_ < 0 || thread->started_event_ < 0) return nullptr;
  // The object refers to itself until run takes this reference over, so the caller may drop its
  // pointer while the thread still runs.
  thread->keep_ = thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t handle;
  const int error = pthread_create(&handle, &attributes, &HostThread::run, thread.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    // Without this the object would keep itself and its events alive forever.
    thread->keep_.reset();
    errno = error;
    return nullptr;
  }
  // The id is the thread's own to tell; wait (bounded by the thread's first
  // steps) until it has.
  const int started = thread->started_event_;
  wait_for_any(&started, 1, -1);
  return thread;
}

void* HostThread::run(void* self) {
  auto* thread = static_cast<HostThread*>(self);
  std::shared_ptr<HostThread> keep = std::move(thread->keep_);
  thread->tid_.store(current_thread_id());
  set_event(thread->started_event_);
  thread->result_ = thread->body_();
  // Whatever the body captured is released before the end is announced.
  thread->body_ = nullptr;
  // Stored after result_, so a caller that sees ended() true also sees the result.
  thread->ended_.store(true);
  set_event(thread->end_event_);
  return nullptr;
}

}  // namespace quarlo_platform
