/*
 * Forwards process-family operations to a tracking daemon, which this process either starts itself
 * or inherits from an ancestor through two environment variables. The constructor settles the
 * address, starts the daemon if needed and connects a client; later calls go through that client.
 * m_procd_pid ties the parts together: it holds the pid of a daemon this process owns, and -1 when
 * the daemon is inherited or has been told to exit. Recovery, the exit handler and shutdown all
 * decide by it, so it has to change before any step that can lead to them.
 */
#include "quarlo_procd/proc_family_proxy.h"

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/setenv.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

bool g_proxy_exists = false;

// The base is the configured address without a suffix and serves to recognise an ancestor's
// daemon; the second variable holds the full address to connect to. They are set and removed as a
// pair.
constexpr const char* kAddressBaseVar = "QUARLO_PROCD_ADDRESS_BASE";
constexpr const char* kAddressVar = "QUARLO_PROCD_ADDRESS";
// Bounds both the restart attempts within one recovery and the failed exchanges within one
// forwarded operation.
constexpr int kMaxTries = 5;
constexpr int kSigKill = 9;

// A knob's value, or empty when it is not set.
std::string knob(const char* name) {
  // setting: read by knob
  char* value = config_string(name);
  // A knob set to an empty text cannot be told from an unset one; callers treat both as not
  // configured.
  std::string out = value ? value : "";
  free(value);
  return out;
}

// The MAX_PROCD_LOG limit: -1 for none.
long long procd_log_limit() {
  std::string text = knob("MAX_PROCD_LOG");
  if (text.empty()) return -1;
  int64_t value = 0;
  bool is_time = false;
  if (!parse_size_or_duration(text.c_str(), &value, &is_time)) {
    dprintf(D_ALWAYS,
            "Invalid config! MAX_PROCD_LOG = %s: must be an integer literal and may be followed "
            "by a units value\n",
            text.c_str());
    return 1000000;
  }
  if (is_time) {
    dprintf(D_ALWAYS,
            "Invalid config! MAX_PROCD_LOG must be a size, not a time in this version of "
            "Quarlo.\n");
    return 1000000;
  }
  // Limits above 2147483646 count as no limit, so 2147483647 gives -1. A value of 0 passes through
  // and makes procd_arguments leave out the log altogether.
  if (value > 2147483646) return -1;
  return value;
}

}  // namespace

int ProcFamilyProxyReaperHelper::procd_reaper(int pid, int exit_status) {
  proxy_->procdExited(pid, exit_status);
  return 0;
}

ProcFamilyProxy::ProcFamilyProxy(const char* address_suffix) {
  if (g_proxy_exists) EXCEPT("ProcFamilyProxy: multiple instantiations");
  g_proxy_exists = true;

  // The suffix keeps daemons of different subsystems apart: with PROCD_ADDRESS unset and the
  // suffix STARTD, the address becomes //./pipe/procd_pipe.STARTD while base stays
  // //./pipe/procd_pipe. The log path gets the same suffix, except for SYSLOG.
  std::string base = knob("PROCD_ADDRESS");
  if (base.empty()) base = "//./pipe/procd_pipe";
  m_procd_addr = base;
  if (address_suffix) m_procd_addr += std::string(".") + address_suffix;

  if (config_bool("LOG_TO_SYSLOG", false)) {
    m_log_path = "SYSLOG";
  } else {
    m_log_path = knob("PROCD_LOG");
    if (!m_log_path.empty() && address_suffix) m_log_path += std::string(".") + address_suffix;
  }

  // Has to exist before start_procd, which registers it as the target of the reaper.
  m_reaper_helper = std::make_unique<ProcFamilyProxyReaperHelper>(this);

  MyString inherited_base;
  // Comparing bases rather than full addresses lets a child with another suffix share its
  // ancestor's daemon. A different base means that the inherited daemon belongs to another
  // configuration, so a new one is started. The variables are set only after the start succeeded,
  // so that children do not inherit the address of a daemon that failed.
  if (!GetEnv(kAddressBaseVar, inherited_base) || base != inherited_base.c_str()) {
    if (!start_procd()) EXCEPT("unable to spawn the ProcD");
    SetEnv(kAddressBaseVar, base.c_str());
    SetEnv(kAddressVar, m_procd_addr.c_str());
  } else {
    // An ancestor's daemon serves this process too.
    MyString inherited;
    if (!GetEnv(kAddressVar, inherited)) {
      EXCEPT("QUARLO_PROCD_ADDRESS_BASE in environment but not QUARLO_PROCD_ADDRESS");
    }
    m_procd_addr = inherited.c_str();
  }

  m_client = std::make_unique<ProcFamilyClient>();
  if (!m_client->initialize(m_procd_addr.c_str())) {
    dprintf(D_ALWAYS, "ProcFamilyProxy: error initializing ProcFamilyClient\n");
    recover_from_procd_error(false);
  }
}

