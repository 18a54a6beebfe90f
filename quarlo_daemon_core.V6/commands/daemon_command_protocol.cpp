// The command exchange's frame: construction, the step loop, waiting for
// data and the end; the TCP and UDP starts and the fallback peek.
#include "quarlo_daemon_core.V6/commands/daemon_command_protocol.h"
#include "quarlo_daemon_core.V6/commands/command_exchange_observer.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

#include "quarlo_daemon_core.V6/registration/socket_table.h"
#include "quarlo_daemon_core.V6/threads/enable_parallel.h"
#include "quarlo_io/command_handshake/command_names.h"
#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_io/sessions/key_cache_entry.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/config/lookup/kept_settings.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/records/matching/peer_record_evaluations.h"

namespace quarlo {

namespace {

constexpr int kStreamKept = DaemonCoreInterface::STREAM_KEPT;
// The TCP packet header (end flag, 4-byte length), then the Stream form of
// an int: 4 pad bytes and 4 value bytes.
constexpr int kPacketHeaderBytes = 5;
constexpr int kCommandPeekBytes = 13;

int big_endian_int(const unsigned char* bytes) {
  return static_cast<int>((static_cast<uint32_t>(bytes[0]) << 24) |
                          (static_cast<uint32_t>(bytes[1]) << 16) |
                          (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3]);
}

// Whether row i of a table of steps holds step number i.
template <class Row, size_t N>
constexpr bool rows_follow_their_numbers(const Row (&rows)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(rows[i].step) != i) return false;
  }
  return true;
}

}  // namespace

DaemonCommandProtocol::Timestamp DaemonCommandProtocol::now() {
  const int64_t nanos = quarlo_platform::monotonic_nanoseconds();
  return Timestamp{nanos / 1000000000, (nanos / 1000) % 1000000};
}

double DaemonCommandProtocol::secondsBetween(const Timestamp& from, const Timestamp& to) {
  return (to.microseconds - from.microseconds) / 1000000.0 +
         static_cast<double>(to.seconds - from.seconds);
}

DaemonCommandProtocol::DaemonCommandProtocol(CommandExchangeHost& host, Stream* stream,
                                             bool registered, bool skip_fallback_peek)
    : host_(&host),
      skipFallbackPeek(skip_fallback_peek),
      nonblocking(!registered),
      deleteSock(!registered) {
  secMan = host_->getSecMan();
  handleReqStart = now();
  sock = dynamic_cast<Sock*>(stream);
  ASSERT(sock);
  switch (sock->type()) {
    case Stream::safe_sock:
      state = Step::kAcceptUdpPacket;
      isTcp = false;
      break;
    case Stream::reli_sock:
      state = Step::kCheckTcpBytes;
      isTcp = true;
      break;
    default: EXCEPT("DaemonCore: HandleReq(): unrecognized Stream sock");
  }
}

DaemonCommandProtocol::~DaemonCommandProtocol() {
  ASSERT(refCount() == 0);
  SocketTable::freePreviousRow(prevSockEntry);
  delete auth_key_;
}

const char* DaemonCommandProtocol::commandDescription() const {
  const char* text = cmdIndex >= 0 ? host_->commandRow(cmdIndex).descrip : nullptr;
  return text ? text : "";
}

int DaemonCommandProtocol::rowPermission() const {
  return cmdIndex >= 0 ? host_->commandRow(cmdIndex).perm : ALLOW;
}

bool DaemonCommandProtocol::rowForcesAuthentication() const {
  return cmdIndex >= 0 && host_->commandRow(cmdIndex).force_authentication;
}

int DaemonCommandProtocol::rowWaitForPayload() const {
  return cmdIndex >= 0 ? host_->commandRow(cmdIndex).wait_for_payload : 0;
}

bool DaemonCommandProtocol::fallbackHandlerRegistered() const {
  return host_->fallbackCommandRow().num != 0;
}

CommandExchangeObserver* DaemonCommandProtocol::observer() const {
  return host_->commandExchangeObserver();
}

const char* DaemonCommandProtocol::peerIp(const char* none) const {
  const char* ip = sock ? sock->peer_ip_text() : nullptr;
  return ip ? ip : none;
}

std::string DaemonCommandProtocol::evaluatedWhat() const {
  if (!reqFound || cmdIndex < 0) return "the handshake record";
  const std::string name = commandDescription();
  return "the request of " + (name.empty() ? "command " + std::to_string(authCmd) : name);
}

