// The last four states of the client handshake: authentication, the keys on
// the socket, and the server's final record of a new session, which is then
// cached with its keys and command mappings.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/shown_text.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

// Decides whether a failed authentication ends the command. Both authentication steps call it when
// the socket reports result 0: StartCommandFailed aborts, while StartCommandContinue lets them
// move on to EnableCrypto as if authentication had been skipped.
StartCommandResult SecManStartCommand::authenticationFailed() {
  bool required = true;
  // When the attribute can't be read as a boolean, the value goes back to true, so only a readable
  // false in the policy lets a failed authentication pass.
  if (!m_auth_info.ComputeAttrBoolExact("AuthRequired", required)) required = true;
  if (required) {
    dprintf(D_ALWAYS, "SECMAN: required authentication with %s failed, so aborting command %s.\n",
            m_sock->peer_text(), m_cmd_description.c_str());
    return StartCommandFailed;
  }
  dprintf(D_SECURITY | D_FULLDEBUG,
          "SECMAN: authentication with %s failed but was not required, so continuing.\n",
          m_sock->peer_text());
  return StartCommandContinue;
}

// Runs the authentication step for TCP and leaves in one of three ways: failure, a wait in state
// AuthenticateContinue, or EnableCrypto. A resumed session usually authenticates nothing and takes
// the cached session's key instead.
StartCommandResult SecManStartCommand::authenticate_inner() {
  // Without TCP there is no exchange on this socket, so the state only advances;
  // enableCrypto_inner passes straight through for the same reason.
  if (!m_is_tcp) {
    m_state = EnableCrypto;
    return StartCommandContinue;
  }
  SecAction authentication, encryption, integrity;
  if (!readActions(D_SECURITY, "SECMAN: action attribute missing from jovalin, failing!\n",
                   authentication, encryption, integrity)) {
    return StartCommandFailed;
  }

  bool authenticate_now = authentication == SEC_ACT_YES;
  if (authenticate_now) {
    if (m_new_session) {
      dprintf(D_SECURITY, "SECMAN: new session, doing initial authentication.\n");
    } else if (!m_remote_version.empty()) {
      dprintf(D_SECURITY, "SECMAN: resume, other side is %s, NOT reauthenticating.\n",
              m_remote_version.c_str());
      authenticate_now = false;
    } else {
      dprintf(D_SECURITY, "SECMAN: resume, other side is pre 6.6.1, reauthenticating.\n");
    }
  }

  if (authenticate_now) {
    ASSERT(m_sock->type() == Stream::reli_sock);
    dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: authenticating RIGHT NOW.\n");
    std::string methods;
    // AuthMethodsList wins; AuthMethods is read only when the list can't be found. If neither
    // gives a name, the text stays empty and the handshake ends below.
    if (m_auth_info.ComputeAttrString("AuthMethodsList", methods)) {
      dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: AuthMethodsList: %s\n", methods.c_str());
    } else if (m_auth_info.ComputeAttrString("AuthMethods", methods)) {
      dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: AuthMethods: %s\n", methods.c_str());
    }
    if (methods.empty()) {
      dprintf(D_ALWAYS, "SECMAN: no auth method!, failing.\n");
      // The daemon answered with none of the methods offered: its policy
      // and this client's have none in common.
      const char* where = m_sock->peer_sinful_text();
      m_errstack->pushEntryf("SECMAN", 2005,
                             "Protocol Error: No auth methods. The daemon at %s takes none of "
                             "the methods this client offers (\"%s\").",
                             where && *where ? where : m_sock->peer_text(),
                             shown_text(SecMan::authMethodsFor(CLIENT), 200).c_str());
      return StartCommandFailed;
    }
    dprintf(D_SECURITY, "SECMAN: Auth methods: %s\n", methods.c_str());
    m_sock->merge_policy_ad(m_auth_info);
    // The result has three meanings here: 2 is still in progress, 0 is failed, and other values
    // count as success. The key for enableCrypto_inner is expected in m_private_key, which is
    // passed in at this call and not at finish_authentication.
    const int result = m_sock->run_authentication(m_private_key, methods.c_str(), m_errstack,
                                                  SecMan::authenticationTimeoutFor(CLIENT),
                                                  m_nonblocking, nullptr);
    if (result == 2) {
      // The state must change before waiting, so that the handshake resumes in
      // authenticateContinue_inner instead of starting the authentication a second time.
      m_state = AuthenticateContinue;
      return WaitForSocketCallback();
    }
    // A tolerated failure also reaches EnableCrypto, possibly with no key. That step then fails by
    // itself if the policy demands encryption or integrity.
    if (result == 0 && authenticationFailed() == StartCommandFailed) return StartCommandFailed;
    m_state = EnableCrypto;
    return StartCommandContinue;
  }

  // Reached only when no authentication ran. A resumed session that did reauthenticate has
  // returned above and keeps the key from that exchange.
  if (!m_new_session && m_have_session) {
    // Resumed: the session's own key protects the connection.
    if (const CryptKey* key = m_enc_key->preferredKey()) {
      // This object deletes m_private_key itself, while the cache entry keeps its own key, so a
      // copy is needed; sharing the pointer would free the cached key. The old key is released
      // first to avoid a leak.
      delete m_private_key;
      m_private_key = new CryptKey(*key);
    } else {
      // A session cached without a key must not meet a leftover key here, because
      // enableCrypto_inner would put that key on the socket.
      ASSERT(m_private_key == 0);
    }
  }
  m_state = EnableCrypto;
  return StartCommandContinue;
}

