// CommandTable: the daemon's command numbers and their handlers.
//
// A row holds one command's handler, the permission level it needs (and
// any alternate levels that also admit it), whether it forces
// authentication, how long its payload is waited for, and its log flags.
// A command is registered once; a freed row is reused, and the table
// shrinks past free rows at its end. Beside the rows sits the one fallback
// handler, which serves commands no row knows. Only the thread holding
// daemonCoreLock touches the table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/registration/handler_slot.h"
#include "quarlo_io/security/permission_levels.h"

namespace quarlo {

class DaemonCoreStats;

struct CommandEntry : HandlerSlot<CommandHandler, CommandHandlercpp> {
  CommandEntry() { is_cpp = true; }
  int num = 0;
  bool force_authentication = false;
  PermissionLevel perm = ALLOW;
  int dprintf_flag = 0;
  int wait_for_payload = 0;
  bool reads_partial_body = false;
  std::vector<PermissionLevel>* alternate_perm = nullptr;
};

class CommandTable {
 public:
  explicit CommandTable(DaemonCoreStats& stats);
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // At most this many rows; 0 takes the default, 255.
  void setCapacity(int command_size);
  // The command, or -1 without a handler.
  int registerCommand(int command, const char* command_description, CommandHandler handler,
                      CommandHandlercpp handlercpp, const char* handler_description,
                      Service* service, PermissionLevel permission, int log_flags, bool is_cpp,
                      bool force_authentication, int wait_for_payload,
                      const std::vector<PermissionLevel>* alternate_permissions);
  bool unregisterCommand(int command);
  void setHandlerReadsPartialBody(int command);
  int registerFallback(CommandHandlercpp handler, const char* handler_description, Service* service,
                       bool includes_authenticate);
  // The first row of a command with a handler, -1 when it has none.
  int rowOf(int command) const;
  // A row rowOf gave; rows may move when handlers register or cancel.
  CommandEntry& row(int index) { return com_table_[index]; }
  const CommandEntry& row(int index) const { return com_table_[index]; }
  // The fallback handler's row; its num is 0 while none is registered.
  CommandEntry& fallback() { return unregisteredCommand; }
  const CommandEntry& fallback() const { return unregisteredCommand; }
  int count() const { return n_command_; }
  // The numbers of the commands a peer at that permission level (and the
  // levels it implies) may send, comma-separated.
  std::string commandsForPermission(int permission, bool authenticated) const;
  void log(uint32_t flags, const char* indent) const;
  // Frees every row (the core's destruction).
  void release();

 private:
  DaemonCoreStats& stats_;
  std::vector<CommandEntry> com_table_;
  int n_command_ = 0;
  int max_command_ = 0;
  CommandEntry unregisteredCommand;
};

}  // namespace quarlo
