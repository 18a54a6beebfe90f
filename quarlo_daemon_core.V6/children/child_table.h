// ChildTable: the records of the processes and threads this daemon started
// (and of those it adopted), by pid, and the exits the watcher threads have
// handed over and the loop has not yet handled, oldest first. The table
// owns its records. Only the thread holding daemonCoreLock touches it.
#pragma once

#include <cstddef>
#include <deque>
#include <unordered_map>
#include <vector>

#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

class ChildTable {
 public:
  struct ExitedChild {
    int pid;
    int exit_status;
  };

  ChildTable() { pidTable.reserve(7); }
  ~ChildTable() { deleteAll(); }
  ChildTable(const ChildTable&) = delete;
  ChildTable& operator=(const ChildTable&) = delete;

  // Takes ownership; a different record of the same pid is deleted.
  void insert(PidEntry* entry) {
    PidEntry*& slot = pidTable[entry->pid];
    if (slot && slot != entry) delete slot;
    slot = entry;
  }
  PidEntry* find(int pid) const {
    auto it = pidTable.find(pid);
    return it == pidTable.end() ? nullptr : it->second;
  }
  // Forgets the pid's record without deleting it.
  void erase(int pid) { pidTable.erase(pid); }
  size_t size() const { return pidTable.size(); }
  // Every record, in no order.
  std::vector<PidEntry*> records() const {
    std::vector<PidEntry*> out;
    out.reserve(pidTable.size());
    for (const auto& [pid, entry] : pidTable) out.push_back(entry);
    return out;
  }
  auto begin() { return pidTable.begin(); }
  auto end() { return pidTable.end(); }
  // A cancelled reaper is no child's reaper any more.
  void forgetReaper(int id) {
    for (auto& [pid, entry] : pidTable) {
      if (entry->reaper_id != id) continue;
      entry->reaper_id = 0;
      dprintf(D_FULLDEBUG, "Cancel_Reaper(%d) found PID %d using the canceled reaper\n", id, pid);
    }
  }
  void deleteAll() {
    for (auto& [pid, entry] : pidTable) delete entry;
    pidTable.clear();
  }

  // The exits handed over by the watchers (under daemonCoreLock).
  void pushExit(int pid, int exit_status) { exitedChildren.push_back({pid, exit_status}); }
  bool hasExits() const { return !exitedChildren.empty(); }
  ExitedChild takeExit() {
    const ExitedChild exited = exitedChildren.front();
    exitedChildren.pop_front();
    return exited;
  }
  size_t exitsWaiting() const { return exitedChildren.size(); }

 private:
  std::unordered_map<int, PidEntry*> pidTable;
  std::deque<ExitedChild> exitedChildren;
};

}  // namespace quarlo
