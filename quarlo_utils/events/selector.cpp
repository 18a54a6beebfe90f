/*
 * Waits on descriptors through poll behind an interface of add, run and ask. Six lists share one
 * allocation: three saved ones that callers edit and three ready ones that run fills. A run merges
 * the saved lists into one poll item per descriptor, waits, and copies the descriptors found ready
 * into the matching lists. The state it stores decides whether fd_ready may answer. Saved lists
 * and the time-out survive a run, so it can simply be repeated.
 */
#include "quarlo_utils/events/selector.h"

#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/mark_thread.h"

namespace quarlo {

namespace {

constexpr int kCapacity = 1024;
int process_capacity = -1;  // unset until first asked

const char* const kFullTexts[3] = {"Selector::add_fd(): read fd_set is full",
                                   "Selector::add_fd(): write fd_set is full",
                                   "Selector::add_fd(): except fd_set is full"};

}  // namespace

// Only the first count entries of fds hold values; the rest is whatever malloc returned.
struct Selector::FdList {
  int count;
  int fds[kCapacity];

  bool contains(int fd) const {
    for (int i = 0; i < count; ++i) {
      if (fds[i] == fd) return true;
    }
    return false;
  }
};

int Selector::fd_capacity() {
  if (process_capacity < 0) process_capacity = kCapacity;
  return process_capacity;
}

Selector::Selector() {
  // Only the counts are read before entries are written: 24 KB cleared for
  // every selector made cost more than the one poll most of them run.
  sets = static_cast<FdList*>(malloc(6 * set_units * sizeof(FdList)));
  if (!sets) EXCEPT("Out of memory in Selector");
  // clear_all resets the saved counts only, so the ready ones, still raw from malloc, are set
  // here.
  for (int i = 0; i < 3; ++i) ready_set(i)->count = 0;
  clear_all();
}

Selector::~Selector() { free(sets); }

Selector::FdList* Selector::saved_set(int interest) const { return &sets[interest]; }
Selector::FdList* Selector::ready_set(int interest) const { return &sets[3 + interest]; }

// Leaves the ready lists as they are: the VIRGIN state makes fd_ready fatal and keeps dump_state
// away from them until the next run. The -2 in last_result stands until run stores a result.
void Selector::clear_all() {
  for (int i = 0; i < 3; ++i) saved_set(i)->count = 0;
  timeout_armed = false;
  timeout_seconds = 0;
  timeout_microseconds = 0;
  max_fd = -1;
  last_result = -2;
  saved_errno = 0;
  state = VIRGIN;
  dprintf(D_DAEMONCORE | D_VERBOSE, "selector %p resetting\n", static_cast<void*>(this));
}

void Selector::add_fd(int fd, SelectorInterest interest) {
  if (fd > max_fd) max_fd = fd;
  dprintf(D_DAEMONCORE | D_VERBOSE, "selector %p adding fd %d (%s)\n", static_cast<void*>(this), fd,
          "");
  // The interest indexes both the lists and kFullTexts, so a value outside 0 to 2 must stop here.
  if (interest < IO_READ || interest > IO_EXCEPT) return;
  FdList* set = saved_set(interest);
  if (set->count >= fd_capacity()) EXCEPT("%s", kFullTexts[interest]);
  if (!set->contains(fd)) set->fds[set->count++] = fd;
}

void Selector::remove_fd(int fd, SelectorInterest interest) {
  dprintf(D_DAEMONCORE | D_VERBOSE, "selector %p deleting fd %d\n", static_cast<void*>(this), fd);
  if (interest < IO_READ || interest > IO_EXCEPT) return;
  FdList* set = saved_set(interest);
  for (int i = 0; i < set->count; ++i) {
    if (set->fds[i] != fd) continue;
    // Closing the gap keeps the order of adding: removing 7 from 5, 7, 9 leaves 5, 9. max_fd stays
    // as it is, even when the largest descriptor goes.
    for (int j = i + 1; j < set->count; ++j) set->fds[j - 1] = set->fds[j];
    --set->count;
    return;
  }
}

void Selector::arm_timeout(int64_t seconds, int64_t microseconds) {
  timeout_seconds = seconds;
  timeout_microseconds = microseconds;
  timeout_armed = true;
}

void Selector::run() {
  // One poll item per distinct descriptor, asking for each of its interests.
  std::vector<quarlo_platform::ReadinessItem> items;
  // Maps a descriptor to its place in items. If only 7 is wanted, for reading and writing, the
  // first pass creates item 0 and the second finds it there and sets want_write on it.
  std::unordered_map<int, size_t> index;
  for (int interest = 0; interest < 3; ++interest) {
    const FdList* set = saved_set(interest);
    // Emptied before the wait, so a run that fails or times out leaves no results from the one
    // before.
    ready_set(interest)->count = 0;
    for (int i = 0; i < set->count; ++i) {
      auto [it, added] = index.emplace(set->fds[i], items.size());
      if (added) {
        items.emplace_back();
        items.back().descriptor = set->fds[i];
      }
      quarlo_platform::ReadinessItem& item = items[it->second];
      (interest == IO_READ    ? item.want_read
       : interest == IO_WRITE ? item.want_write
                              : item.want_except) = true;
    }
  }

  thread_safe_transition(1, false, "select", nullptr, __FILE__, __LINE__);
  const int result = quarlo_platform::wait_for_readiness(items.data(), items.size(),
                                                         timeout_armed ? timeout_seconds : -1,
                                                         timeout_armed ? timeout_microseconds : 0);
  // Read at once, since the transition call below may change errno.
  const int error = errno;
  thread_safe_transition(2, false, "select", nullptr, __FILE__, __LINE__);

  last_result = result;
  if (result < 0) {
    saved_errno = error;
    state = error == EINTR ? SIGNALLED : FAILED;
    return;
  }
  saved_errno = 0;
  if (result == 0) {
    state = TIMED_OUT;
    return;
  }
  state = FDS_READY;
  // Ready sets keep the saved sets' order.
  for (int interest = 0; interest < 3; ++interest) {
    const FdList* set = saved_set(interest);
    FdList* ready = ready_set(interest);
    for (int i = 0; i < set->count; ++i) {
      const quarlo_platform::ReadinessItem& item = items[index[set->fds[i]]];
      const bool found = interest == IO_READ    ? item.readable
                         : interest == IO_WRITE ? item.writable
                                                : item.exceptional;
      if (found) ready->fds[ready->count++] = set->fds[i];
    }
  }
}

bool Selector::fd_ready(int fd, SelectorInterest interest) const {
  // After a time-out the answer is a plain no for every descriptor. After VIRGIN, SIGNALLED or
  // FAILED there is no result to ask about, so the call is fatal.
  if (state != FDS_READY && state != TIMED_OUT) {
    EXCEPT("Selector::fd_ready() called, but selector not in FDS_READY state");
  }
  if (interest < IO_READ || interest > IO_EXCEPT) return false;
  if (state == TIMED_OUT) return false;
  return ready_set(interest)->contains(fd);
}

void Selector::dump_set(const char* label, const FdList* set) const {
  dprintf(D_ALWAYS, "%s {", label);
  int printed = 0;
  // Goes through descriptor values, not list entries, so the output is ascending whatever the
  // order of adding. Negative descriptors are neither printed nor counted.
  for (int fd = 0; fd <= max_fd; ++fd) {
    if (!set->contains(fd)) continue;
    dprintf(D_ALWAYS | D_NOHEADER, "%d ", fd);
    ++printed;
  }
  dprintf(D_ALWAYS | D_NOHEADER, "} = %d\n", printed);
}

void Selector::dump_state() const {
  // Indexed by state, so the order must match SelectorState.
  static const char* const kStateNames[] = {"VIRGIN", "FDS_READY", "TIMED_OUT", "SIGNALLED",
                                            "FAILED"};
  dprintf(D_ALWAYS, "State = %s\n", kStateNames[state]);
  dprintf(D_ALWAYS, "max_fd = %d\n", max_fd);
  dprintf(D_ALWAYS, "Selection FD's\n");
  dump_set("\tRead", saved_set(IO_READ));
  dump_set("\tWrite", saved_set(IO_WRITE));
  dump_set("\tExcept", saved_set(IO_EXCEPT));
  if (state == FDS_READY) {
    dprintf(D_ALWAYS, "Ready FD's\n");
    dump_set("\tRead", ready_set(IO_READ));
    dump_set("\tWrite", ready_set(IO_WRITE));
    dump_set("\tExcept", ready_set(IO_EXCEPT));
  }
  if (timeout_armed) {
    // Microseconds are padded to six digits: 2 seconds and 5000 microseconds print as 2.005000.
    dprintf(D_ALWAYS, "Timeout = %ld.%06ld seconds\n", static_cast<long>(timeout_seconds),
            static_cast<long>(timeout_microseconds));
  } else {
    dprintf(D_ALWAYS, "Timeout not wanted\n");
  }
}

}  // namespace quarlo
