// The command table: command numbers and their handlers.
#include "quarlo_daemon_core.V6/registration/command_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quarlo_daemon_core.V6/registration/handler_data.h"
#include "quarlo_daemon_core.V6/registration/table_dumps.h"
#include "quarlo_daemon_core.V6/statistics/daemon_core_stats.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

// Maps command numbers to handlers in rows, of which the first n_command_ count; a row with
// neither kind of handler is free. registerCommand fills a row, rowOf finds it again, and
// unregisterCommand empties it and shortens the table. commandsForPermission goes through the same
// rows to tell a peer what it may send. setCapacity must come before the first registration,
// because max_command_ starts at 0 and registering would end in EXCEPT.
CommandTable::CommandTable(DaemonCoreStats& stats) : stats_(stats) { com_table_.resize(32); }

void CommandTable::setCapacity(int command_size) {
  max_command_ = command_size ? command_size : 255;
}

void CommandTable::release() {
  for (int i = 0; i < static_cast<int>(com_table_.size()); ++i) {
    CommandEntry& entry = com_table_[i];
    forget_handler_data_slot(&entry.data_ptr);
    std::free(entry.descrip);
    std::free(entry.handler_descrip);
    delete entry.alternate_perm;
    // Resetting the row drops the pointers just freed, so a repeated release finds only nulls.
    entry = CommandEntry();
  }
  std::free(unregisteredCommand.descrip);
  std::free(unregisteredCommand.handler_descrip);
  unregisteredCommand.descrip = nullptr;
  unregisteredCommand.handler_descrip = nullptr;
}

int CommandTable::rowOf(int command) const {
  for (int i = 0; i < n_command_; ++i) {
    const CommandEntry& entry = com_table_[i];
    // The number alone is not enough: a freed row has num 0 and would pass for command 0.
    if (entry.num == command && (entry.handler || entry.handlercpp)) return i;
  }
  return -1;
}

int CommandTable::registerCommand(int command, const char* command_description,
                                  CommandHandler handler, CommandHandlercpp handlercpp,
                                  const char* handler_description, Service* service,
                                  PermissionLevel permission, int log_flags, bool is_cpp,
                                  bool force_authentication, int wait_for_payload,
                                  const std::vector<PermissionLevel>* alternate_permissions) {
  if (!handler && !handlercpp) {
    dprintf(D_DAEMONCORE, "Can't register NULL command handler\n");
    return -1;
  }
  if (n_command_ >= max_command_) EXCEPT("# of command handlers exceeded specified maximum");
  int row = -1;
  if (n_command_ == 0) {
    row = 0;
    n_command_ = 1;
  } else {
    // The scan goes on past a free row because the same command may sit further down. With rows 5,
    // free, 7, free, registering 9 takes row 3, while registering 7 stops in EXCEPT.
    for (int i = 0; i < n_command_; ++i) {
      const CommandEntry& entry = com_table_[i];
      if (!entry.handler && !entry.handlercpp) {
        row = i;  // the last free row found is taken
      } else if (entry.num == command) {
        EXCEPT("DaemonCore: Same command registered twice (id=%d)", command);
      }
    }
    if (row < 0) row = n_command_++;
  }
  // Has to come before the reference to the row is taken, since growing may move the rows.
  if (static_cast<int>(com_table_.size()) <= row) com_table_.resize(row + 1);

  stats_.New("Command", command_statistics_name(command).c_str(), DC_HANDLER_PROBE_FLAGS);

  CommandEntry& entry = com_table_[row];
  entry.num = command;
  entry.fill(handler, handlercpp, is_cpp, service, command_description, handler_description);
  entry.perm = permission;
  entry.force_authentication = force_authentication;
  entry.dprintf_flag = log_flags;
  entry.wait_for_payload = wait_for_payload;
  // unregisterCommand leaves this flag alone, so a reused row may still carry it from its former
  // command. For the same reason setHandlerReadsPartialBody takes effect only when called after
  // the registration.
  entry.reads_partial_body = false;
  delete entry.alternate_perm;
  // The row owns its own copy of the list; the caller's vector may go away after the call.
  entry.alternate_perm =
      alternate_permissions ? new std::vector<PermissionLevel>(*alternate_permissions) : nullptr;
  lastRegisteredData = &entry.data_ptr;
  log(D_DAEMONCORE | D_VERBOSE, nullptr);
  return command;
}

