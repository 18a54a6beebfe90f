// HandlerTableHost: what the daemon core's handler tables ask of rooms above
// theirs, and nothing more: the check of the privilege state after a
// handler ran, the watcher threads that wait on a pipe end, the daemon's
// process id, and for the socket table the loop's wake-up and whether the
// command sockets sit behind the shared port. The daemon core answers it;
// the statistics block, a room below, is handed to each table directly.
#pragma once

namespace quarlo {

class PidEntry;

class HandlerTableHost {
 public:
  virtual void checkHandlerPrivState() = 0;
  // Hands the record to a watcher thread, which flags it when it is ready.
  virtual int Add_To_Watcher(PidEntry* entry) = 0;
  virtual int getpid() const = 0;
  // Ends the loop's current wait.
  virtual bool Wake_up_select() = 0;
  // The daemon's commands come through the shared port: a socket without
  // a handler is then no command socket of its own.
  virtual bool hasSharedPortEndpoint() const = 0;

 protected:
  ~HandlerTableHost() = default;
};

}  // namespace quarlo
