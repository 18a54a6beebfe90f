// Authorizing the command, answering and caching a new session, and
// running the handler.
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

#include "quarlo_daemon_core.V6/commands/command_exchange_observer.h"
#include "quarlo_daemon_core.V6/commands/daemon_command_protocol.h"
#include "quarlo_daemon_core.V6/threads/enable_parallel.h"
#include "quarlo_io/command_handshake/command_names.h"
#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_io/sessions/key_cache_entry.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/config/lookup/kept_settings.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/string_list.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

// Decides whether the peer may send the command, answers and caches a new session, and runs the
// handler. VerifyCommand settles which command is to be judged, AuthorizeCommand leaves the
// verdict in perm, SendResponse acts on it, and ExecCommand does the work. The steps share the
// exchange's members, above all req, reqFound, perm, policy and key. The order matters: a new
// session is cached only after its reply has left, and the handler runs only after all held output
// has.
bool DaemonCommandProtocol::refuseUnauthenticated() {
  // True means refuse, with the reason in failure_. A command open to everyone needs no look at
  // the policy.
  if (rowPermission() == ALLOW) return false;
  jovalin::Jovalin* ours = nullptr;
  if (!secMan->CachedSecurityPolicyAd(static_cast<PermissionLevel>(rowPermission()), ours, false,
                                      false, rowForcesAuthentication())) {
    static RepeatedLine policy_invalid{1000, kPeerLineBurst};
    dprintf_repeated(policy_invalid, D_ALWAYS,
                     "DC_AUTHENTICATE: Our security policy is invalid!\n");
    failure_ = "policy";
    return true;
  }
  for (const char* feature : {"OutgoingNegotiation", "Authentication", "Encryption", "Integrity"}) {
    // A bare command came without a negotiated session, so one feature at the required level is
    // enough to refuse it: with Encryption required, it is refused even if Authentication is
    // optional. Weaker levels let it pass.
    if (SecMan::requirementLevelOf(*ours, feature) != SEC_REQ_REQUIRED) continue;
    static RepeatedLine permission_denied{1000, kPeerLineBurst};
    dprintf_repeated(
        permission_denied, D_ALWAYS,
        "DaemonCore: PERMISSION DENIED for %d (%s) via %s%s%s from host %s (access level %s)\n",
        req, commandDescription(), isTcp ? "TCP" : "UDP", user.empty() ? "" : " from ",
        user.c_str(), sock->peer_text(), permission_level_name(rowPermission()));
    failure_ = "not authorized";
    return true;
  }
  return false;
}

// Tells whether the session's own limit, such as the one AuthenticateFinish sets for a claimed
// identity, covers this command. The limit comes from the negotiated policy if there is one, else
// from the resumed session; with neither, or with no limit set, the command is admitted. It reads
// the command's row, so AuthorizeCommand calls it only when reqFound is set.
bool DaemonCommandProtocol::limitAdmits() const {
  std::string limit;
  // A resumed session's levels were split out when it was first resumed.
  const std::vector<std::string>* levels = nullptr;
  if (policy) {
    if (!policy->ComputeAttrString("LimitAuthorization", limit)) return true;
  } else if (resumed_) {
    if (!resumed_->limited) return true;
    levels = &resumed_->limit_levels;
  } else {
    return true;
  }
  const std::vector<PermissionLevel>* alternates = host_->commandRow(cmdIndex).alternate_perm;
  // ALLOW, as the row's own level or as an alternate, passes any limit.
  if (rowPermission() == ALLOW) return true;
  if (alternates) {
    for (PermissionLevel level : *alternates) {
      if (level == ALLOW) return true;
    }
  }
  std::vector<std::string> negotiated_levels;
  if (!levels) {
    negotiated_levels = ResumedPolicy::levelsOf(limit);
    levels = &negotiated_levels;
  }
  // One match between a listed level and the row's level or an alternate is enough; names must be
  // equal to the letter. With the limit "WRITE,READ", a READ command matches the second entry,
  // while a command whose levels are neither of the two is refused.
  for (const std::string& entry : *levels) {
    if (entry == permission_level_name(rowPermission())) return true;
    if (!alternates) continue;
    for (PermissionLevel level : *alternates) {
      dprintf(D_SECURITY, "Checking limit in token (%s) for permission %s\n", entry.c_str(),
              permission_level_name(level));
      if (entry == permission_level_name(level)) return true;
    }
  }
  return false;
}

