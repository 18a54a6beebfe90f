// Daemon-core pipes as pipe-end numbers: making them over host pipes, the
// pipe-end table, reads, writes and closing, and ends adopted from a parent.
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "quarlo_daemon_core.V6/pipes/pipe_table.h"

#include "quarlo_daemon_core.V6/lock/core_lock.h"
#include "quarlo_daemon_core.V6/pipes/pipe_end.h"
#include "quarlo_daemon_core.V6/registration/handler_table_host.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_platform/pipes/pipe_ends.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Rises by one with every Create_Pipe of the process.
std::atomic<unsigned> pipe_name_counter{0};

// The closing thread of a write end with bytes in flight: it delivers them
// (or meets the failure) and destroys the end.
int finish_closing(WritePipeEnd* end) {
  daemonCoreLock.lock();
  end->complete_write(false);
  daemonCoreLock.unlock();
  dprintf(D_DAEMONCORE, "finally closing pipe %p\n", static_cast<void*>(end));
  delete end;
  return 0;
}

// The end a read or write names, of the kind it needs; anything else is a
// programming error and fatal.
template <class End>
End* checked_end(const PipeTable& table, int pipe_end, int length, const char* operation,
                 const char* unknown_end_error, const char* kind_assertion) {
  if (length < 0) {
    dprintf(D_ALWAYS, "%s: invalid len: %d\n", operation, length);
    EXCEPT("%s", operation);
  }
  PipeEnd* end = nullptr;
  if (!table.lookupEnd(pipe_end - PIPE_INDEX_OFFSET, &end)) {
    dprintf(D_ALWAYS, "%s: invalid pipe_end: %d\n", operation, pipe_end);
    EXCEPT("%s", unknown_end_error);
  }
  auto* typed = dynamic_cast<End*>(end);
  if (!typed) EXCEPT("Assertion ERROR on (%s)", kind_assertion);
  return typed;
}

}  // namespace

PipeTable::PipeTable(HandlerTableHost& core, DaemonCoreStats& stats) : core_(core), stats_(stats) {}

void PipeTable::setCapacity(int pipe_size) {
  max_pipe_ = pipe_size ? pipe_size : 8;
  pipe_handle_table_.reserve(max_pipe_);
}

bool PipeTable::create(int ends[2], bool can_register_read, bool can_register_write,
                       bool nonblocking_read, bool nonblocking_write, unsigned pipe_size,
                       const char* pipe_name) {
  char name[96];
  if (!pipe_name) {
    dprintf(D_DAEMONCORE, "Entering Create_Pipe()\n");
    std::snprintf(name, sizeof name, "\\\\.\\pipe\\quarlo_pipe_%u_%u",
                  static_cast<unsigned>(core_.getpid()), pipe_name_counter.fetch_add(1));
    last_pipe_name_ = name;
    pipe_name = name;
  }
  dprintf(D_DAEMONCORE, "Entering Create_Named_Pipe()\n");
  int fds[2] = {-1, -1};
  if (!quarlo_platform::make_pipe(fds)) {
    dprintf(D_ALWAYS, "CreateNamedPipe(%s) error: %d\n", pipe_name, errno);
    return false;
  }
  // The host's buffer is the size asked for where it can be (a page at
  // least); a refusal keeps the default.
  if (pipe_size > 0) quarlo_platform::set_pipe_buffer_size(fds[1], static_cast<int>(pipe_size));
  const int size = static_cast<int>(pipe_size);
  auto* read_end = new ReadPipeEnd(fds[0], can_register_read, nonblocking_read, size);
  auto* write_end =
      new WritePipeEnd(fds[1], can_register_write || nonblocking_write, nonblocking_write, size);
  ends[0] = insertEnd(read_end) + PIPE_INDEX_OFFSET;
  ends[1] = insertEnd(write_end) + PIPE_INDEX_OFFSET;
  dprintf(D_DAEMONCORE, "Create_Pipe() success read_handle=%d write_handle=%d\n", ends[0], ends[1]);
  return true;
}

