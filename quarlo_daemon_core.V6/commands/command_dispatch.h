// CommandDispatch: from a ready socket to a handler, and the one door of
// the command exchanges (CommandExchangeHost).
//
// It runs socket handlers (on the worker pool when there is one), serves
// the command sockets within each cycle's accept and datagram budgets,
// makes a DaemonCommandProtocol for each command connection or datagram,
// runs command handlers (parking one whose payload has not come whole),
// the fallback handler, and the permission checks, and tells peers to
// forget sessions. It owns the budgets, the watcher of exchanges, the
// audit hook and the invalidations under way; the tables it works on
// belong to the daemon core, which makes one dispatch, forwards its named
// members here and calls configure() at each reconfiguration. Only the
// thread holding daemonCoreLock calls it.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "quarlo_daemon_core.V6/commands/command_exchange_host.h"
#include "quarlo_daemon_core.V6/registration/command_table.h"
#include "quarlo_daemon_core.V6/registration/socket_table.h"

namespace quarlo {

class CommandDispatchHost;
class DaemonCoreStats;
class SessionCookie;
class SessionInvalidations;

class CommandDispatch : public CommandExchangeHost {
 public:
  CommandDispatch(CommandDispatchHost& host, CommandTable& commands, SocketTable& sockets,
                  const SessionCookie& cookie, DaemonCoreStats& stats);
  CommandDispatch(const CommandDispatch&) = delete;
  static constexpr int STREAM_KEPT = DaemonCoreInterface::STREAM_KEPT;
  CommandDispatch& operator=(const CommandDispatch&) = delete;

  // MAX_ACCEPTS_PER_CYCLE, the unauthenticated connections' bounds,
  // MAX_UDP_MSGS_PER_CYCLE and SEC_INVALIDATE_SESSIONS_VIA_TCP.
  void configure();

  // Runs the handler of a registered stream (a command socket's without a
  // handler of its own: the command protocol).
  void callSocketHandler(Stream* stream, bool default_to_command_handler);
  // Runs the handler of socket row i, or serves the command socket of row
  // i within the cycle's budgets; i follows the row when the table moves.
  void runSocketHandler(int& i, bool default_to_command_handler);
  // Takes in one command on a stream (an accepted connection, or accepts
  // one from a listening socket); STREAM_KEPT when the stream stays.
  int handleRequest(Stream* stream, Stream* accepted = nullptr);
  int handleRequest(int row, Stream* accepted = nullptr);
  int handleRequestAndRelease(Stream* stream);
  int payloadReady(Stream* stream);
  // Serves waiting command connections from inside a long handler; the
  // number of socket handler runs.
  int serveCommandSocketNow();
  bool waitForWholeMessages(Stream* stream);
  // Ends the exchanges, payload waits and outgoing commands waiting for
  // their connection that are still registered (the core's destruction).
  void abandonWaitingExchanges();
  bool checkRemoteConfigName(const char* name, Stream* stream);
  bool checkRemoteConfigNames(const char* names, Stream* stream);
  // The invalidations' bounds and counts; null before the first request.
  const SessionInvalidations* sessionInvalidations() const { return invalidations_.get(); }
  void setObserver(CommandExchangeObserver* observer) { observer_ = observer; }
  // 1 while serveCommandSocketNow runs (no nested runs).
  int servingNow() const { return serving_now_; }

  // ---- CommandExchangeHost ----
  int commandRowOf(int command) const override { return commands_.rowOf(command); }
  const CommandEntry& commandRow(int row) const override { return commands_.row(row); }
  const CommandEntry& fallbackCommandRow() const override { return commands_.fallback(); }
  std::string commandsForPermission(int permission, bool authenticated) const override {
    return commands_.commandsForPermission(permission, authenticated);
  }
  int VerifyPermission(const char* operation, PermissionLevel level, const quarlo_sockaddr& peer,
                       const char* user, uint32_t log_flags) override;
  void auditAuthorization(int command, Sock* sock, bool failed) override {
    if (audit_hook_) audit_hook_(command, sock, failed);
  }
  int RunCommandHandler(int command, Stream* stream, bool delete_stream, bool check_payload,
                        float seconds_in_security, float seconds_waiting_for_payload,
                        time_t exchange_due, DaemonCommandProtocol* exchange) override;
  int RunFallbackCommandHandler(int command, Stream* stream) override;
  bool isRegisteredSocket(Stream* stream) const override { return sockets_.indexOf(stream) >= 0; }
  int Register_Socket(Stream* stream, const char* stream_description,
                      DaemonCoreInterface::SocketHandler handler, const char* handler_description,
                      Service* service, int permission, int handler_type,
                      void** previous_row) override {
    return sockets_.registerSocket(stream, stream_description, nullptr, handler,
                                   handler_description, service, permission, handler_type, true,
                                   previous_row);
  }
  int Cancel_Socket(Stream* stream, void* previous_row) override {
    return sockets_.cancel(stream, previous_row);
  }
  int socketsInUse() const override;
  bool FdSafetyLimitExceeded(int fd, MyString* message, int extra) override;
  void forEachWaitingExchange(
      const std::function<void(DaemonCommandProtocol&)>& visit) const override;
  SecMan* getSecMan() override;
  bool cookieMatches(const char* text) const override;
  void sendSessionInvalidation(const char* address, const char* session_id,
                               const jovalin::Jovalin* info,
                               const quarlo_sockaddr& requester) override;
  int getpid() const override;
  void countCommandRun(int command, double started) override;
  CommandExchangeObserver* commandExchangeObserver() const override { return observer_; }

 private:
  // A socket handler's run, queued on the worker pool (run at once without
  // one): the handler, or the command protocol on the row or on a connection
  // accepted from it; the stream is settled by the result.
  struct SocketHandlerTask;
  static void runSocketHandlerTask(void* task);
  void socketHandlerTask(const SocketHandlerTask& task);
  // Reads the ready UDP command socket's datagrams within the budgets.
  void serveCommandSocket(int row);
  // A whole-message row whose message has begun and not all come, within
  // its deadline.
  bool messageStillComing(SocketEntry& entry);

  CommandDispatchHost& host_;
  CommandTable& commands_;
  SocketTable& sockets_;
  const SessionCookie& cookie_;
  DaemonCoreStats& stats_;
  CommandExchangeObserver* observer_ = nullptr;
  int serving_now_ = 0;
  // Called after every authorization decision when set; nothing sets it.
  void (*audit_hook_)(int command, Sock* sock, bool failed) = nullptr;
  // Shared with the messages under way, which give their places back when
  // they end, even after the daemon core.
  std::shared_ptr<SessionInvalidations> invalidations_;
  bool invalidate_via_tcp_ = true;
  // The cycle's budgets, set by configure().
  int max_accepts_per_cycle_ = 1;
  int max_udp_msgs_per_cycle_ = 1;
};

}  // namespace quarlo
