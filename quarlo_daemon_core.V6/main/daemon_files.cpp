// The files a running daemon keeps beside itself: the two address files,
// and their removal at exit with the pid file (pid_file.cpp) and the daemon
// record file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_daemon_core.V6/main/held_daemon_file.h"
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

// The address files this daemon wrote, held locked as the pid file is.
HeldDaemonFile held_address_files[2];

// The line that says another live daemon holds an address file.
std::string held_address_text(const std::string& path) {
  return "address file " + path + " is held by another running daemon";
}

// A daemon given a live daemon's address file must not start: it would
// send that daemon's clients here, and its exit would remove the file.
// It removes only what it wrote itself (its pid file) on the way out.
[[noreturn]] void refuse_to_start_beside(const std::string& path) {
  const std::string text =
      "DaemonCore: ERROR: " + held_address_text(path) + "; not starting a second one.\n";
  dprintf(D_ALWAYS, "%s", text.c_str());
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  remove_daemon_files();
  std::_Exit(1);
}

// The three lines, replaced whole (daemon_file_writer.h): a client never
// reads a partial address, and a failed write keeps the one it had. A file
// at the name that another running daemon holds is that daemon's: during
// the start it ends the start, later it stays as it is.
void write_one_address_file(HeldDaemonFile& held, const std::string& path, const char* address) {
  int found = -1;
  if (!names_held_file(path, held.descriptor) && held_by_another_process(path, found)) {
    quarlo_platform::close_descriptor(found);
    if (!daemon_main_state().serving) refuse_to_start_beside(path);
    say_daemon_file_failure(held_address_text(path) + "; it is left as it is");
    return;
  }
  const std::string text =
      std::string(address) + "\n" + own_version_string() + "\n" + own_platform_string() + "\n";
  write_held_daemon_file(held, path, text, "address file");
  if (found >= 0) quarlo_platform::close_descriptor(found);
}

const char* super_user_address(DaemonCore* core) {
  ReliSock* sock = core ? core->superUserCommandSocket() : nullptr;
  if (!sock) return nullptr;
  if (const char* text = sock->public_sinful_text()) return text;
  return sock->local_sinful_text();
}

// The process that asked for the removal at exit; a forked child that
// exits before its exec must not remove its parent's files.
quarlo_platform::ProcessId files_owner = 0;

void remove_files_of_owner() {
  if (quarlo_platform::current_process_id() == files_owner) remove_daemon_files();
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
    // setting: <SUBSYS>_ADDRESS_FILE, <SUBSYS>_SUPER_ADDRESS_FILE
    config_string_into(knob.c_str(), state.addressFiles[i]);
    // No address yet (no command socket, a shared-port address still to
    // come): nothing is written, not even the ".new" file; the file
    // appears when the contact information brings an address.
    if (state.addressFiles[i].empty() || !addresses[i]) continue;
    write_one_address_file(held_address_files[i], state.addressFiles[i], addresses[i]);
  }
}

void remove_daemon_record_file() {
  MyString knob;
  knob.assignFormatted("%s_DAEMON_AD_FILE", get_mySubSystem()->configName());
  std::string path;
  // setting: <SUBSYS>_DAEMON_AD_FILE
  if (config_string_into(knob.c_str(), path) && !path.empty()) std::remove(path.c_str());
}

void remove_daemon_files() {
  DaemonMainState& state = daemon_main_state();
  remove_pid_file();
  for (int i = 0; i < 2; ++i) {
    std::string& path = state.addressFiles[i];
    if (path.empty()) continue;
    remove_held_daemon_file(held_address_files[i], path, "address file",
                            "Removed address file %s\n");
    path.clear();
  }
  DaemonCore* core = DaemonCore::current();
  if (core && core->daemonRecordFile()) {
    const std::string& path = *core->daemonRecordFile();
    if (std::remove(path.c_str()) != 0) {
      const int error = errno;
      say_daemon_file_failure("Can't delete jovalin file " + path + " (" + strerror(error) + ")");
    } else if (dprintf_category_enabled(D_DAEMONCORE | D_VERBOSE)) {
      dprintf(D_DAEMONCORE | D_VERBOSE, "Removed local jovalin file %s\n", path.c_str());
    }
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
