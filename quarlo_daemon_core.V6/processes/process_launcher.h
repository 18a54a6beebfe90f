// ProcessLauncher: how a daemon starts children and threads and learns of
// their ends. It owns the watcher threads, the process-family service, the
// address children are told is their parent's, FAKE_CREATE_THREAD and the
// reaps a cycle may do; it works on the child, reaper and pipe tables it is
// given. The daemon core holds one and forwards Create_Process,
// Create_Thread, Register_Family, Add_To_Watcher, the family operations, the
// exits and the child's standard streams to it. Only the thread holding
// daemonCoreLock calls it; the watcher threads reach the main thread
// through the signal table and the host's wake-up under that lock.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/registration/handler_types.h"
#include "quarlo_procd/proc_family_interface.h"
#include "quarlo_utils/accounts/uids.h"

namespace quarlo {

class ArgList;
class ChildTable;
class CommandSockets;
class CommandTable;
class DaemonCoreStats;
class Env;
class PidEntry;
class PidEnvID;
class PidWatcherEntry;
class PipeTable;
class ReaperTable;
class SignalDelivery;
class SignalTable;
class Stream;
class TimerManager;

// Option bits of Create_Process.
constexpr int CREATE_OPT_MINIMAL_ENV = 0x04;
constexpr int CREATE_OPT_NO_SHARED_PORT = 0x08;
constexpr int CREATE_OPT_NO_UDP = 0x10;
constexpr int CREATE_OPT_NO_INHERIT_VARS = 0x20;
constexpr int CREATE_OPT_FAMILY_SESSION = 0x80;
// A standard-handle slot that asks for a daemon-core pipe.
constexpr int STD_HANDLE_WANTS_PIPE = -10;
// At most this many sockets of the inherit list are handed down.
constexpr int MAX_INHERIT_SOCKS = 10;

// The caller's description of a new process family; only read.
struct ProcessFamilySpec {
  int max_snapshot_interval = 0;
  const char* login = nullptr;
  const char* glexec_proxy = nullptr;
  void* unused = nullptr;
  const char* cgroup = nullptr;
};

// What launching asks of the rooms above it; the daemon core answers. The
// rooms below (the tables, the command sockets, the signal delivery, the
// timers, the statistics) are handed to the launcher directly.
class ProcessLauncherHost {
 public:
  // The own address in its private form; null without command sockets.
  virtual const char* privateCommandAddress() = 0;
  // The family session a child daemon shares, id and key; empty: none.
  virtual const std::string& familySessionIdText() const = 0;
  virtual const std::string& familySessionKeyText() const = 0;
  // Caches the own address (InfoCommandAddress(-1)) before another thread
  // could ask for it.
  virtual const char* InfoCommandAddress(int pid) = 0;
  // Forgets the sessions of a child that ended.
  virtual void dropChildSessions(int pid) = 0;
  virtual int parentProcessId() const = 0;
  // Wakes the loop from a watcher thread (under daemonCoreLock).
  virtual bool wakeLoopForExits() = 0;

 protected:
  ~ProcessLauncherHost() = default;
};

class ProcessLauncher {
 public:
  ProcessLauncher(ProcessLauncherHost& host, ChildTable& children, CommandTable& commands,
                  ReaperTable& reapers, PipeTable& pipes, SignalTable& signals,
                  SignalDelivery& delivery, CommandSockets& command_sockets, TimerManager& timers,
                  DaemonCoreStats& stats, int own_pid);
  ~ProcessLauncher();
  ProcessLauncher(const ProcessLauncher&) = delete;
  ProcessLauncher& operator=(const ProcessLauncher&) = delete;

  // FAKE_CREATE_THREAD, MAX_REAPS_PER_CYCLE and PIPE_BUFFER_MAX.
  void configure();

