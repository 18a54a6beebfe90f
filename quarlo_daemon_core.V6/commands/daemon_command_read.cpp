// Reading the command and the client's handshake record; resuming the
// session it names or negotiating a policy (and a new session) from it.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "quarlo_daemon_core.V6/commands/command_exchange_observer.h"
#include "quarlo_daemon_core.V6/commands/daemon_command_protocol.h"
#include "quarlo_daemon_core.V6/threads/enable_parallel.h"
#include "quarlo_io/command_handshake/command_names.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_attrs.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_io/sessions/key_cache_entry.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/records/matching/peer_record_evaluations.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

// Session ids made by this process: host, pid, time and this sequence.
int session_sequence = 0;

bool security_verbose() { return dprintf_category_enabled(D_SECURITY | D_VERBOSE); }

}  // namespace

void DaemonCommandProtocol::storeRecordVersion() {
  const std::string text = record_string_or_empty(&authInfo, "RemoteVersion");
  if (text.empty()) return;
  VersionStamp stamp(text.c_str());
  sock->store_peer_version(&stamp);
}

int DaemonCommandProtocol::leaveReadCommand() {
  dprintf(D_DAEMONCORE, "DAEMONCORE: Leaving ReadCommand(m_req==%i)\n", req);
  state = Step::kVerifyCommand;
  return kContinue;
}

int DaemonCommandProtocol::ReadCommand() {
  dprintf(D_DAEMONCORE, "DAEMONCORE: ReadCommand()\n");
  const int step = readCommandNumber();
  if (step != kContinue) return step;
  if (CommandExchangeObserver* watcher = observer()) watcher->commandRead(this, req);
  sock->set_io_timeout(20);
  if (req != DC_AUTHENTICATE_COMMAND) return leaveReadCommand();
  return readAuthenticatedCommand();
}

int DaemonCommandProtocol::readCommandNumber() {
  sock->decode();
  int read_ok = 0;
  if (isTcp) {
    auto* tcp = static_cast<ReliSock*>(sock);
    const bool was_nonblocking = tcp->is_non_blocking();
    tcp->set_non_blocking(true);
    tcp->clear_read_would_block();
    // An authenticated command and its body sent together come in at once:
    // the body is read through the framing next (by this exchange or the
    // command's handler), and the event loop serves a socket holding it
    // without a wait. Any other command is taken alone: it may hand the
    // connection on (the shared port), with the bytes that follow it.
    tcp->take_arrived_messages(2, DC_AUTHENTICATE_COMMAND);
    read_ok = sock->code(req);
    tcp->set_non_blocking(was_nonblocking);
    if (tcp->is_read_would_block()) {
      tcp->clear_read_would_block();
      dprintf(D_NETWORK,
              "CommandProtocol read would block; waiting for more data to arrive on the socket.\n");
      return WaitForSocketData();
    }
  } else {
    sock->set_io_timeout(1);
    read_ok = sock->code(req);
  }
  if (read_ok) return kContinue;
  // Peers can break off as often as they connect: a line a second.
  static RepeatedLine no_command;
  dprintf_repeated(no_command, D_ALWAYS,
                   "DaemonCore: Can't receive command request from %s (perhaps a timeout?)\n",
                   peerIp("unknown address"));
  return fail("no command");
}

int DaemonCommandProtocol::readAuthenticatedCommand() {
  EnableParallel parallel(true);
  bool resuming = false;
  int step = readHandshakeRecord(resuming);
  if (step == kContinue) step = findAuthCommand();
  if (step != kContinue) return step;

  newSession = false;
  std::string cookie;
  const bool has_cookie = authInfo.ComputeAttrString("Cookie", cookie);
  peer_attribute_evaluated("Cookie");
  if (has_cookie) {
    if (resuming) storeRecordVersion();
    if (host_->cookieMatches(cookie.c_str())) return leaveReadCommand();
    static RepeatedLine invalid_cookie{1000, kPeerLineBurst};
    dprintf_repeated(invalid_cookie, D_ALWAYS,
                     "DC_AUTHENTICATE: received invalid cookie from %s!!!\n", sock->peer_text());
    return fail("invalid cookie");
  }

  step = resuming ? resumeSession() : negotiatePolicy();
  if (step != kContinue) return step;
  if (!isTcp) {
    keyDatagram();
    return leaveReadCommand();
  }
  chooseAuthentication();
  return kContinue;
}

