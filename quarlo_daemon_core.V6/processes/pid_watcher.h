// One watcher thread and what it watches: up to 63 child records (processes,
// threads, pipe ends) and its own wake event, the 64th handle of its wait.
// The main thread adds records under the entry's lock and sets the event;
// the thread hands the exits it saw to the main thread under
// daemonCoreLock.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "quarlo_platform/processes/waits.h"

namespace quarlo {

class ChildTable;
class PidEntry;
class ProcessLauncherHost;
class SignalTable;

// The records one watcher thread holds besides its wake event.
constexpr int kMaxWatchedPerThread = quarlo_platform::kMaxWaitHandles - 1;

class PidWatcherEntry {
 public:
  PidWatcherEntry(SignalTable& signals, ChildTable& children, ProcessLauncherHost& host)
      : signals_(signals), children_(children), host_(host) {}
  ~PidWatcherEntry();
  PidWatcherEntry(const PidWatcherEntry&) = delete;
  PidWatcherEntry& operator=(const PidWatcherEntry&) = delete;

  // The thread body (PidWatcher): its exit code, 0 when the daemon core
  // goes away, 1 when it has nothing left to watch.
  int run();

  std::mutex lock_;
  PidEntry* records_[kMaxWatchedPerThread] = {};
  // Records held; 0 once the thread has ended.
  int count_ = 0;
  // Set by the thread, under the lock, when it leaves for want of records.
  bool finished_ = false;
  int wake_event_ = -1;
  std::shared_ptr<quarlo_platform::HostThread> thread_;

 private:
  // Moves the exits seen to the child table, raises DC_SERVICEWAITPIDS and
  // wakes the loop; false when the loop could not be woken.
  bool handOver(int last_pid);

  SignalTable& signals_;
  ChildTable& children_;
  ProcessLauncherHost& host_;
  struct Exit {
    int pid;
    int status;
  };
  std::vector<Exit> pending_;
};

}  // namespace quarlo