// Continues an authentication that run_authentication left unfinished. While the result is 2 the
// state stays unchanged, so each wakeup comes back here; otherwise the outcome is handled as in
// authenticate_inner.
StartCommandResult SecManStartCommand::authenticateContinue_inner() {
  const int result = m_sock->finish_authentication(m_errstack, true, nullptr);
  if (result == 2) return WaitForSocketCallback();
  if (result == 0 && authenticationFailed() == StartCommandFailed) return StartCommandFailed;
  m_state = EnableCrypto;
  return StartCommandContinue;
}

// Puts encryption and then the message authenticator on the TCP socket, as the negotiated policy
// says. It has to come before ReceivePostAuthInfo, because the server's final record is read
// through these settings.
StartCommandResult SecManStartCommand::enableCrypto_inner() {
  if (!m_is_tcp) {
    m_state = ReceivePostAuthInfo;
    return StartCommandContinue;
  }
  const SecAction encryption = SecMan::featureActionOf(m_auth_info, "Encryption");
  const SecAction integrity = SecMan::featureActionOf(m_auth_info, "Integrity");
  // Errors of an authentication that was allowed to fail end here.
  m_errstack->removeAll();

  if (encryption == SEC_ACT_YES) {
    // The key can be missing after a tolerated authentication failure, or when no authentication
    // ran. A policy that says yes to encryption then ends the handshake instead of going on in
    // clear.
    if (!m_private_key) {
      dprintf(D_ALWAYS, "SECMAN: enable_enc no key to use, failing...\n");
      pushError(2006, "Failed to establish a crypto key.");
      return StartCommandFailed;
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: about to enable encryption.\n");
    SecMan::debugPrintKey(D_SECURITY | D_FULLDEBUG, m_private_key);
    m_sock->encode();
    m_sock->configure_crypto(true, m_private_key, nullptr);
    dprintf(D_SECURITY, "SECMAN: successfully enabled encryption!\n");
  } else {
    // The off case is set explicitly too, with the key still handed over, so the socket's mode
    // follows this policy and not whatever was set before.
    m_sock->encode();
    m_sock->configure_crypto(false, m_private_key, nullptr);
  }

  if (integrity == SEC_ACT_YES) {
    if (!m_private_key) {
      dprintf(D_ALWAYS, "SECMAN: enable_mac has no key to use, failing...\n");
      pushError(2006, "Failed to establish a crypto key.");
      return StartCommandFailed;
    }
    dprintf(D_SECURITY | D_FULLDEBUG,
            "SECMAN: about to enable message authenticator with key type %i\n",
            m_private_key->protocol());
    SecMan::debugPrintKey(D_SECURITY | D_FULLDEBUG, m_private_key);
    m_sock->encode();
    if (m_private_key->protocol() == CRYPT_PROTOCOL_AESGCM) {
      // AES-GCM authenticates every packet already.
      dprintf(D_SECURITY | D_VERBOSE, "SECMAN: because protocal is AES, not using other MAC.\n");
      m_sock->configure_mac(false, m_private_key, nullptr);
    } else {
      m_sock->configure_mac(true, m_private_key, nullptr);
    }
    dprintf(D_SECURITY, "SECMAN: successfully enabled message authenticator!\n");
  } else {
    m_sock->encode();
    m_sock->configure_mac(false, m_private_key, nullptr);
  }
  m_state = ReceivePostAuthInfo;
  return StartCommandContinue;
}

namespace {

// An honest server lists the commands of one permission level; this leaves
// room for every command of the table.
constexpr size_t kMaxSessionCommands = 4096;
// 24 * 60 * 60 is 86400 seconds, one day; it applies when SEC_MAX_SESSION_DURATION isn't
// configured.
constexpr int kDefaultMaxSessionDuration = 24 * 60 * 60;

// The command numbers of a "ValidCommands" text: each well-formed
// non-negative decimal int once, in their order. Other items are skipped.
std::vector<std::string> listed_commands(const std::string& text, size_t& skipped) {
  std::vector<std::string> numbers;
  std::set<int> seen;
  skipped = 0;
  StringList items(text.c_str(), " ,");
  items.rewind();
  while (const char* item = items.next()) {
    const char* end = item + std::strlen(item);
    int number = -1;
    // from_chars takes no leading blank or plus sign and reports overflow as an error, and
    // comparing stop with end rejects trailing characters. So "60x", "+60" and "99999999999" are
    // all skipped.
    const auto [stop, error] = std::from_chars(item, end, number);
    if (error != std::errc() || stop != end || number < 0) {
      ++skipped;
      continue;
    }
    // Duplicates are dropped by value and aren't counted as skipped. For "60, 7,060,-1,x7" the
    // result is "60" and "7" with skipped at 2: "060" parses to 60 again, while "-1" and "x7" are
    // rejected. Writing the number back gives one spelling for each command, which the map keys
    // rely on.
    if (seen.insert(number).second) numbers.push_back(std::to_string(number));
  }
  return numbers;
}

// The server's seconds, at most the client's bound; a text that is no
// number counts as 0, as it always did.
int64_t bounded_seconds(const char* what, const char* server, int64_t asked, int64_t bound) {
  // Only the upper side is limited. With a bound of 86400, a request for 3600 stays 3600 and one
  // for 100000 becomes 86400 with a log line.
  if (asked <= bound) return asked;
  dprintf(D_ALWAYS,
          "SECMAN: server %s asked for a session %s of %lld seconds; keeping it to %lld "
          "(SEC_MAX_SESSION_DURATION).\n",
          server, what, static_cast<long long>(asked), static_cast<long long>(bound));
  return bound;
}

}  // namespace

// Works out how long the new session may live from the server's SessionDuration and SessionLease.
// It returns the bounded duration as text for the log, and sets expiration to an absolute wall
// clock second and lease to a number of seconds.
std::string SecManStartCommand::sessionTimes(const char* server, int64_t& expiration,
                                             int32_t& lease) {
  const int64_t bound =
      config_int("SEC_MAX_SESSION_DURATION", kDefaultMaxSessionDuration, 1, INT_MAX);
  // No duration would be a session without end: it gets the bound too.
  int64_t seconds = bound;
  std::string duration = std::to_string(bound);
  // The attribute may be a string or an integer, so the text form is tried first and the exact
  // integer second. If both fail, seconds keeps the bound.
  if (m_auth_info.ComputeAttrString("SessionDuration", duration)) {
    seconds = std::atol(duration.c_str());
  } else {
    int32_t number = 0;
    if (m_auth_info.ComputeAttrIntExact("SessionDuration", number)) seconds = number;
  }
  seconds = bounded_seconds("duration", server, seconds, bound);
  duration = std::to_string(seconds);
  // The expiration is computed from the bounded value. At clock 1000000, a request for 100000
  // seconds under a bound of 86400 expires at 1086400.
  expiration = quarlo_platform::wall_clock_seconds() + seconds;
  // A missing lease counts as 0, unlike a missing duration, which gets the bound.
  lease = 0;
  std::string lease_text;
  if (m_auth_info.ComputeAttrString("SessionLease", lease_text)) {
    lease = std::atoi(lease_text.c_str());
  } else {
    m_auth_info.ComputeAttrIntExact("SessionLease", lease);
  }
  // The narrowing cast loses nothing: the result is either the 32-bit lease itself or a bound
  // smaller than it.
  lease = static_cast<int32_t>(bounded_seconds("lease", server, lease, bound));
  return duration;
}

// Fills the key list for the cache entry: first a copy of the connection's key, then, for AES-GCM
// only, a second key made from the same bytes for UDP. With no key the list stays empty.
void SecManStartCommand::addSessionKeys(KeyCacheEntry::KeyList& keys) {
  dprintf(D_SECURITY | D_VERBOSE, "SESSION: client checking key type: %i\n",
          m_private_key ? m_private_key->protocol() : -1);
  if (m_private_key) {
    keys.push_back(std::make_unique<CryptKey>(*m_private_key));
    if (m_private_key->protocol() == CRYPT_PROTOCOL_AESGCM) {
      const char* fallback = udpFallbackCipher();
      const int fallback_protocol = udpFallbackProtocol();
      dprintf(D_SECURITY | D_VERBOSE, "SESSION: fallback crypto method would be %s.\n", fallback);
      std::string list;
      if (m_auth_info.ComputeAttrString("CryptoMethodsList", list)) {
        dprintf(D_SECURITY | D_VERBOSE, "SESSION: found list: %s.\n", list.c_str());
        StringList names(list.c_str(), " ,");
        // The UDP key is added only if the negotiated list names the fallback cipher, in upper or
        // lower case. A 32-byte key contributes 24 bytes and a 16-byte key all 16. Without it the
        // session still works over TCP.
        if (names.hasStringNoCase(fallback)) {
          // Never more bytes than the key has.
          keys.push_back(std::make_unique<CryptKey>(m_private_key->key_data(),
                                                    std::min(24, m_private_key->key_length()),
                                                    fallback_protocol, 0));
          dprintf(D_SECURITY, "SESSION: client duplicated AES to %s key for UDP.\n", fallback);
        } else {
          dprintf(D_SECURITY, "SESSION: %s not allowed.  UDP will not work.\n", fallback);
        }
      } else {
        dprintf(D_ALWAYS, "SESSION: no crypto methods list\n");
      }
    }
  }
}

// Enters one map key for each command, so a later command to the same address can find this
// session. With tag T, address A and command 60 the key is "{T,A,<60>}"; without a tag it is
// "{A,<60>}". Lookups must build exactly the same text.
void SecManStartCommand::mapSessionCommands(const std::string& sid,
                                            const std::vector<std::string>& commands) {
  // A missing address becomes an empty string, since a null pointer must not reach the %s below.
  const char* address = m_sock->connect_address_text() ? m_sock->connect_address_text() : "";
  for (const std::string& command : commands) {
    MyString key;
    if (!SecMan::sessionTag().empty()) {
      key.assignFormatted("{%s,%s,<%s>}", SecMan::sessionTag().c_str(), address, command.c_str());
    } else {
      key.assignFormatted("{%s,<%s>}", address, command.c_str());
    }
    // A failed insert is only logged: the session stays cached and the remaining commands are
    // still mapped.
    if (SecMan::commandMap().insert(key, MyString(sid.c_str()), true) != 0) {
      dprintf(D_ALWAYS, "SECMAN: command %s NOT mapped (insert failed!)\n", key.c_str());
    } else {
      dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: command %s mapped to session %s.\n", key.c_str(),
              sid.c_str());
    }
  }
}

