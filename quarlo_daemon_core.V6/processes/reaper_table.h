// ReaperTable: the handlers called when a child process or thread exits,
// known by reaper id.
//
// Ids are handed out from 1 upwards and never reused; a freed row is. A
// registration with an id that was handed out replaces that reaper's
// handler. The default reaper, when one is assigned, takes the exits of
// processes the child table does not know. Only the thread holding
// daemonCoreLock touches the table.
#pragma once

#include <cstdint>
#include <vector>

#include "quarlo_daemon_core.V6/registration/handler_slot.h"

namespace quarlo {

class HandlerTableHost;

struct ReapEntry : HandlerSlot<ReaperHandler, DaemonCoreInterface::ServiceReaperHandler> {
  int num = 0;
};

class ReaperTable {
 public:
  explicit ReaperTable(HandlerTableHost& core);
  ReaperTable(const ReaperTable&) = delete;
  ReaperTable& operator=(const ReaperTable&) = delete;

  // At most this many rows; 0 takes the default, 100.
  void setCapacity(int reaper_size);
  // id -1 registers a new reaper; the id, or 0 for an id that was never
  // handed out.
  int registerEntry(int id, const char* reaper_description, ReaperHandler handler,
                    DaemonCoreInterface::ServiceReaperHandler handlercpp,
                    const char* handler_description, Service* service, bool is_cpp);
  bool isRegistered(int id) const;
  // Frees the reaper's row; false for an id that is not registered.
  bool cancel(int id);
  // Calls the reaper of an exit; an exit without one is only logged.
  void invoke(int reaper_id, const char* what_exited, int pid, int exit_status);
  // The handler description of a registered reaper; null when none.
  const char* handlerDescription(int id) const;
  int nextId() const { return next_reap_id_; }
  void setDefault(int id) { default_reaper_ = id; }
  int defaultId() const { return default_reaper_; }
  void log(uint32_t flags, const char* indent = nullptr) const;
  // Frees every row's descriptions (the core's destruction).
  void release();

 private:
  HandlerTableHost& core_;
  std::vector<ReapEntry> reap_table_;
  int n_reap_ = 0;
  int max_reap_ = 0;
  int next_reap_id_ = 1;
  int default_reaper_ = -1;
};

}  // namespace quarlo
