// A child's standard streams through daemon-core pipes: its output and
// error collected up to PIPE_BUFFER_MAX, text fed to its input until all of
// it is written.
#include <cerrno>
#include <cstring>
#include <string>

#include "quarlo_daemon_core.V6/children/child_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/pipes/pipe_table.h"
#include "quarlo_daemon_core.V6/processes/process_launcher.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// The most one pass of the output handler reads.
constexpr int kLargestOutputRead = 65536;

}  // namespace

// Moves data between the daemon and a child's standard streams, where index 0 is input, 1 output
// and 2 error, and -1 in std_pipes marks a closed stream. pipeHandler appends what the child
// writes to pipe_buf until end of file or the size limit. In the other direction feedStdinPipe
// stores the text and registers pipeFullWrite, which sends the rest from stdin_offset on each call
// and closes the pipe through finishStdinPipe. The buffers outlive the pipes, so
// collectedStdOutput still finds them after closing.
int PidEntry::pipeHandler(int pipe_end) {
  const int which = pipe_end == std_pipes[1] ? 1 : (pipe_end == std_pipes[2] ? 2 : -1);
  if (which < 0 || !launcher) {
    EXCEPT("IMPOSSIBLE: in pipeHandler() for pid %d with unknown fd %d", pid, pipe_end);
  }
  const char* name = which == 1 ? "stdout" : "stderr";
  if (!pipe_buf[which]) pipe_buf[which] = new std::string;
  std::string& buffer = *pipe_buf[which];
  const int max = launcher->pipeBufferMax();
  // The subtraction is signed and 64 bits wide, so a maximum lowered to 5000 after 10000 bytes
  // were collected gives -5000 and not a huge unsigned number.
  const int64_t room = int64_t{max} - static_cast<int64_t>(buffer.size());

  auto close_stream = [&] {
    launcher->pipes().close(std_pipes[which]);
    std_pipes[which] = -1;
  };
  // No room (the maximum lowered, or 0) counts as a full buffer.
  if (room <= 0) {
    dprintf(D_DAEMONCORE, "DC %s pipe closed for pid %d because max bytes (%d)read\n", name, pid,
            max);
    close_stream();
    return 1;
  }
  char chunk[kLargestOutputRead];
  // Never asks for more than still fits: with a maximum of 10240 and 10000 bytes collected, at
  // most 240 are read.
  const int wanted = static_cast<int>(room < kLargestOutputRead ? room : kLargestOutputRead);
  const int got = launcher->pipes().read(pipe_end, chunk, wanted);
  if (got > 0) {
    buffer.append(chunk, static_cast<size_t>(got));
    if (static_cast<int64_t>(buffer.size()) >= max) {
      dprintf(D_DAEMONCORE, "DC %s pipe closed for pid %d because max bytes (%d)read\n", name, pid,
              max);
      close_stream();
    }
    return 1;
  }
  if (got == 0) {
    // End of file: a pipe left open would be ready for ever.
    close_stream();
    return 1;
  }
  // Nothing to read at the moment is no failure; the pipe stays open for a later call.
  if (errno == EWOULDBLOCK || errno == EAGAIN) return 1;
  const int error = errno;
  dprintf(D_ALWAYS | D_FAILURE, "DC pipeHandler: read %s failed for pid %d: '%s' (errno: %d)\n",
          name, pid, std::strerror(error), error);
  return 0;
}

int PidEntry::pipeFullWrite(int pipe_end) {
  if (!launcher) return 0;
  if (pipe_buf[0]) {
    const std::string& text = *pipe_buf[0];
    const int total = static_cast<int>(text.size());
    // Sends only what is left. If the first pass of a 100000-byte text writes 65536, stdin_offset
    // becomes 65536 and the next pass offers 34464.
    const int written =
        launcher->pipes().write(pipe_end, text.data() + stdin_offset, total - stdin_offset);
    dprintf(D_DAEMONCORE,
            "DaemonCore::PidEntry::pipeFullWrite: Total bytes to write = %d, bytes written this "
            "pass = %d\n",
            total, written);
    if (written < 0) {
      // For these errors stdin_offset stays as it was, so the next call offers the same bytes
      // again. After other errors the pipe is closed and the rest of the text is not sent.
      if (errno == EINTR || errno == EAGAIN) {
        dprintf(D_DAEMONCORE | D_FULLDEBUG,
                "DaemonCore::PidEntry::pipeFullWrite: Failed to write to fd %d (errno = %d).  "
                "Will try again.\n",
                pipe_end, errno);
      } else {
        dprintf(D_ALWAYS,
                "DaemonCore::PidEntry::pipeFullWrite: Unable to write to fd %d (errno = %d).  "
                "Aborting write attempts.\n",
                pipe_end, errno);
        launcher->finishStdinPipe(pid);
      }
      return 0;
    }
    stdin_offset += written;
  }
  // Closing once everything is out lets the child see the end of its input. An empty text gets
  // there as soon as its write returns 0.
  if (!pipe_buf[0] || stdin_offset == static_cast<int>(pipe_buf[0]->size())) {
    dprintf(D_DAEMONCORE, "DaemonCore::PidEntry::pipeFullWrite: Closing Stdin Pipe\n");
    launcher->finishStdinPipe(pid);
  }
  return 0;
}

int ProcessLauncher::feedStdinPipe(int pid, const char* text) {
  PidEntry* entry = children_.find(pid);
  // Once the input pipe has been closed it takes no more text, even though pipe_buf[0] may still
  // exist.
  if (!entry || entry->std_pipes[0] == -1) return -1;
  if (entry->pipe_buf[0]) {
    // An earlier text is still going out: this one follows it.
    entry->pipe_buf[0]->append(text ? text : "");
    return 0;
  }
  entry->pipe_buf[0] = new std::string(text ? text : "");
  entry->stdin_offset = 0;
  // Registered once, with the first text; later texts are only appended and the same handler sends
  // them. The child's entry is the service object, so it has to outlive the registration.
  pipes_.registerPipe(entry->std_pipes[0], "DC stdin pipe", nullptr,
                      static_cast<PipeHandlercpp>(&PidEntry::pipeFullWrite),
                      "Guarantee all data written to pipe", entry, HANDLE_WRITE, ALLOW, true);
  return 0;
}

bool ProcessLauncher::finishStdinPipe(int pid) {
  PidEntry* entry = children_.find(pid);
  if (!entry || entry->std_pipes[0] == -1) return false;
  const bool closed = pipes_.close(entry->std_pipes[0]);
  // Marked closed only when the close worked, so after a failure a further call can try again.
  if (closed) entry->std_pipes[0] = -1;
  return closed;
}

const std::string* ProcessLauncher::collectedStdOutput(int pid, int index) const {
  const PidEntry* entry = children_.find(pid);
  if (!entry || index < 0 || index > 2) return nullptr;
  // Hands out the entry's own string, not a copy; it is null when nothing was stored for that
  // stream.
  return entry->pipe_buf[index];
}

}  // namespace quarlo
