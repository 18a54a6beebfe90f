// WorkerThread: the record the worker pool keeps for every thread that runs
// daemon code, the main thread and each queued work item.
//
// Invariants:
//  - the main-thread record ("Main Thread", tid 1) and the zombie record
//    ("zombie", tid 0, for threads the pool does not know) exist once per
//    process and live as long as it;
//  - a work item's tid (2 and up) is fixed before it is queued;
//  - a record's status changes only while its thread holds the pool's big
//    lock, and a COMPLETED record never changes again.
// Records are shared through counted handles (WorkerThreadPtr).
#pragma once

#include <atomic>
#include <memory>

#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace quarlo {

enum ThreadStatus {
  THREAD_UNBORN = 0,
  THREAD_READY = 1,
  THREAD_RUNNING = 2,
  THREAD_WAITING = 3,
  THREAD_COMPLETED = 4,
};

using ThreadPoolRoutine = void (*)(void* arg);

class WorkerThread;
using WorkerThreadPtr = std::shared_ptr<WorkerThread>;

class WorkerThread {
 public:
  // A work item; name null stands for "Unnamed".
  WorkerThread(const char* name, ThreadPoolRoutine routine, void* arg);
  // Deletes the context object.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // The main-thread record. Made once per process: a second call is fatal.
  // thread_pool_get_handle hands out the one it made.
  static WorkerThreadPtr create_main_thread();
  // The record handed out for threads the pool does not know.
  static const WorkerThreadPtr& zombie();

  // "UNBORN" ... "COMPLETED", "Unknown" for any other value.
  static const char* status_name(int status);

  int get_tid() const { return tid_; }
  void set_tid(int tid) { tid_ = tid; }
  const char* get_name() const { return name_; }
  ThreadStatus get_status() const { return status_.load(); }
  // Records a change of the calling thread's own status: logs it at
  // D_THREADS (holding back a RUNNING to READY line until it is known
  // whether another thread ran), and for a change to RUNNING calls the
  // pool's switch callback with this record's context slot.
  void set_status(ThreadStatus status);

  // While set, the thread gives up the big lock inside parallel regions.
  bool enable_parallel() const { return enable_parallel_.load(); }
  void set_enable_parallel(bool on) { enable_parallel_.store(on); }

  // The slot of the context object the switch callback keeps per thread;
  // the record owns what it holds.
  Service** context_slot() { return &context_; }

  // Runs the item's work.
  void run() const { routine_(arg_); }

 private:
  struct Special {};
  WorkerThread(Special, const char* name, int tid);

  Service* context_ = nullptr;
  ThreadPoolRoutine routine_ = nullptr;
  void* arg_ = nullptr;
  char* name_ = nullptr;
  int tid_ = 0;
  std::atomic<bool> enable_parallel_{false};
  std::atomic<ThreadStatus> status_{THREAD_UNBORN};
};

}  // namespace quarlo
