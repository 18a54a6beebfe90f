// DaemonCore: the one event engine of a daemon process, and the facade of its
// API. Each room object does its own work (commands/, command_sockets/,
// registration/, signals/, processes/, pipes/, address/, inheritance/,
// timers/); the members here forward to it. The loop (Driver, runOnce,
// runUntil) runs pump work, signals, timers, one wait on every registered
// socket and the wake-up pair, then the ready sockets' handlers, on the
// thread that holds daemonCoreLock. Other threads only queue pump work or
// wake the loop; host SIGHUP, SIGQUIT and SIGTERM come in the same way.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarlo_daemon_client/collectors/daemon_list.h"
#include "quarlo_daemon_core.V6/address/own_address.h"
#include "quarlo_daemon_core.V6/broker/broker_listener_set.h"
#include "quarlo_daemon_core.V6/children/child_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/command_sockets/command_sockets.h"
#include "quarlo_daemon_core.V6/command_sockets/command_sockets_host.h"
#include "quarlo_daemon_core.V6/command_sockets/sock_pair.h"
#include "quarlo_daemon_core.V6/commands/command_dispatch.h"
#include "quarlo_daemon_core.V6/commands/command_dispatch_host.h"
#include "quarlo_daemon_core.V6/commands/command_exchange_observer.h"
#include "quarlo_daemon_core.V6/commands/session_cookie.h"
#include "quarlo_daemon_core.V6/inheritance/inheritance.h"
#include "quarlo_daemon_core.V6/keep_alive/daemon_keep_alive.h"
#include "quarlo_daemon_core.V6/lock/core_lock.h"
#include "quarlo_daemon_core.V6/pipes/pipe_table.h"
#include "quarlo_daemon_core.V6/processes/process_launcher.h"
#include "quarlo_daemon_core.V6/processes/reaper_table.h"
#include "quarlo_daemon_core.V6/registration/command_table.h"
#include "quarlo_daemon_core.V6/registration/handler_data.h"
#include "quarlo_daemon_core.V6/registration/handler_table_host.h"
#include "quarlo_daemon_core.V6/registration/handler_types.h"
#include "quarlo_daemon_core.V6/registration/socket_table.h"
#include "quarlo_daemon_core.V6/signals/signal_delivery.h"
#include "quarlo_daemon_core.V6/signals/signal_table.h"
#include "quarlo_daemon_core.V6/statistics/daemon_core_stats.h"
#include "quarlo_daemon_core.V6/statistics/self_monitor.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_platform/threads/threads.h"
#include "quarlo_procd/proc_family_interface.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/stats/classy_counted_ptr.h"

namespace jovalin {
// A forward declaration is enough because this header uses the type only through pointers and
// references.
class Jovalin;
}

