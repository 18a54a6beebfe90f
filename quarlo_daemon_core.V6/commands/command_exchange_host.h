// CommandExchangeHost: what a command exchange needs of the daemon it
// serves. The exchange reads the command's row, asks whether the peer may
// send it, tells the audit of each authorization decision, and runs the
// handler through this, and through nothing else of the command table; the
// daemon core answers it. The command dispatch makes the exchange, and the
// exchange calls the handler here: the path goes one way.
#pragma once

#include <cstdint>
#include <ctime>

#include "quarlo_daemon_core.V6/registration/command_table.h"
#include "quarlo_io/security/permission_levels.h"

namespace quarlo {

class DaemonCommandProtocol;
class Sock;
class Stream;
class quarlo_sockaddr;

class CommandExchangeHost {
 public:
  // The row of a command with a handler, -1 when it has none; a row by
  // that index, read before the handler runs (rows may move after).
  virtual int commandRowOf(int command) const = 0;
  virtual const CommandEntry& commandRow(int row) const = 0;
  // The fallback handler's row; its num is 0 while none is registered.
  virtual const CommandEntry& fallbackCommandRow() const = 0;
  // 1 granted, 0 denied; the decision is logged with log_flags.
  virtual int VerifyPermission(const char* operation, PermissionLevel level,
                               const quarlo_sockaddr& peer, const char* user,
                               uint32_t log_flags) = 0;
  // After every authorization decision (and a failed authentication).
  virtual void auditAuthorization(int command, Sock* sock, bool failed) = 0;
  // The command's handler (DaemonCore::RunCommandHandler), and the fallback
  // handler for a command no row knows.
  virtual int RunCommandHandler(int command, Stream* stream, bool delete_stream,
                                bool check_payload, float seconds_in_security,
                                float seconds_waiting_for_payload, time_t exchange_due,
                                DaemonCommandProtocol* exchange) = 0;
  virtual int RunFallbackCommandHandler(int command, Stream* stream) = 0;

 protected:
  ~CommandExchangeHost() = default;
};

}  // namespace quarlo