// Returns 1 if the row's own level or any alternate is granted, trying them in that order and
// stopping at the first grant.
int DaemonCommandProtocol::decidePermission(const char* operation) {
  const quarlo_sockaddr peer = sock->peer_address();
  const auto level = static_cast<PermissionLevel>(rowPermission());
  const std::vector<PermissionLevel>* alternates = host_->commandRow(cmdIndex).alternate_perm;
  if (!alternates) return host_->VerifyPermission(operation, level, peer, user.c_str(), D_ALWAYS);
  // With alternates, a denial at one level may still be followed by a grant at another, so these
  // tries are logged only in the verbose security category.
  const uint32_t quiet = D_SECURITY | D_VERBOSE;
  if (host_->VerifyPermission(operation, level, peer, user.c_str(), quiet) == 1) return 1;
  for (PermissionLevel alternate : *alternates) {
    if (host_->VerifyPermission(operation, alternate, peer, user.c_str(), quiet) == 1) return 1;
  }
  // The denial reaches the main log once.
  return host_->VerifyPermission(operation, level, peer, user.c_str(), D_ALWAYS);
}

// Settles which command is to be authorized. A wrapped command has been through the handshake
// already; a bare one is looked up here and may have to authenticate first.
int DaemonCommandProtocol::VerifyCommand() {
  dprintf(D_DAEMONCORE, "DAEMONCORE: VerifyCommand()\n");
  if (req == DC_AUTHENTICATE_COMMAND) {
    result = 1;
    // A query asks about another command, so permission is judged for authCmd. realCmd keeps the
    // query's number, by which ExecCommand knows to answer and not to run a handler.
    req = realCmd == DC_SEC_QUERY_COMMAND ? authCmd : realCmd;
    reqFound = true;
    wrapped = true;
    dprintf(D_SECURITY, "DC_AUTHENTICATE: Success.\n");
  } else {
    cmdIndex = host_->commandRowOf(req);
    reqFound = cmdIndex >= 0;
    // Only a bare TCP command whose row forces authentication gets here, and only if no attempt
    // was made before, so a failed attempt is not repeated.
    if (reqFound && isTcp && rowForcesAuthentication() && !sock->is_user_authenticated() &&
        !sock->was_authentication_tried()) {
      // Authenticated with the WRITE level's methods on the spot, on the
      // loop: each of the peer's messages is waited for there.
      errstack = std::make_unique<ErrorStack>();
      const int authenticated =
          sock->run_authentication(SecMan::authMethodsFor(WRITE).c_str(), errstack.get(),
                                   SecMan::authenticationTimeoutFor(WRITE), nonblocking, nullptr);
      // Only an incomplete result is handled here. A failure goes on to AuthorizeCommand, which
      // refuses the command because the socket has no mapped identity.
      if (authenticated == 2) {
        state = Step::kForcedAuthenticationContinue;
        return WaitForSocketData();
      }
    }
  }
  return AuthorizeCommand();
}

// Runs again after each wait until the authentication ends. Success and failure both go on, as
// AuthorizeCommand judges by the identity on the socket, not by this result.
int DaemonCommandProtocol::ForcedAuthenticationContinue() {
  if (sock->finish_authentication(errstack.get(), true, nullptr) == 2) return WaitForSocketData();
  return AuthorizeCommand();
}