ProcFamilyProxy::~ProcFamilyProxy() {
  // Only a daemon that is owned and not yet told to exit is stopped here; an inherited one keeps
  // running for the other processes that use it. The client is still needed for the quit request,
  // so it is released afterwards.
  if (m_procd_pid != -1) {
    stopProcd();
    UnsetEnv(kAddressBaseVar);
    UnsetEnv(kAddressVar);
  }
  m_client.reset();
  // The daemon's exit comes after this: the reaper must not reach the
  // helper once it is gone.
  if (m_reaper_id != 0 && daemonCore) daemonCore->Cancel_Reaper(m_reaper_id);
  m_reaper_helper.reset();
  g_proxy_exists = false;
}

namespace {

// The procd's arguments: its name, its address, and what the
// configuration asks of its log, snapshots, debugging, soft kill and the
// glexec kill.
std::vector<std::string> procd_arguments(const std::string& executable, const std::string& address,
                                         const std::string& log_path) {
  std::vector<std::string> args;
  size_t slash = executable.find_last_of("/\\");
  args.push_back(slash == std::string::npos ? executable : executable.substr(slash + 1));
  args.push_back("-A");
  args.push_back(address);

  const long long limit = procd_log_limit();
  if (!log_path.empty() && limit != 0) {
    args.push_back("-L");
    args.push_back(log_path);
    // A limit of -1 keeps -L but omits -R, so the log is requested without a size.
    if (limit > 0) {
      args.push_back("-R");
      args.push_back(std::to_string(limit));
    }
  }

  args.push_back("-S");
  args.push_back(std::to_string(config_int("PROCD_MAX_SNAPSHOT_INTERVAL", 60)));
  if (config_bool("PROCD_DEBUG", false)) args.push_back("-D");

  std::string softkill = knob("WINDOWS_SOFTKILL");
  if (!softkill.empty()) {
    args.push_back("-K");
    args.push_back(softkill);
  } else {
    dprintf(D_ALWAYS, "WINDOWS_SOFTKILL undefined; ProcD won't be able to send WM_CLOSE to jobs\n");
  }

  if (config_bool("GLEXEC_JOB", false)) {
    std::string libexec = knob("LIBEXEC");
    if (libexec.empty()) EXCEPT("GLEXEC_JOB is defined, but LIBEXEC not configured");
    std::string glexec = knob("GLEXEC");
    if (glexec.empty()) EXCEPT("GLEXEC_JOB is defined, but GLEXEC not configured");
    // The four values after -I carry no flags of their own, so their order matters.
    args.push_back("-I");
    args.push_back(libexec + "/quarlo_glexec_kill");
    args.push_back(glexec);
    args.push_back(std::to_string(config_int("GLEXEC_RETRIES", 3, 0)));
    args.push_back(std::to_string(config_int("GLEXEC_RETRY_DELAY", 5, 0)));
  }

  return args;
}

}  // namespace

bool ProcFamilyProxy::start_procd() {
  // A restart must first set m_procd_pid back to -1, or this stops it.
  ASSERT(m_procd_pid == -1);
  std::string executable = knob("PROCD");
  if (executable.empty()) {
    dprintf(D_ALWAYS, "start_procd: PROCD not defined in configuration\n");
    return false;
  }
  if (!daemonCore) return false;

  const std::vector<std::string> args = procd_arguments(executable, m_procd_addr, m_log_path);
  std::vector<std::string> environment;
  if (config_bool("USE_PSS", false)) environment.push_back("_quarlo_USE_PSS=TRUE");

  // Registered on the first start and reused by restarts, so one reaper serves each daemon started
  // here.
  if (m_reaper_id == 0) {
    m_reaper_id = daemonCore->Register_ServiceReaperHandler(
        "quarlo_procd reaper",
        static_cast<DaemonCoreInterface::ServiceReaperHandler>(
            &ProcFamilyProxyReaperHelper::procd_reaper),
        "quarlo_procd reaper", m_reaper_helper.get());
    if (m_reaper_id == 0) {
      dprintf(D_ALWAYS, "start_procd: unable to register a reaper for the procd\n");
      return false;
    }
  }

  int ends[2] = {-1, -1};
  if (!daemonCore->Create_Pipe(ends, false, false, false, false, 4096)) {
    dprintf(D_ALWAYS, "start_procd: error creating pipe for the procd\n");
    return false;
  }
  // The write end becomes the daemon's standard error, over which it reports how its start went.
  const int std_handles[3] = {-1, -1, ends[1]};
  int pid = daemonCore->Create_Process(executable.c_str(), args, PRIV_ROOT, m_reaper_id, false,
                                       environment, std_handles);
  if (pid == 0) {
    dprintf(D_ALWAYS, "start_procd: unable to execute the procd\n");
    daemonCore->Close_Pipe(ends[0]);
    daemonCore->Close_Pipe(ends[1]);
    m_procd_pid = -1;
    return false;
  }
  m_procd_pid = pid;

  // The parent's copy of the write end must be closed before reading: while it stays open, the
  // pipe does not reach its end when the daemon closes its own copy, and the wait for readiness
  // would hang.
  if (!daemonCore->Close_Pipe(ends[1])) {
    dprintf(D_ALWAYS, "error closing procd's pipe end\n");
    daemonCore->Shutdown_Graceful(m_procd_pid);
    daemonCore->Close_Pipe(ends[0]);
    m_procd_pid = -1;
    return false;
  }

  return wait_until_procd_ready(ends[0]);
}

