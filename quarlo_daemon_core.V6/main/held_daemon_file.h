// A file a daemon writes for other programs to read and holds locked while
// it runs (its pid file, its address files). The lock tells a second daemon
// given the same name that the file is a live daemon's; what was written,
// and the file it was written to, tell this daemon at exit whether the file
// at the name is still its own to remove.
#pragma once

#include <string>

namespace quarlo {

struct HeldDaemonFile {
  int descriptor = -1;  // the written file, locked; -1 before the first write
  std::string content;  // what was written to it
};

// Whether the descriptor holds the file the path names now: the same device
// and inode, a link at the name not followed.
bool names_held_file(const std::string& path, int descriptor);

// Opens the file at the path, when there is one, and tries its lock: true
// when another process holds it. The descriptor goes to `found` (-1 when
// nothing opened) for the caller to close: a lock taken here is kept until
// the caller's new file stands at the name, so no second daemon takes the
// old one meanwhile.
bool held_by_another_process(const std::string& path, int& found);

// The first `limit` bytes of the file open on the descriptor, read from its
// start; "" when none can be read.
std::string read_from_start(int descriptor, size_t limit);

// Replaces the file at the path with `content` (daemon_file_writer.h), the
// new file locked before it takes the name; `held` then holds it, the file
// held before given up. False, after saying why with `after` appended, when
// the file could not be replaced: `held` is unchanged. `reported_as_opened`
// as in WholeFileReplacement.
bool write_held_daemon_file(HeldDaemonFile& held, const std::string& path,
                            const std::string& content, const char* what, const char* after = "",
                            bool reported_as_opened = false);

// Removes the file at the path when it is still the one `held` wrote: the
// same file, holding what was written. Another file at the name (a second
// daemon's, or one written over) stays, and the log says so. A removal that
// fails says the host's reason in the log and, in the foreground, on
// standard error. `held` is given up either way.
void remove_held_daemon_file(HeldDaemonFile& held, const std::string& path, const char* what,
                             const char* removed_line);

}  // namespace quarlo
