// DaemonCommandProtocol: the server end of one command exchange.
//
// One object per accepted connection or datagram, made by
// DaemonCore::HandleReq. It is a resumable state machine over the steps of
// Step: each step returns 0 (go on with the new step), 1 (finished) or 2
// (waiting: the socket is registered with the daemon core and the loop
// resumes the object through SocketReady once the socket is readable or its
// deadline has passed). What it needs of the core's command table (the
// command's row, the permission check, the handler) it asks through
// CommandExchangeHost.
//
// The object lives while a counted reference holds it: HandleReq's during
// the first run, the socket registration's while it waits. Accepted
// connections are never read blockingly; the deadline of
// SEC_TCP_SESSION_DEADLINE bounds a whole exchange. Connections that
// wait before their peer is authorized may be closed for newcomers when
// the table of waiting sockets fills, or past their peer's share of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/commands/command_exchange_host.h"
#include "quarlo_io/sessions/resumed_policy.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/stats/classy_counted_ptr.h"

namespace quarlo {

class CommandExchangeObserver;
class CryptKey;
class ErrorStack;
class KeyCacheEntry;
class SecMan;
class Sock;
class Stream;

// A string attribute of a policy or handshake record; "" when the record or
// the attribute is missing.
inline std::string record_string_or_empty(const jovalin::Jovalin* record, const char* name) {
  std::string value;
  if (record) record->ComputeAttrString(name, value);
  return value;
}

class DaemonCommandProtocol : public Service, public ClassyCountedPtr {
 public:
  // The steps of an exchange. The numbers are those the logs print; Run()
  // finds each step's function in the one table of steps
  // (daemon_command_protocol.cpp), in this order.
  enum class Step : int {
    kCheckTcpBytes = 0,        // TCP start (the steps after it wait for bytes)
    kAcceptUdpPacket = 1,      // UDP start: the datagram's session keys
    kPeekFallbackCommand = 2,  // an unregistered command goes to the fallback
    // The command and, for DC_AUTHENTICATE, the handshake record; resumes or
    // negotiates a session.
    kReadCommand = 3,
    kAuthenticate = 4,
    kAuthenticateContinue = 5,
    kEnableCrypto = 6,
    kVerifyCommand = 7,
    kSendResponse = 8,
    kExecCommand = 9,
    // A plain command's forced authentication waiting for the peer's next
    // message, then back to the authorization of kVerifyCommand.
    kForcedAuthenticationContinue = 10,
  };

  // registered: the stream is one of the daemon's registered sockets (the
  // UDP command socket); it is then read blockingly and kept at the end.
  // host: the dispatch that made the exchange, its one door to the daemon.
  DaemonCommandProtocol(CommandExchangeHost& host, Stream* stream, bool registered,
                        bool skip_fallback_peek);
  ~DaemonCommandProtocol() override;

  // Runs steps until one waits (STREAM_KEPT) or finishes (Finish()).
  int Run();
  // The socket handler of a waiting exchange.
  int SocketReady(Stream* stream);
  // The daemon core goes away while the exchange waits: the exchange ends
  // without another step and drops the registration's reference.
  void abandon();
  // The command's handler was parked until its body is whole: the
  // exchange's end is told only once the handler has run (outcome "ok") or
  // the wait ended without it.
  void holdFinishUntilHandlerRuns() { finish_held_ = true; }
  void finishAfterHandler(const char* outcome);

 private:
  enum StepResult { kContinue = 0, kFinish = 1, kWait = 2 };
  struct Timestamp {
    int64_t seconds = 0;
    int64_t microseconds = 0;
  };
  static Timestamp now();
  static double secondsBetween(const Timestamp& from, const Timestamp& to);

  int CheckTcpBytes();
  int AcceptUdpPacket();
  int PeekFallbackCommand();
  int ReadCommand();
  int Authenticate();
  int AuthenticateContinue();
  int AuthenticateFinish(int auth_result, const char* method_used);
  int EnableCrypto();
  int VerifyCommand();
  // A plain command whose row forces authentication: the authentication
  // waits on the loop (kForcedAuthenticationContinue), then the command is
  // authorized.
  int ForcedAuthenticationContinue();
  int AuthorizeCommand();
  int SendResponse();
  int ExecCommand();
  int WaitForSocketData();
  int Finish();
  // Runs the step of `state`.
  int runStep();

  // The waiting room (daemon_command_waiting_room): an accepted connection
  // waiting on the loop for the first time must find a place there. Past
  // its peer's bound, or with the table full, the oldest exchange waiting
  // before authorization (its peer's own, or any) is closed for it; false
  // when the table is full of exchanges that may not be closed.
  bool findRoomToWait();
  // Whether a new connection may take this exchange's place: an accepted
  // connection whose peer is not yet authorized.
  bool evictable() const;
  // Whether the peer's first message (the command, with its handshake
  // record) has come whole: the exchange waits past reading it.
  bool sentFirstMessage() const { return state > Step::kReadCommand; }
  // The oldest evictable exchange waiting on the loop, other than this one
  // (from peer_ip only, when given), and how many there are; one yet to
  // send its first message whole when there is one.
  DaemonCommandProtocol* oldestEvictable(const char* peer_ip, int& count) const;
  // Ends this waiting exchange as failed, closing its connection.
  void evict();

