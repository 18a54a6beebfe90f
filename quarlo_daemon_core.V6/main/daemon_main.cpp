// daemon_main: a daemon from its command line to the loop, in the order
// every daemon starts.
#include "quarlo_daemon_core.V6/main/daemon_main.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/main/daemon_main_steps.h"
#include "quarlo_daemon_core.V6/main/daemon_options.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_platform/processes/proc_files.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/config/inspection/config_inspect.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/config/load/config_local_sources.h"
#include "quarlo_utils/config/load/config_reload.h"
#include "quarlo_utils/config/lookup/typed_settings_check.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/opening/daemon_file_writer.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/program_lookup.h"
#include "quarlo_utils/process/setenv.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/product_word.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/stl_string_utils.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

void (*dc_main_init)(int argc, char** argv) = nullptr;
void (*dc_main_config)() = nullptr;
void (*dc_main_shutdown_fast)() = nullptr;
void (*dc_main_shutdown_graceful)() = nullptr;
void (*dc_main_before_init)(int argc, char** argv) = nullptr;
void (*dc_main_before_command_sockets)() = nullptr;

DaemonMainState& daemon_main_state() {
  static DaemonMainState state;
  return state;
}

bool dc_set_background(bool background) {
  DaemonMainState& state = daemon_main_state();
  const bool previous = state.foreground == 0;
  state.foreground = background ? 0 : 1;
  return previous;
}

void dc_skip_auth_init() { daemon_main_state().authInitWanted = false; }
void dc_skip_core_init() { daemon_main_state().coreInitWanted = false; }

