// The first two states of the client handshake: choosing a session and
// sending the request (SendAuthInfo), and reading the server's answer
// (ReceiveAuthInfo).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jovalin/expressions/evaluation_bounds.h"
#include "quarlo_io/command_handshake/command_names.h"
#include "quarlo_io/command_handshake/refused_resumption.h"
#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/security/policy_record_merge.h"
#include "quarlo_io/security/security_attrs.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/shown_text.h"
#include "quarlo_utils/strings/string_list.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

// Called with the version kept in a filled policy record before the request goes out, and again
// with the version in the server's reply, so the socket first knows a remembered version and then
// the answered one.
void store_version_text(Sock* sock, const std::string& text) {
  VersionStamp version(text.c_str());
  sock->store_peer_version(&version);
}

}  // namespace

// The server answers with the methods both ends share; an answer that names
// others would have this client authenticate in a way its own policy
// refuses. Only the server's names this client offers for its level stay,
// in the server's order; an honest answer stays as it came.
bool SecManStartCommand::keepOfferedAuthMethods() {
  // Works on m_auth_info after the reply has been copied into it, and rewrites the lists there.
  // With own methods "FS,SSL" and an answer of "SSL,KERBEROS,FS", KERBEROS is dropped and "SSL,FS"
  // is stored.
  const std::string own = SecMan::authMethodsFor(CLIENT);
  // Both flags span the two attributes: a list that loses all its names does not fail the
  // handshake as long as the other list keeps one.
  bool any_named = false;
  bool any_kept = false;
  std::string offered;
  for (const char* attribute : {ATTR_SEC_AUTH_METHODS_LIST, ATTR_SEC_AUTH_METHODS}) {
    std::string answered;
    if (!m_auth_info.ComputeAttrString(attribute, answered)) continue;
    // Holds the first non-empty list as the server sent it, for the error text alone; the decision
    // rests on the two flags.
    if (offered.empty()) offered = answered;
    std::string kept;
    bool dropped = false;
    StringList names(answered.c_str(), " ,");
    names.rewind();
    while (const char* name = names.next()) {
      any_named = true;
      // Each name is intersected with the client's list by itself, so the result is needed only as
      // a yes or no. That is what lets the kept list follow the server's order and spelling.
      if (SecMan::intersectMethodLists(own.c_str(), name).empty()) {
        dropped = true;
        continue;
      }
      if (!kept.empty()) kept += ',';
      kept += name;
    }
    any_kept = any_kept || !kept.empty();
    // A list from which nothing was dropped is left untouched, separators included; only a
    // narrowed list is logged and stored again.
    if (!dropped) continue;
    dprintf(D_ALWAYS,
            "SECMAN: server %s answered %s \"%s\", beyond this client's \"%s\"; keeping \"%s\"\n",
            m_sock->peer_text(), attribute, answered.c_str(), own.c_str(), kept.c_str());
    m_auth_info.InsertString(attribute, kept);
  }
  // A reply that names no method at all passes. Whether authentication is needed then is for the
  // later states to decide; this check refuses only a named choice that shares nothing with the
  // client's.
  if (any_named && !any_kept) {
    dprintf(D_ALWAYS, "SECMAN: no auth method!, failing.\n");
    // Who offered what says which side's policy to mend.
    const char* where = m_sock->peer_sinful_text();
    m_errstack->pushEntryf("SECMAN", 2005,
                           "Protocol Error: No auth methods. The daemon at %s takes \"%s\", this "
                           "client offers \"%s\": no method in common.",
                           where && *where ? where : m_sock->peer_text(),
                           shown_text(offered, 200).c_str(), shown_text(own, 200).c_str());
    return false;
  }
  return true;
}

