// The bodies of the token commands: from the request record and the peer's
// facts to the reply record, on the process-wide table and rules.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>

#include "quarlo_daemon_core.V6/tokens/token_request_texts.h"
#include "quarlo_daemon_core.V6/tokens/token_requests.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

constexpr int kRequestNumberDraws = 6;
constexpr uint32_t kRequestNumberSpace = 10000000;

// The lifetime asked for (-1 when none was asked), capped by
// SEC_ISSUED_TOKEN_EXPIRATION when that is positive. A request that asks
// none is capped too: otherwise its token would never expire.
int64_t capped_token_lifetime(const jovalin::Jovalin& request) {
  // The attribute is read as a 32-bit integer but the result is 64-bit, so that callers can
  // compare it with times in seconds without overflow.
  int32_t asked = -1;
  // A failed lookup counts as no lifetime asked, whatever it left in asked.
  if (!request.ComputeAttrIntExact("TokenLifetime", asked)) asked = -1;
  int64_t lifetime = asked;
  const int64_t most = config_int("SEC_ISSUED_TOKEN_EXPIRATION", -1);
  // With a cap of 3600, an ask of 7200 gives 3600, 600 stays 600, and no ask (-1) gives 3600. A
  // cap of 0 or below is no cap, and -1 then passes through to the caller as "no lifetime".
  if (most > 0 && (lifetime > most || lifetime < 0)) lifetime = most;
  return lifetime;
}

int token_lifetime_argument(int64_t lifetime) {
  // The session path can hand in a remaining session time larger than an int. Clamping first makes
  // 3000000000 come out as 2147483647 instead of wrapping in the cast, and anything below -1
  // becomes -1.
  return static_cast<int>(std::clamp<int64_t>(lifetime, -1, INT32_MAX));
}

bool administrator_admitted(const TokenPeer& peer, const char* operation) {
  std::string limits;
  // Two conditions have to hold: the session's own limit must admit administrators, and the peer's
  // grants_administrator must then agree for this operation. A session limited to READ and WRITE
  // is turned down here without asking grants_administrator. No policy, no attribute or an empty
  // list limits nothing.
  if (peer.policy && peer.policy->ComputeAttrString("LimitAuthorization", limits)) {
    const std::vector<std::string> names = split_names(limits);
    if (!names.empty() && std::find(names.begin(), names.end(), "ADMINISTRATOR") == names.end() &&
        std::find(names.begin(), names.end(), "ALL_PERMISSIONS") == names.end()) {
      return false;
    }
  }
  return peer.grants_administrator && peer.grants_administrator(operation);
}

// Issues the token of a request and records the outcome in it.
bool issue_request_token(TokenRequest& request, const std::string& key, uint64_t serial,
                         ErrorStack& errors) {
  // The token is built in a local, so request.token changes only on success. Callers hold the
  // request in the table, and the state set here is what a later finish call acts on.
  std::string token;
  if (!issueSignedToken(request.requested_identity, key, request.authz_bounding_set,
                        token_lifetime_argument(request.lifetime), token, serial, &errors)) {
    // A failed request is not tried again by an approval, which accepts pending requests only. It
    // stays in the table until its client's finish call reports the failure and erases it.
    request.state = TOKEN_REQUEST_FAILED;
    return false;
  }
  request.token = token;
  request.state = TOKEN_REQUEST_SUCCESSFUL;
  return true;
}

jovalin::Jovalin error_reply(const TokenReplyError& error) {
  jovalin::Jovalin reply;
  error.insert_into(reply);
  return reply;
}