int DaemonCommandProtocol::Run() {
  if (!observed_started_) {
    observed_started_ = true;
    if (CommandExchangeObserver* watcher = observer()) {
      const char* key_id = nullptr;
      const char* mac_key_id = nullptr;
      if (auto* udp = dynamic_cast<SafeSock*>(sock)) {
        key_id = udp->incoming_encryption_key_id();
        mac_key_id = udp->incoming_mac_key_id();
      }
      watcher->exchangeStarted(this, *sock, isTcp, key_id, mac_key_id);
    }
  }
  int step = kContinue;
  if (sock) {
    if (sock->due_time_passed()) {
      static RepeatedLine handshake_deadline{1000, kPeerLineBurst};
      dprintf_repeated(
          handshake_deadline, D_ALWAYS,
          "DaemonCommandProtocol: deadline for security handshake with %s has expired.\n",
          sock->peer_text());
      result = 0;
      failure_ = "deadline";
      step = kFinish;
    } else if (nonblocking && (sock->is_connect_pending() ||
                               sock->state() == Sock::sock_reverse_connect_pending)) {
      dprintf(D_SECURITY, "DaemonCommandProtocol: Waiting for connect.\n");
      step = WaitForSocketData();
    } else if (isTcp && sock->state() != Sock::sock_connected) {
      static RepeatedLine connection_failed{1000, kPeerLineBurst};
      dprintf_repeated(connection_failed, D_ALWAYS,
                       "DaemonCommandProtocol: TCP connection to %s failed.\n", sock->peer_text());
      result = 0;
      failure_ = "connection failed";
      step = kFinish;
    }
  }
  holdOutput();
  {
    // Everything evaluated on the peer's behalf in this run, the handshake
    // record, the policy against it and the command's own request, is the
    // peer's: what ended at the evaluator's bound is told once per peer.
    PeerRecordScope peer_record(peerIp("(unknown peer)"));
    while (step == kContinue) step = runStep();
    peer_record.settle(evaluatedWhat().c_str());
  }
  if (step == kWait) return kStreamKept;
  return Finish();
}

int DaemonCommandProtocol::runStep() {
  // Every step of the exchange with its function, in the order of Step.
  static constexpr struct StepRow {
    Step step;
    int (DaemonCommandProtocol::*run)();
  } kSteps[] = {
      {Step::kCheckTcpBytes, &DaemonCommandProtocol::CheckTcpBytes},
      {Step::kAcceptUdpPacket, &DaemonCommandProtocol::AcceptUdpPacket},
      {Step::kPeekFallbackCommand, &DaemonCommandProtocol::PeekFallbackCommand},
      {Step::kReadCommand, &DaemonCommandProtocol::ReadCommand},
      {Step::kAuthenticate, &DaemonCommandProtocol::Authenticate},
      {Step::kAuthenticateContinue, &DaemonCommandProtocol::AuthenticateContinue},
      {Step::kEnableCrypto, &DaemonCommandProtocol::EnableCrypto},
      {Step::kVerifyCommand, &DaemonCommandProtocol::VerifyCommand},
      {Step::kSendResponse, &DaemonCommandProtocol::SendResponse},
      {Step::kExecCommand, &DaemonCommandProtocol::ExecCommand},
      {Step::kForcedAuthenticationContinue, &DaemonCommandProtocol::ForcedAuthenticationContinue},
  };
  static_assert(rows_follow_their_numbers(kSteps));
  const int number = static_cast<int>(state);
  if (number < 0 || number >= static_cast<int>(std::size(kSteps))) {
    EXCEPT("DaemonCommandProtocol: unknown state %d", number);
  }
  return (this->*kSteps[number].run)();
}

