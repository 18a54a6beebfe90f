// CommandExchangeHost: the one door through which a command exchange
// reaches the daemon it serves. The exchange reads the command's row, asks
// whether the peer may send it, tells the audit of each authorization
// decision, runs the handler, waits on the loop with its socket, checks the
// cookie, and asks a peer to forget a session, through this and through
// nothing else; the command dispatch answers it. The dispatch makes the
// exchange, and the exchange calls the handler here: the path goes one way.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "quarlo_daemon_core.V6/registration/command_table.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class CommandExchangeObserver;
class DaemonCommandProtocol;
class MyString;
class SecMan;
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
  // The commands a peer of that level may send, for the session's reply.
  virtual std::string commandsForPermission(int permission, bool authenticated) const = 0;
  // 1 granted, 0 denied; the decision is logged with log_flags.
  virtual int VerifyPermission(const char* operation, PermissionLevel level,
                               const quarlo_sockaddr& peer, const char* user,
                               uint32_t log_flags) = 0;
  // After every authorization decision (and a failed authentication).
  virtual void auditAuthorization(int command, Sock* sock, bool failed) = 0;
  // The command's handler (DaemonCore::RunCommandHandler), and the fallback
  // handler for a command no row knows.
  virtual int RunCommandHandler(int command, Stream* stream, bool delete_stream, bool check_payload,
                                float seconds_in_security, float seconds_waiting_for_payload,
                                time_t exchange_due, DaemonCommandProtocol* exchange) = 0;
  virtual int RunFallbackCommandHandler(int command, Stream* stream) = 0;

  // Waiting on the loop: the exchange's socket registered with its handler
  // (previous_row as Register_Socket takes it), and cancelled again.
  virtual bool isRegisteredSocket(Stream* stream) const = 0;
  virtual int Register_Socket(Stream* stream, const char* stream_description,
                              DaemonCoreInterface::SocketHandler handler,
                              const char* handler_description, Service* service, int permission,
                              int handler_type, void** previous_row) = 0;
  virtual int Cancel_Socket(Stream* stream, void* previous_row) = 0;
  // The waiting room's facts: the sockets registered now, whether one more
  // descriptor passes the safety limit (why, in message), and every
  // exchange waiting on the loop for its peer's next bytes.
  virtual int socketsInUse() const = 0;
  virtual bool FdSafetyLimitExceeded(int fd, MyString* message, int extra) = 0;
  virtual void forEachWaitingExchange(
      const std::function<void(DaemonCommandProtocol&)>& visit) const = 0;

  // The security layer, the cookie a peer may present instead, and the
  // request to a peer to forget a session (bounded as
  // commands/session_invalidations.h says).
  virtual SecMan* getSecMan() = 0;
  virtual bool cookieMatches(const char* text) const = 0;
  virtual void sendSessionInvalidation(const char* address, const char* session_id,
                                       const jovalin::Jovalin* info,
                                       const quarlo_sockaddr& requester) = 0;
  // The daemon's process id (new session ids); a handler's run added to
  // the statistics (the command counted, its time since started, in
  // hires_clock_seconds); and who watches each exchange (null: nobody).
  virtual int getpid() const = 0;
  virtual void countCommandRun(int command, double started) = 0;
  virtual CommandExchangeObserver* commandExchangeObserver() const = 0;

 protected:
  ~CommandExchangeHost() = default;
};

}  // namespace quarlo