// Tries three sources in order: the session the caller asked for, the one the command map holds
// for this address and command, then the daemon's family session. A later source is tried only
// while m_have_session is false. When it ends true, m_enc_key points to the cached entry, and the
// callers below depend on that pairing. Finding nothing is no error: the handshake goes on to a
// new policy.
void SecManStartCommand::chooseSession(const char* connect_address, const char* own_address) {
  // A raw command or a temporary session skips all three lookups, even when the caller named a
  // session id.
  const bool may_look_up = !m_raw_protocol && !m_use_tmp_sec_session;

  if (!m_sec_session_id.isEmpty() && may_look_up) {
    m_have_session = SecMan::lookupNonExpiredSession(m_sec_session_id.c_str(), m_enc_key);
    if (m_have_session) {
      dprintf(D_SECURITY, "Using requested session %s.\n", m_sec_session_id.c_str());
    } else {
      dprintf(D_SECURITY, "Ignoring requested session, because it does not exist: %s\n",
              m_sec_session_id.c_str());
    }
  }

  // The key is built even when no lookup is allowed, since later log lines print it. For tag T,
  // address A and command 421 it reads "{T,A,<421>}", without a tag "{A,<421>}". The tag keeps one
  // owner's mapping from serving another's command; a null address counts as empty text.
  const char* address = connect_address ? connect_address : "";
  if (!SecMan::sessionTag().empty()) {
    m_session_key.assignFormatted("{%s,%s,<%i>}", SecMan::sessionTag().c_str(), address, m_cmd);
  } else {
    m_session_key.assignFormatted("{%s,<%i>}", address, m_cmd);
  }

  if (!m_have_session && may_look_up) {
    MyString sid;
    // findValue and remove both report success as 0. A mapping whose session has expired or gone
    // is removed at once, so the next command with this key does not follow it again, and this one
    // falls through to the sources below.
    if (SecMan::commandMap().findValue(m_session_key, sid) == 0) {
      dprintf(D_SECURITY, "SECMAN: using session %s for %s.\n", sid.c_str(), m_session_key.c_str());
      m_have_session = SecMan::lookupNonExpiredSession(sid.c_str(), m_enc_key);
      if (!m_have_session) {
        if (SecMan::commandMap().remove(m_session_key) == 0) {
          dprintf(D_SECURITY, "SECMAN: session id %s not found, removed %s from map.\n",
                  sid.c_str(), m_session_key.c_str());
        } else {
          dprintf(D_SECURITY,
                  "SECMAN: session id %s not found and failed to removed %s from map!\n",
                  sid.c_str(), m_session_key.c_str());
        }
      }
    }
  }

  // The daemon's family session, for a peer of its own family on this host.
  // An owner's command never gets it: it acts for someone else.
  if (!m_have_session && may_look_up && daemonCore && !daemonCore->familySessionId.empty() &&
      m_owner.empty() && SecMan::sessionTag().empty() && m_sock->peer_is_local()) {
    // A daemon without a shared port id may try the family session with any local peer. One with
    // such an id may try it only when the peer's port equals its own: own port 9618 and peer port
    // 9618 pass, peer port 40000 does not. An address listed in familyRefusals is passed over
    // either way.
    Sinful own(own_address);
    const char* own_shared_port = own_address ? own.getSharedPortID() : nullptr;
    const bool same_port = own_address && own.portValue() == m_sock->peer_port();
    const bool refused = SecMan::familyRefusals().count(address) != 0;
    if ((!own_shared_port || same_port) && !refused) {
      dprintf(D_SECURITY, "Trying family security session for local peer\n");
      m_have_session =
          SecMan::lookupNonExpiredSession(daemonCore->familySessionId.c_str(), m_enc_key);
      if (!m_have_session) {
        // Expired or not in the current cache: a new session will do.
        dprintf(D_SECURITY,
                "SECMAN: family security session %s is not in the session cache; "
                "negotiating a new session.\n",
                daemonCore->familySessionId.c_str());
      }
    }
  }
}