void CommandTable::setHandlerReadsPartialBody(int command) {
  const int row = rowOf(command);
  // A command without a handler is silently ignored.
  if (row >= 0) com_table_[row].reads_partial_body = true;
}

bool CommandTable::unregisterCommand(int command) {
  int row = -1;
  for (int i = 0; i < n_command_ && row < 0; ++i) {
    const CommandEntry& entry = com_table_[i];
    if (entry.num == command && (entry.handler || entry.handlercpp)) row = i;
  }
  if (row < 0) return false;
  CommandEntry& entry = com_table_[row];
  // Done while the row is still filled, before its fields are cleared and its memory is freed.
  forget_handler_data_slot(&entry.data_ptr);
  entry.num = 0;
  entry.handler = nullptr;
  entry.handlercpp = nullptr;
  std::free(entry.descrip);
  entry.descrip = nullptr;
  std::free(entry.handler_descrip);
  entry.handler_descrip = nullptr;
  delete entry.alternate_perm;
  entry.alternate_perm = nullptr;
  // Shrink past free rows at the end, but never below row 0.
  while (n_command_ > 0 && com_table_[n_command_ - 1].num == 0 &&
         !com_table_[n_command_ - 1].handler && !com_table_[n_command_ - 1].handlercpp) {
    // With rows 5, free and 7, unregistering 7 takes the count from 3 to 1. A free row between
    // used ones stays and waits for reuse, so the other rows keep their indices.
    --n_command_;
  }
  return true;
}

int CommandTable::registerFallback(CommandHandlercpp handler, const char* handler_description,
                                   Service* service, bool includes_authenticate) {
  if (!handler) {
    dprintf(D_ALWAYS, "Can't register NULL unregistered command handler\n");
    return -1;
  }
  // For the fallback num is only a mark that it is taken: 0 is free and 1 is registered. A second
  // registration is fatal and does not replace the first.
  if (unregisteredCommand.num) EXCEPT("DaemonCore: Two unregistered command handlers registered");
  // The fallback has only a member handler, and includes_authenticate goes in the place where
  // ordinary rows pass is_cpp.
  unregisteredCommand.fill(nullptr, handler, includes_authenticate, service, "UNREGISTERED COMMAND",
                           handler_description);
  unregisteredCommand.num = 1;
  return 1;
}

std::string CommandTable::commandsForPermission(int permission, bool authenticated) const {
  std::string out;
  const PermissionHierarchy hierarchy(static_cast<PermissionLevel>(permission));
  // The level list ends with PERMISSION_LEVEL_END. The output is ordered by level first and by row
  // within a level, not by command number.
  for (const PermissionLevel* level = hierarchy.impliedLevels(); *level != PERMISSION_LEVEL_END;
       ++level) {
    for (int i = 0; i < n_command_; ++i) {
      const CommandEntry& entry = com_table_[i];
      if (!entry.handler && !entry.handlercpp) continue;
      const bool alternate = entry.alternate_perm &&
                             std::find(entry.alternate_perm->begin(), entry.alternate_perm->end(),
                                       *level) != entry.alternate_perm->end();
      // A command that forces authentication is left out for a peer that has not authenticated. If
      // 500 is free of it and 501 forces it, such a peer gets "500" and an authenticated one
      // "500,501", given that both match the level.
      if ((entry.perm == *level || alternate) && (!entry.force_authentication || authenticated)) {
        if (!out.empty()) out += ",";
        out += std::to_string(entry.num);
      }
    }
  }
  return out;
}

void CommandTable::log(uint32_t flags, const char* indent) const {
  log_handler_table(flags, indent, "Commands Registered", "~~~~~~~~~~~~~~~~~~~", n_command_,
                    [this](int i) { return handler_row_text(com_table_[i]); });
}

}  // namespace quarlo