// Leaves the verdict in perm, where 1 means granted. A denial normally still moves on to
// SendResponse, so that a peer with a new session is told of it; only a refused unauthenticated
// command finishes at once.
int DaemonCommandProtocol::AuthorizeCommand() {
  if (!wrapped) {
    if (reqFound && !sock->is_user_authenticated()) {
      dprintf(D_SECURITY, "DaemonCore received UNAUTHENTICATED command %i %s.\n", req,
              commandDescription());
      if (refuseUnauthenticated()) {
        result = 0;
        if (CommandExchangeObserver* watcher = observer()) watcher->authorized(this, false);
        return kFinish;
      }
    }
  }
  if (reqFound) {
    // The known name must reach the socket before the next line reads it back, or a TCP peer not
    // authenticated on this connection would lose it. A datagram keeps user as it was.
    if (!user.empty() && !sock->is_user_authenticated()) sock->assign_full_user(user.c_str());
    if (isTcp) user = sock->full_user();
    // "command N (description)", put together without a format: it is made
    // for every command and printed only when the check is logged.
    char number[16];
    // A 32-bit number takes at most 11 characters, as in "-2147483648", so the conversion cannot
    // run out of room and its error code is dropped.
    const auto [number_end, ignored] = std::to_chars(number, number + sizeof number, req);
    (void)ignored;
    std::string operation = "command ";
    // to_chars writes no terminating null, so the end pointer marks where the digits stop. Command
    // 421 gives "command 421 (" and then the description.
    operation.append(number, number_end);
    operation += " (";
    operation += commandDescription();
    operation += ')';
    // Three checks in order: a mapped identity where the row demands one, the session's limit,
    // then the host's permission rules. The first to fail decides and logs its own reason, so the
    // host is not asked about a command that is already refused.
    if (rowForcesAuthentication() && !sock->identity_is_mapped()) {
      static RepeatedLine not_mapped{1000, kPeerLineBurst};
      dprintf_repeated(
          not_mapped, D_ALWAYS,
          "DC_AUTHENTICATE: authentication of %s did not result in a valid mapped user name, "
          "which is required for this command (%d %s), so aborting.\n",
          sock->peer_text(), req, commandDescription());
      perm = 0;
    } else if (!limitAdmits()) {
      static RepeatedLine limited_authorization{1000, kPeerLineBurst};
      dprintf_repeated(
          limited_authorization, D_ALWAYS,
          "DC_AUTHENTICATE: authentication of %s was successful but resulted in a limited "
          "authorization which did not include this command (%d %s), so aborting.\n",
          sock->peer_text(), req, commandDescription());
      perm = 0;
    } else {
      perm = decidePermission(operation.c_str());
    }
  } else if (!isTcp) {
    // No row knows this datagram's command, so the rest of its message is dropped. perm is not set
    // on this path, which is why SendResponse tests reqFound as well.
    sock->end_of_message();
  }
  host_->auditAuthorization(req, sock, perm != 1);
  if (CommandExchangeObserver* watcher = observer()) watcher->authorized(this, perm == 1);
  state = Step::kSendResponse;
  return kContinue;
}

