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
#include "quarlo_utils/config/param_lookup.h"
#include "quarlo_utils/config/subsystem_info.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/mark_thread.h"
#include "quarlo_utils/process/quarlo_threads.h"
#include "quarlo_utils/random/random_numbers.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

RLBListenerSetMaker rlb_listener_set_maker = nullptr;

// The worker pool's parallel-section hooks as the socket layer's marks call
// them around blocking calls.
void begin_parallel_section() { thread_pool_begin_parallel(); }
void end_parallel_section() { thread_pool_end_parallel(); }

}  // namespace

quarlo_platform::CountingRecursiveMutex daemonCoreLock;
std::atomic<bool> daemonCoreGoingAway{false};

DaemonCore* DaemonCore::current() { return dynamic_cast<DaemonCore*>(daemonCore); }

DaemonCore::DaemonCore(int command_size, int signal_size, int socket_size, int reaper_size,
                       int pipe_size)
    : t(TimerManager::Instance()) {
  if (command_size < 0 || signal_size < 0 || socket_size < 0 || reaper_size < 0) {
    EXCEPT("Invalid argument(s) for DaemonCore constructor");
  }
  dc_stats.Init(subsystem_keeps_daemon_stats(my_subsystem_type()));
  dc_stats.SetWindowSize(1200);
  daemonCoreGoingAway = false;
  daemonCoreLock.lock();
  holds_lock_ = true;
  mypid = static_cast<int>(quarlo_platform::current_process_id());

  commands_.setCapacity(command_size);
  signals_.setCapacity(signal_size);
  sockets_.setCapacity(socket_size);
  reapers_.setCapacity(reaper_size);
  pipes_.setCapacity(pipe_size);
  sec_man = std::make_unique<SecMan>();
  advertiseIPv4First = config_bool("ADVERTISE_IPV4_FIRST", false);
  maxPipeBuffer = 10240;
  mainThreadId_ = quarlo_platform::calling_thread_id();
  async_pipe_signal = 0;
  useUdpForDcSignals = config_bool("USE_UDP_FOR_DC_SIGNALS", false);
  m_keep_alive = std::make_unique<DaemonKeepAlive>(*this);
}

DaemonCore::~DaemonCore() {
  daemonCoreGoingAway = true;
  stopPidWatchers();
  dispatch_.abandonWaitingExchanges();
  rlbListeners.reset();
  command_sockets_.release();
  dropHostSignalBridge();
  commands_.release();
  signals_.release();
  sockets_.release();
  sec_man.reset();
  reapers_.release();
  children_.deleteAll();
  pipes_.release();
  t.CancelAllTimers();
  // Work queued and never run is freed, not run.
  freePumpWork();
  if (daemonCore == this) daemonCore = nullptr;
  // daemon_exit from a handler on a worker of the pool destroys the core on
  // that worker, which never holds daemonCoreLock: only its owner lets go.
  if (holds_lock_ && daemonCoreLock.held_by_caller()) daemonCoreLock.unlock();
}



void DaemonCore::reloadConfig() {
  dc_stats.Reconfig();
  commandAddressListStale = true;
  ownCommandAddressList();
  ownAddressStale = true;
  SecMan::reloadConfig();
  t.Reconfigure();

  const int dns_refresh = config_int("DNS_CACHE_REFRESH", 28800 + random_int() % 600, 0, INT32_MAX);
  if (dns_refresh > 0) {
    if (dnsRefreshTimer < 0) {
      dnsRefreshTimer = Schedule_PeriodicServiceTimer(
          dns_refresh, dns_refresh,
          static_cast<ServiceTimerHandler>(&DaemonCore::refreshDNSTimer), "DaemonCore::refreshDNS()",
          this);
    } else {
      Reschedule_Timer(dnsRefreshTimer, dns_refresh, dns_refresh);
    }
  } else if (dnsRefreshTimer >= 0) {
    Unschedule_Timer(dnsRefreshTimer);
    dnsRefreshTimer = -1;
  }

  maxPipeBuffer = config_int("PIPE_BUFFER_MAX", 10240);
  maxTimeSkip = config_int("MAX_TIME_SKIP", 1200, 0);
  dispatch_.configure();
  maxReapsPerCycle = config_int("MAX_REAPS_PER_CYCLE", 0, 0);
  if (maxReapsPerCycle != 0) {
    dprintf(D_FULLDEBUG, "Setting maximum reaps per cycle %d.\n", maxReapsPerCycle);
  }

  reloadCollectorList();
  m_keep_alive->initialize();
  useUdpForDcSignals = config_bool("USE_UDP_FOR_DC_SIGNALS", false);
  fakeCreateThread = config_bool("FAKE_CREATE_THREAD", true);
  fdSafetyLimitCache = 0;
  descriptorLimit = quarlo_platform::descriptor_limit();

  command_sockets_.configure();

  configureBrokerListeners();
  configureWorkerPool();
  ContactInfoChanged();
}

void DaemonCore::registerCommonCommands() {
  // Once per process, whichever core asks first.
  static std::atomic<bool> registered{false};
  if (registered.exchange(true)) return;
  Register_ServiceCommandHandler(DC_RAISESIGNAL, "DC_RAISESIGNAL",
                                 static_cast<CommandHandlercpp>(&DaemonCore::HandleSigCommand),
                                 "HandleSigCommand()", this, DAEMON, D_COMMAND, false, 300);
  Register_ServiceCommandHandler(
      DC_CHILDALIVE, "DC_CHILDALIVE",
      static_cast<CommandHandlercpp>(&DaemonKeepAlive::HandleChildAliveCommand),
      "HandleChildAliveCommand", m_keep_alive.get(), DAEMON, D_FULLDEBUG, false, 300);
}

void install_rlb_listener_set_maker(RLBListenerSetMaker maker) { rlb_listener_set_maker = maker; }

void DaemonCore::configureBrokerListeners() {
  const int type = my_subsystem_type();
  if (type == SUBSYSTEM_TYPE_GAHP || type == SUBSYSTEM_TYPE_PLEXUM) return;
  if (!rlbListeners && rlb_listener_set_maker) rlbListeners.reset(rlb_listener_set_maker());
  if (rlbListeners) {
    // Behind a shared port the daemon is reached through the port's server.
    std::string addresses;
    const bool configured =
        !hasSharedPortEndpoint() && config_string_into("RLB_ADDRESS", addresses);
    rlbListeners->Configure(configured ? addresses.c_str() : nullptr);
    rlbListeners->RegisterAll(true);
  }
  ensurePoolSigningKey();
}

void DaemonCore::configureWorkerPool() {
  thread_pool_start();
  set_thread_safe_hooks(begin_parallel_section, end_parallel_section);
  thread_pool_set_switch_callback(dc_thread_context_switch);
  dc_adopt_main_thread_context();
}

std::vector<std::string> DaemonCore::refreshDNS() {
  if (IpVerify* verify = SecMan::ipVerifyInstance()) verify->refreshConfig();
  std::vector<std::string> addresses;
  for (const Sinful& address : ownCommandAddressList()) {
    if (address.sinfulText()) addresses.push_back(address.sinfulText());
  }
  return addresses;
}

}  // namespace quarlo
