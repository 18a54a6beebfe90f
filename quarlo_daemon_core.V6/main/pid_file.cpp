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
#include "quarlo_platform/files/files.h"
#include "quarlo_platform/files/locks.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/files/opening/daemon_file_writer.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// The pid file this daemon holds locked; -1 before the first write.
int held_pid_file = -1;

// Whether the descriptor still holds the file the path names.
bool names_held_file(const std::string& path, int fd) {
  quarlo_platform::FileStat open_file{};
  quarlo_platform::FileStat named{};
  return quarlo_platform::stat_descriptor(fd, &open_file) == 0 &&
         quarlo_platform::link_status(path.c_str(), &named) == 0 &&
         open_file.device == named.device && open_file.inode == named.inode;
}

// The first line of the file open on fd, without its end; "" when there
// is none yet.
std::string first_line(int fd) {
  char text[64] = {};
  if (quarlo_platform::seek_descriptor(fd, 0, quarlo_platform::SeekFrom::Start) != 0) return "";
  const int64_t n = quarlo_platform::read_descriptor(fd, text, sizeof text - 1);
  if (n <= 0) return "";
  std::string line(text, static_cast<size_t>(n));
  return line.substr(0, line.find('\n'));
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
  if (held_pid_file < 0 || !names_held_file(path, held_pid_file)) {
    found = quarlo_platform::open_own_file(path.c_str(), quarlo_platform::_O_RDWR, 0644);
    if (found >= 0 &&
        quarlo_platform::lock_whole_file(found, quarlo_platform::FileLockRequest::Try,
                                         quarlo_platform::FileLockAccess::Write) != 0 &&
        errno == EACCES) {
      const std::string pid = holder_pid(found);
      quarlo_platform::close_descriptor(found);
      if (held_pid_file < 0) refuse_to_start(path, pid);
      // The file this daemon held was taken away and another daemon holds
      // the new one: that one's pid stays.
      dprintf(D_ALWAYS, "%s\n", held_text(path, pid).c_str());
      return;
    }
  }
  // Written whole through a copy that is locked before it takes the name:
  // a reader never finds the file empty, a second daemon never finds it
  // unheld, and a failed write leaves the pid that was there.
  WholeFileReplacement how;
  how.before_rename = [](int fd) {
    return quarlo_platform::lock_whole_file(fd, quarlo_platform::FileLockRequest::Try,
                                            quarlo_platform::FileLockAccess::Write) == 0;
  };
  int written = -1;
  how.kept_descriptor = &written;
  const bool replaced = write_daemon_file(path, pid_line(), "pid file", how,
                                          held_pid_file < 0 ? "; running without a pid file" : "");
  if (found >= 0) quarlo_platform::close_descriptor(found);
  if (!replaced) return;
  if (held_pid_file >= 0) quarlo_platform::close_descriptor(held_pid_file);
  held_pid_file = written;
}

}  // namespace quarlo
