// Starting and reaping a child through the daemon core beside the plain
// host calls: Create_Process of /bin/true reaped through the loop (watcher
// thread, DC_SERVICEWAITPIDS, the reaper) against posix_spawn and waitpid
// on that pid, in the same program. Each iteration starts one child and
// waits until it is reaped; every run checks each child exited 0.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/processes/child_exits.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/settings/param_lookup.h"

extern char** environ;

namespace {

int reaped = 0;
int failed = 0;
// A signal with nothing to do: raising it from the reaper makes the rest of
// that loop cycle skip its wait, as a daemon's Driver goes straight on.
constexpr int kNoWait = 1000;
int no_op(int) { return 0; }

int count_exit(int, int status) {
  ++reaped;
  failed += status != 0;
  quarlo::DaemonCore::current()->sendSignalToSelf(kNoWait);
  return 0;
}

void BM_CreateProcessReapedThroughTheLoop(benchmark::State& state) {
  quarlo::dprintf_install_outputs(nullptr, 0);
  quarlo::insert_config_knob("NETWORK_INTERFACE", "127.0.0.1");
  quarlo::insert_config_knob("IPV4_ADDRESS", "127.0.0.1");
  quarlo::DaemonCore core;
  quarlo::daemonCore = &core;
  if (!core.connectAsyncPipe()) state.SkipWithError("no wake-up pair");
  core.Register_Signal(quarlo::DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS",
                       quarlo::handle_dc_servicewaitpids, "HandleDC_SERVICEWAITPIDS()");
  core.Register_Signal(kNoWait, "no wait", no_op, "no_op");
  core.setAddressForChildren("<127.0.0.1:1>");
  const int reaper = core.Register_FunctionReaperHandler("bench", count_exit, "count_exit");
  quarlo::ArgList args;
  args.AddArg("true");
  reaped = failed = 0;
  for (auto _ : state) {
    const int before = reaped;
    const int pid =
        core.Create_Process("/bin/true", args, quarlo::PRIV_UNKNOWN, reaper, 0, 0, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                            quarlo::CREATE_OPT_NO_INHERIT_VARS, nullptr, nullptr, nullptr);
    if (pid <= 0 || !core.runUntil([&] { return reaped > before; }, 30000)) {
      // runUntil turns the loop with waits of at most 100 ms.
      state.SkipWithError("a child was not started or not reaped");
      break;
    }
  }
  if (failed) state.SkipWithError("a child exited non-zero");
  state.SetItemsProcessed(state.iterations());
  quarlo::daemonCore = nullptr;
}
BENCHMARK(BM_CreateProcessReapedThroughTheLoop)->UseRealTime()->MinTime(2.0);

void BM_PosixSpawnAndWaitpid(benchmark::State& state) {
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  int bad = 0;
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
  }
  if (bad) state.SkipWithError("a child exited non-zero");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PosixSpawnAndWaitpid)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
