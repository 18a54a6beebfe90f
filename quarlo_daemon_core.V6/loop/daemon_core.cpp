// The daemon core object: construction, destruction, reconfiguration.
#include <atomic>
#include <cstdlib>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/keep_alive/daemon_keep_alive.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/pipes/pipe_end.h"
#include "quarlo_daemon_core.V6/processes/pid_watcher.h"
#include "quarlo_daemon_core.V6/registration/handler_data.h"
#include "quarlo_daemon_core.V6/threads/thread_context.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_io/security/ip_verify.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_procd/proc_family_interface.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/mark_thread.h"
#include "quarlo_utils/process/quarlo_threads.h"
#include "quarlo_utils/random/random_numbers.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// Null until install_rlb_listener_set_maker() is called. A maker installed after a configuration
// pass has its effect at the next one, since configureBrokerListeners() is where it is used.
RLBListenerSetMaker rlb_listener_set_maker = nullptr;

// The worker pool's parallel-section hooks as the socket layer's marks call
// them around blocking calls.
void begin_parallel_section() { thread_pool_begin_parallel(); }
void end_parallel_section() { thread_pool_end_parallel(); }

}  // namespace

// Taken by the constructor and kept for the life of the core, not per call. Code on another thread
// that waits for it may therefore wait until the core is destroyed.
quarlo_platform::CountingRecursiveMutex daemonCoreLock;
// Raised as the first act of the destructor and lowered again by the next constructor, so a
// process that builds a second core starts with it false.
std::atomic<bool> daemonCoreGoingAway{false};

// The cast gives null both when no core is installed and when the installed interface object is
// not a DaemonCore, so callers need only one test.
DaemonCore* DaemonCore::current() { return dynamic_cast<DaemonCore*>(daemonCore); }

int DaemonCore::currentPid() { return static_cast<int>(quarlo_platform::current_process_id()); }

DaemonCore::DaemonCore(int command_size, int signal_size, int socket_size, int reaper_size,
                       int pipe_size)
    : timers_(TimerManager::Instance()) {
  if (command_size < 0 || signal_size < 0 || socket_size < 0 || reaper_size < 0) {
    EXCEPT("Invalid argument(s) for DaemonCore constructor");
  }
  dc_stats_.Init(subsystem_keeps_daemon_stats(my_subsystem_type()));
  dc_stats_.SetWindowSize(1200);
  daemonCoreGoingAway = false;
  // Waits here if another thread holds the lock. The same thread can take it again because the
  // mutex is recursive, and the destructor undoes one lock.
  daemonCoreLock.lock();
  holds_lock_ = true;
  mypid = static_cast<int>(quarlo_platform::current_process_id());

  commands_.setCapacity(command_size);
  signals_.setCapacity(signal_size);
  sockets_.setCapacity(socket_size);
  reapers_.setCapacity(reaper_size);
  pipes_.setCapacity(pipe_size);
  sec_man_ = std::make_unique<SecMan>();
  // The constructing thread becomes the main thread that onMainThread() compares against, so the
  // core has to be built on the thread that will run its loop.
  main_thread_id_ = quarlo_platform::calling_thread_id();
  async_pipe_signal = 0;
  delivery_.configure();
  // Built in the body, when all members exist: it is given delivery_ and inheritance_, which are
  // declared after keep_alive_ and so are constructed later than it.
  keep_alive_ = std::make_unique<DaemonKeepAlive>(*this, children_, timers_, delivery_,
                                                  command_sockets_, inheritance_);
  // The timer manager is reached by reference and not owned, so it has to be told which host it
  // serves. The destructor's detachHost() is the counterpart.
  timers_.attachHost(*this, dc_stats_);
}

