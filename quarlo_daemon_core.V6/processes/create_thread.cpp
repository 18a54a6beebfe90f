// Create_Thread: a worker started through the daemon core. With
// FAKE_CREATE_THREAD (the default) the function runs at once on the calling
// thread and its reaper later from a timer; otherwise a real thread runs it
// and sits in the child table under its kernel id until it ends.
#include <cstdlib>
#include <memory>

#include "quarlo_daemon_core.V6/children/child_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/processes/process_launcher.h"
#include "quarlo_daemon_core.V6/processes/reaper_table.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_platform/processes/waits.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Calls the reaper of a fake thread from a timer, then deletes itself. Its
// timer id is the fake thread's id.
class FakeCreateThreadReaperCaller : public Service {
 public:
  FakeCreateThreadReaperCaller(TimerManager& timers, ReaperTable& reapers, int exit_status,
                               int reaper_id)
      : reapers_(reapers), exit_status_(exit_status), reaper_id_(reaper_id) {
    // Timer id 0 would read as failure: that timer is cancelled and the
    // next one taken.
    do {
      if (tid_ == 0) timers.CancelTimer(tid_);
      tid_ = timers.NewTimer(
          this, 0, static_cast<ServiceTimerHandler>(&FakeCreateThreadReaperCaller::CallReaper),
          "FakeCreateThreadReaperCaller::CallReaper()", 0);
      if (tid_ < 0) EXCEPT("Assertion ERROR on (%s)", "m_tid >= 0");
    } while (tid_ == 0);
  }
  int FakeThreadID() const { return tid_; }
  void CallReaper() {
    reapers_.invoke(reaper_id_, "fake thread", tid_, exit_status_);
    delete this;
  }

 private:
  ReaperTable& reapers_;
  int tid_ = -1;
  int exit_status_;
  int reaper_id_;
};

void release_thread_inputs(void* arg, Stream* copy) {
  delete copy;
  std::free(arg);
}

}  // namespace

int ProcessLauncher::createThread(ThreadStartFunc start, void* arg, Stream* sock, int reaper_id) {
  if (reaper_id < 1 || reaper_id >= reapers_.nextId() || !reapers_.isRegistered(reaper_id)) {
    dprintf(D_ALWAYS, "Create_Thread: invalid reaper_id\n");
    return 0;
  }
  if (fakeThreads_) {
    Stream* copy = sock ? sock->duplicate() : nullptr;
    const priv_state before = current_priv_state();
    const int exit_status = start(arg, copy);
    release_thread_inputs(arg, copy);
    const priv_state after = current_priv_state();
    if (after != before) {
      const char* description = "no reaper";
      if (const char* registered = reapers_.handlerDescription(reaper_id)) {
        description = registered;
      }
      dprintf(D_ALWAYS,
              "Create_Thread: UNEXPECTED: priv state changed during worker function: %d %d (%s)\n",
              static_cast<int>(before), static_cast<int>(after), description);
      set_priv(before, __FILE__, __LINE__, 1);
    }
    auto* caller = new FakeCreateThreadReaperCaller(timers_, reapers_, exit_status, reaper_id);
    return caller->FakeThreadID();
  }

  // The own address is cached before another thread could ask for it.
  host_.InfoCommandAddress(-1);
  Stream* copy = sock ? sock->duplicate() : nullptr;
  const priv_state state = current_priv_state();
  auto thread = quarlo_platform::HostThread::start([start, arg, copy, state]() {
    set_priv(state, __FILE__, __LINE__, 0);
    const int result = start(arg, copy);
    release_thread_inputs(arg, copy);
    return result;
  });
  if (!thread) EXCEPT("CreateThread failed");
  const int tid = static_cast<int>(thread->id());
  dprintf(D_DAEMONCORE, "Create_Thread: created new thread, tid=%d\n", tid);

  auto entry = std::make_unique<PidEntry>();
  entry->pid = tid;
  entry->new_process_group = 0;
  entry->is_local = 1;
  entry->parent_is_local = 1;
  entry->reaper_id = reaper_id;
  entry->h_thread = thread->end();
  entry->tid = thread->id();
  entry->thread = std::move(thread);
  if (children_.find(tid)) EXCEPT("Assertion ERROR on (%s)", "insert_result == 0");
  PidEntry* record = entry.release();
  children_.insert(record);
  addToWatcher(record);
  return tid;
}

}  // namespace quarlo
