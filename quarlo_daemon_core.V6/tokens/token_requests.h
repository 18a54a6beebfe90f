// Token requests, the daemon's side: a peer that cannot yet authenticate
// starts a request, an administrator (or an auto-approval rule) approves it,
// and the peer collects the token; a peer that holds an authenticated
// session asks for a token directly.
//
// The pending-request table, the auto-approval rules and the finish-rate
// limiter are process-wide and live on the loop's thread. Every time they
// read is the settable wall clock, so tests can fix or shift it.
//
// Each command's body is a function from the request record and what the
// daemon knows of the peer (TokenPeer) to the reply; the registered
// handlers (token_request_commands.cpp) only read, call and write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/stats/stats_ema.h"

namespace quarlo {

class ErrorStack;
class Stream;

enum TokenRequestState : int {
  TOKEN_REQUEST_PENDING = 0,
  TOKEN_REQUEST_SUCCESSFUL = 1,
  TOKEN_REQUEST_FAILED = 2,
  TOKEN_REQUEST_EXPIRED = 3,
};

// One request in the table.
class TokenRequest : public Service {
 public:
  TokenRequest() = default;
  TokenRequest(const TokenRequest& other) = default;
  ~TokenRequest() override = default;

  // The automatic requester's timer (token_requester.cpp): one attempt on
  // every queued request.
  static void tryTokenRequests();

  // "[requested_id = ...; requester_id = ...; peer_location = ...;
  // m_authz_bounding_set = a,b]" ("<none>" for an empty set).
  std::string description() const;
  // The bytes of its texts: what the table holds for it beyond its fixed
  // size.
  size_t heldBytes() const;

  TokenRequestState state = TOKEN_REQUEST_PENDING;
  int64_t requested_at = 0;
  int64_t lifetime = -1;  // negative: no limit asked
  std::string requested_identity;
  std::string requester_identity;
  std::string peer_location;
  std::vector<std::string> authz_bounding_set;
  std::string client_id;
  std::string request_id;  // "%07d"
  std::string token;
};

struct AutoApprovalRule {
  std::vector<std::string> netblock;
  int64_t created = 0;
  int64_t expires = 0;
};

// Counts finishes; allows one while the ten-second moving average of the
// rate, refreshed at most once per whole second, stays at or below the
// limit (a limit of 0 or less allows all).
class RequestRateLimiter {
 public:
  explicit RequestRateLimiter(double limit = 10);
  bool allow();
  double rate() const { return rate_; }

 private:
  double limit_;
  double rate_ = 0;
  int64_t last_refresh_;
  stats_ema_rate<uint64_t> counter_;
};

// What the daemon knows of the peer of one command.
struct TokenPeer {
  // The authenticated identity, "unauthenticated@unmapped" when none.
  std::string identity = "unauthenticated@unmapped";
  std::string user;  // its user part, "" when none
  bool authenticated = false;
  bool mapped = false;  // a domain other than "unmapped"
  std::string address;  // the peer's IP text
  bool encrypted = false;
  std::string method;  // the authentication method used
  // The session's policy record ("LimitAuthorization",
  // "TokenExpirationTime"); null when none.
  const jovalin::Jovalin* policy = nullptr;
  // The daemon's permission test for ADMINISTRATOR with the operation's
  // description; null denies.
  std::function<bool(const char* operation)> grants_administrator;
  uint64_t serial = 0;  // the connection's, for the audit line of a token
};

// ---- the process-wide state -----------------------------------------------------

using TokenRequestTable = std::unordered_map<int, std::unique_ptr<TokenRequest>>;
TokenRequestTable& token_request_table();
// The bounds on the table: a new request is refused ("Too many requests in
// the system.") when more than kMostPendingTokenRequests are held, or when
// its texts and those of the requests held would pass
// kMostPendingTokenRequestBytes. A request's texts are bounded only by the
// message size, and a peer that may start requests is often anyone.
constexpr size_t kMostPendingTokenRequests = 1000;
constexpr size_t kMostPendingTokenRequestBytes = 4 * 1024 * 1024;
// Whether the table has room for one more request holding new_bytes, from
// the peer at peer_address; a refusal is logged (at most once in 10 s).
bool token_request_table_has_room(size_t new_bytes, const std::string& peer_address);
std::vector<AutoApprovalRule>& auto_approval_rules();
RequestRateLimiter& finish_rate_limiter();

// The request numbers drawn for new requests; null puts back the secure
// random source.
void set_token_request_number_source(std::function<uint32_t()> source);
uint32_t draw_token_request_number();

// For tests: no requests, no rules, a fresh limiter, the random source.
void reset_token_requests_for_tests();

// ---- rules ------------------------------------------------------------------------

// Appends a rule; false with ("DAEMON", -1 or -2, ...) pushed for a
// lifetime of 0 or less or a text that is not one network.
bool add_auto_approval_rule(const std::string& netblock, int64_t lifetime, ErrorStack* errors);
// Whether a rule approves the request at now; rule_text names the rule.
bool auto_approval_matches(const TokenRequest& request, int64_t now, std::string& rule_text);
// Drops the rules that expired before now, the others keeping their order.
void expire_auto_approval_rules();

// The sweep timer (every 60 seconds): expires and removes old requests and
// expired rules.
void cleanup_request_map();
// The daemon's reconfiguration: no rules, every request Failed.
void drop_token_approval_rules_and_fail_requests();

// ---- the bodies of the commands ---------------------------------------------------

jovalin::Jovalin session_token_reply(const jovalin::Jovalin& request, const TokenPeer& peer);
jovalin::Jovalin start_token_request_reply(const jovalin::Jovalin& request, const TokenPeer& peer);
jovalin::Jovalin finish_token_request_reply(const jovalin::Jovalin& request, const TokenPeer& peer);
// One record per listed request, then the final record (Owner 0).
std::vector<jovalin::Jovalin> list_token_requests_reply(const jovalin::Jovalin& request,
                                                        const TokenPeer& peer);
jovalin::Jovalin approve_token_request_reply(const jovalin::Jovalin& request,
                                             const TokenPeer& peer);
jovalin::Jovalin auto_approve_token_request_reply(const jovalin::Jovalin& request,
                                                  const TokenPeer& peer);
jovalin::Jovalin exchange_scitoken_reply(const jovalin::Jovalin& request, const TokenPeer& peer);

// ---- the registered handlers ------------------------------------------------------

int handle_dc_session_token(int command, Stream* stream);
int handle_dc_start_token_request(int command, Stream* stream);
int handle_dc_finish_token_request(int command, Stream* stream);
int handle_dc_list_token_request(int command, Stream* stream);
int handle_dc_approve_token_request(int command, Stream* stream);
int handle_dc_auto_approve_token_request(int command, Stream* stream);
int handle_dc_exchange_scitoken(int command, Stream* stream);

}  // namespace quarlo
