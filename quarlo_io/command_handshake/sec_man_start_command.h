// The client's half of the security handshake that starts every command on
// a daemon.
//
// SecMan::startCommand makes one SecManStartCommand per command. The object
// chooses a session (one requested by id, the command map's, the daemon's
// family session, or a new one), sends DC_AUTHENTICATE with the request
// record, reads the server's answer, authenticates, switches encryption and
// the MAC on, reads the server's final record of a new session and caches
// that session; the socket is then ready for the command's payload.
//
// It is a state machine: SendAuthInfo, ReceiveAuthInfo, Authenticate,
// AuthenticateContinue, EnableCrypto, ReceivePostAuthInfo, in that order.
// Whenever a non-blocking socket would block, the socket is registered with
// the daemon core and the machine resumes in the same state from its event
// loop. A handshake ends once, in doCallback: a caller with a callback gets
// the outcome (and the socket) there; without one, from the return value.
//
// The object is counted: the entry call, a socket wait and a TCP session
// wait each hold their own reference. Used on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache_entry.h"
#include "quarlo_utils/containers/SimpleList.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/stats/classy_counted_ptr.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

class CryptKey;
class KeyCacheEntry;
class Sock;
class Stream;

enum StartCommandResult : int {
  StartCommandFailed = 0,
  StartCommandSucceeded = 1,
  StartCommandWouldBlock = 2,
  StartCommandInProgress = 3,
  // Internal: the state machine goes on at once; never returned to a caller.
  StartCommandContinue = 4,
};

// (success, socket, error stack or null, trust domain, the socket's
// ran-out-of-methods flag, misc data). Once called, it owns the socket.
using StartCommandCallback = void (*)(bool success, Sock* sock, ErrorStack* errstack,
                                      const std::string& trust_domain, bool should_try_token,
                                      void* misc_data);

// What the caller asks; read once.
struct StartCommandRequest {
  int m_cmd = 0;
  Sock* m_sock = nullptr;  // created and connecting or connected; never null
  bool m_raw_protocol = false;
  ErrorStack* m_errstack = nullptr;
  int m_subcmd = 0;  // the command a DC_AUTHENTICATE or DC_SEC_QUERY stands for
  StartCommandCallback m_callback_fn = nullptr;
  void* m_misc_data = nullptr;
  bool m_nonblocking = false;  // needs a daemon core
  const char* m_cmd_description = nullptr;
  const char* m_sec_session_id = nullptr;
  std::string m_owner;
  std::vector<std::string> m_methods;
};

class SecManStartCommand : public Service, public ClassyCountedPtr {
 public:
  // The cipher that stands in for AES-GCM on UDP: Blowfish, or triple DES
  // under FIPS.
  static const char* udpFallbackCipher();
  static int udpFallbackProtocol();
  enum StartCommandState {
    SendAuthInfo = 0,
    ReceiveAuthInfo = 1,
    Authenticate = 2,
    AuthenticateContinue = 3,
    EnableCrypto = 4,
    ReceivePostAuthInfo = 5,
  };

  SecManStartCommand(const StartCommandRequest& request, const SecMan& sec_man);
  ~SecManStartCommand() override;

  StartCommandResult startCommand();
  StartCommandResult runHandshake();
  StartCommandResult doCallback(StartCommandResult result);
  StartCommandResult WaitForSocketCallback();
  int SocketCallback(Stream* stream);
  // The daemon core is going while this command waits for its socket: no
  // loop will run SocketCallback. Ends the command as failed and lets the
  // wait's reference go.
  void abandonSocketWait();

  // A UDP command without a session first makes one over TCP; commands to
  // the same address meanwhile wait for it.
  StartCommandResult DoTCPAuth();
  static void TCPAuthCallback(bool success, Sock* sock, ErrorStack* errstack,
                              const std::string& trust_domain, bool should_try_token,
                              void* misc_data);
  StartCommandResult tcpAuthFinished(bool success, Sock* tcp_sock);
  StartCommandResult ResumeAfterTCPAuth(bool success);

  // For tests and the daemon core: the socket still held (null once it was
  // handed over or forgotten) and the state reached.
  Sock* socket() const { return m_sock; }
  int state() const { return m_state; }