// Collects the keys the cached session will hold: none without a session key, otherwise that key
// first and, for AES-GCM, possibly a second one for datagrams.
void DaemonCommandProtocol::appendFallbackKey(std::vector<std::unique_ptr<CryptKey>>& keys) {
  const int fallback = SecManStartCommand::udpFallbackProtocol();
  dprintf(D_SECURITY | D_VERBOSE, "SESSION: fallback crypto method would be %s.\n",
          crypto_protocol_name(fallback));
  dprintf(D_SECURITY | D_VERBOSE, "SESSION: server checking key type: %i\n",
          key ? key->protocol() : -1);
  if (!key) return;
  // A copy, because the exchange goes on using its own key.
  keys.push_back(std::make_unique<CryptKey>(*key));
  if (key->protocol() != CRYPT_PROTOCOL_AESGCM) return;
  std::string methods;
  if (!policy->ComputeAttrString("CryptoMethodsList", methods)) {
    dprintf(D_ALWAYS, "SESSION: no crypto methods list\n");
    return;
  }
  dprintf(D_SECURITY | D_VERBOSE, "SESSION: found list: %s.\n", methods.c_str());
  StringList list(methods.c_str(), " ,");
  // The fallback is added only if the negotiated list names it, in upper or lower case. If its
  // name were 3DES, the list "AES,3des" would allow it; otherwise the session works over TCP
  // alone.
  if (list.hasStringNoCase(crypto_protocol_name(fallback))) {
    // UDP cannot carry AES-GCM: datagrams in this session use this key.
    keys.push_back(std::make_unique<CryptKey>(key->key_data(), 24, fallback, 0));
    dprintf(D_SECURITY, "SESSION: server duplicated AES to %s key for UDP.\n",
            crypto_protocol_name(fallback));
  } else {
    dprintf(D_SECURITY, "SESSION: %s not allowed.  UDP will not work.\n",
            crypto_protocol_name(fallback));
  }
}

// Completes the policy from the client's record and the reply, then gives it to the session cache
// with the keys. Call it once the reply has been sent and the command authorized. Afterwards
// policy is null, and the record is reached through cached_policy_.
void DaemonCommandProtocol::cacheNewSession(const jovalin::Jovalin& reply) {
  for (const char* name : {"Subsystem", "ServerCommandSock", "ParentUniqueID", "ServerPid"}) {
    SecMan::copyPolicyAttribute(*policy, authInfo, name);
  }
  // The old value is removed first, so that it cannot remain when the client's record names no
  // version.
  policy->DeleteAttr("RemoteVersion");
  SecMan::copyPolicyAttribute(*policy, authInfo, "RemoteVersion");
  for (const char* name : {"User", "Sid", "ValidCommands"}) {
    SecMan::copyPolicyAttribute(*policy, reply, name);
  }
  sock->set_session_id(sid);

  const std::string return_address = record_string_or_empty(policy.get(), "ServerCommandSock");
  static KeptIntSetting slop_setting("SEC_SESSION_DURATION_SLOP", 20);
  const int slop = slop_setting.value();
  // The session is kept a little longer here than agreed: a SessionDuration of "3600" with the
  // default slop of 20 gives 3620 seconds. Text that does not start with a number counts as 0,
  // which leaves the slop alone.
  const int duration =
      std::atoi(record_string_or_empty(policy.get(), "SessionDuration").c_str()) + slop;
  const int64_t expiration = quarlo_platform::wall_clock_seconds() + duration;
  int lease = 0;
  policy->ComputeAttrIntExact("SessionLease", lease);
  // A lease of 0 must stay 0, so the slop is added only to a real one: 1800 becomes 1820 with the
  // default.
  if (lease != 0) lease += slop;

  KeyCacheEntry::KeyList keys;
  // Must come before the policy is moved away, since it reads the list of crypto methods from it.
  appendFallbackKey(keys);
  KeyCacheEntry entry(sid.c_str(), nullptr, keys, nullptr, expiration, lease);
  // Moved in: the cache keeps this entry, policy and keys, without a copy;
  // the exchange reads the policy on from the cache's record.
  std::shared_ptr<jovalin::Jovalin> kept(std::move(policy));
  // Taken before kept is moved into the entry, so that the exchange and the cache share one
  // record.
  cached_policy_ = kept;
  entry.adoptPolicy(std::move(kept));
  SecMan::sessionCache()->addIncomingSession(std::move(entry), sock->peer_ip_text());
  dprintf(D_SECURITY,
          "DC_AUTHENTICATE: added incoming session id %s to cache for %i seconds (lease is %ds, "
          "return address is %s).\n",
          sid.c_str(), duration, lease,
          return_address.empty() ? "unknown" : return_address.c_str());
  if (dprintf_category_enabled(D_SECURITY | D_VERBOSE)) {
    log_jovalin_record(D_SECURITY | D_VERBOSE, *cached_policy_, false);
  }
}