// A session limited by LimitAuthorization never yields a wider token:
// asked names it does not admit are dropped, and an empty ask takes its
// list. False when every asked name was dropped.
bool limit_to_session(const TokenPeer& peer, std::vector<std::string>& authz) {
  std::string limits;
  if (!peer.policy || !peer.policy->ComputeAttrString("LimitAuthorization", limits)) return true;
  const std::vector<std::string> admitted = split_names(limits);
  // An empty list or ALL_PERMISSIONS sets no limit, so authz is left as asked, even when it is
  // empty.
  if (admitted.empty() ||
      std::find(admitted.begin(), admitted.end(), "ALL_PERMISSIONS") != admitted.end()) {
    return true;
  }
  if (authz.empty()) {
    authz = admitted;
    return true;
  }
  // With READ and WRITE admitted, an ask for READ and ADMINISTRATOR keeps READ, and an ask for
  // ADMINISTRATOR alone ends up empty. That empty list would look like an ask without limits, so
  // the caller must refuse on false instead of passing it on. ALLOW is kept whether or not the
  // session lists it.
  std::erase_if(authz, [&admitted](const std::string& name) {
    return name != "ALLOW" && std::find(admitted.begin(), admitted.end(), name) == admitted.end();
  });
  return !authz.empty();
}

}  // namespace

// ---- DC_GET_SESSION_TOKEN --------------------------------------------------------------

jovalin::Jovalin session_token_reply(const jovalin::Jovalin& request, const TokenPeer& peer) {
  std::string limit_text;
  std::vector<std::string> authz;
  if (request.ComputeAttrString("LimitAuthorization", limit_text)) authz = split_names(limit_text);
  int64_t lifetime = capped_token_lifetime(request);
  ErrorStack key_errors;
  // The key is selected early, but its absence is reported only after the checks on the session,
  // so a peer with an expired or unauthenticated session gets that error instead.
  const std::string key = select_token_issuer_key(&key_errors);

  TokenReplyError error;
  int64_t expiration = 0;
  if (peer.policy && peer.policy->ComputeAttrInt64Exact("TokenExpirationTime", expiration)) {
    // The token may not outlive the session it comes from. With 600 seconds left, a lifetime of
    // 3600 becomes 600, and so does -1. A negative remainder has to be refused before this,
    // because a negative lifetime means that none was set.
    const int64_t remaining = expiration - quarlo_platform::wall_clock_seconds();
    if (remaining < 0) {
      error.assign("Cannot create new session as original one expired.", 3);
      return error_reply(error);
    }
    if (lifetime > remaining || lifetime < 0) lifetime = remaining;
  }
  if (!peer.authenticated || !peer.mapped || peer.user.empty()) {
    error.assign("Server did not successfully authenticate session.", 2);
    return error_reply(error);
  }
  // This may shrink authz or fill it from the session's list, so it has to run before the token is
  // issued.
  if (!limit_to_session(peer, authz)) {
    error.assign("Requested authorizations are not permitted by this session.", 3);
    return error_reply(error);
  }
  if (key.empty()) {
    // The configured key name goes to the log only; the reply does not reveal it.
    std::string configured = "POOL";
    config_string_into("SEC_TOKEN_ISSUER_KEY", configured, "POOL");
    dprintf(D_SECURITY, "Daemon configured to sign with key named %s; this is not available.\n",
            configured.c_str());
    error.assign("Server does not have access to requested key.", 1);
    return error_reply(error);
  }
  ErrorStack errors;
  std::string token;
  if (!issueSignedToken(peer.identity, key, authz, token_lifetime_argument(lifetime), token,
                        peer.serial, &errors)) {
    error.assign(errors);
    return error_reply(error);
  }
  jovalin::Jovalin reply;
  reply.InsertString("Token", token);
  return reply;
}

// ---- DC_START_TOKEN_REQUEST --------------------------------------------------------------