// Turns the merged policy in m_auth_info into a cache entry, then maps its commands and names the
// session on the socket. Every refusal returns before the mapping, so no command points to a
// refused session. The caller has already checked that Sid and ValidCommands exist.
bool SecManStartCommand::cacheNewSession() {
  std::string sid;
  std::string valid_commands;
  m_auth_info.ComputeAttrString("Sid", sid);
  m_auth_info.ComputeAttrString("ValidCommands", valid_commands);
  const char* server = m_sock->peer_text() ? m_sock->peer_text() : "(unknown)";

  // Sids cross the wire in clear: a server naming one this client already
  // holds would take over the other server's commands.
  KeyCacheEntry* existing = nullptr;
  if (SecMan::sessionCache()->findById(sid.c_str(), existing)) {
    dprintf(D_ALWAYS,
            "SECMAN: server %s named session %s, which this client already holds; "
            "refusing the session.\n",
            server, sid.c_str());
    m_errstack->pushEntryf("SECMAN", 2005, "Session id %s from %s is already in use.", sid.c_str(),
                           server);
    return false;
  }
  size_t skipped = 0;
  const std::vector<std::string> commands = listed_commands(valid_commands, skipped);
  if (skipped) {
    dprintf(D_ALWAYS,
            "SECMAN: server %s listed %zu items in ValidCommands that are no command "
            "numbers; ignoring them.\n",
            server, skipped);
  }
  // The limit applies after filtering and removing duplicates, so a number repeated 5000 times
  // counts once. Exactly 4096 commands are still accepted.
  if (commands.size() > kMaxSessionCommands) {
    dprintf(D_ALWAYS,
            "SECMAN: server %s listed %zu valid commands for session %s, more than %zu; "
            "refusing the session.\n",
            server, commands.size(), sid.c_str(), kMaxSessionCommands);
    m_errstack->pushEntryf("SECMAN", 2005, "Server %s listed %zu valid commands, more than %zu.",
                           server, commands.size(), kMaxSessionCommands);
    return false;
  }

  int64_t expiration = 0;
  int32_t lease = 0;
  const std::string duration = sessionTimes(server, expiration, lease);

  KeyCacheEntry::KeyList keys;
  addSessionKeys(keys);

  const quarlo_sockaddr peer = m_sock->peer_address();
  // The entry is built from m_auth_info, so the server's final attributes must be merged before
  // this point. A resumed session later reads User and TriedAuthentication from this record.
  KeyCacheEntry entry(sid.c_str(), &peer, keys, &m_auth_info, expiration, lease);
  if (!SecMan::sessionCache()->addSession(entry)) {
    dprintf(D_ALWAYS, "SECMAN: could not add session %s from %s to the cache.\n", sid.c_str(),
            server);
    m_errstack->pushEntryf("SECMAN", 2005, "Session id %s from %s is already in use.", sid.c_str(),
                           server);
    return false;
  }
  dprintf(D_SECURITY, "SECMAN: added session %s to cache for %s seconds (%ds lease).\n",
          sid.c_str(), duration.c_str(), lease);

  // Mapping has to follow addSession; the other order could leave commands naming an id the cache
  // doesn't hold.
  mapSessionCommands(sid, commands);
  m_sock->set_session_id(sid);
  return true;
}