// Without a new session nothing is sent, and a refused command simply fails. With one, the reply
// goes out before the verdict is acted on, so a refused peer still learns the reason from
// ReturnCode.
int DaemonCommandProtocol::SendResponse() {
  dprintf(D_DAEMONCORE, "DAEMONCORE: SendResponse()\n");
  if (!newSession) {
    dprintf(D_DAEMONCORE, "DAEMONCORE: SendResponse() : NOT m_new_session\n");
    if (!reqFound || perm != 1) {
      static RepeatedLine not_authorized{1000, kPeerLineBurst};
      dprintf_repeated(not_authorized, D_ALWAYS,
                       "DC_AUTHENTICATE: Command not authorized, done!\n");
      return fail("not authorized");
    }
  } else {
    dprintf(D_DAEMONCORE, "DAEMONCORE: SendResponse() : m_new_session\n");
    // The peer's message is finished before the socket turns to sending the reply.
    sock->decode();
    sock->end_of_message();

    jovalin::Jovalin reply;
    reply.InsertString("User", sock->full_user());
    std::string remote_version = record_string_or_empty(policy.get(), "RemoteVersion");
    // A peer that gave no version is treated as having the daemon's own.
    if (remote_version.empty()) remote_version = own_version_string();
    const VersionStamp peer_version(remote_version.c_str());
    // Peers older than 7.1.2, such as 7.1.1, are not sent this attribute. It also goes into the
    // policy, so the cached session carries it.
    if (sock->was_authentication_tried() && peer_version.isAtLeast(7, 1, 2)) {
      reply.PutBool("TriedAuthentication", true);
      policy->PutBool("TriedAuthentication", true);
    }
    if (has_sid_) reply.InsertString("Sid", sid);
    reply.InsertString("ValidCommands",
                       host_->commandsForPermission(rowPermission(), sock->identity_is_mapped()));
    // An unknown command is reported as such whatever perm holds; only a known one is told apart
    // as authorized or denied.
    reply.InsertString("ReturnCode", !reqFound   ? "CMD_NOT_FOUND"
                                     : perm == 1 ? "AUTHORIZED"
                                                 : "DENIED");

    // The watcher may change what goes on the wire (a copy); the cache keeps
    // the truth.
    std::unique_ptr<jovalin::Jovalin> changed;
    if (CommandExchangeObserver* watcher = observer()) {
      changed = std::make_unique<jovalin::Jovalin>(reply);
      watcher->replyRecord(this, *changed);
    }
    const jovalin::Jovalin& sent = changed ? *changed : reply;
    if (dprintf_category_enabled(D_SECURITY | D_VERBOSE)) {
      dprintf(D_SECURITY | D_VERBOSE, "DC_AUTHENTICATE: sending session ad:\n");
      log_jovalin_record(D_SECURITY | D_VERBOSE, sent, false);
    }
    sock->encode();
    // The session is kept only once the peer has every byte of its record,
    // which leaves with the turn's held messages.
    if (emitJovalin(*sock, sent) != 1 || !sock->end_of_message() || releaseOutput() == 0) {
      static RepeatedLine reply_not_sent{1000, kPeerLineBurst};
      dprintf_repeated(reply_not_sent, D_ALWAYS,
                       "DC_AUTHENTICATE: unable to send session %s info to %s!\n", sid.c_str(),
                       sock->peer_text());
      return fail("reply not sent");
    }
    dprintf(D_SECURITY | D_VERBOSE, "DC_AUTHENTICATE: sent session %s info!\n", sid.c_str());
    // The refused peer has its answer by now; failing here, before cacheNewSession, keeps its
    // session out of the cache.
    if (!reqFound || perm != 1) {
      static RepeatedLine not_authorized{1000, kPeerLineBurst};
      dprintf_repeated(not_authorized, D_ALWAYS,
                       "DC_AUTHENTICATE: Command not authorized, done!\n");
      return fail("not authorized");
    }
    cacheNewSession(reply);
  }
  if (wrapped) {
    sock->decode();
    // A handler that reads nothing more still ends its message.
    if (rowWaitForPayload() == 0) sock->permit_empty_message_once();
  }
  state = Step::kExecCommand;
  return kContinue;
}