 private:
  StartCommandResult runStates();
  StartCommandResult sendAuthInfo_inner();
  // The steps of sending the request: this client's policy for a new
  // session (failed when it is invalid) or the cached session's; the bare
  // command when nothing is negotiated; the daemon's own cookie when the
  // peer is this daemon (true when attached); the addresses, version and
  // command the record carries; the request sent.
  StartCommandResult fillPolicyForNewSession();
  void fillPolicyFromSession();
  StartCommandResult sendRawCommand();
  bool attachOwnCookie();
  void addRequestAttributes(const char* connect_address, const char* own_address);
  StartCommandResult sendAuthenticateRequest(bool sent_cookie);
  StartCommandResult receiveAuthInfo_inner();
  // Narrows the server's method lists to this client's own; false (2005)
  // when the server named methods and none of them is this client's.
  bool keepOfferedAuthMethods();
  StartCommandResult authenticate_inner();
  StartCommandResult authenticateContinue_inner();
  StartCommandResult enableCrypto_inner();
  StartCommandResult receivePostAuthInfo_inner();
  // The "AuthRequired" decision after a failed authentication.
  StartCommandResult authenticationFailed();
  // Pushes a SECMAN entry on the error stack.
  void pushError(int code, const char* text);
  // A failure on a connection whose peer sent no packet of this protocol:
  // says so, with what it sent, above the step that failed.
  void noteUnframedPeer();
  // Gives a TCP socket without a deadline the session deadline for the
  // handshake, and notes when it began.
  void boundHandshake();
  // After a failure: the address, the command and "timed out after N s"
  // on the error stack when a wait ended at its bound, or the bound of one
  // message when the answer passed it.
  void noteBoundPassed();
  // After a failure: the peer that closed or reset the connection in the
  // middle of a read, with its address, the command and how far its answer
  // came.
  void notePeerEnded();
  // The connection failed before the handshake began: its reason (the
  // host's, or the broker client's with the bound that ended it) on the
  // stack; the handshake's bound did not end anything.
  void pushConnectFailure();
  // Reads the three decisions of the request record; false, after the
  // failure is logged (at log_flags) and pushed, when one is missing.
  bool readActions(uint32_t log_flags, const char* log_text, SecAction& authentication,
                   SecAction& encryption, SecAction& integrity);
  void chooseSession(const char* connect_address, const char* own_address);
  StartCommandResult sendUdpKeys(const char* own_address);
  // Caches the new session and maps its commands; false (pushed on the
  // error stack) when the server's answer is refused.
  bool cacheNewSession();
  // The session's expiry and lease from the server's answer, each held to
  // SEC_MAX_SESSION_DURATION (the duration text is returned as logged).
  std::string sessionTimes(const char* server, int64_t& expiration, int32_t& lease);
  // The session's keys: the private key and, for an AES-GCM session whose
  // list allows it, the UDP fallback key made from it.
  void addSessionKeys(KeyCacheEntry::KeyList& keys);
  // Maps each command the session is valid for to its id.
  void mapSessionCommands(const std::string& sid, const std::vector<std::string>& commands);

  int m_cmd;
  int m_subcmd;
  MyString m_cmd_description;
  Sock* m_sock;
  bool m_raw_protocol;
  ErrorStack* m_errstack;
  ErrorStack m_internal_errstack;
  StartCommandCallback m_callback_fn;
  void* m_misc_data;
  bool m_nonblocking;
  bool m_pending_socket_registered = false;
  // A socket wait holds a registration and a reference.
  bool m_socket_wait_registered = false;
  SecMan m_sec_man;
  MyString m_session_key;
  bool m_already_tried_TCP_auth = false;
  SimpleList<classy_counted_ptr<SecManStartCommand>> m_waiting_for_tcp_auth;
  classy_counted_ptr<SecManStartCommand> m_tcp_auth_command;
  // Set while DoTCPAuth starts the TCP command: an outcome that comes back
  // before it returns is handed to it instead of the callback.
  bool m_starting_tcp_auth = false;
  bool m_tcp_auth_done_early = false;
  StartCommandResult m_tcp_auth_early_result = StartCommandFailed;
  bool m_is_tcp;
  bool m_have_session = false;
  bool m_new_session = false;
  bool m_use_tmp_sec_session = false;
  bool m_already_logged_startcommand = false;
  bool m_sock_had_no_deadline = false;
  // The connection never came: no wait of the handshake's ended the call.
  bool m_connect_failed = false;
  // The peer's close or reset is on the stack already.
  bool m_peer_end_noted = false;
  // Monotonic nanoseconds when the handshake began, for the reason of one
  // that timed out.
  int64_t m_began = 0;
  // The session deadline's length when the handshake set it.
  int m_session_seconds = 0;
  jovalin::Jovalin m_auth_info;
  SecRequirement m_negotiation = SEC_REQ_UNDEFINED;
  std::string m_remote_version;
  KeyCacheEntry* m_enc_key = nullptr;
  CryptKey* m_private_key = nullptr;
  MyString m_sec_session_id;
  std::string m_owner;
  std::vector<std::string> m_methods;
  int m_state = SendAuthInfo;
};

}  // namespace quarlo
