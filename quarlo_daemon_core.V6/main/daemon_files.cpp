// The files a running daemon keeps beside itself: the two address files,
// and their removal at exit with the pid file (pid_file.cpp) and the daemon
// record file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/opening/daemon_file_writer.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

// The three lines, replaced whole (daemon_file_writer.h): a client never
// reads a partial address, and a failed write keeps the one it had.
void write_one_address_file(const std::string& path, const char* address) {
  const std::string text =
      std::string(address) + "\n" + own_version_string() + "\n" + own_platform_string() + "\n";
  write_daemon_file(path, text, "address file");
}

const char* super_user_address(DaemonCore* core) {
  ReliSock* sock = core ? core->superUserCommandSocket() : nullptr;
  if (!sock) return nullptr;
  if (const char* text = sock->public_sinful_text()) return text;
  return sock->local_sinful_text();
}

// Set once the pid file is gone: the name stays known (a reconfiguration
// still running on another thread may read it) but is not removed twice.
bool pid_file_removed = false;

// The process that asked for the removal at exit; a forked child that
// exits before its exec must not remove its parent's files.
quarlo_platform::ProcessId files_owner = 0;

void remove_files_of_owner() {
  if (quarlo_platform::current_process_id() == files_owner) remove_daemon_files();
}

// Removes one file, logging as the exit path does.
void remove_logged(const std::string& path, const char* what, const char* removed_line) {
  if (std::remove(path.c_str()) != 0) {
    dprintf(D_ALWAYS, "DaemonCore: ERROR: Can't delete %s %s\n", what, path.c_str());
  } else if (dprintf_category_enabled(D_DAEMONCORE | D_VERBOSE)) {
    dprintf(D_DAEMONCORE | D_VERBOSE, removed_line, path.c_str());
  }
}

}  // namespace

void write_address_files() {
  DaemonMainState& state = daemon_main_state();
  SubsystemInfo* subsystem = get_mySubSystem();
  std::string prefix = subsystem->configName();
  if (const char* local = subsystem->getLocalName()) prefix = std::string(local) + "." + prefix;

  DaemonCore* core = DaemonCore::current();
  const char* address = nullptr;
  if (core) {
    address = core->privateCommandAddress();
    if (!address) address = core->publicCommandAddress();
  }
  const char* knobs[2] = {"%s_ADDRESS_FILE", "%s_SUPER_ADDRESS_FILE"};
  const char* addresses[2] = {address, super_user_address(core)};
  for (int i = 0; i < 2; ++i) {
    MyString knob;
    knob.assignFormatted(knobs[i], prefix.c_str());
    state.addressFiles[i].clear();
    config_string_into(knob.c_str(), state.addressFiles[i]);
    // No address yet (no command socket, a shared-port address still to
    // come): nothing is written, not even the ".new" file; the file
    // appears when the contact information brings an address.
    if (state.addressFiles[i].empty() || !addresses[i]) continue;
    write_one_address_file(state.addressFiles[i], addresses[i]);
  }
}

void remove_daemon_record_file() {
  MyString knob;
  knob.assignFormatted("%s_DAEMON_AD_FILE", get_mySubSystem()->configName());
  std::string path;
  if (config_string_into(knob.c_str(), path) && !path.empty()) std::remove(path.c_str());
}

void remove_daemon_files() {
  DaemonMainState& state = daemon_main_state();
  if (!state.pidFile.empty() && !pid_file_removed) {
    remove_logged(state.pidFile, "pid file", "Removed pid file %s\n");
    pid_file_removed = true;
  }
  for (std::string& path : state.addressFiles) {
    if (path.empty()) continue;
    remove_logged(path, "address file", "Removed address file %s\n");
    path.clear();
  }
  DaemonCore* core = DaemonCore::current();
  if (core && core->daemonRecordFile()) {
    remove_logged(*core->daemonRecordFile(), "jovalin file", "Removed local jovalin file %s\n");
    core->forgetDaemonRecordFile();
  }
}

void remove_daemon_files_at_any_exit() {
  if (files_owner != 0) return;
  files_owner = quarlo_platform::current_process_id();
  std::atexit(remove_files_of_owner);
  set_fatal_error_cleanup(remove_files_of_owner);
}

}  // namespace quarlo