bool ProcFamilyProxy::wait_until_procd_ready(int read_end) {
  // The daemon closes its standard error unwritten once it is ready; any
  // text on it says why it could not start.
  char message[81];
  // Blocks until the daemon writes or closes its end. Reading at most 80 bytes leaves room in the
  // 81-byte buffer for the terminator, and a longer message is cut.
  int n = daemonCore->Read_Pipe(read_end, message, 80);
  if (n == 0) {
    if (!daemonCore->Close_Pipe(read_end)) {
      dprintf(D_ALWAYS, "start_procd: error closing pipe to procd\n");
      daemonCore->Shutdown_Graceful(m_procd_pid);
      m_procd_pid = -1;
      return false;
    }
    return true;
  }
  daemonCore->Shutdown_Graceful(m_procd_pid);
  daemonCore->Close_Pipe(read_end);
  // Forgetting the pid lets a retry pass the assertion in start_procd, and makes procdExited treat
  // the coming exit as expected.
  m_procd_pid = -1;
  if (n < 0) {
    dprintf(D_ALWAYS, "start_procd: error reading pipe from procd\n");
  } else {
    message[n] = '\0';
    dprintf(D_ALWAYS, "start_procd: error received from procd: %s\n", message);
  }
  return false;
}

bool ProcFamilyProxy::stopProcd() {
  bool response = false;
  if (!m_client || !m_client->quit(response)) {
    dprintf(D_ALWAYS, "error telling ProcD to exit\n");
    response = false;
  }
  // The pid is dropped even when the request failed, so the later exit does not set off a
  // recovery. m_former_pid remembers that an owned daemon was dismissed, which
  // unregister_subfamily relies on.
  if (m_procd_pid != -1) m_former_pid = m_procd_pid;
  m_procd_pid = -1;
  return response;
}

void ProcFamilyProxy::procdExited(int pid, int exit_status) {
  // Only the exit of the current daemon leads to a restart. One that was told to quit, or was
  // killed and replaced during recovery, no longer matches m_procd_pid and is just logged.
  if (m_procd_pid == -1 || m_procd_pid != pid) {
    dprintf(D_ALWAYS, "procd (pid = %d) exited with status %d\n", pid, exit_status);
  } else {
    dprintf(D_ALWAYS, "procd (pid = %d) exited unexpectedly with status %d\n", pid, exit_status);
    recover_from_procd_error(true);
  }
  if (m_notification) {
    // Cleared before the call, so that it runs once and the callback may store a new one.
    ProcFamilyQuitNotification notification = m_notification;
    m_notification = nullptr;
    notification(m_notification_data, pid, exit_status);
  }
}

