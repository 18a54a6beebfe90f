// The reaper table: registration, cancellation, the default reaper and the
// call of a reaper when a child or thread has exited.
#include "quarlo_daemon_core.V6/processes/reaper_table.h"

#include <cstdlib>

#include "quarlo_daemon_core.V6/registration/handler_data.h"
#include "quarlo_daemon_core.V6/registration/handler_table_host.h"
#include "quarlo_daemon_core.V6/registration/table_dumps.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

// Keeps reapers in a vector where the first n_reap_ rows count and num 0 marks a free one.
// registerEntry picks a row and an id, invoke looks the id up when something has exited, and
// cancel frees the row by zeroing its num. setCapacity has to run before the first registration:
// max_reap_ starts at 0, and a new reaper would end in EXCEPT.
ReaperTable::ReaperTable(HandlerTableHost& core) : core_(core) { reap_table_.resize(4); }

void ReaperTable::setCapacity(int reaper_size) { max_reap_ = reaper_size ? reaper_size : 100; }

void ReaperTable::release() {
  // Walks the whole vector, free rows included, because cancel leaves a row's descriptions in
  // place. The pointers are nulled so that a second call frees nothing twice.
  for (ReapEntry& entry : reap_table_) {
    forget_handler_data_slot(&entry.data_ptr);
    std::free(entry.descrip);
    std::free(entry.handler_descrip);
    entry.descrip = nullptr;
    entry.handler_descrip = nullptr;
  }
}

int ReaperTable::registerEntry(int id, const char* reaper_description, ReaperHandler handler,
                               DaemonCoreInterface::ServiceReaperHandler handlercpp,
                               const char* handler_description, Service* service, bool is_cpp) {
  int slot = -1;
  if (id == -1) {
    // A free slot below the high-water mark is reused before the table
    // counts as full.
    for (int i = 0; i < n_reap_ && slot < 0; ++i) {
      if (reap_table_[i].num == 0) slot = i;
    }
    if (slot < 0) {
      if (n_reap_ >= max_reap_) {
        dprintf(D_ALWAYS, "Unable to register reaper with description: %s\n",
                reaper_description ? reaper_description : "[Not specified]");
        EXCEPT("# of reaper handlers exceeded specified maximum");
      }
      slot = n_reap_++;
      // Growing may move the rows, so the reference to the chosen row is taken only after this.
      if (static_cast<int>(reap_table_.size()) < n_reap_) reap_table_.resize(n_reap_);
    }
    // With rows holding ids 1, 0 and 3, the free slot 1 is taken but the new reaper gets id 4.
    // Whoever still holds the cancelled id 2 cannot reach it.
    id = next_reap_id_++;
  } else {
    if (id < 1) return 0;
    for (int i = 0; i < n_reap_ && slot < 0; ++i) {
      if (reap_table_[i].num == id) slot = i;
    }
    // A cancelled id has no row any more, so it gives 0 just as an unknown one does.
    if (slot < 0) return 0;
  }
  ReapEntry& row = reap_table_[slot];
  row.num = id;
  row.fill(handler, handlercpp, is_cpp, service, reaper_description, handler_description);
  lastRegisteredData = &row.data_ptr;
  log(D_DAEMONCORE | D_FULLDEBUG);
  return id;
}

bool ReaperTable::isRegistered(int id) const {
  // Free rows hold num 0, so a lookup of id 0 would otherwise match one of them.
  if (id < 1) return false;
  for (int i = 0; i < n_reap_; ++i) {
    if (reap_table_[i].num == id) return true;
  }
  return false;
}

const char* ReaperTable::handlerDescription(int id) const {
  const char* description = nullptr;
  for (int i = 0; i < n_reap_; ++i) {
    if (reap_table_[i].num == id && reap_table_[i].handler_descrip) {
      description = reap_table_[i].handler_descrip;
    }
  }
  return description;
}

bool ReaperTable::cancel(int id) {
  int slot = -1;
  for (int i = 0; i < n_reap_ && slot < 0; ++i) {
    // The test for a positive id keeps id 0 from matching a row that is already free.
    if (id > 0 && reap_table_[i].num == id) slot = i;
  }
  if (slot < 0) {
    dprintf(D_ALWAYS, "Cancel_Reaper(%d) called on unregistered reaper.\n", id);
    return false;
  }
  ReapEntry& row = reap_table_[slot];
  row.num = 0;
  row.handler = nullptr;
  row.handlercpp = nullptr;
  row.service = nullptr;
  forget_handler_data_slot(&row.data_ptr);
  row.data_ptr = nullptr;
  return true;
}

void ReaperTable::invoke(int reaper_id, const char* what_exited, int pid, int exit_status) {
  ReapEntry* row = nullptr;
  for (int i = 0; reaper_id > 0 && i < n_reap_ && !row; ++i) {
    // A row counts only with a handler of either kind, and the call below relies on that. The
    // default reaper is not consulted here, so the caller has to pass its id when it wants it.
    if (reap_table_[i].num == reaper_id && (reap_table_[i].handler || reap_table_[i].handlercpp)) {
      row = &reap_table_[i];
    }
  }
  if (!row) {
    dprintf(D_DAEMONCORE, "DaemonCore: %s %lu exited with status %d; no registered reaper\n",
            what_exited, static_cast<unsigned long>(pid), exit_status);
    return;
  }
  currentHandlerData = &row->data_ptr;
  dprintf(D_COMMAND, "DaemonCore: %s %lu exited with status %d, invoking reaper %d <%s>\n",
          what_exited, static_cast<unsigned long>(pid), exit_status, reaper_id,
          row->handler_descrip ? row->handler_descrip : "<NULL>");
  // The handler may register or cancel reapers: the row is not used after.
  if (row->handler) {
    row->handler(pid, exit_status);
  } else {
    // The lookup accepted the row, so without a plain handler handlercpp is set. Both values are
    // copied out before the call.
    Service* service = row->service;
    DaemonCoreInterface::ServiceReaperHandler handler = row->handlercpp;
    (service->*handler)(pid, exit_status);
  }
  dprintf(D_COMMAND, "DaemonCore: return from reaper for pid %lu\n",
          static_cast<unsigned long>(pid));
  core_.checkHandlerPrivState();
  currentHandlerData = nullptr;
}

void ReaperTable::log(uint32_t flags, const char* indent) const {
  log_handler_table(flags, indent, "Reapers Registered", "~~~~~~~~~~~~~~~~~~~", n_reap_,
                    [this](int i) { return handler_row_text(reap_table_[i]); });
}

}  // namespace quarlo
