/*
 * Ties a file on disk to an open, locked descriptor, so that a daemon can tell later whether the
 * name still leads to its own file. write_pid_file, for one, compares the name with its
 * descriptor, probes for another holder and then writes; a successful write leaves the new
 * descriptor and the text in HeldDaemonFile. Removal goes back to both to decide whether the file
 * may go. That struct is the only state kept between calls, and the caller owns it.
 */
#include "quarlo_daemon_core.V6/main/held_daemon_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "quarlo_platform/files/files.h"
#include "quarlo_platform/files/locks.h"
#include "quarlo_utils/files/opening/daemon_file_writer.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

bool names_held_file(const std::string& path, int descriptor) {
  quarlo_platform::FileStat open_file{};
  quarlo_platform::FileStat named{};
  return descriptor >= 0 && quarlo_platform::stat_descriptor(descriptor, &open_file) == 0 &&
         quarlo_platform::link_status(path.c_str(), &named) == 0 &&
         open_file.device == named.device && open_file.inode == named.inode;
}

// Only EACCES counts as held: a lock call that fails for another reason gives false, as does one
// that gets the lock, and `found` stays open in both cases. errno has to be read straight after
// the lock call.
bool held_by_another_process(const std::string& path, int& found) {
  found = quarlo_platform::open_own_file(path.c_str(), quarlo_platform::_O_RDWR, 0644);
  return found >= 0 &&
         quarlo_platform::lock_whole_file(found, quarlo_platform::FileLockRequest::Try,
                                          quarlo_platform::FileLockAccess::Write) != 0 &&
         errno == EACCES;
}

std::string read_from_start(int descriptor, size_t limit) {
  if (quarlo_platform::seek_descriptor(descriptor, 0, quarlo_platform::SeekFrom::Start) != 0) {
    return "";
  }
  std::string text(limit, '\0');
  size_t got = 0;
  // A read may return less than was asked for, so the loop runs until the limit, the end of the
  // file or an error other than EINTR. With a limit of 63 and a file of "4711" and a newline, the
  // first read gives 5, the next 0, and the text is cut to 5 bytes.
  while (got < limit) {
    const int64_t n = quarlo_platform::read_descriptor(descriptor, &text[got], limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

bool write_held_daemon_file(HeldDaemonFile& held, const std::string& path,
                            const std::string& content, const char* what, const char* after,
                            bool reported_as_opened) {
  WholeFileReplacement how;
  how.reported_as_opened = reported_as_opened;
  how.before_rename = [](int fd) {
    return quarlo_platform::lock_whole_file(fd, quarlo_platform::FileLockRequest::Try,
                                            quarlo_platform::FileLockAccess::Write) == 0;
  };
  int written = -1;
  how.kept_descriptor = &written;
  if (!write_daemon_file(path, content, what, how, after)) return false;
  // Closing the earlier descriptor waits for success, so a failed write costs neither it nor its
  // lock.
  if (held.descriptor >= 0) quarlo_platform::close_descriptor(held.descriptor);
  held.descriptor = written;
  held.content = content;
  return true;
}

namespace {

// Whether the file at the path is the one held and holds what was written
// (one byte more tells a file that grew from it). The held descriptor may
// be open for writing only: the file is read through a new one, whose open
// never blocks (a fifo put at the name) and never follows a link.
bool still_own_file(const HeldDaemonFile& held, const std::string& path) {
  const int descriptor = quarlo_platform::open_regular_file_to_read(path.c_str(), false);
  if (descriptor < 0) return false;
  quarlo_platform::FileStat named{};
  quarlo_platform::FileStat written{};
  // The text is compared as well because a file rewritten in place keeps its device and inode.
  const bool own = quarlo_platform::stat_descriptor(descriptor, &named) == 0 &&
                   quarlo_platform::stat_descriptor(held.descriptor, &written) == 0 &&
                   named.device == written.device && named.inode == written.inode &&
                   read_from_start(descriptor, held.content.size() + 1) == held.content;
  quarlo_platform::close_descriptor(descriptor);
  return own;
}

}  // namespace

void remove_held_daemon_file(HeldDaemonFile& held, const std::string& path, const char* what,
                             const char* removed_line) {
  if (held.descriptor < 0) return;
  if (!still_own_file(held, path)) {
    dprintf(D_ALWAYS,
            "DaemonCore: %s %s is no longer the one this daemon wrote; it is left in place\n", what,
            path.c_str());
  } else if (quarlo_platform::remove_file(path.c_str()) != 0) {
    // Saved first, since building the message may change errno.
    const int error = errno;
    say_daemon_file_failure("Can't delete " + std::string(what) + " " + path + " (" +
                            strerror(error) + ")");
  } else if (dprintf_category_enabled(D_DAEMONCORE | D_VERBOSE)) {
    // removed_line is the format string here, so it must take exactly one %s, the path.
    dprintf(D_DAEMONCORE | D_VERBOSE, removed_line, path.c_str());
  }
  // The descriptor stays open until the removal has been tried, and the -1 makes a second call
  // return at once.
  quarlo_platform::close_descriptor(held.descriptor);
  held.descriptor = -1;
}

}  // namespace quarlo