  // ---- children (create_process.cpp) ----
  int createProcess(const char* executable, const ArgList& args, priv_state priv, int reaper_id,
                    int want_command_port, int want_udp_command_port, const Env* env,
                    const char* cwd, const ProcessFamilySpec* family_info,
                    Stream* sock_inherit_list[], int std[3], int* fd_inherit_list, int nice_inc,
                    int job_opt_mask, const int* affinity_mask, const char* shared_port_id);
  // The interface's form: arguments and NAME=value texts, no family.
  int createProcess(const char* executable, const std::vector<std::string>& arguments,
                    priv_state priv, int reaper_id, bool want_command_port,
                    const std::vector<std::string>& environment, const int std_handles[3]);
  bool registerFamily(int child_pid, int watcher_pid, int max_snapshot_interval,
                      const PidEnvID* penvid, const char* login, const char* group,
                      const char* cgroup, const char* glexec_proxy);
  // The address children are told is their parent's; empty: the own one.
  void setAddressForChildren(const std::string& address) { addressForChildren_ = address; }

  // ---- threads (create_thread.cpp) ----
  int createThread(ThreadStartFunc start, void* arg, Stream* sock, int reaper_id);

  // ---- watchers (pid_watcher.cpp) ----
  int addToWatcher(PidEntry* entry);
  // Watcher threads running now (for tests and dumps).
  int watcherThreadCount() const;
  // Stops every watcher thread (destruction).
  void stopWatchers();

  // ---- exits (process_exit.cpp) ----
  // DC_SERVICEWAITPIDS: the exits handed over, at most the reaps a cycle.
  int serviceWaitPids();
  int handleProcessExit(int pid, int exit_status);
  int childAliveStatus(int pid, bool* not_responding) const;

  // ---- a child's standard streams (std_pipes.cpp) ----
  // Text fed to its standard input (0, or -1 without such a pipe), the end
  // of that input, and what its standard output (1) and error (2) gave.
  int feedStdinPipe(int pid, const char* text);
  bool finishStdinPipe(int pid);
  const std::string* collectedStdOutput(int pid, int index) const;
  int pipeBufferMax() const { return pipeBufferMax_; }
  PipeTable& pipes() { return pipes_; }

  // ---- the process-family service (process_family.cpp) ----
  void familyServiceStart();
  void familyServiceRelease() { family_.reset(); }
  bool familyServiceQuit(ProcFamilyQuitNotification notify, void* data);
  bool familyServiceHealth();
  bool familyUsage(int pid, FamilyUsage& usage, bool full);
  bool familySuspend(int pid);
  bool familyContinue(int pid);
  bool familyKill(int pid);
  bool familySignal(int pid, int signal_number);
  ProcFamilyInterface* family() { return family_.get(); }

 private:
  // One Create_Process call as it goes through its steps.
  struct Launch;
  bool checkRequest(Launch& l);
  bool handDownSockets(Launch& l);
  bool handDownSharedPort(Launch& l);
  bool handDownCommandSockets(Launch& l);
  bool makeChildSession(Launch& l);
  bool handDownFamilySession(Launch& l);
  void readAncestry(Launch& l);
  bool makeStdPipes(Launch& l);
  void buildEnvironment(Launch& l);
  bool chooseProgram(Launch& l);
  void setSpawnOptions(Launch& l);
  bool spawn(Launch& l);
  bool releaseIntoFamily(Launch& l);
  void recordChild(Launch& l);
  int finishLaunch(Launch& l, int pid);

  ProcessLauncherHost& host_;
  ChildTable& children_;
  CommandTable& commands_;
  ReaperTable& reapers_;
  PipeTable& pipes_;
  SignalTable& signals_;
  SignalDelivery& delivery_;
  CommandSockets& commandSockets_;
  TimerManager& timers_;
  DaemonCoreStats& stats_;
  int ownPid_;
  std::list<std::unique_ptr<PidWatcherEntry>> watchers_;
  std::unique_ptr<ProcFamilyInterface> family_;
  std::string addressForChildren_;
  bool fakeThreads_ = true;
  int reapsPerCycle_ = 1;
  int pipeBufferMax_ = 10240;
};

}  // namespace quarlo