  // ReadCommand's parts: the command's number (or a wait for it); for
  // DC_AUTHENTICATE the handshake record (resuming: it names a session),
  // the command it authenticates, the cookie or the session named by the
  // handshake, or a new policy (and session) negotiated from it; a
  // datagram's key, and whether the connection authenticates.
  int readCommandNumber();
  int readAuthenticatedCommand();
  int readHandshakeRecord(bool& resuming);
  int findAuthCommand();
  void keyDatagram();
  void chooseAuthentication();
  int resumeSession();
  // Hands the handshake record's "RemoteVersion", when it has one, to the
  // socket.
  void storeRecordVersion();
  int negotiatePolicy();
  // Tells a TCP client waiting for the policy that no authentication method
  // is shared (SECMAN:2005 on its side), before the exchange fails.
  void answerNoSharedMethod();
  int makeSessionKey();
  int leaveReadCommand();
  // AcceptUdpPacket's part for one key id of the datagram's header; the
  // session found, or null after the failure has been logged and answered.
  // The session the MAC's key id found (mac_session, by the id
  // mac_session_id) is not looked up again.
  KeyCacheEntry* datagramSession(const char* key_id, bool for_mac, std::string& session_id,
                                 std::string& return_address, KeyCacheEntry* mac_session = nullptr,
                                 const std::string& mac_session_id = std::string());
  // VerifyCommand's parts.
  bool refuseUnauthenticated();
  // Whether the policy in force limits the session to levels that leave
  // out the command's.
  bool limitAdmits() const;
  int decidePermission(const char* operation);
  void cacheNewSession(const jovalin::Jovalin& reply);
  void appendFallbackKey(std::vector<std::unique_ptr<CryptKey>>& keys);

  // The peer's IP text, or the given text when it has none.
  const char* peerIp(const char* none) const;
  const char* commandDescription() const;
  // What the peer's evaluations in a run were for, as a line names it when
  // no attribute was noted: the handshake record, or the command's request.
  std::string evaluatedWhat() const;
  int rowPermission() const;
  bool rowForcesAuthentication() const;
  int rowWaitForPayload() const;
  bool fallbackHandlerRegistered() const;
  // A TCP peer that has closed its end (the readable socket brings no more).
  bool peerClosed() const;
  // The exchange's own messages of one turn leave together: a run holds the
  // TCP socket's output (ReliSock::hold_output), which a read writes
  // first, and lets it go before the loop waits, the handler runs or the
  // exchange ends. 0 when the held messages could not be written.
  void holdOutput();
  int releaseOutput();
  // Ends the exchange as failed: result 0, and why for the watcher.
  int fail(const char* why) {
    result = 0;
    failure_ = why;
    return kFinish;
  }
  // The exchange ended: tells the watcher why.
  void observeFinish(const char* outcome);
  CommandExchangeObserver* observer() const;
  // Why the exchange stopped, for the watcher; null while nothing failed.
  const char* failure_ = nullptr;

  // The daemon as the exchange sees it.
  CommandExchangeHost* host_;
  Step state = Step::kCheckTcpBytes;
  Sock* sock = nullptr;
  bool skipFallbackPeek = false;
  bool nonblocking = false;
  bool deleteSock = false;
  bool setDeadline = false;
  bool isTcp = false;
  int req = 0;
  bool reqFound = false;
  int result = 0;
  int perm = 0;
  bool wrapped = false;
  std::string user;
  // The policy negotiated here (a new session's, or a resumed one's copy
  // when the exchange must change it).
  std::unique_ptr<jovalin::Jovalin> policy;
  // A resumed session's policy as the session cache keeps it, and what was
  // read of it when it was first resumed: shared, not copied.
  std::shared_ptr<const ResumedPolicy> resumed_;
  // A new session's policy once the session cache took it (without a
  // copy): read, never edited, for the rest of the exchange.
  std::shared_ptr<const jovalin::Jovalin> cached_policy_;
  // The policy in force: the negotiated one, else the resumed session's.
  const jovalin::Jovalin* policyRecord() const {
    return policy           ? policy.get()
           : cached_policy_ ? cached_policy_.get()
           : resumed_       ? resumed_->record.get()
                            : nullptr;
  }
  jovalin::Jovalin authInfo;
  std::unique_ptr<CryptKey> key;
  // The session key while authentication runs: the socket's authentication
  // keeps this slot's address for the key exchange, which may come rounds
  // later, so the slot lives as long as the exchange (back in `key` when
  // authentication ends; freed with the object when it never does).
  CryptKey* auth_key_ = nullptr;
  std::string sid;
  bool has_sid_ = false;
  void* prevSockEntry = nullptr;
  Timestamp handleReqStart;
  Timestamp asyncWaitStart;
  float asyncWaitSeconds = 0;
  SecMan* secMan = nullptr;
  int realCmd = 0;
  int authCmd = 0;
  int cmdIndex = -1;
  std::unique_ptr<ErrorStack> errstack;
  bool newSession = false;
  int wantEncryption = 0;
  int wantIntegrity = 0;
  // The watcher has been told that the exchange started.
  bool observed_started_ = false;
  // A handler ran (or the session-only and query commands were answered).
  bool served_ = false;
  // The exchange has waited on the loop: it holds a place in the table,
  // given up for each of its runs and taken back when it waits again.
  bool waited_before_ = false;
  // The end is told by finishAfterHandler, not Finish.
  bool finish_held_ = false;
};

}  // namespace quarlo
