// HandlerTableHost: what the daemon core's handler tables need of the core
// they belong to, and nothing more: the statistics probe of a handler they
// register, the statistics block a run adds to, the check of the privilege
// state after a handler ran, the watcher threads that wait on a pipe end,
// and the daemon's process id. The daemon core answers it.
#pragma once

namespace quarlo {

class DaemonCoreStats;
class PidEntry;

class HandlerTableHost {
 public:
  virtual void registerRuntimeProbe(const char* kind, const char* name) = 0;
  virtual DaemonCoreStats& stats() = 0;
  virtual void checkHandlerPrivState() = 0;
  // Hands the record to a watcher thread, which flags it when it is ready.
  virtual int Add_To_Watcher(PidEntry* entry) = 0;
  virtual int getpid() const = 0;

 protected:
  ~HandlerTableHost() = default;
};

}  // namespace quarlo
