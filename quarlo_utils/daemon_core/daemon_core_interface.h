// What the layers below the daemon core ask of it.
//
// The daemon core sits above the address, socket and security layers, yet
// they need a few of its answers (the process's own command address, ...).
// They reach it through this interface and the process-wide pointer
// `daemonCore`, which the daemon main sets and which stays null in a tool:
// every caller tests it and takes its plain path when there is none.
//
// Each member answers its failure result (false, -1, 0 or null) unless the
// implementation overrides it, so an implementation overrides only what it
// has. The daemon core implements the interface; tests install their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarlo_utils/accounts/uids.h"

namespace quarlo {

class MyString;
class Stream;

// Work another thread hands the event loop: callback(service, data) runs on
// the loop's thread at the top of its next cycle.
using PumpWorkCallback = void (*)(void* service, void* data);

// Base of every object whose member functions are registered as handlers
// with the daemon core.
class Service {
 public:
  virtual ~Service();
};

class DaemonCoreInterface {
 public:
  virtual ~DaemonCoreInterface();

  // The command address of a process as a contact text: -1 this process's
  // own, -2 its parent's, else a child's. Null when unknown.
  virtual const char* InfoCommandAddress(int pid);

  // ---- Timers ----
  // A member function of a Service run by the event loop after first_delay
  // seconds and then every period seconds. The timer id, -1 on failure.
  using ServiceTimerHandler = void (Service::*)();
  virtual int Schedule_PeriodicServiceTimer(unsigned first_delay, unsigned period,
                                            ServiceTimerHandler handler, const char* description,
                                            Service* service);
  // A member function of a Service run once by the event loop after delay
  // seconds. The timer id, -1 on failure.
  virtual int Schedule_ServiceTimer(unsigned delay, ServiceTimerHandler handler,
                                    const char* description, Service* service);
  // A plain function run once by the event loop after delay seconds. The
  // timer id, -1 on failure.
  using TimerHandler = void (*)();
  virtual int Schedule_Timer(unsigned delay, TimerHandler handler, const char* description);
  // Cancels a timer; -1 when there is no such timer.
  virtual int Unschedule_Timer(int timer_id);

  // ---- Handler data ----
  // Attaches an opaque pointer to the entry (timer, socket, ...) registered
  // last; false when there is none.
  virtual bool Register_HandlerData(void* data);
  // The running handler's pointer; null outside a handler or without one.
  virtual void* Get_HandlerData();

  // ---- Children ----
  // A member function called with (pid, exit status) when a child started
  // with this reaper ends. The reaper id, 0 on failure.
  using ServiceReaperHandler = int (Service::*)(int pid, int exit_status);
  virtual int Register_ServiceReaperHandler(const char* name, ServiceReaperHandler handler,
                                            const char* description, Service* service);
  // Forgets a reaper, so that it is never called again (its service may be
  // gone); the children that used it keep running. FALSE for an unknown id.
  virtual int Cancel_Reaper(int reaper_id);
  // Starts executable with the arguments (the first is the program's name)
  // and the reaper. environment holds NAME=value texts added to what the
  // child inherits; std_handles are pipe ends of Create_Pipe for standard
  // input, output and error, -1 for none. The child's pid, 0 on failure.
  virtual int Create_Process(const char* executable, const std::vector<std::string>& arguments,
                             priv_state priv, int reaper_id, bool want_command_port,
                             const std::vector<std::string>& environment, const int std_handles[3]);
  // Delivers a signal (the runtime's numbers: SIGKILL 9, SIGCONT 18,
  // SIGSTOP 19) to a process; true when it was delivered.
  virtual bool Send_Signal(int pid, int signal_number);
  // Asks a process to exit; true when the request went out.
  virtual bool Shutdown_Graceful(int pid);

  // ---- Pipes ----
  // A pipe pair as two handle indexes of the daemon core: ends[0] reads,
  // ends[1] writes.
  virtual bool Create_Pipe(int ends[2], bool can_register_read, bool can_register_write,
                           bool nonblocking_read, bool nonblocking_write, unsigned buffer_size);
  // At most length bytes; 0 when the write end was closed without data, -1
  // on error.
  virtual int Read_Pipe(int read_end, void* buffer, int length);
  virtual bool Close_Pipe(int pipe_end);

