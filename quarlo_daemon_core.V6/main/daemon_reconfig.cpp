// The daemon-wide reconfiguration and the one regular way out of a daemon.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_daemon_core.V6/main/daemon_main_steps.h"
#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/ssl/auth_ssl.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/config/load/config_reload.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/setenv.h"
#include "quarlo_utils/process/thread_pool_tid.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/product_word.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// Kept for the out-of-memory handler, which frees it to have room to log.
char* memory_reserve = nullptr;

// Ends the process through its crash path: a write to an address nothing
// maps.
void drop_core() {
  // The empty asm hides the address from the optimiser, which would
  // otherwise warn about (or drop) a store it can prove is out of bounds.
  int* nowhere = reinterpret_cast<int*>(uintptr_t{16});
  asm volatile("" : "+r"(nowhere));
  *reinterpret_cast<volatile int*>(nowhere) = 0;
}

// Whether the configuration source the load will read can be read now; on
// false, why not. Only a file named by QUARLO_CONFIG, or the file the last
// load read, is checked: a command ("... |") and the registry answer only
// when they run, and ONLY_ENV names no file.
bool config_source_readable(std::string& source, std::string& why) {
  const char* named = GetEnv(EnvGetName(13));
  source = named ? named : config_global_source();
  if (source.empty() || source.find('|') != std::string::npos ||
      stricmp_ascii(source.c_str(), "ONLY_ENV") == 0) {
    return true;
  }
  const int fd = quarlo_platform::open_regular_file_to_read(source.c_str());
  if (fd >= 0) {
    quarlo_platform::close_descriptor(fd);
    return true;
  }
  // Something other than a file or a directory (a pipe) is the load's to
  // judge.
  if (errno == EINVAL) return true;
  why = std::strerror(errno);
  return false;
}

// Each line of text in the log, after prefix.
void log_lines(const char* prefix, const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      dprintf(D_ALWAYS, "%s%s\n", prefix, text.substr(start, end - start).c_str());
    }
    start = end + 1;
  }
}

}  // namespace

void daemon_reconfig() {
  DaemonMainState& state = daemon_main_state();
  // A source that cannot be read would end the daemon in the load below:
  // a running server keeps the configuration it has and says why instead.
  std::string source;
  std::string why;
  if (!config_source_readable(source, why)) {
    dprintf(D_ALWAYS,
            "DaemonCore: ERROR: cannot read the configuration source %s (%s); reconfiguration "
            "skipped, the running configuration is kept\n",
            source.c_str(), why.c_str());
    return;
  }
  DaemonCore* core = DaemonCore::current();
  if (core) core->refreshDNS();
  std::string notes;
  bool loaded = false;
  {
    const priv_state previous = set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);
    const bool shadow = get_mySubSystem()->getType() == SUBSYSTEM_TYPE_SHADOW;
    loaded = reload_config((shadow ? 0u : CONFIG_KEEP_META) | CONFIG_SHORT_MISSING_MESSAGE, why,
                           notes, read_daemon_settings_as_used);
    set_priv(previous, __FILE__, __LINE__, 1);
  }
  // A detached daemon has no standard error: what the parsers said, and why
  // the new configuration is refused, go to the log.
  log_lines("DaemonCore: ", notes);
  if (!loaded) {
    log_lines("DaemonCore: ERROR: ", why);
    dprintf(D_ALWAYS,
            "DaemonCore: ERROR: the configuration cannot be loaded; reconfiguration skipped, the "
            "running configuration is kept\n");
    return;
  }
  if (state.coreInitWanted) install_core_handling();
  if (!state.logDir.empty()) use_log_directory(state.logDir);
  if (!state.logAppend.empty()) set_log_append(state.logAppend);
  dprintf_setup_from_params(get_mySubSystem()->getName(), nullptr, 0);

  prepare_log_directory();
  log_unknown_method_names();
  if (core) core->reloadConfig();
  reset_signing_key_cache();
  ensurePoolSigningKey();
  Quarlo_Auth_Passwd::request_token_rescan();
  Quarlo_Auth_SSL::request_server_recheck();

  write_address_files();
  if (!state.pidFile.empty()) write_pid_file();

  if (config_bool_quick("DROP_CORE_ON_RECONFIG", false)) {
    drop_core();
    EXCEPT("FAILED TO DROP CORE");
  }

  drop_token_approval_rules_and_fail_requests();
  empty_token_requester_queue();
  if (dc_main_config) dc_main_config();
}

void daemon_exit(int status, const char* shutdown_program) {
  DaemonMainState& state = daemon_main_state();
  remove_daemon_files();
  DaemonCore* core = DaemonCore::current();
  if (core && !core->wantsRestart()) status = 99;
  const unsigned long pid =
      static_cast<unsigned long>(core ? core->getpid() : quarlo_platform::current_process_id());
  // A handler on a pool worker leaves the core in place: the main thread's
  // loop may be in its wait, on the core's selector, until the process ends.
  if (thread_pool_current_tid() < 2) {
    delete core;
    daemonCore = nullptr;
  }

  reset_config_knob_table();
  state.coreDir.clear();
  state.coreFileName.clear();

  const char* subsystem = get_mySubSystem()->getName();
  if (shutdown_program) {
    dprintf(D_ALWAYS, "**** %s (%s_%s) pid %lu EXECING SHUTDOWN PROGRAM %s\n", state.myName.c_str(),
            product_word->lower, subsystem, pid, shutdown_program);
    const priv_state previous = set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);
    const int result = quarlo_platform::replace_process_image(shutdown_program);
    const int error = errno;
    set_priv(previous, __FILE__, __LINE__, 1);
    dprintf(D_ALWAYS, "**** _execl() FAILED %d %d %s\n", result, error, std::strerror(error));
  }
  dprintf(D_ALWAYS, "**** %s (%s_%s) pid %lu EXITING WITH STATUS %d\n", state.myName.c_str(),
          product_word->lower, subsystem, pid, status);
  dprintf_set_rotation_enabled(false);
  std::exit(status);
}

// ---- running out of memory --------------------------------------------------------

void install_out_of_memory_handler() {
  if (!memory_reserve) memory_reserve = static_cast<char*>(std::calloc(2048, 1));
  std::set_new_handler(out_of_memory_handler);
}

void out_of_memory_handler() {
  std::set_new_handler(nullptr);
  std::free(memory_reserve);
  memory_reserve = nullptr;
  // The self-monitor's last sample, when it took one.
  int seconds_ago = 0;
  unsigned long image_kb = 0;
  unsigned long resident_kb = 0;
  DaemonCore* core = DaemonCore::current();
  if (core && core->selfMonitor().last_sample_time > 0) {
    const SelfMonitorRecord& sample = core->selfMonitor();
    seconds_ago = static_cast<int>(quarlo_platform::wall_clock_seconds() - sample.last_sample_time);
    image_kb = static_cast<unsigned long>(sample.image_size);
    resident_kb = static_cast<unsigned long>(sample.resident_set_size);
  }
  dprintf_write_stack_dump();
  EXCEPT("Out of memory!  %ds ago: vsize=%lu KB, rss=%lu KB", seconds_ago, image_kb, resident_kb);
}

}  // namespace quarlo
