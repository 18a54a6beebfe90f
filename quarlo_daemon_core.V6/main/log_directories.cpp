// The directories a daemon starts in: "-log" and "-append", the dynamic
// directories of "-dynamic", the change into LOG with the crash report
// pointed there, and the crash-report switch.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_daemon_core.V6/crash/crash_reporter.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_daemon_core.V6/main/daemon_main_steps.h"
#include "quarlo_platform/files/directories.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/setenv.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/product_word.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

std::string knob_value(const char* name) {
  std::string value;
  // setting: read by knob_value
  config_string_into(name, value);
  return value;
}

// Sets one environment entry for the children; a failure ends the process
// with status 4.
void set_environment_entry(const std::string& entry) {
  if (!SetEnv(entry.c_str())) {
    std::fprintf(stderr, "ERROR: Can't add %s to the environment!\n", entry.c_str());
    std::exit(4);
  }
}

}  // namespace

void ensure_directory(const char* path) {
  quarlo_platform::FileStat status{};
  if (quarlo_platform::stat_path(path, &status) != 0) {
    if (quarlo_platform::make_directory(path, 0777) != 0) {
      const int error = errno;
      std::fprintf(stderr, "DaemonCore: ERROR: can't create directory %s\n", path);
      std::fprintf(stderr, "\terrno: %d (%s)\n", error, std::strerror(error));
      std::exit(1);
    }
    return;
  }
  if (!quarlo_platform::mode_is_directory(status.mode)) {
    std::fprintf(stderr, "DaemonCore: ERROR: %s exists and is not a directory.\n", path);
    std::exit(1);
  }
}

void use_log_directory(const std::string& log_dir) {
  insert_config_knob("LOG", log_dir.c_str());
  ensure_directory(log_dir.c_str());
}

void set_log_append(const std::string& append) {
  MyString knob;
  knob.assignFormatted("%s_LOG", get_mySubSystem()->getName());
  std::string value;
  // setting: <SUBSYS>_LOG
  if (!config_string_into(knob.c_str(), value)) EXCEPT("%s not defined!", knob.c_str());
  const std::string appended = value + "." + append;
  insert_config_knob(knob.c_str(), appended.c_str());
  if (const char* local = get_mySubSystem()->getLocalName()) {
    insert_config_knob((std::string(local) + "." + knob.c_str()).c_str(), appended.c_str());
  }
}

void setup_dynamic_directories() {
  const DaemonMainState& state = daemon_main_state();
  if (!state.dynamicDirs) return;
  if (config_bool("ALREADY_CREATED_LOCAL_DYNAMIC_DIRECTORIES", false)) return;
  const std::string suffix =
      std::string(local_host_address(ADDRESS_PROTOCOL_PRIMARY).ip_text().c_str()) + "-" +
      std::to_string(DaemonCore::current()->getpid());
  dprintf(D_DAEMONCORE | 0x100, "Using dynamic directories with suffix: %s\n", suffix.c_str());
  const char* lower = product_word->lower;
  // Entries are appended a piece at a time: g++ 12 warns (-Wrestrict,
  // wrongly) on "_" + std::string(...) + ... written as one expression.
  for (const char* knob : {"LOG", "SPOOL", "EXECUTE"}) {
    // setting: LOG, SPOOL, EXECUTE
    const std::string value = knob_value(knob);
    if (value.empty()) continue;
    const std::string directory = value + "." + suffix;
    ensure_directory(directory.c_str());
    insert_config_knob(knob, directory.c_str());
    std::string variable = "_";
    variable.append(lower).append("_").append(knob).append("=").append(directory);
    set_environment_entry(variable);
  }
  const std::string startd_name = knob_value("STARTD_NAME");
  std::string entry = "_";
  entry.append(lower)
      .append("_STARTD_NAME=")
      .append(std::to_string(DaemonCore::current()->getpid()));
  if (!startd_name.empty()) entry.append("@").append(startd_name);
  set_environment_entry(entry);
  dprintf(D_DAEMONCORE | 0x100, "Using dynamic directories and setting env %s\n", entry.c_str());
  set_environment_entry("_quarlo_ALREADY_CREATED_LOCAL_DYNAMIC_DIRECTORIES=TRUE");
}

void install_core_handling() {
  // The process error mode has no counterpart here; the crash report is
  // the part that remains.
  if (config_bool_quick("CREATE_CORE_FILES", true)) {
    // Where the environment keeps the reporter off (a sanitizer build whose
    // own fault reports stay in charge), the configuration does not put it
    // back.
    if (crash_reporter_wanted_at_startup()) process_crash_reporter().enable();
  } else {
    process_crash_reporter().disable();
  }
}

void report_unusable_lock_directory() {
  const std::string lock = knob_value("LOCK");
  if (lock.empty()) return;
  quarlo_platform::FileStat status{};
  const char* why = nullptr;
  if (quarlo_platform::stat_path(lock.c_str(), &status) != 0) {
    why = std::strerror(errno);
  } else if (!quarlo_platform::mode_is_directory(status.mode)) {
    why = "not a directory";
  }
  if (!why) return;
  // Nothing else says it: the lock files are simply not made, and logs
  // shared between processes go unlocked.
  dprintf(D_ALWAYS,
          "DaemonCore: ERROR: the LOCK folder %s cannot be used (%s); it must exist: the log's "
          "lock files are made there\n",
          lock.c_str(), why);
}

void prepare_log_directory() {
  DaemonMainState& state = daemon_main_state();
  const std::string log = knob_value("LOG");
  if (log.empty()) {
    dprintf(D_FULLDEBUG, "No LOG directory specified in config file(s), not calling chdir()\n");
    return;
  }
  if (quarlo_platform::change_directory(log.c_str()) != 0) {
    if (stricmp_ascii(get_mySubSystem()->getName(), "KBDD") == 0) {
      dprintf(D_FULLDEBUG,
              "chdir() to LOG directory failed for KBDD, cannot drop core in LOG dir\n");
      return;
    }
    EXCEPT("cannot chdir to dir <%s>", log.c_str());
  }
  state.coreDir = log;
  state.coreFileName = knob_value("CORE_FILE_NAME");
  const std::string core_path =
      log + "/" + (state.coreFileName.empty() ? "core.WIN32" : state.coreFileName);
  CrashReporter& reporter = process_crash_reporter();
  reporter.setReportPath(core_path.c_str());
  if (const DaemonCore* core = DaemonCore::current()) reporter.setReportPid(core->getpid());
  const std::string bin = knob_value("BIN");
  if (!bin.empty()) SetEnv("_NT_SYMBOL_PATH", bin.c_str());
}

}  // namespace quarlo