jovalin::Jovalin start_token_request_reply(const jovalin::Jovalin& request, const TokenPeer& peer) {
  TokenReplyError error;
  // The request is built outside the table and moved in only once it has passed the checks and has
  // a number, so the early returns below leave nothing behind.
  auto pending = std::make_unique<TokenRequest>();
  if (!request.ComputeAttrString("ClientId", pending->client_id)) {
    error.assign("No client ID provided.", 2);
  }
  if (!request.ComputeAttrString("User", pending->requested_identity)) {
    error.assign("No identity request.", 2);
  }
  // Two identities are kept: the requester is the peer as authenticated now, while
  // requested_identity is the one the token will carry. Listing and approval by a
  // non-administrator compare against the requested one.
  pending->requester_identity = peer.identity;
  pending->peer_location = peer.address;

  std::string configured;
  std::set<std::string> allowed;
  if (config_string_into("SEC_TOKEN_REQUEST_LIMITS", configured)) {
    for (const std::string& name : split_names(configured)) allowed.insert(name);
  }
  std::string asked;
  if (request.ComputeAttrString("LimitAuthorization", asked)) {
    for (const std::string& name : split_names(asked)) {
      // With limits READ and WRITE, an ask for READ and DAEMON keeps READ, and an ask for DAEMON
      // alone is refused below. Without configured limits every asked name is kept.
      if (allowed.empty() || allowed.count(name)) pending->authz_bounding_set.push_back(name);
    }
    if (!allowed.empty() && pending->authz_bounding_set.empty()) {
      error.assign(
          "All requested authorizations were eliminated by the SEC_TOKEN_REQUEST_LIMITS setting",
          3);
    }
  } else {
    // A request that names no authorizations takes the whole configured limit, so that leaving the
    // attribute out cannot get around the setting.
    pending->authz_bounding_set.assign(allowed.begin(), allowed.end());
  }
  pending->lifetime = capped_token_lifetime(request);
  if (error.set()) return error_reply(error);

  jovalin::Jovalin reply;
  TokenRequestTable& requests = token_request_table();
  // The request id is not drawn yet: it takes seven bytes.
  if (!token_request_table_has_room(pending->heldBytes() + 7, peer.address)) {
    reply.InsertString("ErrorString", "Too many requests in the system.");
    return reply;
  }
  int number = -1;
  // A drawn number already in the table is discarded. After six taken draws the request is
  // refused, which bounds the work when the table is crowded.
  for (int draw = 0; draw < kRequestNumberDraws && number < 0; ++draw) {
    const int candidate = static_cast<int>(draw_token_request_number() % kRequestNumberSpace);
    if (!requests.count(candidate)) number = candidate;
  }
  if (number < 0) {
    error.assign("Unable to generate new request ID", 4);
    return error_reply(error);
  }
  char id_text[16];
  // Numbers run from 0 to 9999999, so the text always has seven digits: 42 becomes 0000042. This
  // matches the seven bytes counted for the id above.
  std::snprintf(id_text, sizeof id_text, "%07d", number);
  pending->request_id = id_text;
  pending->requested_at = quarlo_platform::wall_clock_seconds();
  // Moving the unique_ptr leaves the request at the same address, so stored stays valid after
  // pending is emptied. It dangles once the table entry is erased.
  TokenRequest& stored = *pending;
  requests[number] = std::move(pending);
  reply.InsertString("RequestId", stored.request_id);

  ErrorStack key_errors;
  const std::string key = select_token_issuer_key(&key_errors);
  if (key.empty()) {
    error.assign(key_errors);
    error.insert_into(reply);
    return reply;
  }
  std::string rule_text;
  // A matching rule completes the request in this one exchange: the token goes into the reply and
  // the entry is dropped, so no finish call is needed. The token and the description are read
  // before the erase, which destroys stored. If issuing fails, the entry stays in its failed state
  // for a finish call to collect.
  if (auto_approval_matches(stored, quarlo_platform::wall_clock_seconds(), rule_text)) {
    ErrorStack errors;
    if (issue_request_token(stored, key, peer.serial, errors)) {
      reply.InsertString("Token", stored.token);
      dprintf(D_ALWAYS, "Token request %s approved via auto-approval rule %s.\n",
              stored.description().c_str(), rule_text.c_str());
      requests.erase(number);
    } else {
      error.assign(errors);
      error.insert_into(reply);
    }
    return reply;
  }
  if (!peer.encrypted) {
    // The request is already in the table, so a refusal has to take it out again; otherwise it
    // would still be listed for approval although its client was told of an error.
    requests.erase(number);
    error.assign("Request to server was not encrypted.", 7);
    return error_reply(error);
  }
  if (stricmp_ascii(peer.method.c_str(), "ANONYMOUS") == 0) {
    requests.erase(number);
    error.assign("Request to server was made using ANONYMOUS authentication.", 7);
    return error_reply(error);
  }
  // The reply holds only the RequestId. The client keeps it with its ClientId and asks for the
  // token through finish_token_request_reply.
  return reply;
}

