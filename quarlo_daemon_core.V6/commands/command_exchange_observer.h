// A watcher of the command exchanges a daemon serves. The daemon core calls
// it, when one is set (`DaemonCore::setCommandExchangeObserver`), at the
// points of each exchange that a peer can see on the wire; a daemon without
// one pays a null test per point. The test daemon writes its per-exchange
// report from these calls, and tells its scripted lies through the two
// records it may change before they are sent.
//
// Every call happens on the thread serving the exchange, under the daemon
// core's lock; the `exchange` pointer identifies one exchange from
// `exchangeStarted` to `exchangeFinished` (calls of several exchanges may
// interleave while one waits for data). Texts and records are valid only
// during the call.
#pragma once

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class Sock;

class CommandExchangeObserver {
 public:
  virtual ~CommandExchangeObserver() = default;

  // A connection was accepted or a datagram arrived. For a datagram,
  // key_id and mac_key_id are the session ids its security header named
  // (null when absent).
  virtual void exchangeStarted(const void* exchange, Sock& sock, bool tcp, const char* key_id,
                               const char* mac_key_id) = 0;
  // The datagram's key was installed: the name of the cipher that reads it
  // ("(none)" without one).
  virtual void datagramKey(const void* exchange, const char* cipher_name) = 0;
  // The first command number read, and for DC_AUTHENTICATE the client's
  // handshake record.
  virtual void commandRead(const void* exchange, int command) = 0;
  virtual void handshakeRecord(const void* exchange, const jovalin::Jovalin& auth_info) = 0;
  // A session the client asked to resume: found (resumed) or not.
  virtual void sessionLookedUp(const void* exchange, const char* sid, bool found) = 0;
  // A new session is being made; policy_to_send is the negotiated policy
  // about to be sent when the client asked for it ("Enact" NO), else null.
  // Changes to it go on the wire only.
  virtual void sessionNegotiated(const void* exchange, const char* sid,
                                 jovalin::Jovalin* policy_to_send) = 0;
  // Authentication ended: result 1 or 0, the method used (null for none),
  // the peer's identity; skipped when the policy asked for none.
  virtual void authenticated(const void* exchange, bool skipped, int result, const char* method,
                             const char* user) = 0;
  // The channel as the policy set it up for the rest of the exchange.
  virtual void channelProtected(const void* exchange, bool encryption, bool integrity) = 0;
  virtual void authorized(const void* exchange, bool granted) = 0;
  // The post-authentication record of a new session, about to be sent.
  // Changes go on the wire only; the cached session keeps the true record.
  virtual void replyRecord(const void* exchange, jovalin::Jovalin& reply) = 0;
  // The exchange ended: "ok" when the command's handler ran (or the
  // session-only and query commands were answered), else why it stopped.
  virtual void exchangeFinished(const void* exchange, const char* outcome) = 0;
};

}  // namespace quarlo