int DaemonCommandProtocol::readHandshakeRecord(bool& resuming) {
  if (dprintf_category_enabled(D_SECURITY)) {
    dprintf(D_SECURITY, "DC_AUTHENTICATE: received DC_AUTHENTICATE from %s\n", sock->peer_text());
  }
  if (!getTransientJovalin(*sock, authInfo)) {
    static RepeatedLine no_auth_info{1000, kPeerLineBurst};
    dprintf_repeated(no_auth_info, D_ALWAYS,
                     "ERROR: DC_AUTHENTICATE unable to receive auth_info from %s!\n",
                     sock->peer_text());
    return fail("handshake");
  }
  if (isTcp && !sock->end_of_message()) {
    static RepeatedLine no_auth_info_end{1000, kPeerLineBurst};
    dprintf_repeated(no_auth_info_end, D_ALWAYS,
                     "ERROR: DC_AUTHENTICATE is TCP, unable to receive eom!\n");
    return fail("handshake");
  }
  if (security_verbose()) {
    dprintf(D_SECURITY | D_VERBOSE, "DC_AUTHENTICATE: received following Jovalin:\n");
    log_jovalin_record(D_SECURITY | D_VERBOSE, authInfo, false);
  }
  if (CommandExchangeObserver* watcher = observer()) watcher->handshakeRecord(this, authInfo);
  // A resumed session's socket takes the session's stamp instead, parsed
  // when the session was first resumed.
  resuming = SecMan::featureActionOf(authInfo, "UseSession") == SEC_ACT_YES;
  if (!resuming) storeRecordVersion();
  return kContinue;
}

int DaemonCommandProtocol::findAuthCommand() {
  // A record without the numbers it needs names nothing that could run.
  const auto missing = [this](const char* name) {
    static RepeatedLine auth_info_missing{1000, kPeerLineBurst};
    dprintf_repeated(auth_info_missing, D_ALWAYS,
                     "ERROR: DC_AUTHENTICATE unable to extract auth_info.%s from %s!\n", name,
                     sock->peer_text());
    return fail("handshake");
  };
  const auto number = [this](const char* name, int& value) {
    const bool found = authInfo.ComputeAttrIntExact(name, value);
    peer_attribute_evaluated(name);
    return found;
  };
  if (!number("Command", realCmd)) return missing("Command");
  authCmd = realCmd;
  if (realCmd == DC_AUTHENTICATE_COMMAND || realCmd == DC_SEC_QUERY_COMMAND) {
    if (!number("AuthCommand", authCmd)) return missing("AuthCommand");
  }
  cmdIndex = host_->commandRowOf(authCmd);
  reqFound = cmdIndex >= 0;
  if (reqFound) return kContinue;
  static RepeatedLine unregistered_command{1000, kPeerLineBurst};
  dprintf_repeated(unregistered_command, D_ALWAYS, "Received %s command (%d) (%s) from %s %s\n",
                   isTcp ? "TCP" : "UDP", authCmd, "UNREGISTERED COMMAND!", user.c_str(),
                   sock->peer_text());
  return fail("unregistered command");
}

void DaemonCommandProtocol::keyDatagram() {
  const int encryption = policy     ? SecMan::featureActionOf(*policy, "Encryption")
                         : resumed_ ? resumed_->encryption
                                    : 0;
  if (key && encryption != SEC_ACT_YES) {
    sock->configure_crypto(false, key.get(), has_sid_ ? sid.c_str() : nullptr);
    dprintf(D_SECURITY,
            "DC_AUTHENTICATE: encryption enabled with session key id %s (but encryption mode is "
            "off by default for this packet).\n",
            has_sid_ ? sid.c_str() : "(null)");
  }
}

void DaemonCommandProtocol::chooseAuthentication() {
  int authentication = 0;
  std::string version;
  if (policy) {
    authentication = SecMan::featureActionOf(*policy, "Authentication");
    wantEncryption = SecMan::featureActionOf(*policy, "Encryption");
    wantIntegrity = SecMan::featureActionOf(*policy, "Integrity");
    version = record_string_or_empty(policy.get(), "RemoteVersion");
  } else if (resumed_) {
    authentication = resumed_->authentication;
    wantEncryption = resumed_->encryption;
    wantIntegrity = resumed_->integrity;
    version = resumed_->remote_version;
  }
  if (authentication == SEC_ACT_YES) {
    if (newSession) {
      dprintf(D_SECURITY, "SECMAN: new session, doing initial authentication.\n");
    } else {
      if (!version.empty()) {
        dprintf(D_SECURITY, "SECMAN: other side is %s, NOT reauthenticating.\n", version.c_str());
        authentication = SEC_ACT_NO;
      } else {
        dprintf(D_SECURITY, "SECMAN: other side is pre 6.6.1, reauthenticating.\n");
      }
    }
  }
  if (authentication == SEC_ACT_YES) {
    // Authentication writes what it learns into the policy: a resumed
    // session's shared record is never changed by it.
    if (!policy && resumed_) policy = std::make_unique<jovalin::Jovalin>(*resumed_->record);
    state = Step::kAuthenticate;
  } else {
    dprintf(D_SECURITY | D_VERBOSE, "DC_AUTHENTICATE: not authenticating.\n");
    if (CommandExchangeObserver* watcher = observer()) {
      watcher->authenticated(this, true, 1, nullptr, sock->full_user());
    }
    state = Step::kEnableCrypto;
  }
}