// Builds the request in m_auth_info and sends it. The order matters: the session decides which
// policy fills the record, the policy decides whether anything is negotiated, and only then are
// cookie, addresses and keys added. m_state moves on only at the end of sendAuthenticateRequest,
// so entering this state again starts over at chooseSession.
StartCommandResult SecManStartCommand::sendAuthInfo_inner() {
  const char* connect_address = m_sock->connect_address_text();
  const char* own_address = dc_own_command_address();
  Sinful connect_sinful(connect_address);
  Sinful own_sinful(own_address);

  chooseSession(connect_address, own_address);

  if (!m_have_session) {
    const StartCommandResult filled = fillPolicyForNewSession();
    if (filled != StartCommandContinue) return filled;
  } else {
    fillPolicyFromSession();
  }

  dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: Security Policy:\n");
  log_jovalin_record(D_SECURITY | D_FULLDEBUG, m_auth_info, false);
  // The level is read from whichever policy was just filled in, so a resumed session is judged by
  // its cached record. The undefined case is settled here because negotiationAction needs a
  // definite level.
  m_negotiation = SecMan::requirementLevelOf(m_auth_info, "OutgoingNegotiation");
  if (m_negotiation == SEC_REQ_UNDEFINED) {
    m_negotiation = SEC_REQ_PREFERRED;
    dprintf(D_SECURITY, "SECMAN: missing negotiation attribute, assuming PREFERRED.\n");
  }

  // Leaves before the cookie, the TCP session for UDP and the datagram keys: a command that
  // negotiates nothing needs none of them.
  if (SecMan::negotiationAction(m_negotiation) == SEC_ACT_NO) return sendRawCommand();

  dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: negotiating security for command %i.\n", m_cmd);
  bool sent_cookie = false;
  // The test for this same daemon comes first because a cookie stands in for a session: with one
  // attached, a UDP command needs neither the TCP detour nor sendUdpKeys.
  if (own_address && own_sinful.valid() && own_sinful.pointsToSameDaemon(connect_sinful)) {
    sent_cookie = attachOwnCookie();
  } else if (!m_is_tcp && !m_have_session) {
    // m_already_tried_TCP_auth keeps this from looping. The first pass without a session goes off
    // to make one over TCP; a pass after that attempt, still without a session, goes on to
    // sendUdpKeys, which sends the bare command.
    if (!m_already_tried_TCP_auth) return DoTCPAuth();
    dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: UDP has no session to use!\n");
    ASSERT(m_enc_key == 0);
  }

  addRequestAttributes(connect_address, own_address);

  // Runs before the request is coded, because the MAC and cipher settings have to be on the socket
  // before the data they cover. Any result but StartCommandContinue ends the handshake: either a
  // failure, or success when only the bare command was written.
  if (!m_is_tcp && !sent_cookie) {
    StartCommandResult udp = sendUdpKeys(own_address);
    if (udp != StartCommandContinue) return udp;
  }
  return sendAuthenticateRequest(sent_cookie);
}

// Returns StartCommandContinue when the record is ready. A failure here is one of local
// configuration (code 2002) and nothing has been sent to the peer yet.
StartCommandResult SecManStartCommand::fillPolicyForNewSession() {
  if (!SecMan::FillInSecurityPolicyAd(CLIENT, &m_auth_info, m_raw_protocol, m_use_tmp_sec_session,
                                      false)) {
    dprintf(D_ALWAYS, "SECMAN: ERROR: The security policy is invalid.\n");
    pushError(2002, "Configuration Problem: The security policy is invalid.");
    return StartCommandFailed;
  }
  if (m_use_tmp_sec_session) {
    dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: using temporary security session for %s.\n",
            m_session_key.c_str());
  } else {
    dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: no cached key for %s.\n", m_session_key.c_str());
  }
  // Only TCP can ask for a new session: the reply that settles one is read in
  // receiveAuthInfo_inner, which skips the reading for UDP.
  if (m_is_tcp) {
    m_new_session = true;
    m_auth_info.InsertString("NewSession", "YES");
  }
  return StartCommandContinue;
}

