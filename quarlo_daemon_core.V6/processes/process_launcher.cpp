// The launcher's making and its settings.
#include "quarlo_daemon_core.V6/processes/process_launcher.h"

#include "quarlo_daemon_core.V6/processes/pid_watcher.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

// Only stores references, so everything passed in must outlive the launcher. Until configure()
// runs, the settings keep the defaults from the class.
ProcessLauncher::ProcessLauncher(ProcessLauncherHost& host, ChildTable& children,
                                 CommandTable& commands, ReaperTable& reapers, PipeTable& pipes,
                                 SignalTable& signals, SignalDelivery& delivery,
                                 CommandSockets& command_sockets, TimerManager& timers,
                                 DaemonCoreStats& stats, int own_pid)
    : host_(host),
      children_(children),
      commands_(commands),
      reapers_(reapers),
      pipes_(pipes),
      signals_(signals),
      delivery_(delivery),
      commandSockets_(command_sockets),
      timers_(timers),
      stats_(stats),
      ownPid_(own_pid) {}

// Defined here, where pid_watcher.h makes PidWatcherEntry complete, as destroying the unique_ptrs
// in watchers_ requires.
ProcessLauncher::~ProcessLauncher() = default;

void ProcessLauncher::configure() {
  pipeBufferMax_ = config_int("PIPE_BUFFER_MAX", 10240);
  // 0 means no limit: serviceWaitPids then counts from -1 and drains every exit. With 3 it handles
  // three and raises DC_SERVICEWAITPIDS again if more wait.
  reapsPerCycle_ = config_int("MAX_REAPS_PER_CYCLE", 0, 0);
  if (reapsPerCycle_ != 0) {
    dprintf(D_FULLDEBUG, "Setting maximum reaps per cycle %d.\n", reapsPerCycle_);
  }
  fakeThreads_ = config_bool("FAKE_CREATE_THREAD", true);
}

}  // namespace quarlo