int DaemonCommandProtocol::resumeSession() {
  if (!authInfo.ComputeAttrString("Sid", sid)) {
    static RepeatedLine auth_info_missing{1000, kPeerLineBurst};
    dprintf_repeated(auth_info_missing, D_ALWAYS,
                     "ERROR: DC_AUTHENTICATE unable to extract auth_info.%s from %s!\n", "Sid",
                     sock->peer_text());
    return fail("handshake");
  }
  has_sid_ = true;
  KeyCacheEntry* session = nullptr;
  const bool found = SecMan::sessionCache()->findById(sid.c_str(), session);
  if (CommandExchangeObserver* watcher = observer())
    watcher->sessionLookedUp(this, sid.c_str(), found);
  if (!found) {
    storeRecordVersion();
    const std::string return_address = record_string_or_empty(&authInfo, "ServerCommandSock");
    const std::string connect_sinful = record_string_or_empty(&authInfo, "ConnectSinful");
    jovalin::Jovalin info;
    if (!connect_sinful.empty()) info.InsertString("ConnectSinful", connect_sinful);
    static RepeatedLine invalid_session{1000, kPeerLineBurst};
    const bool written = dprintf_repeated(
        invalid_session, D_ALWAYS,
        "DC_AUTHENTICATE: attempt to open invalid session %s, failing; this session was "
        "requested by %s with return address %s\n",
        sid.c_str(), sock->peer_text(), return_address.empty() ? "(none)" : return_address.c_str());
    if (written && sid.rfind("family:", 0) == 0) {
      dprintf(D_ALWAYS,
              "  The remote daemon thinks that we are in the same family of Quarlo daemon "
              "processes as it, but I don't recognize its family security session.\n");
      dprintf(D_ALWAYS,
              "  If we are in the same family of processes, you may need to change how the "
              "configuration parameter SEC_USE_FAMILY_SESSION is set.\n");
    }
    if (!return_address.empty()) {
      host_->sendSessionInvalidation(return_address.c_str(), sid.c_str(), &info,
                                     sock->peer_address());
    }
    sock->decode();
    sock->end_of_message();
    return fail("invalid session");
  }

  // The session's record is shared, not copied, and its attributes were read
  // when it was first resumed: nothing below changes them.
  resumed_ = session->resumedPolicy();
  const std::string no_text;
  const std::string& return_address = resumed_ ? resumed_->server_command_sock : no_text;
  dprintf(D_SECURITY, "DC_AUTHENTICATE: resuming session id %s%s%s:\n", session->sessionId(),
          return_address.empty() ? "" : " with return address ", return_address.c_str());
  session->extendLease();

  const std::string& session_methods = resumed_ ? resumed_->crypto_methods : no_text;
  if (session_methods.find(',') != std::string::npos) {
    std::string asked;
    int protocol = CRYPT_PROTOCOL_NONE;
    if (authInfo.ComputeAttrString("CryptoMethods", asked)) {
      protocol = SecMan::cryptoProtocolFromList(asked.c_str());
    } else {
      protocol = SecMan::cryptoProtocolFromList(
          SecMan::cryptoMethodFromList(session_methods.c_str()).c_str());
    }
    session->choosePreferredProtocol(protocol);
  }
  if (const CryptKey* preferred = session->preferredKey()) {
    // Expanded on the session's key, once: every connection's copy shares it.
    preferred->schedule_for(preferred->protocol());
    key = std::make_unique<CryptKey>(*preferred);
  }
  if (resumed_) {
    // The socket carries the session's limits (LimitAuthorization, the
    // token's expiry) as it did when the session was made: handlers that ask
    // the socket must not find a resumed limited session unlimited.
    sock->share_policy_ad(resumed_->record);
    if (security_verbose()) {
      dprintf(D_SECURITY | D_VERBOSE, "DC_AUTHENTICATE: Cached Session:\n");
      log_jovalin_record(D_SECURITY | D_VERBOSE, *resumed_->record, false);
    }
    user = resumed_->user;
    if (!resumed_->authenticated_name.empty()) {
      sock->store_authenticated_name(resumed_->authenticated_name.c_str());
    }
    if (!resumed_->auth_methods.empty())
      sock->store_auth_method_used(resumed_->auth_methods.c_str());
  } else {
    user.clear();
  }
  sock->set_authentication_tried(resumed_ && resumed_->tried_authentication);
  sock->set_session_id(session->sessionId());
  sock->store_peer_version(resumed_ ? resumed_->peer_version.get() : nullptr);
  return kContinue;
}