int DaemonCommandProtocol::WaitForSocketData() {
  if (releaseOutput() == 0) return fail("reply not sent");
  // A step may meet a fault that closes the socket (a packet the stream
  // refuses) and still ask for more of the peer's bytes. The loop never
  // watches a closed socket, so the wait would hold the exchange's place in
  // the table until the handshake's deadline: the connection has failed.
  if (sock->get_file_desc() == INVALID_SOCKET &&
      sock->state() != Sock::sock_reverse_connect_pending) {
    return fail("connection failed");
  }
  if (sock->due_time() == 0) {
    static KeptIntSetting session_deadline("SEC_TCP_SESSION_DEADLINE", 120);
    sock->set_due_in(session_deadline.value());
    setDeadline = true;
  }
  // An accepted connection is registered only while the selector has room
  // for it: idle connections must not be able to exhaust it. One that
  // waited before takes back the place it gave up for its run.
  int registered = -3;
  const bool lent = host_->isRegisteredSocket(sock);
  if (lent || waited_before_ || findRoomToWait()) {
    registered = host_->Register_Socket(
        sock, sock->peer_text(),
        static_cast<DaemonCoreInterface::SocketHandler>(&DaemonCommandProtocol::SocketReady),
        "DaemonCommandProtocol::WaitForSocketData", this, ALLOW, HANDLE_READ, &prevSockEntry);
  }
  if (registered < 0) {
    static RepeatedLine cannot_wait_line;
    dprintf_repeated(cannot_wait_line, D_ALWAYS,
                     "DaemonCommandProtocol failed to process command from %s because "
                     "Register_Socket returned %d.\n",
                     sock->default_peer_text(), registered);
    return fail("cannot wait");
  }
  waited_before_ = true;
  addRef();
  asyncWaitStart = now();
  return kWait;
}

int DaemonCommandProtocol::SocketReady(Stream* stream) {
  asyncWaitSeconds += static_cast<float>(secondsBetween(asyncWaitStart, now()));
  host_->Cancel_Socket(stream, prevSockEntry);
  prevSockEntry = nullptr;
  // The registration's reference is dropped only after the run: a run that
  // waits again has taken its own.
  const int r = Run();
  ASSERT(refCount() > 0);
  releaseRef();
  return r;
}

void DaemonCommandProtocol::abandon() {
  // The watcher may be gone with the daemon: it is not told.
  if (deleteSock) delete sock;
  sock = nullptr;
  releaseRef();
}

void DaemonCommandProtocol::observeFinish(const char* outcome) {
  if (CommandExchangeObserver* watcher = observer()) watcher->exchangeFinished(this, outcome);
}

void DaemonCommandProtocol::finishAfterHandler(const char* outcome) {
  finish_held_ = false;
  observeFinish(outcome);
}

int DaemonCommandProtocol::Finish() {
  const auto clean_udp = [this] {
    sock->decode();
    sock->end_of_message();
    sock->configure_mac(false, nullptr, nullptr);
    sock->configure_crypto(false, nullptr, nullptr);
    sock->assign_full_user(nullptr);
  };
  if (!finish_held_) observeFinish(failure_ ? failure_ : (served_ ? "ok" : "failed"));
  // A kept stream is its handler's now (and may be gone): the exchange let
  // its output go before the handler ran.
  if (result != kStreamKept) {
    if (isTcp) {
      // A failure finds the peer gone: the exchange ends as it would.
      releaseOutput();
      sock->encode();
      sock->end_of_message();
    } else {
      clean_udp();
    }
    if (deleteSock) {
      delete sock;
      sock = nullptr;
    }
  } else if (!isTcp) {
    clean_udp();
  }
  return result == kStreamKept || !sock ? kStreamKept : 1;
}

void DaemonCommandProtocol::holdOutput() {
  if (isTcp && sock) static_cast<ReliSock*>(sock)->hold_output();
}

int DaemonCommandProtocol::releaseOutput() {
  return isTcp && sock ? static_cast<ReliSock*>(sock)->release_held_output() : 1;
}

bool DaemonCommandProtocol::peerClosed() const {
  short happened = 0;
  const int ready = quarlo_platform::socket_wait(sock->get_file_desc(),
                                                 quarlo_platform::kSocketPeerClosed, 0, &happened);
  return ready > 0 &&
         (happened & (quarlo_platform::kSocketPeerClosed | quarlo_platform::kSocketHungUp |
                      quarlo_platform::kSocketFailed)) != 0;
}

int DaemonCommandProtocol::CheckTcpBytes() {
  // No look at the bytes waiting first: the fallback peek and the command
  // read never block, and each waits on the loop for what has not come
  // (a peer that closed fails the command read).
  state = Step::kPeekFallbackCommand;
  return kContinue;
}

