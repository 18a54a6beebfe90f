// The real daemon core under the process-family tests: installed as the
// process's core with its wake-up pair and child reaping, so that snapshot
// timers fire and children are reaped from the loop, and signals take the
// core's own way (process control, the soft-kill program). The core counts
// the signals it is asked to send, keeps the flags of the run-time samples
// it is given and can be told to refuse timers, so that a test sees what
// reached it. The world works in a directory of its own, where the soft
// kill's log lands.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/processes/child_exits.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "tests/support/address_world.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {

inline std::string soft_kill_standin_path() {
  return std::string(QUARLO_TEST_BINARY_DIR) + "/tests/soft_kill_standin";
}

class ObservedDaemonCore : public quarlo::DaemonCore {
 public:
  using DaemonCore::Send_Signal;
  bool Send_Signal(int pid, int signal_number) override {
    ++signals_sent;
    return DaemonCore::Send_Signal(pid, signal_number);
  }
  int Schedule_PeriodicServiceTimer(unsigned delay, unsigned period, ServiceTimerHandler handler,
                                    const char* description, quarlo::Service* service) override {
    if (fail_timers) return -1;
    return DaemonCore::Schedule_PeriodicServiceTimer(delay, period, handler, description, service);
  }
  void AddRuntimeSample(const char* name, int flags, double seconds) override {
    probes[name] = flags;
    DaemonCore::AddRuntimeSample(name, flags, seconds);
  }

  bool fail_timers = false;
  int signals_sent = 0;
  std::map<std::string, int> probes;
};

class RealCoreWorld {
 public:
  RealCoreWorld() {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    addresses.set("IPV4_ADDRESS", "127.0.0.1");
    if (char* here = ::getcwd(nullptr, 0)) {
      previous_dir_ = here;
      ::free(here);
    }
    if (::chdir(dir.path().c_str()) != 0) ADD_FAILURE() << "cannot work in " << dir.path();
    quarlo::daemonCore = &core;
    EXPECT_TRUE(core.connectAsyncPipe());
    core.Register_Signal(quarlo::DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS",
                         quarlo::handle_dc_servicewaitpids, "HandleDC_SERVICEWAITPIDS()");
    core.setAddressForChildren("<127.0.0.1:9618>");
  }
  // Children still running are ended and reaped, so none outlives the world.
  ~RealCoreWorld() {
    for (quarlo::PidEntry* entry : core.childRecords()) {
      if (entry->h_process >= 0) ::kill(entry->pid, SIGKILL);
    }
    core.runUntil([this] { return core.childTableSize() == 0; }, 10000);
    quarlo::daemonCore = nullptr;
    if (!previous_dir_.empty() && ::chdir(previous_dir_.c_str()) != 0) ::_exit(3);
  }
  RealCoreWorld(const RealCoreWorld&) = delete;
  RealCoreWorld& operator=(const RealCoreWorld&) = delete;

  void use_soft_kill_standin() {
    addresses.set("WINDOWS_SOFTKILL", soft_kill_standin_path().c_str());
  }

  // The timers with that description, first due first.
  std::vector<const quarlo::Timer*> timers_named(const std::string& description) const {
    std::vector<const quarlo::Timer*> found;
    for (const quarlo::Timer* t = quarlo::TimerManager::Instance().firstTimer(); t; t = t->next) {
      if (t->event_descrip && description == t->event_descrip) found.push_back(t);
    }
    return found;
  }

  bool is_child(int pid) const { return core.findPidEntry(pid) != nullptr; }

  // Drives the loop up to timeout_ms until one child process this world has
  // seen is reaped (its reaper has run); that pid, or 0 when none was.
  int reap_one(int timeout_ms) {
    core.runUntil([this] { return note_reaped(); }, timeout_ms);
    if (reaped_.empty()) return 0;
    const int pid = reaped_.front();
    reaped_.pop_front();
    return pid;
  }

  AddressWorld addresses;
  TempDir dir;
  ObservedDaemonCore core;

 private:
  // Child processes seen so far; those gone from the table are reaped.
  bool note_reaped() {
    std::set<int> present;
    for (quarlo::PidEntry* entry : core.childRecords()) {
      if (entry->h_process < 0) continue;
      present.insert(entry->pid);
      known_.insert(entry->pid);
    }
    for (auto it = known_.begin(); it != known_.end();) {
      if (present.count(*it)) {
        ++it;
      } else {
        reaped_.push_back(*it);
        it = known_.erase(it);
      }
    }
    return !reaped_.empty();
  }

  std::string previous_dir_;
  std::set<int> known_;
  std::deque<int> reaped_;
};

}  // namespace quarlo_test