// Needs m_have_session, as it reads m_enc_key without a check. The record becomes the cached
// policy, then its cipher entries are corrected to match the key the session really has.
void SecManStartCommand::fillPolicyFromSession() {
  mergeRecordAttributes(&m_auth_info, m_enc_key->policyRecord(), true, false, false);
  dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: found cached session id %s for %s.\n",
          m_enc_key->sessionId(), m_session_key.c_str());
  SecMan::debugPrintKey(D_SECURITY | D_FULLDEBUG, m_enc_key->preferredKey());
  log_jovalin_record(D_SECURITY | D_FULLDEBUG, m_auth_info, false);
  const CryptKey* preferred = m_enc_key->preferredKey();
  const char* cipher = preferred ? crypto_protocol_name(preferred->protocol()) : "";
  // Three cases: without a key no cipher may be claimed, so the attribute goes; with a key whose
  // protocol has a name, the list shrinks to that one cipher; with a nameless protocol the cached
  // list stands.
  if (!preferred) {
    m_auth_info.DeleteAttr("CryptoMethods");
  } else if (*cipher) {
    m_auth_info.InsertString("CryptoMethods", cipher);
  }
  // Every resumption counts as use of the session and renews its lease, whether or not the command
  // later succeeds.
  m_enc_key->extendLease();
  // Has to follow the cipher choice above, which would otherwise overwrite the fallback.
  // sendUdpKeys later reads the Integrity value set here back from the same record.
  if (!m_is_tcp) {
    const char* fallback = udpFallbackCipher();
    dprintf(D_SECURITY | D_VERBOSE, "SESSION: fallback crypto method would be %s.\n", fallback);
    dprintf(D_SECURITY, "SESSION: for outgoing UDP, forcing %s, no MD5\n", fallback);
    m_auth_info.InsertString("CryptoMethods", fallback);
    m_auth_info.InsertString("Integrity", "NO");
  }
}

// Writes the command number and leaves the message open, so the caller's payload follows in the
// same message. Success here still passes through doCallback, which checks the server's
// authorization.
StartCommandResult SecManStartCommand::sendRawCommand() {
  dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: not negotiating, just sending command (%i)\n", m_cmd);
  m_sock->encode();
  if (!m_sock->code(m_cmd)) {
    m_errstack->pushEntryf("SECMAN", 2007, "Failed to send raw command to %s.",
                           m_sock->peer_text());
    return StartCommandFailed;
  }
  return StartCommandSucceeded;
}

bool SecManStartCommand::attachOwnCookie() {
  int length = 0;
  unsigned char* cookie = nullptr;
  // On success the buffer belongs to this method and is released with free, so the text is copied
  // out first. strnlen stops at the given length even when no NUL is found.
  if (dc_copy_cookie(length, cookie)) {
    // The cookie is text; a NUL set with it is not part of it.
    const std::string text(
        reinterpret_cast<const char*>(cookie),
        strnlen(reinterpret_cast<const char*>(cookie), static_cast<size_t>(length)));
    std::free(cookie);
    m_auth_info.InsertString("Cookie", text);
    dprintf(D_SECURITY, "SECMAN: %s=\"%s\"\n", "Cookie", text.c_str());
    return true;
  }
  return false;
}

// Reads the remembered version before writing its own, since both use the RemoteVersion attribute.
// An address that is null is simply left out of the record.
void SecManStartCommand::addRequestAttributes(const char* connect_address,
                                              const char* own_address) {
  std::string cached_version;
  if (m_auth_info.ComputeAttrString("RemoteVersion", cached_version)) {
    // At this point RemoteVersion is still the value from the filled policy, for a resumed session
    // the server's.
    store_version_text(m_sock, cached_version);
    // The server of a resumed session told its version when the session
    // was made; it will not authenticate again, so neither may we.
    if (m_have_session && !cached_version.empty()) m_remote_version = cached_version;
  }
  // Now the attribute takes the other meaning: the record is read by the server, for which this
  // client is the remote side. Moved above the lookup, this line would make the client take its
  // own version for the server's.
  m_auth_info.InsertString("RemoteVersion", own_version_string());
  if (own_address) m_auth_info.InsertString("ServerCommandSock", own_address);
  if (connect_address) m_auth_info.InsertString("ConnectSinful", connect_address);
  m_auth_info.InsertInt("Command", m_cmd);
  // These two commands stand for another one, so the server is also told which command is meant.
  if (m_cmd == DC_AUTHENTICATE_COMMAND || m_cmd == DC_SEC_QUERY_COMMAND) {
    m_auth_info.InsertInt("AuthCommand", m_subcmd);
  }
}