void ProcFamilyProxy::recover_from_procd_error(bool daemon_reaped) {
  if (!config_bool("RESTART_PROCD_ON_ERROR", true)) EXCEPT("ProcD has failed");

  // Taken before the loop, because m_procd_pid is reset there and could no longer tell an owned
  // daemon from an inherited one. When the daemon is already reaped, no signal is sent, as its pid
  // may since name another process.
  const bool own_daemon = m_procd_pid != -1;
  if (own_daemon && !daemon_reaped) {
    // The daemon may be wedged: end it before another takes its address.
    // It is still an unreaped child, so its pid names no other process.
    bool response = false;
    if (m_client) m_client->quit(response);
    if (daemonCore) daemonCore->Send_Signal(m_procd_pid, kSigKill);
  }
  m_client.reset();

  // Ends as soon as a client connects. A failed start uses up an attempt without connecting. For
  // an inherited daemon there is nothing to start here, so the loop sleeps a second before each of
  // up to five connections to the same address, blocking the caller meanwhile. On a normal return
  // m_client is therefore set.
  for (int attempt = 0; attempt < kMaxTries && !m_client; ++attempt) {
    if (own_daemon) {
      dprintf(D_ALWAYS, "attempting to restart the Procd\n");
      m_procd_pid = -1;
      if (!start_procd()) {
        dprintf(D_ALWAYS, "restarting the Procd failed\n");
        continue;
      }
    } else {
      dprintf(D_ALWAYS, "waiting a second to allow the ProcD to be restarted\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    m_client = std::make_unique<ProcFamilyClient>();
    if (!m_client->initialize(m_procd_addr.c_str())) {
      dprintf(D_ALWAYS, "recover_from_procd_error: error initializing ProcFamilyClient\n");
      m_client.reset();
    }
  }
  if (!m_client) EXCEPT("unable to restart the ProcD after several tries");
}

// Repeats an exchange until it gets through, recovering after each failure; the fifth failure ends
// in EXCEPT, so at most four recoveries happen. Only communication errors are retried: a refusal
// by the daemon comes back as false at once. The exchange must read m_client afresh on each call,
// as the lambdas below do, because recovery replaces the client.
template <typename Exchange>
bool ProcFamilyProxy::forward_with_recovery(const char* operation, Exchange exchange) {
  bool response = false;
  int failures = 0;
  while (!exchange(response)) {
    dprintf(D_ALWAYS, "%s: ProcD communication error\n", operation);
    if (++failures >= kMaxTries) EXCEPT("unable to restart the ProcD after several tries");
    recover_from_procd_error(false);
  }
  return response;
}

// Like the two tracking calls and use_glexec_for_family below, this makes a single attempt without
// recovery. False can mean a broken exchange or a refusal by the daemon; only the log tells them
// apart.
bool ProcFamilyProxy::register_subfamily(int32_t root, int32_t watcher,
                                         int32_t max_snapshot_interval) {
  bool response = false;
  if (!m_client->register_subfamily(root, watcher, max_snapshot_interval, response)) {
    dprintf(D_ALWAYS, "register_subfamily: ProcD communication error\n");
    return false;
  }
  return response;
}

bool ProcFamilyProxy::track_family_via_environment(int32_t root, const PidEnvID& ancestry) {
  bool response = false;
  if (!m_client->track_family_via_environment(root, ancestry, response)) {
    dprintf(D_ALWAYS, "track_family_via_environment: ProcD communication error\n");
    return false;
  }
  return response;
}

bool ProcFamilyProxy::track_family_via_login(int32_t root, const char* login) {
  bool response = false;
  if (!m_client->track_family_via_login(root, login, response)) {
    dprintf(D_ALWAYS, "track_family_via_login: ProcD communication error\n");
    return false;
  }
  return response;
}

bool ProcFamilyProxy::use_glexec_for_family(int32_t root, const char* proxy) {
  bool response = false;
  if (!m_client->use_glexec_for_family(root, proxy, response)) {
    dprintf(D_ALWAYS, "use_glexec_for_family: ProcD communication error\n");
    return false;
  }
  return response;
}

// The flag for full usage is ignored: the same request is sent either way.
bool ProcFamilyProxy::get_usage(int32_t root, FamilyUsage& usage, bool) {
  return forward_with_recovery("get_usage",
                               [&](bool& r) { return m_client->get_usage(root, usage, r); });
}

bool ProcFamilyProxy::signal_process(int32_t pid, int signal_number) {
  return forward_with_recovery(
      "signal_process", [&](bool& r) { return m_client->signal_process(pid, signal_number, r); });
}

bool ProcFamilyProxy::suspend_family(int32_t root) {
  return forward_with_recovery("suspend_family",
                               [&](bool& r) { return m_client->suspend_family(root, r); });
}

bool ProcFamilyProxy::continue_family(int32_t root) {
  return forward_with_recovery("continue_family",
                               [&](bool& r) { return m_client->continue_family(root, r); });
}

bool ProcFamilyProxy::kill_family(int32_t root) {
  return forward_with_recovery("kill_family",
                               [&](bool& r) { return m_client->kill_family(root, r); });
}

// Both pids are tested because m_procd_pid alone is also -1 with an inherited daemon, where the
// request still has to be sent.
bool ProcFamilyProxy::unregister_subfamily(int32_t root) {
  // The daemon was told to exit: reaping the remaining children must not
  // talk to it.
  if (m_former_pid != -1 && m_procd_pid == -1) return true;
  return forward_with_recovery("unregister_subfamily",
                               [&](bool& r) { return m_client->unregister_family(root, r); });
}

// Refused when no daemon is owned, and the notification is then not kept. Otherwise it is stored
// before the request and called from procdExited, even if the request itself failed. Removing the
// variables keeps children started later from looking for the dismissed daemon.
bool ProcFamilyProxy::quit(ProcFamilyQuitNotification notification, void* data) {
  if (m_procd_pid == -1) return false;
  m_notification = notification;
  m_notification_data = data;
  bool response = stopProcd();
  UnsetEnv(kAddressBaseVar);
  UnsetEnv(kAddressVar);
  return response;
}

}  // namespace quarlo
