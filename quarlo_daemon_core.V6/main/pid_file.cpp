// The pid file: written at start-up and at every reconfiguration, and held
// locked while the daemon runs, so that a second daemon given the same file
// refuses to start instead of taking over the first one's files. Each write
// replaces the file whole (daemon_file_writer.h), so `kill "$(cat FILE)"`
// finds the pid while the daemon runs, whatever a rewrite meets.
//
// The pid file's directory may be another account's: the file is never
// opened through a link at its name, and a file of another account found
// there is never written (the new file replaces it).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_daemon_core.V6/main/held_daemon_file.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_platform/files/locks.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// The pid file this daemon holds locked; no descriptor before the first
// write.
HeldDaemonFile held_pid_file;

// Set once the pid file is gone: the name stays known (a reconfiguration
// still running on another thread may read it) but is not removed twice.
bool pid_file_removed = false;

// The first line of the file open on fd, without its end; "" when there
// is none yet.
std::string first_line(int fd) {
  const std::string text = read_from_start(fd, 63);
  return text.substr(0, text.find('\n'));
}

// The pid the holder wrote; it writes just after it takes the lock, so an
// empty file is given a moment.
std::string holder_pid(int fd) {
  for (int wait = 0; wait < 100; ++wait) {
    const std::string pid = first_line(fd);
    if (!pid.empty()) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "unknown";
}

// The pid line of this daemon.
std::string pid_line() {
  const DaemonCore* core = DaemonCore::current();
  const unsigned long pid =
      static_cast<unsigned long>(core ? core->getpid() : quarlo_platform::current_process_id());
  return std::to_string(pid) + "\n";
}

// The line that says another live daemon holds the file.
std::string held_text(const std::string& path, const std::string& pid) {
  return "DaemonCore: ERROR: pid file " + path + " is held by another running daemon (pid " + pid +
         ")";
}

// At start-up this daemon must not run beside the holder: it would
// overwrite the address files and share the log.
[[noreturn]] void refuse_to_start(const std::string& path, const std::string& pid) {
  const std::string text = held_text(path, pid) + "; not starting a second one.\n";
  dprintf(D_ALWAYS, "%s", text.c_str());
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  // Not through daemon_exit: the files it would remove are the holder's.
  std::_Exit(1);
}

}  // namespace

void write_pid_file() {
  const DaemonMainState& state = daemon_main_state();
  if (state.pidFile.empty()) return;
  const std::string& path = state.pidFile;
  // The file at the name, unless it is the one held here: another daemon
  // may hold it. Its lock is kept until the new file stands in its place.
  int found = -1;
  if (!names_held_file(path, held_pid_file.descriptor) && held_by_another_process(path, found)) {
    const std::string pid = holder_pid(found);
    quarlo_platform::close_descriptor(found);
    if (held_pid_file.descriptor < 0) refuse_to_start(path, pid);
    // The file this daemon held was taken away and another daemon holds
    // the new one: that one's pid stays.
    dprintf(D_ALWAYS, "%s\n", held_text(path, pid).c_str());
    return;
  }
  // Written whole through a copy that is locked before it takes the name:
  // a reader never finds the file empty, a second daemon never finds it
  // unheld, and a failed write leaves the pid that was there.
  write_held_daemon_file(held_pid_file, path, pid_line(), "pid file",
                         held_pid_file.descriptor < 0 ? "; running without a pid file" : "", true);
  if (found >= 0) quarlo_platform::close_descriptor(found);
}

void remove_pid_file() {
  const DaemonMainState& state = daemon_main_state();
  if (state.pidFile.empty() || pid_file_removed) return;
  remove_held_daemon_file(held_pid_file, state.pidFile, "pid file", "Removed pid file %s\n");
  pid_file_removed = true;
}

}  // namespace quarlo