int PipeTable::adoptInherited(int descriptor, bool is_write, bool overlapped, bool nonblocking,
                              int pipe_size) {
  // Handed down inheritable; from here on only this process keeps it.
  quarlo_platform::descriptor_set_inheritable(descriptor, false);
  PipeEnd* end = is_write ? static_cast<PipeEnd*>(new WritePipeEnd(
                                descriptor, overlapped || nonblocking, nonblocking, pipe_size))
                          : new ReadPipeEnd(descriptor, overlapped, nonblocking, pipe_size);
  return insertEnd(end) + PIPE_INDEX_OFFSET;
}

int PipeTable::insertEnd(PipeEnd* end) {
  for (int i = 0; i <= max_pipe_handle_index_; ++i) {
    if (!pipe_handle_table_[i]) {
      pipe_handle_table_[i] = end;
      return i;
    }
  }
  ++max_pipe_handle_index_;
  if (static_cast<int>(pipe_handle_table_.size()) <= max_pipe_handle_index_) {
    pipe_handle_table_.resize(max_pipe_handle_index_ + 1, nullptr);
  }
  pipe_handle_table_[max_pipe_handle_index_] = end;
  return max_pipe_handle_index_;
}

bool PipeTable::lookupEnd(int index, PipeEnd** end) const {
  if (index < 0 || index > max_pipe_handle_index_ || !pipe_handle_table_[index]) return false;
  if (end) *end = pipe_handle_table_[index];
  return true;
}

void PipeTable::removeEnd(int index) {
  if (index < 0 || index > max_pipe_handle_index_) return;
  pipe_handle_table_[index] = nullptr;
  // Only by one, as the table always did.
  if (index == max_pipe_handle_index_) --max_pipe_handle_index_;
}

int PipeTable::descriptorOf(int pipe_end) const {
  PipeEnd* end = nullptr;
  return lookupEnd(pipe_end - PIPE_INDEX_OFFSET, &end) ? end->descriptor() : -1;
}

int PipeTable::read(int pipe_end, void* buffer, int length) {
  return checked_end<ReadPipeEnd>(*this, pipe_end, length, "Read_Pipe", "Read_Pipe", "rpe != 0")
      ->read(buffer, length);
}

int PipeTable::write(int pipe_end, const void* buffer, int length) {
  return checked_end<WritePipeEnd>(*this, pipe_end, length, "Write_Pipe",
                                   "Write_Pipe: invalid pipe end", "wpe != 0")
      ->write(buffer, length);
}

bool PipeTable::close(int pipe_end) {
  const int index = pipe_end - PIPE_INDEX_OFFSET;
  PipeEnd* end = nullptr;
  if (!lookupEnd(index, &end)) {
    dprintf(D_ALWAYS, "Close_Pipe on invalid pipe end: %d\n", pipe_end);
    EXCEPT("Close_Pipe error");
  }
  for (int i = 0; i < nPipe; ++i) {
    if (pipeTable[i].index != index) continue;
    if (cancel(pipe_end) != 1) EXCEPT("Assertion ERROR on (%s)", "result == 1");
    break;
  }
  auto* wpe = dynamic_cast<WritePipeEnd*>(end);
  if (wpe && wpe->has_data_in_flight()) {
    if (!quarlo_platform::HostThread::start([wpe] { return finish_closing(wpe); })) {
      // No thread to hand it to: finished here, the lock given up meanwhile.
      wpe->complete_write(false);
      delete wpe;
    }
  } else {
    delete end;
  }
  removeEnd(index);
  dprintf(D_DAEMONCORE, "Close_Pipe(pipe_end=%d) succeeded\n", pipe_end);
  return true;
}

int PipeTable::closeRegistered() {
  int closed = 0;
  while (nPipe > 0) {
    close(pipeTable[0].index + PIPE_INDEX_OFFSET);
    ++closed;
  }
  return closed;
}

int dc_close_descriptor(int descriptor) {
  if (descriptor >= PIPE_INDEX_OFFSET) {
    // Only a daemon core has pipe ends; the interface's own answer is false.
    if (daemonCore && daemonCore->Close_Pipe(descriptor)) return 0;
    errno = EBADF;
    return -1;
  }
  return quarlo_platform::close_descriptor(descriptor) == 0 ? 0 : -1;
}

}  // namespace quarlo
