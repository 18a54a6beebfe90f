// Watcher threads: each waits on up to 63 child handles and its own wake
// event, and hands the exits it sees to the main thread in one batch under
// daemonCoreLock, raising DC_SERVICEWAITPIDS and waking the loop.
#include "quarlo_daemon_core.V6/processes/pid_watcher.h"

#include <thread>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/children/child_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/lock/core_lock.h"
#include "quarlo_daemon_core.V6/pipes/pipe_end.h"
#include "quarlo_daemon_core.V6/processes/process_launcher.h"
#include "quarlo_daemon_core.V6/signals/signal_table.h"
#include "quarlo_daemon_core.V6/threads/enable_parallel.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// The handle a record is waited on by: its process, else its thread's end,
// else what its pipe end waits on.
quarlo_platform::WaitHandle wait_handle_of(PidEntry& record) {
  if (record.h_process >= 0) return {record.h_process, false};
  if (record.h_thread >= 0) return {record.h_thread, false};
  if (record.watched_end) return record.watched_end->pre_wait();
  return {};
}

}  // namespace

PidWatcherEntry::~PidWatcherEntry() { quarlo_platform::close_event(wake_event_); }

bool PidWatcherEntry::handOver(int last_pid) {
  daemonCoreLock.lock();
  if (daemonCoreGoingAway) {
    daemonCoreLock.unlock();
    pending_.clear();
    return true;
  }
  if (!pending_.empty()) {
    signals_.handle(SIG_OP_RAISE, DC_SERVICEWAITPIDS);
    for (const Exit& exit : pending_) children_.pushExit(exit.pid, exit.status);
    pending_.clear();
  }
  const bool woke = host_.wakeLoopForExits();
  daemonCoreLock.unlock();
  if (!woke) {
    dprintf(D_ALWAYS, "PidWatcher thread couldn't notify main thread (exited_pid=%d)\n", last_pid);
  }
  return woke;
}

int PidWatcherEntry::run() {
  PidEntry* fired = nullptr;
  int last_pid = 0;
  bool pending = false;
  PidEntry* watched[kMaxWatchedPerThread];
  quarlo_platform::WaitHandle handles[quarlo_platform::kMaxWaitHandles];
  for (;;) {
    if (daemonCoreGoingAway) return 0;
    int n = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (int i = 0; i < count_; ++i) {
        PidEntry* record = records_[i];
        if (!record || record == fired) continue;
        if (record->watched_end && record->deallocate.exchange(0)) {
          // Cancelled: dropped, and the end given back to its canceller.
          record->watched_end->set_unregistered();
          continue;
        }
        records_[n] = record;
        watched[n] = record;
        handles[n] = wait_handle_of(*record);
        ++n;
      }
      for (int i = n; i < count_; ++i) records_[i] = nullptr;
      count_ = n;
      handles[n] = {wake_event_, false};
      // Decided under the lock, so Add_To_Watcher never hands a record to
      // a thread that is leaving.
      if (n == 0 && !pending) {
        finished_ = true;
        return 1;
      }
    }
    fired = nullptr;
    int result = quarlo_platform::kWaitTimedOut;
    // A poll first: exits close together go over in one batch.
    if (n > 0) result = quarlo_platform::wait_for_any(handles, n + 1, 0);
    if (result < 0 || result >= n) {
      while (pending && !handOver(last_pid)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      pending = false;
      // With nothing left, look again under the lock before leaving.
      if (n == 0) continue;
      result = quarlo_platform::wait_for_any(handles, n + 1, -1);
      if (daemonCoreGoingAway) return 0;
    }
    if (result == quarlo_platform::kWaitFailed) EXCEPT("WaitForMultipleObjects Failed");
    if (result == n) {
      quarlo_platform::reset_event(wake_event_);
      continue;
    }
    PidEntry* record = watched[result];
    if (record->watched_end) {
      last_pid = 0;
      PipeEnd* end = record->watched_end;
      if (!record->deallocate.load() && end->post_wait()) {
        record->pipe_ready.exchange(1);
        record->watcher_event = -1;
        pending = true;
        fired = record;
        // The last touch: from here the main thread may cancel and free
        // the end and its record.
        end->release_watch();
      }
      // An end not ready stays, still held by this thread.
    } else {
      last_pid = record->pid;
      if (last_pid != 0) {
        pending_.push_back({last_pid, 0});
        pending = true;
      }
      fired = record;
      record->watcher_event = -1;
    }
  }
}

int ProcessLauncher::addToWatcher(PidEntry* entry) {
  // A watcher holds the end from now until it finds it ready.
  if (entry->watched_end) entry->watched_end->reset_watched_event();
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    PidWatcherEntry& watcher = **it;
    std::unique_lock<std::mutex> guard(watcher.lock_);
    if (watcher.finished_) {
      // Its thread has ended: the entry goes.
      guard.unlock();
      it = watchers_.erase(it);
      continue;
    }
    if (watcher.count_ < kMaxWatchedPerThread) {
      watcher.records_[watcher.count_++] = entry;
      entry->watcher_event = watcher.wake_event_;
      if (!quarlo_platform::set_event(watcher.wake_event_)) {
        guard.unlock();
        EXCEPT("SetEvent failed");
      }
      return 1;
    }
    ++it;
  }
  auto watcher = std::make_unique<PidWatcherEntry>(signals_, children_, host_);
  watcher->wake_event_ = quarlo_platform::create_event();
  if (watcher->wake_event_ < 0) EXCEPT("CreateEvent failed");
  watcher->records_[0] = entry;
  watcher->count_ = 1;
  entry->watcher_event = watcher->wake_event_;
  PidWatcherEntry* raw = watcher.get();
  watcher->thread_ = quarlo_platform::HostThread::start([raw] { return raw->run(); });
  if (!watcher->thread_) EXCEPT("CreateThread failed");
  watchers_.push_back(std::move(watcher));
  return 1;
}

int ProcessLauncher::watcherThreadCount() const {
  int running = 0;
  for (const auto& watcher : watchers_) {
    if (watcher->thread_ && !watcher->thread_->ended()) ++running;
  }
  return running;
}

void ProcessLauncher::stopWatchers() {
  for (auto& watcher : watchers_) quarlo_platform::set_event(watcher->wake_event_);
  // A watcher handing over waits for daemonCoreLock: give it up meanwhile.
  // The worker pool's lock goes first and comes back last, as around the
  // loop's wait, so that every thread takes the two in one order.
  const int depth = daemonCoreLock.depth();
  if (depth > 0) leave_pool_lock_for_wait();
  for (int i = 0; i < depth; ++i) daemonCoreLock.unlock();
  for (auto& watcher : watchers_) {
    if (!watcher->thread_) continue;
    const int end = watcher->thread_->end();
    quarlo_platform::wait_for_any(&end, 1, 10000);
  }
  for (int i = 0; i < depth; ++i) daemonCoreLock.lock();
  if (depth > 0) enter_pool_lock_after_wait();
  // A watcher still running (it never woke) keeps its entry; it must not
  // touch freed memory, so the entry is left behind.
  for (auto& watcher : watchers_) {
    if (watcher->thread_ && !watcher->thread_->ended()) (void)watcher.release();
  }
  watchers_.clear();
}

}  // namespace quarlo
