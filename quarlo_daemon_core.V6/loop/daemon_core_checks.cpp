// Checks the loop runs around handlers and waits: the privilege state a
// handler leaves, jumps of the wall clock, the standard streams' test
// before the first cycle; and small queries over the tables.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quarlo_daemon_core.V6/crash/exception_names.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_platform/transmit/sigpipe_guard.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// Guards and small queries that sit beside the loop's real work. One group puts the process back
// in its default privilege state after a handler, another compares the wall clock with an earlier
// reading and tells registered watchers about a jump, and a third pushes data through the standard
// streams to see whether writes fail. The privilege check depends on the default set through
// setDefaultPrivState, and the clock check on the watcher list that the add and remove methods
// edit. The rest passes samples, limits and logging on to the tables.
void DaemonCore::AddRuntimeSample(const char* name, int flags, double seconds) {
  dc_stats_.AddFunctionRuntime(name, flags, seconds);
}

// set_priv both restores the default and returns the state it replaced, so the restore has already
// happened when the early return is taken. With PRIV_USER as the default, a mismatch is corrected
// without a report.
void DaemonCore::checkHandlerPrivState() {
  const priv_state previous = set_priv(defaultPrivState, __FILE__, __LINE__, 1);
  if (defaultPrivState == PRIV_USER || previous == defaultPrivState) return;
  dprintf(D_ALWAYS, "DaemonCore ERROR: Handler returned with priv state %d\n",
          static_cast<int>(previous));
  dprintf(D_ALWAYS, "History of priv-state changes:\n");
  print_priv_history();
  if (config_bool_quick("EXCEPT_ON_ERROR", false)) EXCEPT("Priv-state error found by DaemonCore");
}

// Changes what checkHandlerPrivState restores and compares against, not the current privilege of
// the process. Keep the returned value to put the old default back later.
priv_state DaemonCore::setDefaultPrivState(priv_state state) {
  const priv_state previous = defaultPrivState;
  defaultPrivState = state;
  return previous;
}

void DaemonCore::testStandardStreams() {
  dprintf(D_ALWAYS, "Testing stdout & stderr\n");
  static const char block[1024] = {};
  struct Channel {
    FILE* stream;  // null: the raw descriptor
    int fd;
    const char* failure;
    bool failed;
  };
  Channel channels[] = {
      {stdout, -1, "Failed to write to stdout: %s\n", false},
      {stderr, -1, "Failed to write to stderr: %s\n", false},
      {nullptr, 1, "Failed to write to fd 1: %s\n", false},
      {nullptr, 2, "Failed to write to fd 2: %s\n", false},
  };
  // A reader that went away fails the write; it must not end the daemon.
  const quarlo_platform::SigpipeGuard no_sigpipe;
  // 16384 rounds of 1024 bytes offer 16 MiB to each channel that keeps working. The volume matters
  // for stdout and stderr, where a buffered fwrite can succeed and the error show up in a later
  // round.
  for (int round = 0; round < 16384; ++round) {
    for (Channel& channel : channels) {
      if (channel.failed) continue;
      // Cleared so that the message below can't show an errno left by an earlier call.
      errno = 0;
      const bool written = channel.stream
                               ? std::fwrite(block, 1, sizeof block, channel.stream) == sizeof block
                               : write_fully(channel.fd, block, sizeof block) ==
                                     static_cast<ptrdiff_t>(sizeof block);
      if (written) continue;
      // A failed channel is skipped from here on, so it is reported once while the others go on.
      channel.failed = true;
      dprintf(D_ALWAYS, channel.failure, std::strerror(errno));
    }
  }
  dprintf(D_ALWAYS, "Done with stdout & stderr tests\n");
}

// Suppose maxTimeSkip is 100, time_before 1000 and okay_delta 10. A clock at 899 gives delta -101;
// one at 1121 passes the forward limit of 1120 and gives 1111 - 1000 = 111. Anything from 900 to
// 1120 counts as normal.
void DaemonCore::checkTimeSkip(int64_t time_before, int64_t okay_delta) {
  if (timeSkipWatchers.empty()) return;
  const int64_t now = quarlo_platform::wall_clock_seconds();
  int delta = 0;
  if (now + maxTimeSkip < time_before) {
    delta = static_cast<int>(now - time_before);
  } else if (time_before + 2 * okay_delta + maxTimeSkip < now) {
    delta = static_cast<int>(now - okay_delta - time_before);
  }
  if (delta == 0) return;
  dprintf(D_FULLDEBUG, "Time skip noticed.  The system clock jumped approximately %d seconds.\n",
          delta);
  // A watcher may remove itself: walk a copy.
  const std::vector<TimeSkipWatcher> watchers = timeSkipWatchers;
  // Because of the copy, a watcher removed by an earlier one in this pass is still called, so its
  // data must outlive the pass. One added during the pass waits for the next skip.
  for (const TimeSkipWatcher& watcher : watchers) {
    if (!watcher.fn) EXCEPT("Assertion ERROR on (%s)", "p->fn");
    watcher.fn(watcher.data, delta);
  }
}

// Duplicates are accepted: the same pair added twice is called twice per skip and needs two
// removals.
bool DaemonCore::addTimeSkipWatcher(TimeSkipFunc fn, void* data) {
  TimeSkipFunc fnc = fn;
  ASSERT(fnc);
  timeSkipWatchers.push_back(TimeSkipWatcher{fn, data});
  return true;
}

void DaemonCore::removeTimeSkipWatcher(TimeSkipFunc fn, void* data) {
  auto it = std::find_if(timeSkipWatchers.begin(), timeSkipWatchers.end(),
                         [&](const TimeSkipWatcher& w) { return w.fn == fn && w.data == data; });
  // The erase below relies on EXCEPT not returning, since erasing end() is undefined.
  if (it == timeSkipWatchers.end()) {
    EXCEPT("Attempted to remove time skip watcher (%p, %p), but it was not registered",
           reinterpret_cast<void*>(fn), data);
  }
  timeSkipWatchers.erase(it);
}

bool DaemonCore::FdSafetyLimitExceeded(int fd, MyString* message, int extra) {
  return sockets_.safetyLimitExceeded(fd, message, extra);
}

// 0 also stands for a pid without an entry, so it doesn't prove that the process is known.
int DaemonCore::killedAsHung(int pid) const {
  PidEntry* entry = findPidEntry(pid);
  return entry ? entry->was_not_responding : 0;
}

// The result lives in one static buffer that the next call overwrites, so copy it to keep it. The
// code is looked up as unsigned but printed as signed: 0xC0000005 appears as -1073741819.
const char* describe_exception(int code) {
  static char text[128];
  char name[64];
  exception_code_name(static_cast<uint32_t>(code), name, sizeof name);
  std::snprintf(text, sizeof text, "exception %d %s", code, name);
  return text;
}

void DaemonCore::dumpTables(uint32_t flags, const char* indent) {
  commands_.log(flags, indent);
  signals_.log(flags, indent);
  sockets_.log(flags, indent);
  timers_.LogTimers(flags, indent);
}

}  // namespace quarlo