// Success means no answer is awaited (the cookie over TCP); StartCommandContinue means the request
// is written and the machine goes on to ReceiveAuthInfo.
StartCommandResult SecManStartCommand::sendAuthenticateRequest(bool sent_cookie) {
  dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: sending DC_AUTHENTICATE command\n");
  int authenticate = DC_AUTHENTICATE_COMMAND;
  m_sock->encode();
  if (!m_sock->code(authenticate)) {
    dprintf(D_ALWAYS, "SECMAN: failed to send DC_AUTHENTICATE\n");
    pushError(2007, "Failed to send DC_AUTHENTICATE message.");
    return StartCommandFailed;
  }
  dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: sending following jovalin:\n");
  log_jovalin_record(D_SECURITY | D_FULLDEBUG, m_auth_info, false);
  // A resumed session sends only the attributes in resumeAttributes, as the rest was settled when
  // the session was made; a new session sends the whole record.
  const jovalin::NameSet* whitelist = m_have_session ? &SecMan::resumeAttributes() : nullptr;
  if (emitJovalin(*m_sock, m_auth_info, 0, whitelist, nullptr) != 1) {
    dprintf(D_ALWAYS, "SECMAN: failed to send auth_info (resume was %i)\n", m_have_session);
    pushError(2007, "Failed to send auth_info.");
    return StartCommandFailed;
  }

  // Only TCP ends the message here. On UDP it stays open, so that request and payload travel
  // together.
  if (m_is_tcp) {
    if (!m_sock->end_of_message()) {
      dprintf(D_ALWAYS, "SECMAN: failed to end jovalin message\n");
      pushError(2007, "Failed to end jovalin message.");
      // The server never saw a whole request and cannot answer it.
      return StartCommandFailed;
    }
    // The daemon lets its own cookie skip the handshake: it answers nothing
    // and goes straight to the command, so there is nothing to wait for.
    if (sent_cookie) return StartCommandSucceeded;
    // From here on, a peer that ends the connection unanswered refused the
    // session (refused_resumption.h).
    if (m_have_session) {
      // Noted only once the whole request is out. The session tag goes along with the id, because
      // sessions are looked up in the cache of the tag in force.
      static_cast<ReliSock*>(m_sock)->note_resumption_sent(m_enc_key->sessionId(),
                                                           SecMan::sessionTag());
    }
  }
  // UDP takes this state too and passes straight through it, as receiveAuthInfo_inner reads
  // nothing there.
  m_state = ReceiveAuthInfo;
  return StartCommandContinue;
}