// Finishes the handshake. A new TCP session reads the server's final record, merges it into the
// policy and caches it; a resumed one reads nothing and restores the user from the cached policy.
// Both end with the socket ready to send.
StartCommandResult SecManStartCommand::receivePostAuthInfo_inner() {
  if (m_new_session && m_is_tcp) {
    // The client's message is ended before waiting, because the server's answer can't be expected
    // while that message is still open. A nonblocking wait leaves the state alone, so these lines
    // run again on re-entry.
    m_sock->encode();
    m_sock->end_of_message();
    if (m_nonblocking && !m_sock->input_ready()) return WaitForSocketCallback();

    jovalin::Jovalin post_auth;
    m_sock->decode();
    if (!getJovalin(*m_sock, post_auth) || !m_sock->end_of_message()) {
      const char* text = "Failed to received post-auth Jovalin";
      dprintf(D_ALWAYS, "SECMAN: FAILED: %s\n", text);
      pushError(2007, text);
      return StartCommandFailed;
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: received post-auth jovalin:\n");
    log_jovalin_record(D_SECURITY | D_FULLDEBUG, post_auth, false);
    if (!m_auth_info.PutBool("TrackState", true)) {
      dprintf(D_SECURITY, "SECMAN: Failed to enable state tracking.\n");
      return StartCommandFailed;
    }

    std::string return_code;
    post_auth.ComputeAttrString("ReturnCode", return_code);
    // Only a non-empty code other than AUTHORIZED ends the handshake here. The texts differ
    // because a refusal without an authentication method points to host-based rules, not to the
    // user's credentials.
    if (!return_code.empty() && return_code != "AUTHORIZED") {
      std::string user;
      post_auth.ComputeAttrString("User", user);
      const char* method = m_sock->auth_method_used();
      MyString text;
      if (!method) {
        text.assignFormatted(
            "Received \"%s\" from server for user %s using no authentication method, which may "
            "imply host-based security.  Our address was '%s', and server's address was '%s'.  "
            "Check your ALLOW settings and IP protocols.",
            return_code.c_str(), user.c_str(), m_sock->local_address().ip_text().c_str(),
            m_sock->peer_address().ip_text().c_str());
      } else {
        m_sock->set_ran_out_of_auth_methods(true);
        text.assignFormatted("Received \"%s\" from server for user %s using method %s.",
                             return_code.c_str(), user.c_str(), method);
      }
      dprintf(D_ALWAYS, "SECMAN: FAILED: %s\n", text.c_str());
      pushError(2010, text.c_str());
      return StartCommandFailed;
    }
    m_sock->set_ran_out_of_auth_methods(false);

    // These values are known only from the final record, and must be in m_auth_info before the
    // checks below and before cacheNewSession reads them.
    for (const char* name : {"Sid", "ValidCommands", "TriedAuthentication"}) {
      SecMan::copyPolicyAttribute(m_auth_info, post_auth, name);
    }
    // The two User values have opposite meanings. The server's record says who this client is to
    // the server, so it is stored as MyRemoteUserName; User in the cached policy is the identity
    // the socket holds for the peer.
    SecMan::copyPolicyAttributeAs(m_auth_info, "MyRemoteUserName", post_auth, "User");
    m_auth_info.InsertString("User", m_sock->full_user());
    // The offered methods are replaced by the one actually used, and likewise the cipher below,
    // which is removed if none was used. CryptoMethodsList is left alone because addSessionKeys
    // still needs it.
    if (const char* method = m_sock->auth_method_used()) {
      m_auth_info.InsertString("AuthMethods", method);
    }
    if (const char* cipher = m_sock->crypto_method_used()) {
      m_auth_info.InsertString("CryptoMethods", cipher);
    } else {
      m_auth_info.DeleteAttr("CryptoMethods");
    }
    dprintf(D_SECURITY | D_FULLDEBUG, "SECMAN: policy to be cached:\n");
    log_jovalin_record(D_SECURITY | D_FULLDEBUG, m_auth_info, false);

    std::string text;
    // Here text only serves to test that the attributes exist; cacheNewSession reads the values
    // again.
    if (!m_auth_info.ComputeAttrString("Sid", text)) {
      dprintf(D_ALWAYS, "SECMAN: session id is NULL, failing\n");
      pushError(2005, "Failed to lookup session id.");
      return StartCommandFailed;
    }
    if (!m_auth_info.ComputeAttrString("ValidCommands", text)) {
      dprintf(D_ALWAYS, "SECMAN: valid commands is NULL, failing\n");
      pushError(2005, "Protocol Failure: Unable to lookup valid commands.");
      return StartCommandFailed;
    }
    // A new session has no cache entry yet; a set m_enc_key would mean that the new and resumed
    // cases were mixed up.
    ASSERT(m_enc_key == 0);
    if (!cacheNewSession()) return StartCommandFailed;
  } else if (m_have_session) {
    const jovalin::Jovalin* policy = m_enc_key->policyRecord();
    std::string user;
    if (policy && policy->ComputeAttrString("User", user)) {
      dprintf(D_SECURITY | D_FULLDEBUG, "Getting authenticated user from cached session: %s\n",
              user.c_str());
      m_sock->assign_full_user(user.c_str());
    }
    // Stays false when the cached session has no policy or the attribute can't be read.
    bool tried = false;
    if (policy) policy->ComputeAttrBoolExact("TriedAuthentication", tried);
    m_sock->set_authentication_tried(tried);
  }

  // Reading the final record left the socket in decode mode, so it is switched back for the
  // command's own data.
  m_sock->encode();
  m_sock->permit_empty_message_once();
  dprintf(D_SECURITY, "SECMAN: startCommand succeeded.\n");
  return StartCommandSucceeded;
}

}  // namespace quarlo