// A client this daemon cannot authenticate for want of a method is told so
// as when both ends list methods and share none: authentication is wanted
// and the shared list is empty. It then names the methods it offered
// instead of meeting a connection closed without a word.
void DaemonCommandProtocol::answerNoSharedMethod() {
  if (!isTcp || SecMan::featureActionOf(authInfo, "Enact") != SEC_ACT_NO) return;
  jovalin::Jovalin answer;
  answer.InsertString(ATTR_SEC_AUTHENTICATION, sec_action_name(SEC_ACT_YES));
  answer.InsertString(ATTR_SEC_ENCRYPTION, sec_action_name(SEC_ACT_NO));
  answer.InsertString(ATTR_SEC_INTEGRITY, sec_action_name(SEC_ACT_NO));
  answer.InsertString(ATTR_SEC_AUTH_METHODS_LIST, "");
  answer.InsertString(ATTR_SEC_ENACT, "YES");
  answer.InsertString("RemoteVersion", own_version_string());
  sock->encode();
  if (emitJovalin(*sock, answer) == 1 && sock->end_of_message()) releaseOutput();
}

int DaemonCommandProtocol::negotiatePolicy() {
  jovalin::Jovalin* ours = nullptr;
  const auto level = static_cast<PermissionLevel>(rowPermission());
  if (!secMan->CachedSecurityPolicyAd(level, ours, false, false, rowForcesAuthentication())) {
    static RepeatedLine policy_invalid{1000, kPeerLineBurst};
    dprintf_repeated(policy_invalid, D_ALWAYS,
                     "DC_AUTHENTICATE: Our security policy is invalid!\n");
    // Requirements that resolve, with authentication required: what failed
    // is the method list, which this host cannot serve now (a certificate or
    // signing key missing). A list no method of which the build knows, and
    // a cipher list, are refused when the configuration is loaded.
    SecMan::Requirements wanted;
    if (SecMan::resolveRequirements(level, false, rowForcesAuthentication(), wanted) &&
        wanted.authentication == SEC_REQ_REQUIRED) {
      answerNoSharedMethod();
    }
    return fail("policy");
  }
  if (security_verbose()) {
    dprintf(D_SECURITY | D_VERBOSE, "DC_AUTHENTICATE: our_policy:\n");
    log_jovalin_record(D_SECURITY | D_VERBOSE, *ours, false);
  }
  policy.reset(SecMan::ReconcileSecurityPolicyAds(authInfo, *ours));
  if (!policy) {
    static RepeatedLine no_reconcile{1000, kPeerLineBurst};
    dprintf_repeated(no_reconcile, D_ALWAYS, "DC_AUTHENTICATE: Unable to reconcile!\n");
    // The client requires authentication, and this daemon switched it off
    // for want of a method.
    if (SecMan::requirementLevelOf(authInfo, ATTR_SEC_AUTHENTICATION) == SEC_REQ_REQUIRED &&
        SecMan::requirementLevelOf(*ours, ATTR_SEC_AUTHENTICATION) == SEC_REQ_NEVER &&
        !ours->LookupExpr(ATTR_SEC_AUTH_METHODS)) {
      answerNoSharedMethod();
    }
    return fail("policy");
  }
  if (security_verbose()) {
    dprintf(D_SECURITY | D_VERBOSE, "DC_AUTHENTICATE: the_policy:\n");
    log_jovalin_record(D_SECURITY | D_VERBOSE, *policy, false);
  }
  policy->InsertString("RemoteVersion", own_version_string());

  if (SecMan::featureActionOf(authInfo, "NewSession") == SEC_ACT_YES) {
    // A new session has no id yet; the fatal text keeps its wording.
    if (has_sid_) EXCEPT("Assertion ERROR on (%s)", "!hasSid");
    // The time prints in full: the text is the same until 2038, and right
    // after it.
    MyString id;
    id.assignFormatted("%s:%i:%" PRId64 ":%i", local_host_fqdn().c_str(), host_->getpid(),
                       static_cast<int64_t>(quarlo_platform::wall_clock_seconds()),
                       session_sequence++);
    sid = id.c_str();
    has_sid_ = true;
    if (SecMan::featureActionOf(*policy, "Authentication") == SEC_ACT_YES) {
      if (makeSessionKey() != kContinue) return kFinish;
    } else {
      policy->DeleteAttr("CryptoMethods");
    }
    newSession = true;
  }

  const int enact = SecMan::featureActionOf(authInfo, "Enact");
  const bool answer = isTcp && enact == SEC_ACT_NO;
  // A watcher may change what goes on the wire: it gets a copy to change,
  // and the policy stays the truth.
  CommandExchangeObserver* watcher = observer();
  std::unique_ptr<jovalin::Jovalin> changed;
  if (answer && watcher) changed = std::make_unique<jovalin::Jovalin>(*policy);
  if (newSession && watcher) watcher->sessionNegotiated(this, sid.c_str(), changed.get());
  const jovalin::Jovalin* to_send = !answer ? nullptr : changed ? changed.get() : policy.get();
  if (to_send) {
    if (security_verbose()) {
      dprintf(D_SECURITY | D_VERBOSE, "SECMAN: Sending following response Jovalin:\n");
      log_jovalin_record(D_SECURITY | D_VERBOSE, *to_send, false);
    }
    sock->encode();
    if (emitJovalin(*sock, *to_send) != 1 || !sock->end_of_message()) {
      static RepeatedLine policy_not_sent{1000, kPeerLineBurst};
      if (dprintf_repeated(policy_not_sent, D_ALWAYS,
                           "SECMAN: Error sending response jovalin to %s!\n", sock->peer_text())) {
        log_jovalin_record(D_ALWAYS, authInfo, false);
      }
      return fail("policy not sent");
    }
    sock->decode();
  } else if (isTcp) {
    dprintf(D_SECURITY, "SECMAN: Enact was '%s', not sending response.\n", sec_action_name(enact));
  }
  return kContinue;
}