// ---- DC_FINISH_TOKEN_REQUEST ---------------------------------------------------------------

jovalin::Jovalin finish_token_request_reply(const jovalin::Jovalin& request, const TokenPeer&) {
  TokenReplyError error;
  // The limiter is asked before anything is parsed, so malformed calls use up the rate as well.
  if (!finish_rate_limiter().allow()) {
    error.assign("Request rate limit hit.", 5);
    return error_reply(error);
  }
  std::string client_id;
  std::string id_text;
  if (!request.ComputeAttrString("ClientId", client_id)) error.assign("No client ID provided.", 2);
  if (!request.ComputeAttrString("RequestId", id_text)) error.assign("No request ID provided.", 2);
  int number = 0;
  // The conversion error is recorded only when no attribute was missing, so the more exact message
  // about the missing one stands.
  if (!request_number_of(id_text, number) && !error.set()) {
    error.assign("Unable to convert request ID to integer.", 2);
  }
  if (error.set()) return error_reply(error);

  TokenRequestTable& requests = token_request_table();
  auto found = requests.find(number);
  if (found == requests.end()) {
    error.assign("Request ID is not known.", 3);
    return error_reply(error);
  }
  TokenRequest& pending = *found->second;
  // A wrong client id leaves the entry alone, so the client that made the request can still
  // collect its token.
  if (pending.client_id != client_id) {
    error.assign("Client ID is incorrect.", 3);
    return error_reply(error);
  }
  jovalin::Jovalin reply;
  // Each final state is delivered once: its entry is erased, and a repeated call gets "Request ID
  // is not known." Only a pending request stays, for the client to ask again. The token must be
  // copied to the reply before the erase, since pending refers into the entry.
  switch (pending.state) {
    case TOKEN_REQUEST_SUCCESSFUL:
      if (pending.token.empty()) {
        error.assign("Internal state error.", 6);
      } else {
        reply.InsertString("Token", pending.token);
      }
      requests.erase(found);
      break;
    case TOKEN_REQUEST_FAILED:
      requests.erase(found);
      error.assign("Request failed.", 4);
      break;
    case TOKEN_REQUEST_EXPIRED:
      requests.erase(found);
      error.assign("Request has expired.", 5);
      break;
    case TOKEN_REQUEST_PENDING: reply.InsertString("Token", ""); break;
  }
  return error.set() ? error_reply(error) : reply;
}

// ---- DC_LIST_TOKEN_REQUEST -------------------------------------------------------------------

