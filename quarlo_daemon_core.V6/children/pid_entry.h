// The daemon core's record of one child process, thread or watched pipe end.
// Create_Process and Create_Thread make them; the child table owns them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/process/pid_env_id.h"

namespace quarlo {

class PipeEnd;
class ProcessLauncher;

}  // namespace quarlo

namespace quarlo_platform {
class HostThread;
}

namespace quarlo {

class PidEntry : public Service {
 public:
  PidEntry();
  ~PidEntry() override;
  PidEntry(const PidEntry&) = delete;
  PidEntry& operator=(const PidEntry&) = delete;

  // The handlers of the child's standard pipes (std_pipes.cpp): what its
  // standard output or error gave goes into the buffer of that stream, up
  // to PIPE_BUFFER_MAX; the text fed to its standard input goes out until
  // all is written, then the pipe is closed.
  int pipeHandler(int pipe_end);
  int pipeFullWrite(int pipe_end);

  int pid = 0;                // process, thread, or 0 for a pipe watch record
  int new_process_group = 0;  // its family is registered with the family service
  int h_process = -1;         // process handle (pidfd); -1 for threads and pipes
  int h_thread = -1;          // thread handle; -1 when none
  uint32_t tid = 0;
  int h_wnd = -1;  // always none here
  std::atomic<int> pipe_ready{0};
  PipeEnd* watched_end = nullptr;  // set for a pipe watch record
  std::atomic<int> deallocate{0};
  std::atomic<int> watcher_event{-1};  // -1 once the watcher saw it end
  std::string sinful_string;           // the child's command address
  std::string parent_sinful_string;
  int is_local = 0;
  int parent_is_local = 0;
  int reaper_id = 0;
  int std_pipes[3] = {-1, -1, -1};
  // The launcher whose pipes the standard streams are; null without them.
  ProcessLauncher* launcher = nullptr;
  std::string* pipe_buf[3] = {nullptr, nullptr, nullptr};
  int stdin_offset = 0;
  int64_t hung_past_this_time = 0;  // seconds since the epoch; 0: never heard from
  int was_not_responding = 0;
  int got_alive_msg = 0;
  PidEnvID penvid;
  std::string shared_port_fname;
  char* child_session_id = nullptr;
  // A real thread's record: the thread, whose end event is h_thread.
  std::shared_ptr<quarlo_platform::HostThread> thread;
  // A handle on the thread itself (open_thread_handle), opened when it is
  // first suspended or continued; -1 until then.
  int suspend_handle = -1;
};

}  // namespace quarlo
