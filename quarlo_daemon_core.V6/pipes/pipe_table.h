// PipeTable: the daemon core's pipes, known by pipe-end numbers from
// PIPE_INDEX_OFFSET (65536) up, each end over a host pipe descriptor.
//
// Two tables. The end table holds every open end by index (its number less
// the offset), a ReadPipeEnd or a WritePipeEnd; a freed index is reused,
// lowest first. The registration table holds the ends the loop watches,
// each with its handler: watcher threads wait on them and the loop's pass
// runs the handlers of those found ready. Registered rows stay packed (a
// cancel moves the last row into the freed place). Only the thread holding
// daemonCoreLock touches the tables.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/registration/handler_slot.h"

namespace quarlo {

class DaemonCoreStats;
class HandlerTableHost;
class PidEntry;
class PipeEnd;

class PipeTable {
 public:
  PipeTable(HandlerTableHost& core, DaemonCoreStats& stats);
  PipeTable(const PipeTable&) = delete;
  PipeTable& operator=(const PipeTable&) = delete;

  // Room for this many ends before the end table grows; 0 takes 8.
  void setCapacity(int pipe_size);

  // A host pipe as two pipe-end numbers: ends[0] reads, ends[1] writes.
  // Without a name it is named from the process id and a counter (the
  // name is only logged).
  bool create(int ends[2], bool can_register_read, bool can_register_write, bool nonblocking_read,
              bool nonblocking_write, unsigned pipe_size, const char* pipe_name = nullptr);
  // The name the last unnamed create gave its pipe.
  const std::string& lastName() const { return last_pipe_name_; }
  // Takes over a host pipe descriptor (a parent's) as a read or write end;
  // its pipe-end number.
  int adoptInherited(int descriptor, bool is_write, bool overlapped, bool nonblocking,
                     int pipe_size);

  // The end table by index (a pipe-end number less the offset).
  int insertEnd(PipeEnd* end);
  bool lookupEnd(int index, PipeEnd** end) const;
  void removeEnd(int index);
  // The host descriptor of a pipe end; -1 for an unknown one.
  int descriptorOf(int pipe_end) const;

  // Reads and writes; an unknown end, or one of the other kind, is fatal.
  int read(int pipe_end, void* buffer, int length);
  int write(int pipe_end, const void* buffer, int length);
  // Cancels the end's registration and closes it; a write end with bytes in
  // flight is finished by a thread of its own. An unknown end is fatal;
  // otherwise always true.
  bool close(int pipe_end);
  // Closes every registered end; how many.
  int closeRegistered();

  // The handler runs on the loop when the end is ready: readable or hung up
  // for a read end, nothing in flight for a write end. The end, or -1.
  int registerPipe(int pipe_end, const char* pipe_description, PipeHandler handler,
                   PipeHandlercpp handlercpp, const char* handler_description, Service* service,
                   int handler_type, int permission, bool is_cpp);
  // 1, or 0 for an end that is not registered.
  int cancel(int pipe_end);
  // The loop's pass: runs the handlers of the ends the watchers found
  // ready; how many ran.
  int runReadyHandlers();
  int registeredCount() const { return nPipe; }

  // Frees every row and end once the watchers have stopped (the core's
  // destruction).
  void release();

 private:
  struct PipeEntry : HandlerSlot<PipeHandler, PipeHandlercpp> {
    int index = -1;  // into the end table; -1 for a free row
    int perm = 0;
    int handler_type = HANDLE_READ;
    bool call_handler = false;
    bool in_handler = false;
    PidEntry* pentry = nullptr;
  };

  HandlerTableHost& core_;
  DaemonCoreStats& stats_;
  // A deque: rows keep their place (their data slots) as the table grows.
  std::deque<PipeEntry> pipeTable;
  int nPipe = 0;
  int max_pipe_ = 0;
  std::vector<PipeEnd*> pipe_handle_table_;
  int max_pipe_handle_index_ = -1;
  std::string last_pipe_name_;
};

// Closes a descriptor, or a pipe end through the daemon core; 0 or -1
// (EBADF for a pipe end without a daemon core).
int dc_close_descriptor(int descriptor);

}  // namespace quarlo