KeyCacheEntry* DaemonCommandProtocol::datagramSession(const char* key_id, bool for_mac,
                                                      std::string& session_id,
                                                      std::string& return_address,
                                                      KeyCacheEntry* mac_session,
                                                      const std::string& mac_session_id) {
  const std::string_view text = key_id;
  const size_t cut = text.find_first_of(" ,");
  session_id = text.substr(0, cut);
  return_address = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  const char* kind = for_mac ? "hash" : "crypto";
  if (!return_address.empty()) {
    dprintf(D_SECURITY, "DC_AUTHENTICATE: packet from %s uses %s session %s.\n",
            return_address.c_str(), kind, session_id.c_str());
  } else {
    dprintf(D_SECURITY, "DC_AUTHENTICATE: packet uses %s session %s.\n", kind, session_id.c_str());
  }
  // A datagram's MAC and cipher name the same session as a rule: the one
  // found for the MAC, its lease just extended and its key checked, serves.
  if (mac_session && session_id == mac_session_id) return mac_session;
  const char* shown_return = return_address.empty() ? "(none)" : return_address.c_str();
  KeyCacheEntry* session = nullptr;
  if (!SecMan::sessionCache()->findById(session_id.c_str(), session)) {
    static RepeatedLine session_not_found{1000, kPeerLineBurst};
    dprintf_repeated(
        session_not_found, D_ALWAYS,
        "DC_AUTHENTICATE: session %s NOT FOUND; this session was requested by %s with return "
        "address %s\n",
        session_id.c_str(), sock->peer_text(), shown_return);
  } else {
    session->extendLease();
    if (session->preferredKey()) return session;
    static RepeatedLine session_without_key{1000, kPeerLineBurst};
    dprintf_repeated(
        session_without_key, D_ALWAYS,
        "DC_AUTHENTICATE: session %s is missing the key! This session was requested by %s "
        "with return address %s\n",
        session_id.c_str(), sock->peer_text(), shown_return);
  }
  host_->sendSessionInvalidation(return_address.empty() ? nullptr : return_address.c_str(),
                                 session_id.c_str(), nullptr, sock->peer_address());
  result = 0;
  failure_ = "invalid session";
  return nullptr;
}

int DaemonCommandProtocol::AcceptUdpPacket() {
  auto* udp = dynamic_cast<SafeSock*>(sock);
  // The peer's address is put in words only for a line that is written.
  if (dprintf_category_enabled(D_SECURITY)) {
    dprintf(D_SECURITY, "DC_AUTHENTICATE: received UDP packet from %s.\n", sock->peer_text());
  }
  std::string peer_user;
  KeyCacheEntry* mac_session = nullptr;
  std::string mac_session_id;
  if (const char* mac_id = udp->incoming_mac_key_id()) {
    std::string session_id, return_address;
    KeyCacheEntry* session = datagramSession(mac_id, true, session_id, return_address);
    if (!session) return kFinish;
    if (!sock->configure_mac(true, session->preferredKey(), session_id.c_str())) {
      static RepeatedLine session_mac_failed{1000, kPeerLineBurst};
      dprintf_repeated(
          session_mac_failed, D_ALWAYS,
          "DC_AUTHENTICATE: unable to turn on message authenticator for session %s, failing; "
          "this session was requested by %s with return address %s\n",
          session_id.c_str(), sock->peer_text(),
          return_address.empty() ? "(none)" : return_address.c_str());
      return fail("message authenticator");
    }
    dprintf(D_SECURITY, "DC_AUTHENTICATE: message authenticator enabled with key id %s.\n",
            session_id.c_str());
    SecMan::debugPrintKey(D_SECURITY, session->preferredKey());
    // What the session's record says was read once, when it was first
    // resumed, not again for every datagram.
    if (const auto read = session->resumedPolicy()) peer_user = read->user;
    mac_session = session;
    mac_session_id = session_id;
  }
  if (const char* crypto_id = udp->incoming_encryption_key_id()) {
    std::string session_id, return_address;
    KeyCacheEntry* session =
        datagramSession(crypto_id, false, session_id, return_address, mac_session, mac_session_id);
    if (!session) {
      if (CommandExchangeObserver* watcher = observer()) watcher->datagramKey(this, "(none)");
      return kFinish;
    }
    const std::shared_ptr<const ResumedPolicy> session_policy = session->resumedPolicy();
    const bool encrypt_by_default = session_policy && session_policy->encryption == SEC_ACT_YES;
    const int fallback = SecManStartCommand::udpFallbackProtocol();
    dprintf(D_SECURITY | D_VERBOSE, "SESSION: fallback crypto method would be %s.\n",
            crypto_protocol_name(fallback));
    const CryptKey* fallback_key = session->keyForProtocol(fallback);
    const CryptKey* chosen = session->preferredKey();
    dprintf(D_NETWORK | D_VERBOSE, "UDP: server normal key (proto %i): %p\n", chosen->protocol(),
            static_cast<const void*>(chosen));
    dprintf(D_NETWORK | D_VERBOSE, "UDP: server %s key (proto %i): %p\n",
            crypto_protocol_name(fallback), fallback_key ? fallback_key->protocol() : 0,
            static_cast<const void*>(fallback_key));
    dprintf(D_NETWORK | D_VERBOSE, "UDP: server m_is_tcp: 0\n");
    // AES-GCM cannot carry datagrams: the session's older key does.
    if (chosen->protocol() == CRYPT_PROTOCOL_AESGCM && fallback_key) {
      dprintf(D_NETWORK, "UDP: SWITCHING FROM AES TO %s.\n", crypto_protocol_name(fallback));
      chosen = fallback_key;
    }
    if (!sock->configure_crypto(encrypt_by_default, chosen, session_id.c_str())) {
      static RepeatedLine session_crypto_failed{1000, kPeerLineBurst};
      dprintf_repeated(
          session_crypto_failed, D_ALWAYS,
          "DC_AUTHENTICATE: unable to turn on encryption for session %s, failing; this "
          "session was requested by %s with return address %s\n",
          session_id.c_str(), sock->peer_text(),
          return_address.empty() ? "(none)" : return_address.c_str());
      if (CommandExchangeObserver* watcher = observer()) watcher->datagramKey(this, "(none)");
      return fail("encryption");
    }
    dprintf(D_SECURITY, "DC_AUTHENTICATE: encryption enabled with key id %s%s.\n",
            session_id.c_str(),
            encrypt_by_default ? "" : " (but encryption mode is off by default for this packet)");
    SecMan::debugPrintKey(D_SECURITY, chosen);
    if (CommandExchangeObserver* watcher = observer()) {
      watcher->datagramKey(this, crypto_protocol_name(chosen->protocol()));
    }
    if (peer_user.empty() && session_policy) peer_user = session_policy->user;
    sock->set_authentication_tried(session_policy && session_policy->tried_authentication);
    sock->set_session_id(session_id);
  }
  if (!peer_user.empty()) {
    sock->assign_full_user(peer_user.c_str());
    dprintf(D_SECURITY, "DC_AUTHENTICATE: UDP message is from %s.\n", peer_user.c_str());
  }
  state = Step::kPeekFallbackCommand;
  return kContinue;
}

