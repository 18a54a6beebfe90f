// Checks the loop runs around handlers and waits: the privilege state a
// handler leaves, jumps of the wall clock, the descriptor safety limit, the
// standard streams' test before the first cycle; and small queries over the
// tables.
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
#include "quarlo_utils/files/path_utils.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

// Descriptors kept out of the socket table's reach for what else a daemon
// opens (its logs, pipes, files a handler reads, outgoing connections): an
// eighth of the process's limit, and at least this many.
constexpr int64_t kDescriptorReserve = 32;

}  // namespace

void DaemonCore::AddRuntimeSample(const char* name, int flags, double seconds) {
  dc_stats_.AddFunctionRuntime(name, flags, seconds);
}

void DaemonCore::checkHandlerPrivState() {
  const priv_state previous = set_priv(defaultPrivState, __FILE__, __LINE__, 1);
  if (defaultPrivState == PRIV_USER || previous == defaultPrivState) return;
  dprintf(D_ALWAYS, "DaemonCore ERROR: Handler returned with priv state %d\n",
          static_cast<int>(previous));
  dprintf(D_ALWAYS, "History of priv-state changes:\n");
  print_priv_history();
  if (config_bool_quick("EXCEPT_ON_ERROR", false)) EXCEPT("Priv-state error found by DaemonCore");
}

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
  for (int round = 0; round < 16384; ++round) {
    for (Channel& channel : channels) {
      if (channel.failed) continue;
      errno = 0;
      const bool written = channel.stream
                               ? std::fwrite(block, 1, sizeof block, channel.stream) == sizeof block
                               : write_fully(channel.fd, block, sizeof block) ==
                                     static_cast<ptrdiff_t>(sizeof block);
      if (written) continue;
      channel.failed = true;
      dprintf(D_ALWAYS, channel.failure, std::strerror(errno));
    }
  }
  dprintf(D_ALWAYS, "Done with stdout & stderr tests\n");
}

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
  for (const TimeSkipWatcher& watcher : watchers) {
    if (!watcher.fn) EXCEPT("Assertion ERROR on (%s)", "p->fn");
    watcher.fn(watcher.data, delta);
  }
}

bool DaemonCore::addTimeSkipWatcher(TimeSkipFunc fn, void* data) {
  TimeSkipFunc fnc = fn;
  ASSERT(fnc);
  timeSkipWatchers.push_back(TimeSkipWatcher{fn, data});
  return true;
}

void DaemonCore::removeTimeSkipWatcher(TimeSkipFunc fn, void* data) {
  auto it = std::find_if(timeSkipWatchers.begin(), timeSkipWatchers.end(),
                         [&](const TimeSkipWatcher& w) { return w.fn == fn && w.data == data; });
  if (it == timeSkipWatchers.end()) {
    EXCEPT("Attempted to remove time skip watcher (%p, %p), but it was not registered",
           reinterpret_cast<void*>(fn), data);
  }
  timeSkipWatchers.erase(it);
}

int DaemonCore::fdSafetyLimit() {
  if (fdSafetyLimitCache) return fdSafetyLimitCache;
  const int max = Selector::fd_capacity();
  int limit = std::max(max - 10, 20);
  const int configured = config_int("NETWORK_MAX_PENDING_CONNECTS", 0);
  if (configured != 0) limit = configured;
  // Past its capacity the selector ends the process: stay below it.
  limit = std::min(limit, max - 10);
  // Past the descriptor limit accept fails: the table fills first, so a
  // newcomer always has a descriptor to be taken in with (and to take the
  // place of a connection waiting before authorization).
  if (descriptor_limit_ == 0) descriptor_limit_ = quarlo_platform::descriptor_limit();
  if (descriptor_limit_ > 0) {
    const int64_t reserve = std::max<int64_t>(kDescriptorReserve, descriptor_limit_ / 8);
    limit = static_cast<int>(std::min<int64_t>(limit, descriptor_limit_ - reserve));
  }
  dprintf(D_FULLDEBUG, "File descriptor limits: max %d, safe %d\n", max, limit);
  fdSafetyLimitCache = limit;
  return limit;
}

bool DaemonCore::FdSafetyLimitExceeded(int fd, MyString* message, int extra) {
  const int count = socketsInUse();
  const int limit = fdSafetyLimit();
  if (limit < 0 || count + extra <= limit) return false;
  if (count >= 15) {
    if (message) {
      message->assignFormatted(
          "file descriptor safety level exceeded:  limit %d,  registered socket count %d,  fd %d",
          limit, count, fd);
    }
    return true;
  }
  if (message) {
    dprintf(D_NETWORK | D_VERBOSE,
            "Ignoring file descriptor safety limit (%d), because only %d sockets are registered "
            "(fd is %d)\n",
            limit, count, fd);
  }
  return false;
}

int DaemonCore::killedAsHung(int pid) const {
  PidEntry* entry = findPidEntry(pid);
  return entry ? entry->was_not_responding : 0;
}

void DaemonCore::registerRuntimeProbe(const char* kind, const char* name) {
  dc_stats_.New(kind, name, DC_HANDLER_PROBE_FLAGS);
}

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
