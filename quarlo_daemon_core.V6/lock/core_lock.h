// The one lock of the daemon core and the flag of its destruction, apart
// from DaemonCore, for the code that needs no more of it (pipe ends, watcher
// threads).
#pragma once

#include <atomic>

#include "quarlo_platform/threads/threads.h"

namespace quarlo {

// The critical section every handler runs under.
extern quarlo_platform::CountingRecursiveMutex daemonCoreLock;
// True from the first step of a daemon core's destruction.
extern std::atomic<bool> daemonCoreGoingAway;

}  // namespace quarlo