DaemonCore::~DaemonCore() {
  // Set before anything is torn down, so code that checks the flag learns of the shutdown while
  // the rooms are still whole.
  daemonCoreGoingAway = true;
  // The watchers go first, while the child table and the loop's wake-up they report to still
  // stand. The child records are deleted only further down.
  launcher_.stopWatchers();
  // Waiting exchanges are dropped while the command and socket tables that the dispatch works on
  // are still filled.
  dispatch_.abandonWaitingExchanges();
  rlb_listeners_.reset();
  command_sockets_.release();
  dropHostSignalBridge();
  commands_.release();
  signals_.release();
  sockets_.release();
  sec_man_.reset();
  reapers_.release();
  children_.deleteAll();
  pipes_.release();
  // The timer manager is not a member object, so its timers would otherwise stay behind with
  // pointers to this core, such as the DNS refresh timer, whose service is this object.
  timers_.CancelAllTimers();
  timers_.detachHost(*this);
  // Work queued and never run is freed, not run.
  freePumpWork();
  // Only this core's own entry is cleared, so destroying one that is not the installed core leaves
  // the pointer alone.
  if (daemonCore == this) daemonCore = nullptr;
  // daemon_exit from a handler on a worker of the pool destroys the core on
  // that worker, which never holds daemonCoreLock: only its owner lets go.
  if (holds_lock_ && daemonCoreLock.held_by_caller()) daemonCoreLock.unlock();
}

// Each room reads its own settings, in turn; the loop's own come first.
void DaemonCore::reloadConfig() {
  dc_stats_.Reconfig();
  address_.forgetAddresses();
  SecMan::reloadConfig();
  timers_.Reconfigure();
  configureDnsRefresh();
  configureLoopLimits();
  dispatch_.configure();
  launcher_.configure();
  address_.configure();
  keep_alive_->initialize();
  delivery_.configure();
  command_sockets_.configure();

  // Has to follow command_sockets_.configure(), because whether the broker addresses are read
  // depends on there being a shared port endpoint.
  configureBrokerListeners();
  configureWorkerPool();
  // Comes last, so that the contact information is looked at again only after the command sockets
  // and the broker listeners have taken their new settings.
  ContactInfoChanged();
}

void DaemonCore::configureDnsRefresh() {
  // The default is 28800 seconds plus a remainder below 600: a draw of 1234 leaves 34 and gives
  // 28834. It is drawn anew at each reload, so an unset knob may change the period each time. A
  // setting of 0 turns the refresh off.
  const int dns_refresh = config_int("DNS_CACHE_REFRESH", 28800 + random_int() % 600, 0, INT32_MAX);
  if (dns_refresh > 0) {
    if (dnsRefreshTimer < 0) {
      dnsRefreshTimer = Schedule_PeriodicServiceTimer(
          dns_refresh, dns_refresh, static_cast<ServiceTimerHandler>(&DaemonCore::refreshDNSTimer),
          "DaemonCore::refreshDNS()", this);
    } else {
      // A reload moves the existing timer to the new period; scheduling again here would leave two
      // refresh timers running.
      Reschedule_Timer(dnsRefreshTimer, dns_refresh, dns_refresh);
    }
  } else if (dnsRefreshTimer >= 0) {
    Unschedule_Timer(dnsRefreshTimer);
    // Without this reset a later reload with a positive setting would try to reschedule an id that
    // is no longer scheduled, instead of making a new timer.
    dnsRefreshTimer = -1;
  }
}

void DaemonCore::configureLoopLimits() {
  maxTimeSkip = config_int("MAX_TIME_SKIP", 1200, 0);
  sockets_.configure();
}

int DaemonCore::Create_Process(const char* executable, const ArgList& args, priv_state priv,
                               int reaper_id, int want_command_port, int want_udp_command_port,
                               const Env* env, const char* cwd,
                               const ProcessFamilySpec* family_info, Stream* sock_inherit_list[],
                               int std[3], int* fd_inherit_list, int nice_inc, const void*,
                               int job_opt_mask, const size_t*, const int* affinity_mask,
                               const char* shared_port_id) {
  return launcher_.createProcess(executable, args, priv, reaper_id, want_command_port,
                                 want_udp_command_port, env, cwd, family_info, sock_inherit_list,
                                 std, fd_inherit_list, nice_inc, job_opt_mask, affinity_mask,
                                 shared_port_id);
}

int DaemonCore::Create_Process(const char* executable, const std::vector<std::string>& arguments,
                               priv_state priv, int reaper_id, bool want_command_port,
                               const std::vector<std::string>& environment,
                               const int std_handles[3]) {
  return launcher_.createProcess(executable, arguments, priv, reaper_id, want_command_port,
                                 environment, std_handles);
}