namespace {

// A debugger clears this to let a waiting daemon go on.
volatile bool debug_wait_flag = true;

bool debugger_attached() {
  quarlo_platform::proc_files::StatusFields fields;
  int error = 0;
  return quarlo_platform::proc_files::read_status_fields("/proc/self/status", fields, error) &&
         fields.tracer_pid != 0;
}

char** copy_argv(int argc, char** argv) {
  char** copy = new char*[static_cast<size_t>(argc) + 1];
  for (int i = 0; i < argc; ++i) copy[i] = strdup(argv[i]);
  copy[argc] = nullptr;
  return copy;
}

void check_program(const SubsystemInfo* subsystem) {
  if (!subsystem) EXCEPT("Programmer error: get_mySubSystem() is NULL!");
  if (subsystem->getType() == SUBSYSTEM_TYPE_INVALID || !subsystem->getKind()) {
    subsystem->printDescription();
    EXCEPT("Programmer error: get_mySubSystem() info is invalid(%s,%d,%s)!", subsystem->getName(),
           subsystem->getType(), subsystem->getTypeName());
  }
  if (!dc_main_init) EXCEPT("Programmer error: dc_main_init is NULL!");
  if (!dc_main_config) EXCEPT("Programmer error: dc_main_config is NULL!");
  if (!dc_main_shutdown_fast) EXCEPT("Programmer error: dc_main_shutdown_fast is NULL!");
  if (!dc_main_shutdown_graceful) EXCEPT("Programmer error: dc_main_shutdown_graceful is NULL!");
}

// The configuration source (QUARLO_CONFIG, or "-config" which sets it) is
// read again at every reconfiguration, after the daemon moved into its log
// directory: a relative path is taken from where the daemon was started.
// A command ("... |") and ONLY_ENV (no file at all) are left as they are.
void make_config_source_absolute() {
  const char* name = EnvGetName(13);
  const char* value = GetEnv(name);
  if (!value || !*value || value[0] == '/' || std::strchr(value, '|') ||
      stricmp_ascii(value, "ONLY_ENV") == 0) {
    return;
  }
  const std::string absolute = absolute_from_start_directory(value);
  SetEnv(name, absolute.c_str());
}

// Acts on what the options asked for before the configuration is read.
void apply_options(const DaemonOptions& options, DaemonMainState& state) {
  if (!options.error.empty()) {
    std::fputs(options.error.c_str(), stderr);
    std::exit(1);
  }
  if (options.printVersion) {
    std::printf("%s\n%s\n", own_version_string(), own_platform_string());
    std::exit(0);
  }
  if (options.hasConfigFile) {
    MyString entry;
    entry.assignFormatted("%s_CONFIG=%s", product_word->upper, options.configFile.c_str());
    SetEnv(entry.c_str());
  }
  make_config_source_absolute();
  if (!options.localName.empty()) get_mySubSystem()->assignLocalName(options.localName.c_str());
  // Written again and removed after the daemon moved into its log
  // directory: taken from where it was started, as "-log" is.
  state.pidFile = absolute_from_start_directory(options.pidFile.c_str());
  state.logAppend = options.appendText;
  state.logDir = options.logDir;
  state.runForMinutes = options.runForMinutes;
  state.foreground = options.foreground;
  state.logToTerminal = options.logToTerminal;
  state.dynamicDirs = options.dynamicDirs;
  if (state.logToTerminal) state.foreground = 1;
  // A daemon started in a terminal says there, too, why its start failed;
  // with "-t" the log is the terminal already.
  set_fatal_error_echo(state.foreground && !state.logToTerminal);
  // So does a pid or address file it cannot write, at any time: the old
  // file stays, and whoever reads it should know.
  set_daemon_file_failure_echo(state.foreground && !state.logToTerminal);
}

void set_up_log(const DaemonMainState& state) {
  const char* name = get_mySubSystem()->getName();
  if (state.logToTerminal) {
    dprintf_setup_for_tool(name, nullptr, nullptr);
  } else {
    dprintf_setup_from_params(name, nullptr, 0);
  }
}

// Every value the daemon will read, read now as its use reads it: one it
// would refuse at its first read (a client's command, a log rotation) ends
// the start here, status 4, naming the setting, its value and where it is
// set, before a pid or address file says the daemon is up. The log carries
// the refusal unless its own settings are what is refused.
void refuse_start_on_refused_values(const DaemonMainState& state) {
  std::string refused;
  const auto reads = [] {
    read_every_typed_setting();
    read_daemon_settings_as_used();
  };
  if (config_values_acceptable(reads, refused)) return;
  std::string log_refused;
  const bool logged =
      !state.dynamicDirs && config_values_acceptable(read_log_settings_as_used, log_refused);
  if (logged) {
    if (!state.logDir.empty()) use_log_directory(state.logDir);
    set_up_log(state);
  }
  refused += "the configuration cannot be used; the daemon does not start\n";
  size_t start = 0;
  while (start < refused.size()) {
    size_t end = refused.find('\n', start);
    if (end == std::string::npos) end = refused.size();
    const std::string line = "DaemonCore: ERROR: " + refused.substr(start, end - start);
    if (logged) dprintf(D_ALWAYS | D_FAILURE, "%s\n", line.c_str());
    if (!logged || (state.foreground && !state.logToTerminal))
      fprintf(stderr, "%s\n", line.c_str());
    start = end + 1;
  }
  fflush(stderr);
  std::exit(4);
}

void wait_for_debugger() {
  MyString knob;
  const char* name = get_mySubSystem()->getName();
  knob.assignFormatted("%s_DEBUG_WAIT", name);
  // setting: <SUBSYS>_DEBUG_WAIT
  if (config_bool(knob.c_str(), false)) {
    dprintf(D_ALWAYS, "%s is TRUE, waiting for debugger to attach to pid %d.\n", knob.c_str(),
            static_cast<int>(quarlo_platform::current_process_id()));
    while (debug_wait_flag) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  knob.assignFormatted("%s_WAIT_FOR_DEBUGGER", name);
  // setting: <SUBSYS>_WAIT_FOR_DEBUGGER
  const int wait = config_int(knob.c_str(), 0);
  if (wait == 0) return;
  time_t last_logged = 0;
  while (!debugger_attached()) {
    const time_t now = time(nullptr);
    if (now - last_logged >= 60) {
      dprintf(D_ALWAYS, "%s is %d, waiting for debugger to attach to pid %d.\n", knob.c_str(), wait,
              static_cast<int>(quarlo_platform::current_process_id()));
      last_logged = now;
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
}

void log_banner(const DaemonMainState& state, const char* full_name) {
  SubsystemInfo* subsystem = get_mySubSystem();
  const char* stars = "******************************************************\n";
  dprintf(D_ALWAYS, "%s", stars);
  dprintf(D_ALWAYS, "** %s (%s_%s) STARTING UP\n", state.myName.c_str(), product_word->upper,
          subsystem->getName());
  if (full_name) dprintf(D_ALWAYS, "** %s\n", full_name);
  dprintf(D_ALWAYS, "** %s\n", subsystem->describe());
  dprintf(D_ALWAYS, "** Configuration: subsystem:%s local:%s class:%s\n", subsystem->getName(),
          subsystem->localNameOr("<NONE>"), subsystem->getClassName());
  dprintf(D_ALWAYS, "** %s\n", own_version_string());
  dprintf(D_ALWAYS, "** %s\n", own_platform_string());
  dprintf(D_ALWAYS, "** PID = %lu\n", static_cast<unsigned long>(DaemonCore::current()->getpid()));
  const int64_t touched = dprintf_main_log_time();
  if (touched >= 0) {
    const time_t when = static_cast<time_t>(touched);
    struct tm local {};
    localtime_r(&when, &local);
    dprintf(D_ALWAYS, "** Log last touched %d/%d %02d:%02d:%02d\n", local.tm_mon + 1, local.tm_mday,
            local.tm_hour, local.tm_min, local.tm_sec);
  } else {
    dprintf(D_ALWAYS, "** Log last touched time unavailable (%s)\n",
            std::strerror(static_cast<int>(-touched)));
  }
  dprintf(D_ALWAYS, "%s", stars);

  const char* global = config_global_source();
  const char* config_env = EnvGetName(13);
  if (global && *global) {
    dprintf(D_ALWAYS, "Using config source: %s\n", global);
  } else if (const char* value = GetEnv(config_env)) {
    dprintf(D_ALWAYS, "%s is set to '%s', not reading a config file\n", config_env, value);
  }
  StringList& local_sources = config_local_sources();
  if (!local_sources.isEmpty()) {
    dprintf(D_ALWAYS, "Using local config sources: \n");
    local_sources.rewind();
    while (const char* source = local_sources.next()) dprintf(D_ALWAYS, "   %s\n", source);
  }
  KnobTableStats stats{};
  knob_table_stats(stats);
  dprintf(D_ALWAYS, "config Macros = %d, Sorted = %d, StringBytes = %d, TablesBytes = %d\n",
          stats.knobs, stats.sorted, stats.string_bytes, stats.table_bytes);
  dprintf(D_ALWAYS, "JOVALIN_CACHING is %s\n",
          config_bool("ENABLE_JOVALIN_CACHING", true) ? "ENABLED" : "OFF");
}

// The program's identity and its copy of the command line; gives the
// program's full path (malloc'd, null when the host cannot tell).
char* take_program_identity(int argc, char** argv, DaemonMainState& state) {
  allow_priv_switching();
  state.argc = argc;
  state.argv = copy_argv(argc, argv);
  state.myName = path_basename_ptr(argv[0]);
  char* full_name = get_exec_path();
  if (!full_name && argv[0][0] == '/') full_name = strdup(argv[0]);
  product_word->init_from_argv(argc, argv);
  if (check_env_name_table() < 0) std::exit(1);
  return full_name;
}

// The parent's session-id stem kept, and this daemon's own handed to its
// children through the environment.
void pass_session_id_stem_to_children() {
  const char* parent_id_name = EnvGetName(17);
  MyString parent_id;
  GetEnv(parent_id_name, parent_id);
  SecMan::storeParentUniqueId(parent_id.c_str() ? parent_id.c_str() : "");
  SetEnv(parent_id_name, SecMan::processUniqueId());
}

}  // namespace

void daemon_main(int argc, char** argv) {
  DaemonMainState& state = daemon_main_state();
  // 1. The program's identity and its copy of the command line.
  char* full_name = take_program_identity(argc, argv, state);
  // 2, 3. The program's early hook, then its hooks and identity checked.
  if (dc_main_before_init) dc_main_before_init(argc, argv);
  check_program(peek_mySubSystem());

  // 4, 5. The daemon options, then the configuration.
  const DaemonOptions options = parse_daemon_options(argc, argv, state.foreground);
  apply_options(options, state);
  const bool shadow = get_mySubSystem()->getType() == SUBSYSTEM_TYPE_SHADOW;
  leave_interface_check_to_program();
  load_config((shadow ? 0u : CONFIG_KEEP_META) |
              (options.quiet ? CONFIG_SHORT_MISSING_MESSAGE : 0u));

  refuse_start_on_refused_values(state);

  // 6, 7. The crash report and the log (the dynamic directories wait for
  // the daemon core, whose pid names them).
  if (state.coreInitWanted) install_core_handling();
  if (!state.dynamicDirs) {
    if (!state.logDir.empty()) use_log_directory(state.logDir);
    if (!state.logAppend.empty()) set_log_append(state.logAppend);
    set_up_log(state);
  }

  // 8. The daemon's own state; the arguments the program's hook gets.
  set_priv(PRIV_QUARLO, __FILE__, __LINE__, 1);
  const int consumed = options.consumed;
  argv[consumed] = argv[0];
  char** hook_argv = argv + consumed;
  const int hook_argc = argc - consumed > 0 ? argc - consumed : 1;

  // 9, 10. Debugger waits; the daemon core.
  wait_for_debugger();
  // The soft descriptor limit up to the hard one, at most 65536: the daemon
  // core's own safety limit binds before the host's, and no descriptor
  // reaches a pipe-end number.
  quarlo_platform::raise_descriptor_limit(65536);
  daemonCore = new DaemonCore();
  DaemonCore& core = *DaemonCore::current();
  state.startTime = static_cast<int64_t>(time(nullptr));

  // 11. Dynamic directories.
  if (state.dynamicDirs) {
    setup_dynamic_directories();
    if (!state.logAppend.empty()) set_log_append(state.logAppend);
    dprintf_setup_from_params(get_mySubSystem()->getName(), nullptr, 0);
  }

  // 12, 13. The banner; the log directory.
  log_banner(state, full_name);
  free(full_name);
  prepare_log_directory();
  report_unusable_lock_directory();
  log_unknown_method_names();
  dprintf_print_categories();

  // 15. The wake-up pair, and host signals through it from now on.
  if (!core.connectAsyncPipe()) EXCEPT("Failed to create async pipe socket pair");
  core.bridgeHostSignals();
  state.started = true;
  core.setAddressesChangedListener(write_address_files);

  // 16, 17. Pid file, command sockets (which write the address files).
  if (dc_main_before_command_sockets) dc_main_before_command_sockets();
  // From here on, every way out removes what this daemon wrote: a start
  // that fails below (a command port in use) must not leave a pid file
  // naming a dead process, nor an address file clients would try.
  remove_daemon_files_at_any_exit();
  if (!state.pidFile.empty()) write_pid_file();
  remove_daemon_record_file();
  core.setSharedPortSocketName(options.sockName.c_str());
  core.SetupCommandSockets(options.commandPort);

  // 18-20. The standard table, with self-monitoring for the daemons that
  // keep statistics.
  register_standard_signals_and_timers(core);
  if (subsystem_keeps_daemon_stats(my_subsystem_type())) core.selfMonitor().EnableMonitoring();
  register_standard_commands(core);

  // 21, 22. Configuration of the core; the session-id stem for children.
  core.reloadConfig();
  pass_session_id_stem_to_children();

  // 23-25. The program's own start, then the loop for good.
  install_out_of_memory_handler();
  dc_main_init(hook_argc, hook_argv);
  // Started: from now on a fatal error goes to the log only.
  set_fatal_error_echo(false);
  state.serving = true;
  core.Driver();
  EXCEPT("returned from Driver()");
}

}  // namespace quarlo