// A UDP command with a session: the datagram carries the session's key id
// and is signed or encrypted with the session's key.
StartCommandResult SecManStartCommand::sendUdpKeys(const char* own_address) {
  dprintf(D_SECURITY, "SECMAN: UDP, m_have_session == %i\n", m_have_session ? 1 : 0);
  // Reached after the attempt over TCP left no session, or when this daemon's own cookie could not
  // be had. The bare command is written and success returned, so the caller never gets to
  // sendAuthenticateRequest.
  if (!m_have_session) {
    m_sock->encode();
    if (!m_sock->code(m_cmd)) {
      m_errstack->pushEntryf("SECMAN", 2007, "Failed to send raw UDP command to %s.",
                             m_sock->peer_text());
      return StartCommandFailed;
    }
    return StartCommandSucceeded;
  }

  dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: UDP has session %s.\n", m_enc_key->sessionId());
  SecAction authentication, encryption, integrity;
  if (!readActions(D_ALWAYS, "SECMAN: action attribute missing from jovalin\n", authentication,
                   encryption, integrity)) {
    return StartCommandFailed;
  }

  // A copy of the session's key, released on return; the cached key stays as it is. It remains
  // null when the session has no key, which is an error only if integrity or encryption is
  // required.
  std::unique_ptr<CryptKey> key;
  if (const CryptKey* preferred = m_enc_key->preferredKey()) {
    const CryptKey* fallback = m_enc_key->keyForProtocol(udpFallbackProtocol());
    dprintf(D_SECURITY | D_VERBOSE, "SESSION: fallback crypto method would be %s.\n",
            udpFallbackCipher());
    dprintf(D_SECURITY | D_VERBOSE, "UDP: client normal key (proto %i): %p\n",
            preferred->protocol(), static_cast<const void*>(preferred));
    dprintf(D_SECURITY | D_VERBOSE, "UDP: client fallback key (proto %i): %p\n",
            fallback ? fallback->protocol() : 0, static_cast<const void*>(fallback));
    dprintf(D_SECURITY | D_VERBOSE, "UDP: client m_is_tcp: %i\n", m_is_tcp ? 1 : 0);
    const CryptKey* chosen = preferred;
    // An AES-GCM session needs a second key for UDP, made for the protocol udpFallbackProtocol
    // names under the current FIPS setting. Without that key the command fails with 2006 and is
    // not sent with a weaker or absent key.
    if (preferred->protocol() == CRYPT_PROTOCOL_AESGCM) {
      if (!fallback) {
        dprintf(D_ALWAYS, "UDP: ERROR: AES not supported for UDP.\n");
        pushError(2006, "AES not supported for UDP");
        return StartCommandFailed;
      }
      dprintf(D_SECURITY, "UDP: SWITCHING CRYPTO FROM AES TO %s.\n", udpFallbackCipher());
      chosen = fallback;
    }
    key = std::make_unique<CryptKey>(*chosen);
  }

  // The id travels with the datagram so the server can find the session. For session S and own
  // address A it is "S,A"; without an own address, just "S".
  MyString key_id(m_enc_key->sessionId());
  if (own_address) {
    key_id += ",";
    key_id += own_address;
  }

  // Integrity without a key has to fail before anything is sent, as the policy demands a MAC that
  // cannot be made.
  if (integrity == SEC_ACT_YES) {
    if (!key) {
      dprintf(D_ALWAYS, "SECMAN: enable_mac has no key to use, failing...\n");
      pushError(2006, "Failed to establish a crypto key.");
      return StartCommandFailed;
    }
    dprintf(D_SECURITY | D_FULLDEBUG,
            "SECMAN: about to enable message authenticator with key type %i\n", key->protocol());
    SecMan::debugPrintKey(D_SECURITY | D_FULLDEBUG, key.get());
    m_sock->encode();
    if (key->protocol() == CRYPT_PROTOCOL_AESGCM) {
      dprintf(D_SECURITY | D_VERBOSE, "SECMAN: because protocal is AES, not using other MAC.\n");
      m_sock->configure_mac(false, key.get(), key_id.c_str());
    } else {
      m_sock->configure_mac(true, key.get(), key_id.c_str());
    }
    dprintf(D_SECURITY, "SECMAN: successfully enabled message authenticator!\n");
  }

  if (encryption == SEC_ACT_YES && !key) {
    dprintf(D_ALWAYS, "SECMAN: enable_enc no key to use, failing...\n");
    pushError(2006, "Failed to establish a crypto key.");
    return StartCommandFailed;
  }
  // The key is installed even when encryption is not required, with encryption switched off for
  // this packet. Only a session without a key skips the block.
  if (key) {
    dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: about to enable encryption.\n");
    SecMan::debugPrintKey(D_SECURITY | D_FULLDEBUG, key.get());
    m_sock->encode();
    m_sock->configure_crypto(encryption == SEC_ACT_YES, key.get(), key_id.c_str());
    dprintf(D_SECURITY, "SECMAN: successfully enabled encryption%s.\n",
            encryption == SEC_ACT_YES ? ""
                                      : " (but encryption mode is off by default for this packet)");
  }
  return StartCommandContinue;
}

