// A stand-in daemon core for tests of the layers below it: installed as the
// process's daemon core while it lives. Timers run when the test says so;
// children are really forked and exec'ed, pipes are real pipes (their ends
// are the descriptors), signals go out by kill, and only the children this
// core started are waited for.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace quarlo_test {

class TestDaemonCore : public quarlo::DaemonCoreInterface {
 public:
  struct Timer {
    unsigned first_delay;
    unsigned period;
    ServiceTimerHandler handler;
    std::string description;
    quarlo::Service* service;
  };
  struct Reaper {
    ServiceReaperHandler handler;
    quarlo::Service* service;
  };

  explicit TestDaemonCore(std::string own_address = "") : own_address_(std::move(own_address)) {
    previous_ = quarlo::daemonCore;
    quarlo::daemonCore = this;
  }
  ~TestDaemonCore() override {
    quarlo::daemonCore = previous_;
    for (auto& [pid, reaper] : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  TestDaemonCore(const TestDaemonCore&) = delete;
  TestDaemonCore& operator=(const TestDaemonCore&) = delete;

  const char* InfoCommandAddress(int pid) override {
    return pid == -1 && !own_address_.empty() ? own_address_.c_str() : nullptr;
  }

  // ---- Timers: scheduled here, run by the test ----
  int Schedule_PeriodicServiceTimer(unsigned first_delay, unsigned period,
                                    ServiceTimerHandler handler, const char* description,
                                    quarlo::Service* service) override {
    if (fail_timers) return -1;
    timers_[next_timer_id_] = Timer{first_delay, period, handler, description, service};
    return next_timer_id_++;
  }
  int Unschedule_Timer(int timer_id) override { return timers_.erase(timer_id) ? 0 : -1; }
  const std::map<int, Timer>& timers() const { return timers_; }
  // Runs one timer's handler as the event loop would when it is due.
  bool fire_timer(int timer_id) {
    auto it = timers_.find(timer_id);
    if (it == timers_.end()) return false;
    (it->second.service->*it->second.handler)();
    return true;
  }

  // ---- Children ----
  int Register_ServiceReaperHandler(const char*, ServiceReaperHandler handler, const char*,
                                    quarlo::Service* service) override {
    reapers_[next_reaper_id_] = Reaper{handler, service};
    return next_reaper_id_++;
  }
  int Create_Process(const char* executable, const std::vector<std::string>& arguments,
                     quarlo::priv_state, int reaper_id, bool,
                     const std::vector<std::string>& environment,
                     const int std_handles[3]) override {
    ++processes_created;
    last_arguments = arguments;
    last_environment = environment;
    pid_t pid = ::fork();
    if (pid < 0) return 0;
    if (pid == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      for (int i = 0; i < 3; ++i) ::dup2(std_handles[i] >= 0 ? std_handles[i] : null_fd, i);
      for (const std::string& setting : environment) ::putenv(::strdup(setting.c_str()));
      std::vector<char*> argv;
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(executable, argv.data());
      ::_exit(127);
    }
    children_[pid] = reaper_id;
    return pid;
  }
  bool Send_Signal(int pid, int signal_number) override {
    ++signals_sent;
    return ::kill(pid, signal_number) == 0;
  }
  bool Shutdown_Graceful(int pid) override { return ::kill(pid, SIGTERM) == 0; }

  // Waits up to timeout_ms for one of this core's children to end and calls
  // its reaper with (pid, exit status), unless the reaper's service is gone
  // (call_reaper false). The pid reaped, or 0 when none ended.
  int reap_one(int timeout_ms, bool call_reaper = true) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
      for (auto it = children_.begin(); it != children_.end(); ++it) {
        int status = 0;
        pid_t pid = it->first;
        if (::waitpid(pid, &status, WNOHANG) != pid) continue;
        int reaper_id = it->second;
        children_.erase(it);
        int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        auto reaper = reapers_.find(reaper_id);
        if (call_reaper && reaper != reapers_.end()) {
          (reaper->second.service->*reaper->second.handler)(pid, exit_status);
        }
        return pid;
      }
      ::usleep(10000);
    }
    return 0;
  }
  bool is_child(int pid) const { return children_.count(pid) != 0; }

  // ---- Pipes ----
  bool Create_Pipe(int ends[2], bool, bool, bool, bool, unsigned) override {
    return ::pipe2(ends, O_CLOEXEC) == 0;
  }
  int Read_Pipe(int read_end, void* buffer, int length) override {
    ssize_t n;
    do {
      n = ::read(read_end, buffer, static_cast<size_t>(length));
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
  }
  bool Close_Pipe(int pipe_end) override { return ::close(pipe_end) == 0; }

  void AddRuntimeSample(const char* name, int flags, double) override { probes[name] = flags; }

  bool fail_timers = false;
  int processes_created = 0;
  int signals_sent = 0;
  std::vector<std::string> last_arguments;
  std::vector<std::string> last_environment;
  std::map<std::string, int> probes;

 private:
  std::string own_address_;
  quarlo::DaemonCoreInterface* previous_;
  std::map<int, Timer> timers_;
  int next_timer_id_ = 1;
  std::map<int, Reaper> reapers_;
  int next_reaper_id_ = 1;
  std::map<int, int> children_;  // pid -> reaper id
};

}  // namespace quarlo_test