namespace quarlo {

class ArgList;
class DaemonCommandProtocol;
class DCSignalMsg;
class Env;
class MyString;
class ReliSock;
class SecMan;
class SharedPortEndpoint;
class Sock;
class StringList;
class TimesliceSchedule;

// Service comes first: the core registers its own members as handlers on
// itself, cast to Service members, and the object they are called on must
// begin where its Service part begins.
class DaemonCore : public Service,
                   public DaemonCoreInterface,
                   public CommandDispatchHost,
                   public CommandSocketsHost,
                   public SelfMonitorHost,
                   public HandlerTableHost,
                   public ProcessLauncherHost,
                   public SignalDeliveryHost,
                   public OwnAddressHost,
                   public TimerHost,
                   public InheritanceHost,
                   public KeepAliveHost {
 public:
  // Table sizes in this order: commands, signals, sockets, reapers, pipes;
  // 0 takes the default (255, 99, 8, 100, 8). A negative size is fatal.
  explicit DaemonCore(int command_size = 0, int signal_size = 0, int socket_size = 0,
                      int reaper_size = 0, int pipe_size = 0);
  // Defined in daemon_core.cpp, not inline: ReliSock and SecMan are only forward declared above,
  // and the unique_ptr members need the complete types to delete them.
  ~DaemonCore() override;
  // The rooms are built with a reference back to this object, and handlers are registered on its
  // address, so a copy would have rooms that answer to another core.
  DaemonCore(const DaemonCore&) = delete;
  DaemonCore& operator=(const DaemonCore&) = delete;
  static DaemonCore* current();
  // ---- the loop (loop/daemon_core_loop.cpp) ----
  // Never returns; a handler ends the process.
  [[noreturn]] void Driver();
  // One cycle waiting at most timeout_ms; the number of handlers run.
  int runOnce(int timeout_ms);
  // Cycles until pred() holds or timeout_ms has passed; whether pred() held.
  template <class Pred>
  bool runUntil(Pred pred, int timeout_ms);
  int runPumpWork();
  // ---- waking the loop (loop/daemon_core_wakeup.cpp) ----
  bool connectAsyncPipe();
  bool Wake_up_select() override;
  bool Do_Wake_up_select();
  // Exits go straight to Do_Wake_up_select(), while the timer wake below goes through the virtual
  // Wake_up_select(). A change to one of the two paths therefore does not reach both callers by
  // itself.
  bool wakeLoopForExits() override { return Do_Wake_up_select(); }
  bool wakeLoopForTimer() override { return Wake_up_select(); }
  bool AsyncInfo_Wake_up_select(Stream** read_stream, int* read_fd, Stream** write_stream,
                                int* write_fd) override;
  int probeWakeSocket(Stream** read_stream, int* read_fd, Stream** write_stream, int* write_fd,
                      MyString& report) override;
  // The callback is not certain to run: the destructor frees whatever is still queued. Don't put
  // work here whose side effects must happen even at shutdown.
  int queuePumpWork(PumpWorkCallback callback, void* service, void* data) override;
  // Catches host SIGHUP, SIGQUIT and SIGTERM with the async-signal-safe
  // wake; nothing else about signals changes.
  bool bridgeHostSignals();
  // ---- checks around the loop (loop/daemon_core_checks.cpp) ----
  void checkHandlerPrivState() override;
  void checkTimeSkip(int64_t time_before, int64_t okay_delta);
  bool addTimeSkipWatcher(TimeSkipFunc fn, void* data);
  // Takes the same pair that addTimeSkipWatcher() was given. The function alone does not identify
  // a watcher, since one function may be added with different data.
  void removeTimeSkipWatcher(TimeSkipFunc fn, void* data);
  int fdSafetyLimit() { return sockets_.safetyLimit(); }
  bool FdSafetyLimitExceeded(int fd, MyString* message, int extra) override;
  std::string commandsForPermission(int permission, bool authenticated) const;
  int socketIndexOf(Stream* stream) const { return sockets_.indexOf(stream); }
  bool isPeacefulShutdown() const { return peacefulShutdown; }
  void setPeacefulShutdown(bool value) { peacefulShutdown = value; }
  // While set, the reconfiguration command only marks a reconfiguration
  // pending; the daemon that set it acts on that.
  bool delaysReconfig() const { return delayReconfig; }
  void setDelayReconfig(bool value) { delayReconfig = value; }
  bool isReconfigPending() const { return reconfigPending; }
  void setReconfigPending(bool value) { reconfigPending = value; }
  bool wantsRestart() const { return wantRestart; }
  // The flag starts out true, so wantsRestart() answers yes until something such as this call
  // clears it.
  void giveUpRestart() override { wantRestart = false; }
  int killedAsHung(int pid) const;
  priv_state setDefaultPrivState(priv_state state);
  void dumpTables(uint32_t flags, const char* indent = nullptr);
  // ---- configuration (loop/daemon_core.cpp) ----
  void reloadConfig();
  std::vector<std::string> refreshDNS();
  // Negative when no refresh is scheduled, which is the case before the first reloadConfig() and
  // after one that read 0 for the refresh setting.
  int dnsRefreshTimerId() const { return dnsRefreshTimer; }
  // Null until configureBrokerListeners() has made a set, and it stays null when no maker is
  // installed or the subsystem is one of the two that are skipped there. The core keeps ownership.
  RLBListenerSetInterface* brokerListenerSet() { return rlb_listeners_.get(); }
  // ---- commands and sockets (registration/), forwarded in loop/command_forwards.cpp ----
  int Register_CommandHandler(int command, const char* command_description, CommandHandler handler,
                              const char* handler_description, PermissionLevel permission = ALLOW,
                              int log_flags = 0, bool force_authentication = false,
                              int wait_for_payload = 0,
                              const std::vector<PermissionLevel>* alternate_permissions = nullptr);
  // Handler and object are passed separately. A class derived from Service casts its own member to
  // CommandHandlercpp and passes the object as service, as registerCommonCommands() does; the two
  // must belong together, since the cast hides a mismatch from the compiler.
  int Register_ServiceCommandHandler(
      int command, const char* command_description, CommandHandlercpp handler,
      const char* handler_description, Service* service, PermissionLevel permission = ALLOW,
      int log_flags = 0, bool force_authentication = false, int wait_for_payload = 0,
      const std::vector<PermissionLevel>* alternate_permissions = nullptr);
  bool Unregister_CommandHandler(int command) { return commands_.unregisterCommand(command); }
  void setHandlerReadsPartialBody(int command) { commands_.setHandlerReadsPartialBody(command); }
  int Register_FallbackCommandHandler(CommandHandlercpp handler, const char* handler_description,
                                      Service* service, bool includes_authenticate);
  int commandCount() const { return commands_.count(); }
  void LogCommandTable(uint32_t flags, const char* indent = nullptr);
  int Register_Socket(Stream* stream, const char* stream_description, SocketHandler handler,
                      const char* handler_description, Service* service, int permission = 0,
                      int handler_type = HANDLE_READ, void** previous_row = nullptr) override;
  // An overload for plain functions, without a service argument. Which one a call gets depends on
  // the type of the handler, so a member handler has to be cast to SocketHandler and a plain one
  // left as a function.
  int Register_Socket(Stream* stream, const char* stream_description, SocketHandlerPlain handler,
                      const char* handler_description, int permission = 0,
                      int handler_type = HANDLE_READ, void** previous_row = nullptr);
  int AddCommandSocket(Stream* stream, const char* stream_description);
  bool waitForWholeMessages(Stream* stream) override;
  int Cancel_Socket(Stream* stream, void* previous_row = nullptr) override;
  // Static, so a row kept aside can be freed by code that has no core at hand.
  static void freePreviousRow(void* row) { SocketTable::freePreviousRow(row); }
  int socketsInUse() const override { return sockets_.inUse(); }
  int registeredSocketCount() const { return sockets_.registeredCount(); }
  int socketCount() const { return sockets_.count(); }
  void CallSocketHandler(Stream* stream, bool default_to_command_handler = true) override;
  void LogSocketTable(uint32_t flags, const char* indent = nullptr);
  // This and the next two calls use the free functions of the handler-data unit. No member of the
  // core holds that data, so it is not tied to this object's lifetime.
  bool Register_HandlerData(void* data) override { return register_handler_data(data); }
  bool Set_HandlerData(void* data) { return set_handler_data(data); }
  void* Get_HandlerData() override { return get_handler_data(); }
  // ---- signals (signals/signal_table.cpp) ----
  int Register_Signal(int signal_number, const char* signal_description, SignalHandler handler,
                      const char* handler_description);
  int Register_Signal(int signal_number, const char* signal_description, SignalHandlercpp handler,
                      const char* handler_description, Service* service);
  int Cancel_Signal(int signal_number) { return signals_.cancel(signal_number); }
  int HandleSig(int operation, int signal_number);
  // Registered as a Service member for DC_RAISESIGNAL through a static_cast, so its parameters and
  // return type must go on matching CommandHandlercpp.
  int HandleSigCommand(int command, Stream* stream);
  // Goes through the delivery object rather than straight to the signal table, like the calls that
  // send signals to other pids.
  bool sendSignalToSelf(int signal_number) { return delivery_.sendToSelf(signal_number); }
  int signalCount() const { return signals_.count(); }
  void LogSignalTable(uint32_t flags, const char* indent = nullptr);
  // ---- delivery to any pid and process control (signals/signal_delivery.h) ----
  void Send_Signal(const classy_counted_ptr<DCSignalMsg>& msg, bool nonblocking);
  bool Send_Signal(int pid, int signal_number) override;
  // The counted pointer lets the delivery hold its own reference to the message, so the caller may
  // let go of its pointer once this returns.
  void Send_Signal_Async(const classy_counted_ptr<DCSignalMsg>& msg) { delivery_.sendAsync(msg); }
  bool Shutdown_Fast(int pid, bool /*want_core*/ = false);
  bool Shutdown_Graceful(int pid) override { return delivery_.shutdownGraceful(pid); }
  int Suspend_Process(int pid) { return delivery_.suspendProcess(pid); }
  int Continue_Process(int pid) { return delivery_.continueProcess(pid); }
  int Suspend_Thread(int tid) { return delivery_.suspendThread(tid); }
  int Continue_Thread(int tid) { return delivery_.continueThread(tid); }
  int Kill_Thread(int tid) { return delivery_.killThread(tid); }
  // ---- timers (loop/daemon_core_timers.cpp), forwarded to TimerManager ----
  using ServiceTimerHandler = quarlo::ServiceTimerHandler;
  using ServiceTimerRelease = quarlo::ServiceTimerRelease;
  // The scheduling calls return the timer's id. The core's own code takes a negative id to mean no
  // timer: configureDnsRefresh() tests for it and current_core_schedule_timer() returns -1 when
  // there is no core.
  int Schedule_Timer(unsigned delay, TimerHandler handler, const char* description) override;
  int Schedule_PeriodicTimer(unsigned delay, unsigned period, TimerHandler handler,
                             const char* description);
  int Schedule_TimerWithRelease(unsigned delay, TimerHandler handler, TimerRelease release,
                                const char* description);
  int Schedule_ServiceTimer(unsigned delay, ServiceTimerHandler handler, const char* description,
                            Service* service) override;
  // The delay sets the first run and the period the later ones. The DNS refresh passes the same
  // number for both, so its first run comes one full period after scheduling and not at once.
  int Schedule_PeriodicServiceTimer(unsigned delay, unsigned period, ServiceTimerHandler handler,
                                    const char* description, Service* service) override;
  int Schedule_TimesliceTimer(const TimesliceSchedule& schedule, TimerHandler handler,
                              const char* description);
  int Schedule_TimesliceServiceTimer(const TimesliceSchedule& schedule, ServiceTimerHandler handler,
                                     const char* description, Service* service);
  // Leaving out the period passes 0, not the timer's former period. Give it again to keep a timer
  // periodic, as configureDnsRefresh() does.
  int Reschedule_Timer(int id, unsigned delay, unsigned period = 0);
  int Reschedule_TimerPeriod(int id, unsigned period);
  bool Reset_TimerSchedule(int id, const TimesliceSchedule& schedule);
  int Unschedule_Timer(int id) override;
  bool Get_TimerSchedule(int id, TimesliceSchedule& out);
  // ---- reapers and children (processes/reaper_table.h, child_table.h) ----
  void LogReaperTable(uint32_t flags, const char* indent = nullptr);
  // Takes a raw pointer into the child table. The core's destructor calls children_.deleteAll() on
  // what is left there, so the caller must not go on treating the entry as its own.
  void insertPidEntry(PidEntry* entry) { children_.insert(entry); }
  // Null for a pid without a record; InfoCommandAddress() and InfoEnvironmentID() both test for
  // it. The record stays in the table, so don't hold the pointer across handlers that may remove
  // it.
  PidEntry* findPidEntry(int pid) const { return children_.find(pid); }
  int CloseAllPipes() { return pipes_.closeRegistered(); }
  // Carries both kinds of handler side by side, with is_cpp telling which one counts, in the same
  // pattern as the command and socket tables.
  int Register_ReaperEntry(int id, const char* reaper_description, ReaperHandler handler,
                           ServiceReaperHandler handlercpp, const char* handler_description,
                           Service* service, bool is_cpp);
  int Register_FunctionReaperHandler(const char* reaper_description, ReaperHandler handler,
                                     const char* handler_description);
  int Register_ServiceReaperHandler(const char* reaper_description, ServiceReaperHandler handler,
                                    const char* handler_description, Service* service) override;
  // Also clears the id from the child records, not just from the reaper table; the result is 1
  // when the reaper was cancelled and 0 otherwise.
  int Cancel_Reaper(int id) override;
  void Assign_Default_Reaper(int id) { reapers_.setDefault(id); }
  void Invoke_Reaper(int reaper_id, const char* what_exited, int pid, int exit_status);
  int nextReaperId() const { return reapers_.nextId(); }
  bool isRegisteredReaper(int id) const { return reapers_.isRegistered(id); }
  // ---- children, threads and their ends (processes/process_launcher.h) ----
  int Create_Process(const char* executable, const ArgList& args, priv_state priv, int reaper_id,
                     int want_command_port, int want_udp_command_port, const Env* env,
                     const char* cwd, const ProcessFamilySpec* family_info,
                     Stream* sock_inherit_list[], int std[3], int* fd_inherit_list, int nice_inc,
                     const void* signal_mask, int job_opt_mask, const size_t* core_hard_limit,
                     const int* affinity_mask, const char* shared_port_id);
  // The overload that callers reach through DaemonCoreInterface. It takes arguments and
  // environment as plain string lists and offers only some of the options of the one above; the
  // launcher has a matching overload for each.
  int Create_Process(const char* executable, const std::vector<std::string>& arguments,
                     priv_state priv, int reaper_id, bool want_command_port,
                     const std::vector<std::string>& environment,
                     const int std_handles[3]) override;
  int Create_Thread(ThreadStartFunc start, void* arg, Stream* sock, int reaper_id);
  bool Register_Family(int child_pid, int watcher_pid, int max_snapshot_interval,
                       const PidEnvID* penvid, const char* login, const char* group,
                       const char* cgroup, const char* glexec_proxy);
  void setAddressForChildren(const std::string& address);
  int Add_To_Watcher(PidEntry* entry) override { return launcher_.addToWatcher(entry); }
  // The free function handle_dc_servicewaitpids() calls this on the current core, and answers 1 by
  // itself when there is none.
  int HandleDC_SERVICEWAITPIDS(int) { return launcher_.serviceWaitPids(); }
  int HandleProcessExit(int pid, int exit_status);
  bool Exited_Not_Reaped(int) const { return false; }
  int Child_Alive_Status(int pid, bool* not_responding) const;
  int watcherThreadCount() const { return launcher_.watcherThreadCount(); }
  size_t childTableSize() const { return children_.size(); }
  // The vector is the caller's own, so walking it is not upset by the table changing. The records
  // it points to still belong to the table and can disappear meanwhile.
  std::vector<PidEntry*> childRecords() const { return children_.records(); }
  // Dereferences without a test. That holds because the constructor always makes the object before
  // it returns.
  DaemonKeepAlive& keepAlive() { return *keep_alive_; }
  ProcFamilyInterface* procFamily() override { return launcher_.family(); }
  void Family_Service_Start() { launcher_.familyServiceStart(); }
  void Family_Service_Release() { launcher_.familyServiceRelease(); }
  bool Family_Service_Quit(ProcFamilyQuitNotification notify, void* data);
  bool Family_Service_Health() { return launcher_.familyServiceHealth(); }
  bool Family_Usage(int pid, FamilyUsage& usage, bool full = false);
  bool Family_Suspend(int pid) { return launcher_.familySuspend(pid); }
  bool Family_Continue(int pid) { return launcher_.familyContinue(pid); }
  bool Family_Kill(int pid) { return launcher_.familyKill(pid); }
  bool Family_Signal(int pid, int signal_number);
  // ---- pipes (pipes/pipe_table.h) ----
  bool Create_Pipe(int ends[2], bool can_register_read, bool can_register_write,
                   bool nonblocking_read, bool nonblocking_write, unsigned pipe_size) override;
  bool Create_Named_Pipe(int ends[2], bool can_register_read, bool can_register_write,
                         bool nonblocking_read, bool nonblocking_write, unsigned pipe_size,
                         const char* pipe_name);
  // A reference into the pipe table, not a copy. Copy the string if it has to outlast the creation
  // of another pipe.
  const std::string& lastPipeName() const { return pipes_.lastName(); }
  int Register_Pipe(int pipe_end, const char* pipe_description, PipeHandler handler,
                    const char* handler_description, int handler_type = HANDLE_READ,
                    int permission = ALLOW);
  int Register_Pipe(int pipe_end, const char* pipe_description, PipeHandlercpp handler,
                    const char* handler_description, Service* service,
                    int handler_type = HANDLE_READ, int permission = ALLOW);
  int Cancel_Pipe(int pipe_end) { return pipes_.cancel(pipe_end); }
  bool Close_Pipe(int pipe_end) override { return pipes_.close(pipe_end); }
  int Read_Pipe(int pipe_end, void* buffer, int length) override;
  int Write_Pipe(int pipe_end, const void* buffer, int length);
  int AdoptInheritedPipe(int descriptor, bool is_write, bool overlapped, bool nonblocking,
                         int pipe_size);
  int PipeEndTable_Insert(PipeEnd* end) { return pipes_.insertEnd(end); }
  bool PipeEndTable_Lookup(int index, PipeEnd** end) const;
  void PipeEndTable_Remove(int index) { pipes_.removeEnd(index); }
  // The pipe calls deal in pipe-end numbers, which are the table's and not the platform's. Use
  // this to get the underlying descriptor, and don't pass a descriptor where a pipe end is
  // expected.
  int pipeEndDescriptor(int pipe_end) const { return pipes_.descriptorOf(pipe_end); }
  int pipeCount() const { return pipes_.registeredCount(); }
  // The text has no length argument, so it ends at its first zero byte; data with embedded zeros
  // cannot be sent whole this way.
  int Feed_Stdin_Pipe(int pid, const char* text) { return launcher_.feedStdinPipe(pid, text); }
  bool Finish_Stdin_Pipe(int pid) { return launcher_.finishStdinPipe(pid); }
  const std::string* Collected_Std_Output(int pid, int index) const;
  int pipeBufferMax() const { return launcher_.pipeBufferMax(); }
  size_t exitsWaiting() const { return children_.exitsWaiting(); }
  // ---- the own address (address/own_command_address.cpp) ----
  const char* InfoCommandAddress(int pid) override;
  // Sets only the fallback that InfoCommandAddress(-1) uses when there is no public command
  // address. An empty string makes that fallback answer null.
  void setOwnCommandAddress(const std::string& address) { own_address_ = address; }
  // ---- the cookie, the dispatch, the command sockets (commands/, command_sockets/) ----
  bool setCookie(int length, const unsigned char* bytes) { return cookie_.set(length, bytes); }
  bool cookieMatches(const char* text) const { return cookie_.matches(text); }
  bool copyCookie(int& length, unsigned char*& bytes) override;
  void RunSocketHandler(int& i, bool default_to_command_handler = true);
  int HandleReq(Stream* stream, Stream* accepted = nullptr);
  // Overload resolution matters here: a literal 0 is an int and means row 0, not a null stream.
  // Cast the argument if a null stream is really meant.
  int HandleReq(int row, Stream* accepted = nullptr);
  int HandleReqAndRelease(Stream* stream) override;
  int RunCommandHandler(int command, Stream* stream, bool delete_stream, bool check_payload,
                        float seconds_in_security, float seconds_waiting_for_payload,
                        time_t exchange_due = 0, DaemonCommandProtocol* exchange = nullptr);
  int HandleReqPayloadReady(Stream* stream) { return dispatch_.payloadReady(stream); }
  int RunFallbackCommandHandler(int command, Stream* stream);
  int ServeCommandSocketNow() { return dispatch_.serveCommandSocketNow(); }
  int VerifyPermission(const char* operation, PermissionLevel level, const quarlo_sockaddr& peer,
                       const char* user, uint32_t log_flags);
  bool CheckRemoteConfigName(const char* name, Stream* stream);
  bool CheckRemoteConfigNames(const char* names, Stream* stream);
  void sendSessionInvalidation(const char* address, const char* session_id,
                               const jovalin::Jovalin* info, const quarlo_sockaddr& requester);
  const SessionInvalidations* sessionInvalidations() const;
  void setCommandExchangeObserver(CommandExchangeObserver* observer);
  CommandExchangeObserver* commandExchangeObserver() const;
  // The core keeps ownership. The pointer is null once the destructor has reset sec_man_, which
  // happens before the reapers, children, pipes and timers are let go.
  SecMan* getSecMan() override { return sec_man_.get(); }
  // ---- command sockets (command_sockets/) ----
  using SockPair = CommandSockPair;
  // What a parent daemon handed down is taken over first (Inherit).
  void SetupCommandSockets(int command_port);
  void ConfigureSharedPortEndpoint(bool in_init);
  SharedPortEndpoint* sharedPortEndpoint() const;
  // Asked of the command sockets each time and not stored, so it follows the endpoint as that
  // comes and goes between two calls.
  bool hasSharedPortEndpoint() const override { return sharedPortEndpoint() != nullptr; }
  void setSharedPortSocketName(const char* name) { command_sockets_.setSharedPortName(name); }
  void refreshSharedPortAddress() { command_sockets_.refreshSharedPortAddress(); }
  bool setChildSharedPortId(int pid, const char* name);
  void LoadSettableAttributeLists() { command_sockets_.loadSettableAttributeLists(); }
  bool LoadSettableAttributeList(const char* subsystem_name, int level);
  StringList* settableAttributeList(int level) const override;
  bool IsSuperUserCommandSocket(Stream* stream);
  // A reference to the live list. Setting up or releasing the command sockets may change it, so
  // don't keep iterators or references to its pairs across such calls.
  const std::vector<SockPair>& commandSockets() const { return command_sockets_.pairs(); }
  int superUserPort() const { return command_sockets_.superUserPort(); }
  ReliSock* superUserCommandSocket() const { return command_sockets_.superUserTcp(); }
  // ---- inheritance from the parent daemon (inheritance/inheritance.h) ----
  void Inherit() { inheritance_.inherit(); }
  // Private session data is kept by the inheritance object and not in the child's record, so
  // dropping it is a separate step from removing the record.
  void dropChildSessions(int pid) override { inheritance_.dropChildSessions(pid); }
  // InfoCommandAddress() takes 0 to mean that there is no parent daemon, so test for 0 before
  // using the value as a pid.
  int parentProcessId() const override { return inheritance_.parentPid(); }
  Sock* inheritedSocket(size_t index) const { return inheritance_.inheritedSocket(index); }
  const std::string& familySessionKeyText() const override;
  const std::string& familySessionIdText() const override { return familySessionId; }
  // ---- the own address, the daemon record and the collectors (address/own_address.h) ----
  const char* OwnCommandAddress(bool want_private);
  // The public and the private address are two answers of one function, and the flag alone picks
  // between them. Either pointer may be null, as InfoCommandAddress() allows for.
  const char* publicCommandAddress() override { return OwnCommandAddress(false); }
  const char* privateCommandAddress() override { return OwnCommandAddress(true); }
  // Not const, unlike most of the plain getters. The list is marked stale when addresses change,
  // so ask again each time instead of keeping the reference, which refreshDNS() uses only within
  // one loop.
  const std::vector<Sinful>& ownCommandAddressList() { return address_.ownCommandAddressList(); }
  void ContactInfoChanged() override { address_.contactInfoChanged(); }
  const char* privateNetworkName() const { return address_.privateNetworkName(); }
  void publishDaemonAttributes(jovalin::Jovalin& record);
  void WriteDaemonRecordFile(const jovalin::Jovalin& record, const char* file_name);
  void checkShutdownExpressions(jovalin::Jovalin& record);
  bool evaluateShutdownExpression(jovalin::Jovalin& record, const char* knob, const char* attribute,
                                  const char* reason);
  void beginDaemonShutdown(bool fast, bool keep_restart);
  int UpdateCollectors(int command, jovalin::Jovalin* ad1, jovalin::Jovalin* ad2, bool nonblocking,
                       UpdateTokenRequester* requester = nullptr, const std::string& identity = "",
                       const std::string& authz_name = "");
  CollectorList* getCollectorList() { return address_.collectorList(); }
  bool collectorStartTime(int64_t& out) const { return address_.collectorStartTime(out); }
  // Calls the same configure() as reloadConfig() does, so everything the own-address object reads
  // from the settings is read again, not only the collectors.
  void reloadCollectorList() { address_.configure(); }
  const std::optional<std::string>& daemonRecordFile() const { return address_.daemonRecordFile(); }
  void forgetDaemonRecordFile() { address_.forgetDaemonRecordFile(); }
  // What the core's host (the daemon main) does when the own addresses
  // changed: the command sockets were set up, or the contact address
  // moved. Null, the default, does nothing.
  void setAddressesChangedListener(void (*listener)()) { addresses_changed_listener_ = listener; }
  int mainThreadId() const { return main_thread_id_; }
  // Final, so that the core's own calls (one for each piece of pump work)
  // are inlined rather than made through the signal room's interface.
  bool onMainThread() const final {
    // Compares with the id taken in the constructor, so on any thread but the constructing one
    // this is false, even on a pool worker that is running a handler.
    return quarlo_platform::calling_thread_id() == main_thread_id_;
  }
  // The pid stored by the constructor. currentPid() asks the platform instead, which makes a
  // difference in a process that was forked after the core was built.
  int getpid() const override { return mypid; }
  DaemonCoreStats& stats() { return dc_stats_; }
  SelfMonitorRecord& selfMonitor() { return self_monitor_; }
  void AddRuntimeSample(const char* name, int flags, double seconds) override;
  bool udpCommandQueueDepth(int& depth) const override;

 private:
  // The data pointer is passed through untyped, with nothing here to free it; whoever adds a
  // watcher must remove it before the data goes away.
  struct TimeSkipWatcher {
    TimeSkipFunc fn;
    void* data;
  };
  // What the command dispatch asks of the core (CommandDispatchHost).
  priv_state handlerPrivState() const override { return defaultPrivState; }
  // What the command sockets ask of the core (CommandSocketsHost).
  void commandAddressesChanged() override { address_.markListStale(); }
  void ownAddressChanged() override;
  // What the command sockets and the own address tell the core
  // (CommandSocketsHost, OwnAddressHost).
  void addressesChanged() override {
    // Runs the listener at once, inside the call of the room that noticed the change. It therefore
    // sees that room in the middle of its work, and a slow listener holds up the loop.
    if (addresses_changed_listener_) addresses_changed_listener_();
  }
  void registerCommonCommands() override;
  // The loop's one cycle and its steps, in order (loop/daemon_core_loop.cpp);
  // bounded (runOnce) caps the wait and tolerates an unconnected wake-up pair.
  int cycle(bool bounded, int64_t max_wait_ms);
  // Only declared here, because the steps take it by reference. One object carries what a cycle
  // has gathered from each step to the next, so nothing of a cycle needs to live in the core's own
  // members.
  struct CycleState;
  void runDueWork(CycleState& c);
  void watchSockets(CycleState& c);
  void watchWakeupPair(CycleState& c);
  // Sits between the steps that add what is to be watched and those that read the outcome. A
  // socket added after this point is not part of the wait until the next cycle.
  void waitForReadiness(CycleState& c);
  void readWakeupPair(CycleState& c);
  void runReadySockets(CycleState& c);
  // Ready rows are handled in two passes. This one only reads the cycle's state and fills
  // connect_ended by reference; runMarkedRows() gets the same vector as const and the same now, so
  // both passes judge by one moment.
  void markReadyRows(const CycleState& c, int64_t now, std::vector<bool>& connect_ended);
  void runMarkedRows(CycleState& c, int64_t now, const std::vector<bool>& connect_ended);
  static void testStandardStreams();
  // Accepts paused for want of descriptors (loop/accept_pause.cpp).
  void acceptFailed(int row, int error) override;
  bool acceptPaused(SocketEntry& entry, int64_t now_ms, int64_t& resume_ms);
  void raiseHostSignals();
  void drainAsyncPipe(int fd);
  void freePumpWork();
  // Static because a host signal handler has to be a plain function, with no object to be called
  // on. It may interrupt any code, so it must keep to async-signal-safe work.
  static void hostSignalHandler(int signal_number);
  // The destructor calls this before signals_.release(), so that a host signal does not come in
  // for a core whose signal table has been emptied.
  void dropHostSignalBridge();
  void configureBrokerListeners();
  void configureWorkerPool();
  void configureDnsRefresh();
  void configureLoopLimits();
  // A service timer needs a member that returns nothing, and refreshDNS() returns a list, so it
  // cannot be cast to ServiceTimerHandler itself. This wrapper has the right shape and drops the
  // list.
  void refreshDNSTimer() { refreshDNS(); }
  // The rooms' objects, each handed the lower rooms' objects it calls.
  TimerManager& timers_;
  // Members are constructed in the order declared here and destroyed in reverse. The statistics
  // stand before the tables because those are built with them and must not outlive them. Keep this
  // order when adding a member that others take.
  DaemonCoreStats dc_stats_;
  CommandTable commands_{dc_stats_};
  // Several rooms get *this while the core is still being constructed. Their constructors may keep
  // the reference, but must not call back through it, since members further down do not exist yet.
  SignalTable signals_{*this, dc_stats_};
  SocketTable sockets_{*this, dc_stats_, pendingSocketCount};
  SessionCookie cookie_;
  // Declared after the command table, the socket table and the cookie, as it is built with all
  // three and works on them directly, without asking the core for them.
  CommandDispatch dispatch_{*this, commands_, sockets_, cookie_, dc_stats_};
  CommandSockets command_sockets_{*this, sockets_};
  PipeTable pipes_{*this, dc_stats_};
  ReaperTable reapers_{*this};
  // One table shared by several rooms: the delivery, the launcher and the keep-alive are all given
  // this object, so a child added by one is seen by the others.
  ChildTable children_;
  // A pointer because it can be built only after delivery_ and inheritance_ below. It is also
  // destroyed after them, so its destructor must not call into either.
  std::unique_ptr<DaemonKeepAlive> keep_alive_;
  // The wake-up pair: [0] the loop reads, [1] other threads write.
  std::unique_ptr<ReliSock> async_pipe[2];
  // Atomic because wakes come from other threads and from a host signal handler while the loop
  // runs; a plain int would be a data race.
  std::atomic<int> async_pipe_signal{0};
  int main_thread_id_ = 0;
  // A single slot: setting another listener replaces the former one, and setting null turns the
  // notice off.
  void (*addresses_changed_listener_)() = nullptr;
  // Lock-free out of need: the core holds daemonCoreLock for its whole life, so another thread
  // that had to take that lock to queue work would be stuck. The loop takes the entries out, and
  // the destructor frees the rest.
  quarlo_platform::LockFreeList pumpWorkList;
  // Loop limits, overwritten by reloadConfig.
  int maxTimeSkip = 1200;
  std::vector<TimeSkipWatcher> timeSkipWatchers;
  priv_state defaultPrivState = PRIV_QUARLO;
  bool peacefulShutdown = false;
  bool wantRestart = true;
  bool delayReconfig = false;
  bool reconfigPending = false;
  int dnsRefreshTimer = -1;
  SelfMonitorRecord self_monitor_{*this, dc_stats_};
  std::unique_ptr<SecMan> sec_man_;
  int mypid = 0;
  // Filled during configuration and not in the constructor. The destructor resets it early, before
  // the command sockets and the socket table are released.
  std::unique_ptr<RLBListenerSetInterface> rlb_listeners_;
  // Whether this core took daemonCoreLock in its constructor.
  bool holds_lock_ = false;
  // Not to be confused with address_ below: this is the plain text given to
  // setOwnCommandAddress(), while address_ is the object that works out and publishes the
  // addresses.
  std::string own_address_;
  // Uses currentPid() and not mypid, since mypid is still 0 when this initializer runs; the
  // constructor body sets it later.
  SignalDelivery delivery_{*this, signals_, children_, currentPid()};
  // Built with nearly all the rooms above, so it has to stay below them, and below delivery_ in
  // particular.
  ProcessLauncher launcher_{*this,   children_, commands_,   reapers_,
                            pipes_,  signals_,  delivery_,   command_sockets_,
                            timers_, dc_stats_, currentPid()};
  // Gets the unique_ptr itself, which cannot be copied and so is passed by reference. The object
  // thus sees a listener set that is made later, during configuration, where a raw pointer taken
  // now would stay null.
  OwnAddress address_{*this, sockets_, command_sockets_, delivery_, rlb_listeners_};
  // Last of the rooms because it is built with the launcher, the own address and the command
  // sockets, to which it hands what came from the parent. It is also the first to be destroyed.
  Inheritance inheritance_{*this,    children_,        launcher_,
                           address_, command_sockets_, familySessionId};
  // Static, so it can be called in the member initializers above without relying on any part of
  // the core being ready.
  static int currentPid();
};

// "exception %d %s": the code and its name, in one static buffer that the
// next call overwrites.
const char* describe_exception(int code);

// The clock for runUntil()'s deadline. Both the deadline and the time left must come from it; a
// value from the wall clock cannot be mixed in.
int64_t daemon_core_monotonic_ms();

// Defined in the header because each caller brings its own predicate type. The predicate is tested
// before each cycle, on the caller's thread, so one that holds from the start returns true without
// running any handler.
template <class Pred>
bool DaemonCore::runUntil(Pred pred, int timeout_ms) {
  // The sum is made in 64 bits, so even a timeout near the largest int does not overflow.
  const int64_t end = daemon_core_monotonic_ms() + timeout_ms;
  while (!pred()) {
    const int64_t left = end - daemon_core_monotonic_ms();
    // One last test, since the predicate may have come true after the loop's own test. With a
    // timeout of 0 no cycle runs at all and the predicate is simply asked twice.
    if (left <= 0) return pred();
    // Each cycle waits at most 100 ms, so the predicate is asked again even if nothing wakes the
    // loop. A timeout of 250 gives waits of up to 100, 100 and about 50. The deadline is checked
    // only between cycles, so a long handler can overrun it.
    runOnce(static_cast<int>(left < 100 ? left : 100));
  }
  return true;
}

}  // namespace quarlo