// Reads the one reply record and takes the server's decisions into m_auth_info, on which the later
// states work. Each refusal returns before m_state changes, so authentication never starts on a
// reply that was turned down.
StartCommandResult SecManStartCommand::receiveAuthInfo_inner() {
  // Nothing of the reply is in m_auth_info yet, so an Enact of YES comes from the policy the
  // request was built from: its decisions are already made and no answer is read.
  if (!m_is_tcp || SecMan::featureActionOf(m_auth_info, "Enact") == SEC_ACT_YES) {
    m_state = Authenticate;
    return StartCommandContinue;
  }
  // m_state stays ReceiveAuthInfo, so SocketCallback comes back to this same test once the socket
  // has input.
  if (m_nonblocking && !m_sock->input_ready()) return WaitForSocketCallback();

  // The reply is kept apart from m_auth_info; only the attributes named below cross over, whatever
  // else the server sends.
  jovalin::Jovalin reply;
  m_sock->decode();
  if (!getJovalin(*m_sock, reply) || !m_sock->end_of_message()) {
    dprintf(D_ALWAYS, "SECMAN: no jovalin from server, failing\n");
    // Below the failure, so that the stack's text still begins with it.
    notePeerEnded();
    pushError(2007, "Failed to end jovalin message.");
    drop_refused_resumption(m_sock, m_cmd_description.c_str());
    return StartCommandFailed;
  }
  dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: server responded with:\n");
  log_jovalin_record(D_SECURITY | D_FULLDEBUG, reply, false);
  // Every attribute read from the server's reply shares one bound of work.
  const jovalin::SharedWorkBudget budget;
  // Taken before the first attribute is evaluated and compared after the last, so a cut-off
  // anywhere in between is noticed. An evaluation placed before this line would escape the check.
  const uint64_t cut_short_before = jovalin::EvaluationsCutShort();

  std::string trust_domain;
  if (reply.ComputeAttrString("TrustDomain", trust_domain)) m_sock->set_trust_domain(trust_domain);

  // addRequestAttributes put this client's own address and version under two of these names. Left
  // in place, they could be taken for the server's when the reply does not carry them.
  for (const char* name : {"ServerCommandSock", "ServerPid", "ParentUniqueID", "RemoteVersion"}) {
    m_auth_info.DeleteAttr(name);
  }
  SecMan::copyPolicyAttribute(m_auth_info, reply, "RemoteVersion");
  std::string remote_version;
  // When the reply has no version, m_remote_version keeps what addRequestAttributes took from the
  // resumed session.
  if (m_auth_info.ComputeAttrString("RemoteVersion", remote_version) && !remote_version.empty()) {
    m_remote_version = remote_version;
    store_version_text(m_sock, remote_version);
  }
  for (const char* name :
       {"Enact", "AuthMethodsList", "AuthMethods", "CryptoMethods", "CryptoMethodsList",
        "Authentication", "AuthRequired", "Encryption", "Integrity", "SessionDuration",
        "SessionLease", "IssuerKeys", "TrustDomain", "LimitAuthorization"}) {
    SecMan::copyPolicyAttribute(m_auth_info, reply, name);
  }
  // NewSession was a wish of the request and is out of place in the record of what was agreed.
  m_auth_info.DeleteAttr("NewSession");
  m_auth_info.InsertString("UseSession", "YES");
  // Has to follow the copying above, which brings in the server's lists, and come before the
  // Authenticate state uses them.
  if (!keepOfferedAuthMethods()) return StartCommandFailed;

  std::string server_encryption;
  if (reply.ComputeAttrString("Encryption", server_encryption) && server_encryption == "YES") {
    std::string methods;
    if (!reply.ComputeAttrString("CryptoMethods", methods) || methods.empty()) {
      dprintf(D_ALWAYS,
              "SECMAN: Remote server requires encryption but provided no crypto method to "
              "use.\n");
      pushError(2002,
                "Remote server requires encryption but provided no crypto method to use; "
                "potentially there were no mutually-compatible methods enabled between client "
                "and server.");
      return StartCommandFailed;
    }
    // Only the first method is tested, as the server's suggestion: "AES,BLOWFISH" gives "AES".
    // Without a comma, find returns npos and the whole text is taken.
    const std::string first = methods.substr(0, methods.find(','));
    if (SecMan::filterCryptoMethods(first.c_str()).empty()) {
      dprintf(D_ALWAYS, "SECMAN: Remote server suggested a crypto method (%s) we don't support.\n",
              first.c_str());
      m_errstack->pushEntryf("SECMAN", 2002,
                             "Remote server suggested a crypto method (%s) we don't support",
                             first.c_str());
      return StartCommandFailed;
    }
  }

  // A reply whose evaluation ended at the evaluator's bound said nothing we
  // may act on: what it left undefined would read as the server's wish.
  if (jovalin::EvaluationsCutShort() != cut_short_before) {
    dprintf(D_ALWAYS,
            "SECMAN: the server's reply passed the bound of work or size an evaluation may "
            "spend, failing\n");
    pushError(2007, "Server's reply passed the bound of work or size an evaluation may spend.");
    return StartCommandFailed;
  }
  // Turns the socket back from reading to writing before the Authenticate state takes over.
  m_sock->encode();
  m_state = Authenticate;
  return StartCommandContinue;
}

}  // namespace quarlo