int DaemonCommandProtocol::PeekFallbackCommand() {
  sock->decode();
  if (isTcp && fallbackHandlerRegistered()) {
    // The command number is read from the first packet without taking it,
    // and never by blocking: with too few bytes the exchange waits here.
    unsigned char bytes[kCommandPeekBytes] = {};
    const long got = quarlo_platform::socket_recv(sock->get_file_desc(), bytes, sizeof(bytes),
                                                  MSG_PEEK | MSG_DONTWAIT);
    const bool closed = got == 0 || (got < 0 && !quarlo_platform::error_is_would_block(errno));
    bool number_read = false;
    int number = 0;
    if (!closed && got >= kPacketHeaderBytes && big_endian_int(bytes + 1) < 8) {
      // A first packet too short to hold an int: no number.
    } else if (!closed && got >= kCommandPeekBytes) {
      number = big_endian_int(bytes + 9);
      number_read = true;
    } else if (!closed && nonblocking && !peerClosed()) {
      return WaitForSocketData();
    }
    if (number_read && !skipFallbackPeek && host_->commandRowOf(number) < 0 &&
        (host_->fallbackCommandRow().is_cpp || number != DC_AUTHENTICATE_COMMAND)) {
      EnableParallel serial(false);
      // An accepted socket without a time-out is handed over blocking, as
      // accepted sockets were before the exchange took them non-blocking.
      if (sock->current_timeout() == 0) sock->set_timeout_raw(0);
      if (setDeadline) {
        sock->set_due_time(0);
        setDeadline = false;
      }
      if (releaseOutput() == 0) return fail("reply not sent");
      result = host_->RunFallbackCommandHandler(number, sock);
      served_ = host_->fallbackCommandRow().num != 0;
      if (!served_) failure_ = "unregistered command";
      return kFinish;
    }
  }
  state = Step::kReadCommand;
  return kContinue;
}

}  // namespace quarlo