// A pid of -1 asks for this daemon's address, -2 for the parent's, and any other value is looked
// up among the child records. The pointer belongs to the core or to the record, so copy the text
// if it must outlast a change there.
const char* DaemonCore::InfoCommandAddress(int pid) {
  if (pid == -1) {
    if (const char* address = publicCommandAddress()) return address;
    return own_address_.empty() ? nullptr : own_address_.c_str();
  }
  if (pid == -2) {
    // A parent pid of 0 stands for no parent. Otherwise the parent is looked up like a child: with
    // parent 4100, the pid -2 becomes 4100 and the answer comes from record 4100.
    if (parentProcessId() == 0) return nullptr;
    pid = parentProcessId();
  }
  const PidEntry* entry = findPidEntry(pid);
  // An unknown pid and a record with an empty address both give null, so a caller cannot tell the
  // two apart.
  return entry && !entry->sinful_string.empty() ? entry->sinful_string.c_str() : nullptr;
}

int DaemonCore::Cancel_Reaper(int id) {
  if (!reapers_.cancel(id)) return 0;
  // The children must forget the id as well, or a later exit could still name a reaper that is
  // gone. This is done only when the table really cancelled it.
  children_.forgetReaper(id);
  return 1;
}

void DaemonCore::registerCommonCommands() {
  // Once per process, whichever core asks first.
  static std::atomic<bool> registered{false};
  // The exchange reads the old value and sets the new one in one step, so of two callers at the
  // same moment only one goes on to register.
  if (registered.exchange(true)) return;
  Register_ServiceCommandHandler(DC_RAISESIGNAL, "DC_RAISESIGNAL",
                                 static_cast<CommandHandlercpp>(&DaemonCore::HandleSigCommand),
                                 "HandleSigCommand()", this, DAEMON, D_COMMAND, false, 300);
  // The handler object here is the keep-alive object and not the core, so keep_alive_ must already
  // exist; the constructor makes it.
  Register_ServiceCommandHandler(
      DC_CHILDALIVE, "DC_CHILDALIVE",
      static_cast<CommandHandlercpp>(&DaemonKeepAlive::HandleChildAliveCommand),
      "HandleChildAliveCommand", keep_alive_.get(), DAEMON, D_FULLDEBUG, false, 300);
}

void install_rlb_listener_set_maker(RLBListenerSetMaker maker) { rlb_listener_set_maker = maker; }

void DaemonCore::configureBrokerListeners() {
  const int type = my_subsystem_type();
  // Leaving here also skips the pool signing key at the end, not just the listeners.
  if (type == SUBSYSTEM_TYPE_GAHP || type == SUBSYSTEM_TYPE_PLEXUM) return;
  // The set is made once and kept over later reloads, which only configure it again. The maker may
  // be missing or return null, hence the separate test that follows.
  if (!rlb_listeners_ && rlb_listener_set_maker) rlb_listeners_.reset(rlb_listener_set_maker());
  if (rlb_listeners_) {
    // Behind a shared port the daemon is reached through the port's server.
    std::string addresses;
    const bool configured =
        !hasSharedPortEndpoint() && config_string_into("RLB_ADDRESS", addresses);
    // Called even when no addresses are configured, so a reload that removed the setting, or a
    // daemon that gained a shared port, tells an existing set so with null.
    rlb_listeners_->Configure(configured ? addresses.c_str() : nullptr);
    rlb_listeners_->RegisterAll(true);
  }
  ensurePoolSigningKey();
}

void DaemonCore::configureWorkerPool() {
  // This runs again on each reloadConfig(), so all four calls here have to bear being repeated.
  thread_pool_start();
  set_thread_safe_hooks(begin_parallel_section, end_parallel_section);
  thread_pool_set_switch_callback(dc_thread_context_switch);
  dc_adopt_main_thread_context();
}

std::vector<std::string> DaemonCore::refreshDNS() {
  // The verifier is refreshed before the own addresses are gathered, and may be absent. The list
  // returned serves direct callers; the periodic timer goes through refreshDNSTimer(), which drops
  // it.
  if (IpVerify* verify = SecMan::ipVerifyInstance()) verify->refreshConfig();
  std::vector<std::string> addresses;
  for (const Sinful& address : ownCommandAddressList()) {
    // Building a std::string from a null pointer is undefined, so an address without text is left
    // out of the result.
    if (address.sinfulText()) addresses.push_back(address.sinfulText());
  }
  return addresses;
}

}  // namespace quarlo