  // ---- Sockets ----
  // A member function of a Service called by the event loop with a
  // registered socket when it is readable, when its outgoing connect ends,
  // or when its deadline has passed. 100 (STREAM_KEPT) keeps the socket;
  // the loop never deletes a socket it did not own.
  static constexpr int STREAM_KEPT = 100;
  using SocketHandler = int (Service::*)(Stream* stream);
  // The row index, negative on failure (-1 a null stream, -2 a stream that
  // is registered already). permission is a permission level (ALLOW 0);
  // handler_kind 1 is a read handler. previous_row is kept for the full
  // daemon core's lending of rows and is null here.
  virtual int Register_Socket(Stream* stream, const char* stream_description, SocketHandler handler,
                              const char* handler_description, Service* service, int permission = 0,
                              int handler_kind = 1, void** previous_row = nullptr);
  // Removes the stream's registration (deferred while its handler runs);
  // -1 when it had none.
  virtual int Cancel_Socket(Stream* stream, void* previous_row = nullptr);
  // The registered stream's handler is called only once a whole message is
  // in its buffer, the peer has gone or the message's deadline has passed:
  // a peer that sends part of a message never holds the loop in a read.
  // False when the stream is not registered, or the loop cannot wait so.
  virtual bool waitForWholeMessages(Stream* stream);
  // Runs the handler registered for the stream at once (a caller that closed
  // it wants its owner to see the failure now). Nothing without a row.
  virtual void CallSocketHandler(Stream* stream, bool default_to_command_handler = true);
  // Whether extra more descriptors beside fd would pass the safety limit of
  // registered sockets; message, when given, says why. Never by default.
  virtual bool FdSafetyLimitExceeded(int fd, MyString* message, int extra);
  // Outgoing non-blocking commands still in their security handshake; the
  // security manager raises and lowers it.
  int pendingSocketCount = 0;

  // A connection that another part of the process finished (the shared
  // port's hand-over) taken in as an incoming command; the daemon core
  // deletes it unless its handler kept it. -1 when there is nobody to take
  // it: the stream stays the caller's.
  virtual int HandleReqAndRelease(Stream* stream);

  // ---- Waking the loop ----
  // Queues work for the loop from any thread and wakes the loop; 1, or -1
  // when nothing was queued.
  virtual int queuePumpWork(PumpWorkCallback callback, void* service, void* data);
  // The two ends of the loop's wake-up pair (read, write) and whether a
  // wake-up is pending; for diagnostics of other threads only. False and
  // nulls (-1) when there is none.
  virtual bool AsyncInfo_Wake_up_select(Stream** read_stream, int* read_fd, Stream** write_stream,
                                        int* write_fd);
  // Polls the wake-up pair once: 1 the read end is readable, 3 readable with
  // a wake-up pending, 2 or 0 not readable (with or without one); report
  // names the ends' poll events when some were seen. 0 when there is none.
  virtual int probeWakeSocket(Stream** read_stream, int* read_fd, Stream** write_stream,
                              int* write_fd, MyString& report);

  // ---- Own address ----
  // The daemon's contact information changed (a shared-port server's
  // address, broker contacts): the own address is rebuilt and the address
  // files rewritten.
  virtual void ContactInfoChanged();

  // ---- Security ----
  // The id of the session the daemon shares with its own family of
  // processes; empty when there is none. That session is never invalidated.
  std::string familySessionId;
  // A new malloc'd copy of the daemon's cookie (not NUL-terminated) and its
  // length; false when there is none or *bytes is already set.
  virtual bool copyCookie(int& length, unsigned char*& bytes);

  // ---- Statistics ----
  // Adds one timed run of seconds to the runtime probe of that name.
  virtual void AddRuntimeSample(const char* name, int flags, double seconds);
};

// Times the enclosing block into the daemon core's runtime probe of that
// name; does nothing without a daemon core.
class ScopedRuntimeProbe {
 public:
  ScopedRuntimeProbe(const char* name, int flags);
  ~ScopedRuntimeProbe();
  ScopedRuntimeProbe(const ScopedRuntimeProbe&) = delete;
  ScopedRuntimeProbe& operator=(const ScopedRuntimeProbe&) = delete;

 private:
  const char* name_;
  int flags_;
  int64_t start_ns_;
};

// The process's daemon core; null in a process that runs none.
extern DaemonCoreInterface* daemonCore;

// This process's own command address (InfoCommandAddress(-1)), or null when
// there is no daemon core. The text belongs to the daemon core.
const char* dc_own_command_address();

// The daemon core's cookie as copyCookie gives it; false without a daemon
// core.
bool dc_copy_cookie(int& length, unsigned char*& bytes);

}  // namespace quarlo