std::vector<jovalin::Jovalin> list_token_requests_reply(const jovalin::Jovalin& request,
                                                        const TokenPeer& peer) {
  const bool administrator = administrator_admitted(peer, "list request");
  TokenReplyError error;
  std::string wanted;
  int number = 0;
  // A missing or empty RequestId is no error; it asks for every request the peer may see.
  if (request.ComputeAttrString("RequestId", wanted) && !wanted.empty() &&
      !request_number_of(wanted, number)) {
    error.assign("Unable to convert request ID to integer.", 2);
  }
  std::vector<jovalin::Jovalin> records;
  if (!error.set()) {
    for (const auto& entry : token_request_table()) {
      const TokenRequest& listed = *entry.second;
      if (listed.state != TOKEN_REQUEST_PENDING) continue;
      // The id is compared as text, so it has to be given as stored, leading zeros included.
      if (!wanted.empty() && listed.request_id != wanted) continue;
      // Without administrator rights a peer sees only requests for its own identity, the same ones
      // it could approve.
      if (!administrator && listed.requested_identity != peer.identity) continue;
      // The reference is good only until the next emplace_back, which may move the records.
      jovalin::Jovalin& record = records.emplace_back();
      record.InsertString("RequestId", listed.request_id);
      record.InsertString("ClientId", listed.client_id);
      record.InsertString("AuthenticatedIdentity", listed.requester_identity);
      record.InsertString("RequestedIdentity", listed.requested_identity);
      record.InsertString("PeerLocation", listed.peer_location);
      if (!listed.authz_bounding_set.empty()) {
        record.InsertString("LimitAuthorization", join_names(listed.authz_bounding_set));
      }
      // A negative lifetime means none was set, so the attribute is left out; 0 is written.
      if (listed.lifetime >= 0) record.InsertInt64("TokenLifetime", listed.lifetime);
    }
  }
  // The list always ends with this status record, so an empty result or a bad id still yields one
  // record.
  jovalin::Jovalin& final_record = records.emplace_back();
  final_record.InsertInt("ErrorCode", error.code);
  final_record.InsertInt("Owner", 0);
  if (error.set()) final_record.InsertString("ErrorString", error.text);
  return records;
}

// ---- DC_APPROVE_TOKEN_REQUEST -------------------------------------------------------------------

jovalin::Jovalin approve_token_request_reply(const jovalin::Jovalin& request,
                                             const TokenPeer& peer) {
  const bool administrator = administrator_admitted(peer, "approve request");
  TokenReplyError error;
  std::string id_text;
  bool have_number = false;
  int number = 0;
  if (!request.ComputeAttrString("RequestId", id_text) || id_text.empty()) {
    error.assign("Request ID not provided.", 1);
  } else if (request_number_of(id_text, number)) {
    have_number = true;
  } else {
    error.assign("Unable to convert request ID to integer.", 2);
  }
  // Set when the request itself was refused; a missing key then no longer
  // matters.
  bool refused = false;
  // Stays null unless the number is in the table. Every path that leaves it null also sets the
  // error, so the uses below rely on their check of error.set() coming first.
  TokenRequest* found = nullptr;
  if (have_number) {
    auto it = token_request_table().find(number);
    if (it == token_request_table().end()) {
      error.assign("Request unknown.", 5);
      dprintf(D_SECURITY, "Request ID (%d) unknown.\n", number);
      refused = true;
    } else {
      found = it->second.get();
    }
  }
  std::string client_id;
  if (!error.set()) {
    if (!request.ComputeAttrString("ClientId", client_id) || client_id.empty()) {
      error.assign("Client ID not provided.", 1);
    } else if (found->client_id != client_id) {
      // The peer gets the same answer as for an unknown id, so it cannot learn that the id exists;
      // only the log tells the two apart.
      error.assign("Request unknown.", 5);
      dprintf(D_SECURITY, "Request ID (%s) correct but client ID (%s) incorrect.\n",
              id_text.c_str(), client_id.c_str());
      refused = true;
    } else if (found->state != TOKEN_REQUEST_PENDING) {
      error.assign("Request in incorrect state.", 5);
      refused = true;
    }
  }
  // Someone who is not an administrator may approve requests for their own identity and no other.
  if (!error.set() && !administrator && found->requested_identity != peer.identity) {
    error.assign("Insufficient privilege to approve request.", 6);
    refused = true;
  }
  std::string key;
  // A missing client id does not count as refused, so the key is still looked up then and its
  // error is assigned as well.
  if (have_number && !refused) {
    ErrorStack key_errors;
    key = select_token_issuer_key(&key_errors);
    if (key.empty()) error.assign(key_errors);
  }
  jovalin::Jovalin reply;
  if (!error.set()) {
    ErrorStack errors;
    // The token stays in the table entry and is not sent to the approver; the requesting client
    // fetches it with its finish call.
    if (issue_request_token(*found, key, peer.serial, errors)) {
      reply.InsertInt("ErrorCode", 0);
      return reply;
    }
    error.assign(errors);
  }
  return error_reply(error);
}