// Ends the exchange in one of three ways: a request for a session alone needs nothing more, a
// query gets its answer, and any other command has its handler run.
int DaemonCommandProtocol::ExecCommand() {
  dprintf(D_DAEMONCORE,
          "DAEMONCORE: ExecCommand(m_req == %i, m_real_cmd == %i, m_auth_cmd == %i)\n", req,
          realCmd, authCmd);
  if (realCmd == DC_AUTHENTICATE_COMMAND) {
    dprintf(D_DAEMONCORE, "DAEMONCORE: ExecCommand : m_real_cmd was DC_AUTHENTICATE. NO-OP.\n");
    result = 1;
    served_ = true;
    return kFinish;
  }
  if (realCmd == DC_SEC_QUERY_COMMAND) {
    jovalin::Jovalin answer;
    answer.PutBool("AuthorizationSucceeded", perm == 1);
    sock->encode();
    if (emitJovalin(*sock, answer) == 1 && sock->end_of_message()) {
      // Answered whether or not the peer is authorized: any peer can ask.
      static RepeatedLine query_answered{1000, kPeerLineBurst};
      // The call tells whether the line was really printed, so the record is logged only along
      // with its line and is held back with it when repeated.
      if (dprintf_repeated(query_answered, D_ALWAYS,
                           "SECMAN: Succesfully sent DC_SEC_QUERY jovalin to %s!\n",
                           sock->peer_text())) {
        log_jovalin_record(D_ALWAYS, answer, false);
      }
      // For a query, result says whether the answer was sent, not what the answer was.
      result = 1;
      served_ = true;
    } else {
      static RepeatedLine query_not_answered{1000, kPeerLineBurst};
      if (dprintf_repeated(query_not_answered, D_ALWAYS,
                           "SECMAN: Error sending DC_SEC_QUERY jovalin to %s!\n",
                           sock->peer_text())) {
        log_jovalin_record(D_ALWAYS, answer, false);
      }
      result = 0;
      failure_ = "query answer not sent";
    }
    return kFinish;
  }
  if (reqFound) {
    // Stays in force to the end of this block, so it spans the handler's run and the counting
    // after it.
    EnableParallel serial(false);
    // Time spent waiting on the loop is taken out: 2.0 seconds since the request began, with 1.5
    // of them waiting, count as 0.5.
    const double security_seconds = secondsBetween(handleReqStart, now()) - asyncWaitSeconds;
    // The handler runs without the exchange's deadline; a wait for its body
    // is still bounded by it.
    const time_t exchange_due = setDeadline ? sock->due_time() : 0;
    // The deadline was copied to exchange_due just before, because clearing it on the socket loses
    // it.
    if (setDeadline) {
      sock->set_due_time(0);
      setDeadline = false;
    }
    // Authorized: from here on the peer's messages have the ordinary bound.
    if (isTcp) static_cast<ReliSock*>(sock)->lift_unauthenticated_bounds();
    // The handler writes on its own, after all the exchange sent.
    if (releaseOutput() == 0) return fail("reply not sent");
    const double started = hires_clock_seconds();
    // Set before the run, so the exchange counts as served whatever the handler returns.
    served_ = true;
    result = host_->RunCommandHandler(req, sock, false, true, static_cast<float>(security_seconds),
                                      0, exchange_due, this);
    // Counted by command number and not by row index, since rows may move while the handler runs.
    host_->countCommandRun(req, started);
  }
  return kFinish;
}

}  // namespace quarlo