int DaemonCommandProtocol::makeSessionKey() {
  std::string methods;
  if (!policy->ComputeAttrString("CryptoMethods", methods)) {
    static RepeatedLine no_crypto_methods{1000, kPeerLineBurst};
    dprintf_repeated(
        no_crypto_methods, D_ALWAYS,
        "DC_AUTHENTICATE: tried to enable encryption for request from %s, but we have none!\n",
        sock->peer_text());
    return fail("no crypto methods");
  }
  unsigned char* random_bytes = crypt_random_key(32);
  if (!random_bytes) {
    static RepeatedLine no_key_made{1000, kPeerLineBurst};
    dprintf_repeated(
        no_key_made, D_ALWAYS,
        "DC_AUTHENTICATE: unable to generate key for request from %s - no crypto available!\n",
        sock->peer_text());
    return fail("no key");
  }
  const int protocol = SecMan::cryptoProtocolFromList(methods.c_str());
  const char* kind = "RANDOM";
  int key_protocol = CRYPT_PROTOCOL_NONE;
  int length = 24;
  switch (protocol) {
    case CRYPT_PROTOCOL_BLOWFISH:
      kind = "BLOWFISH";
      key_protocol = protocol;
      break;
    case CRYPT_PROTOCOL_3DES:
      kind = "3DES";
      key_protocol = protocol;
      break;
    case CRYPT_PROTOCOL_AESGCM:
      kind = "AES-GCM";
      key_protocol = protocol;
      length = 32;
      break;
    default: break;
  }
  dprintf(D_SECURITY, "DC_AUTHENTICATE: generating %s key for session %s...\n", kind, sid.c_str());
  key = std::make_unique<CryptKey>(random_bytes, length, key_protocol, 0);
  explicit_bzero(random_bytes, 32);
  std::free(random_bytes);
  if (!key->key_data()) {
    key.reset();
    return fail("no key");
  }
  SecMan::debugPrintKey(D_SECURITY, key.get());
  policy->InsertString("CryptoMethods", crypto_protocol_name(protocol));
  return kContinue;
}

}  // namespace quarlo