// ---- DC_AUTO_APPROVE_TOKEN_REQUEST
// ----------------------------------------------------------------

jovalin::Jovalin auto_approve_token_request_reply(const jovalin::Jovalin& request,
                                                  const TokenPeer& peer) {
  std::string netblock;
  request.ComputeAttrString("Subnet", netblock);
  int64_t lifetime = -1;
  request.ComputeAttrInt64("Lifetime", lifetime);
  // With the default maximum of 3600, an ask of 7200 becomes 3600 and 600 stays. A request without
  // a Lifetime keeps -1, and add_auto_approval_rule decides on it.
  lifetime =
      std::min<int64_t>(lifetime, config_int("TOKEN_REQUEST_AUTO_APPROVE_MAX_LIFETIME", 3600));

  TokenReplyError error;
  ErrorStack errors;
  if (!add_auto_approval_rule(netblock, lifetime, &errors)) {
    dprintf(D_FULLDEBUG, "Rejected new auto-approve rule for netblock %s with lifetime %ld: %s\n",
            netblock.c_str(), static_cast<long>(lifetime), errors.fullText().c_str());
    error.assign(errors);
  } else {
    dprintf(D_SECURITY_VERBOSE,
            "Added a new auto-approve rule for netblock %s with lifetime %ld.\n", netblock.c_str(),
            static_cast<long>(lifetime));
    // The rule is already in force at this point. A missing key is reported and stops the pass
    // over existing requests, but the rule is not withdrawn.
    const std::string key = select_token_issuer_key(&errors);
    if (key.empty()) error.assign(errors);
    TokenRequestTable& requests = token_request_table();
    if (!error.set()) {
      dprintf(D_SECURITY_VERBOSE, "Evaluating %lu existing requests for auto-approval.\n",
              static_cast<unsigned long>(requests.size()));
    }
    // One time is read for the whole pass, so all requests are judged against the same moment.
    const int64_t now = quarlo_platform::wall_clock_seconds();
    for (auto it = requests.begin(); !error.set() && it != requests.end(); ++it) {
      TokenRequest& pending = *it->second;
      std::string rule_text;
      if (!auto_approval_matches(pending, now, rule_text)) continue;
      // Approved requests stay in the table with their tokens for their clients to collect, so the
      // iterator remains valid. The first failure ends the pass; requests approved before it keep
      // their tokens.
      if (!issue_request_token(pending, key, peer.serial, errors)) {
        error.assign(errors);
        break;
      }
      dprintf(D_SECURITY_VERBOSE, "Auto-approved existing request %d.\n", it->first);
      dprintf(D_ALWAYS, "Token request %s passed via auto-approval rule %s.\n",
              pending.description().c_str(), rule_text.c_str());
    }
  }
  jovalin::Jovalin reply;
  reply.InsertInt("ErrorCode", error.code);
  if (error.set() && error.code != 0) reply.InsertString("ErrorString", error.text);
  return reply;
}

// ---- DC_EXCHANGE_SCITOKEN
// ---------------------------------------------------------------------------

jovalin::Jovalin exchange_scitoken_reply(const jovalin::Jovalin&, const TokenPeer&) {
  // Neither the request nor the peer is looked at: the exchange answers every call with this
  // error.
  TokenReplyError error;
  error.assign("Server not built with SciTokens support", 2);
  return error_reply(error);
}

}  // namespace quarlo
