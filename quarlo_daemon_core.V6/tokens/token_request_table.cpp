// The table of pending token requests, the auto-approval rules, the
// finish-rate limiter, and what the sweep timer and the reconfiguration do
// to them.
#include <algorithm>
#include <cinttypes>

#include "quarlo_daemon_core.V6/tokens/token_request_texts.h"
#include "quarlo_daemon_core.V6/tokens/token_requests.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/addresses/quarlo_netaddr.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/secrets/get_random_num_secure.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// A request may be made up to this long before the rule that approves it.
constexpr int64_t kRuleGraceSeconds = 60;
// A request without a lifetime is judged as if it asked for a year.
constexpr int64_t kUnlimitedRequestLifetime = 31536000;
// Removed this long after it expired.
constexpr int64_t kRemovalDelaySeconds = 3600;

// All the state the functions below share, one instance per process. The limiter stays null until
// finish_rate_limiter() is first called, and an empty number_source means the secure random
// generator.
struct TokenRequestWorld {
  TokenRequestTable requests;
  std::vector<AutoApprovalRule> rules;
  std::unique_ptr<RequestRateLimiter> limiter;
  std::function<uint32_t()> number_source;
};

TokenRequestWorld& token_world() {
  static TokenRequestWorld world;
  return world;
}

bool is_advertise_level(const std::string& name) {
  return name == "ADVERTISE_SCHEDD" || name == "ADVERTISE_STARTD" || name == "ADVERTISE_MASTER";
}

// One matching network is enough. A peer text that is not an IP address matches nothing, and a
// network text that does not parse is skipped without spoiling the others.
bool netblock_contains(const std::vector<std::string>& netblock, const std::string& peer) {
  quarlo_sockaddr address;
  if (!address.from_ip_string(peer.c_str())) return false;
  for (const std::string& text : netblock) {
    quarlo_netaddr network;
    if (network.parse_net_text(text.c_str()) && network.contains(address)) return true;
  }
  return false;
}

}  // namespace

std::string TokenRequest::description() const {
  return "[requested_id = " + requested_identity + "; requester_id = " + requester_identity +
         "; peer_location = " + peer_location + "; m_authz_bounding_set = " +
         (authz_bounding_set.empty() ? std::string("<none>") : join_names(authz_bounding_set)) +
         "]";
}

// Adds up the lengths of the strings only, not the objects or containers around them, so the total
// that token_request_table_has_room() compares with its limit is lower than the real memory use.
size_t TokenRequest::heldBytes() const {
  size_t bytes = requested_identity.size() + requester_identity.size() + peer_location.size() +
                 client_id.size() + request_id.size() + token.size();
  for (const std::string& name : authz_bounding_set) bytes += name.size();
  return bytes;
}

// ---- the rate limiter ------------------------------------------------------------------

RequestRateLimiter::RequestRateLimiter(double limit)
    : limit_(limit), last_refresh_(quarlo_platform::wall_clock_seconds()) {
  classy_counted_ptr<stats_ema_config> config(new stats_ema_config);
  // allow() looks the average up under this same "10s" name, so the two must change together.
  config->addHorizon(10, "10s");
  counter_.setConfig(config);
  // Starts the first averaging interval at construction, in step with last_refresh_.
  counter_.last_update = last_refresh_;
}

// Counts each call before judging it, so refused calls raise the rate too. The average is
// recomputed at most once a second; calls in between are judged by the last one. With limit_ 10
// and rate_ 12 the answer is false; a limit of zero or less turns limiting off.
bool RequestRateLimiter::allow() {
  counter_.add(1);
  const int64_t now = quarlo_platform::wall_clock_seconds();
  if (now - last_refresh_ >= 1) {
    counter_.update(now);
    rate_ = counter_.valueForHorizon("10s").average;
    last_refresh_ = now;
  }
  return limit_ <= 0 || limit_ >= rate_;
}

// ---- the process-wide state ---------------------------------------------------------

TokenRequestTable& token_request_table() { return token_world().requests; }

// Only answers the question and reserves nothing, so it has to be asked before the request is
// inserted. The held bytes are summed afresh over the whole table on each call, which leaves no
// running total to keep in step with erasures.
bool token_request_table_has_room(size_t new_bytes, const std::string& peer_address) {
  const TokenRequestTable& requests = token_world().requests;
  size_t held = 0;
  for (const auto& entry : requests) held += entry.second->heldBytes();
  if (requests.size() <= kMostPendingTokenRequests &&
      held + new_bytes <= kMostPendingTokenRequestBytes) {
    return true;
  }
  static RepeatedLine full_line(10000);
  dprintf_repeated(full_line, D_ALWAYS,
                   "Token requests: %zu pending hold %zu bytes, the limit (%zu requests, %zu "
                   "bytes); a new one of %zu bytes from %s is refused.\n",
                   requests.size(), held, kMostPendingTokenRequests, kMostPendingTokenRequestBytes,
                   new_bytes, peer_address.c_str());
  return false;
}

std::vector<AutoApprovalRule>& auto_approval_rules() { return token_world().rules; }

// Builds the limiter on first use, which also starts its clock then. The reference is good until
// reset_token_requests_for_tests() destroys the limiter.
RequestRateLimiter& finish_rate_limiter() {
  TokenRequestWorld& world = token_world();
  if (!world.limiter) world.limiter = std::make_unique<RequestRateLimiter>();
  return *world.limiter;
}

void set_token_request_number_source(std::function<uint32_t()> source) {
  token_world().number_source = std::move(source);
}

uint32_t draw_token_request_number() {
  const std::function<uint32_t()>& source = token_world().number_source;
  return source ? source() : secure_random_uint();
}

void reset_token_requests_for_tests() {
  TokenRequestWorld& world = token_world();
  world.requests.clear();
  world.rules.clear();
  world.limiter.reset();
  world.number_source = nullptr;
}

// ---- rules ---------------------------------------------------------------------------------

bool add_auto_approval_rule(const std::string& netblock, int64_t lifetime, ErrorStack* errors) {
  // Checked before the netblock, so a call with both wrong reports only code -1. The errors
  // pointer may be null; the rule is then refused without an entry.
  if (lifetime <= 0) {
    if (errors) {
      errors->pushEntry("DAEMON", -1, "Auto-approval rule lifetimes must be greater than zero.");
    }
    return false;
  }
  quarlo_netaddr network;
  if (!network.parse_net_text(netblock.c_str())) {
    if (errors) errors->pushEntry("DAEMON", -2, "Auto-approval rule netblock invalid.");
    return false;
  }
  const int64_t now = quarlo_platform::wall_clock_seconds();
  // The rule holds from now until now + lifetime: added at 1000 with lifetime 3600, it has created
  // 1000 and expires 4600.
  token_world().rules.push_back({split_names(netblock), now, now + lifetime});
  return true;
}

// Tests the request itself first, then looks for one rule that covers both its peer and its time.
// rule_text is written only when the answer is true, and the request's state is left for the
// caller to change.
bool auto_approval_matches(const TokenRequest& request, int64_t now, std::string& rule_text) {
  // Compares just the first seven characters, so any domain after "quarlo@" passes; a shorter
  // identity compares unequal.
  if (request.requested_identity.compare(0, 7, "quarlo@") != 0) return false;
  // Has to be tested on its own: std::all_of is true for an empty range, so a request without a
  // bounding set would otherwise pass the check below.
  if (request.authz_bounding_set.empty()) return false;
  if (!std::all_of(request.authz_bounding_set.begin(), request.authz_bounding_set.end(),
                   is_advertise_level)) {
    return false;
  }
  if (request.state != TOKEN_REQUEST_PENDING) {
    dprintf(D_SECURITY_VERBOSE, "Cannot auto-approve request because it is not pending.\n");
    return false;
  }
  const int64_t lifetime = request.lifetime < 0 ? kUnlimitedRequestLifetime : request.lifetime;
  // The last second still counts: requested at 1000 with lifetime 60, the request passes at 1060
  // and is refused at 1061.
  if (request.requested_at + lifetime < now) {
    dprintf(D_SECURITY_VERBOSE,
            "Cannot auto-approve request because it is expired (token was requested at %ld; "
            "lifetime is %ld; now is %ld).\n",
            static_cast<long>(request.requested_at), static_cast<long>(lifetime),
            static_cast<long>(now));
    return false;
  }
  const std::vector<AutoApprovalRule>& rules = token_world().rules;
  dprintf(D_SECURITY_VERBOSE, "Evaluating request against %lu rules.\n",
          static_cast<unsigned long>(rules.size()));
  for (const AutoApprovalRule& rule : rules) {
    const std::string netblock = join_names(rule.netblock);
    if (!netblock_contains(rule.netblock, request.peer_location)) {
      dprintf(D_SECURITY_VERBOSE,
              "Cannot auto-approve request; peer %s does not match netblock %s.\n",
              request.peer_location.c_str(), netblock.c_str());
      continue;
    }
    // The rule's window is held against the time the request was made, not against now. With
    // created 1000 and expires 4600, requests made from 940 to 4600 fit, the 60 seconds before
    // created being the grace period.
    if (request.requested_at > rule.expires) {
      dprintf(D_SECURITY_VERBOSE,
              "Cannot auto-approve request because request time (%ld) is after rule expiration "
              "(%ld).\n",
              static_cast<long>(request.requested_at), static_cast<long>(rule.expires));
      continue;
    }
    if (request.requested_at < rule.created - kRuleGraceSeconds) {
      dprintf(D_SECURITY_VERBOSE, "Cannot auto-approve request because it is too old");
      continue;
    }
    rule_text =
        "[netblock = " + netblock + "; lifetime_left = " + std::to_string(rule.expires - now) + "]";
    // The first rule that fits decides; later ones are not looked at.
    return true;
  }
  return false;
}

void expire_auto_approval_rules() {
  const int64_t now = quarlo_platform::wall_clock_seconds();
  std::vector<AutoApprovalRule>& rules = token_world().rules;
  // A rule whose expires equals now is kept, in line with the inclusive end in
  // auto_approval_matches().
  rules.erase(std::remove_if(rules.begin(), rules.end(),
                             [now](const AutoApprovalRule& rule) { return rule.expires < now; }),
              rules.end());
}

// ---- the sweep and the reconfiguration -------------------------------------------------

void cleanup_request_map() {
  // Requests age in two steps, both measured from requested_at with this configured lifetime, not
  // the request's own. With 3600 and a request made at 1000, it counts as expired once now passes
  // 4600 and is erased once now passes 8200; in between it can still be looked up with its final
  // state.
  const int64_t lifetime = config_int("SEC_TOKEN_REQUEST_LIFETIME", 3600);
  const int64_t now = quarlo_platform::wall_clock_seconds();
  TokenRequestTable& requests = token_world().requests;
  for (auto& [number, request] : requests) {
    if (request->requested_at + lifetime >= now) continue;
    // Only a pending request changes state; one that was approved or has failed keeps its state
    // until it is erased.
    if (request->state == TOKEN_REQUEST_PENDING) request->state = TOKEN_REQUEST_EXPIRED;
    dprintf(D_SECURITY_VERBOSE, "Request %d has expired.\n", number);
  }
  // A loop of its own, because erasing inside the range-for above would invalidate its iterator;
  // erase() hands back the next valid one.
  for (auto it = requests.begin(); it != requests.end();) {
    if (it->second->requested_at + lifetime + kRemovalDelaySeconds < now) {
      dprintf(D_SECURITY_VERBOSE, "Cleaning up request %d.\n", it->first);
      it = requests.erase(it);
    } else {
      ++it;
    }
  }
  expire_auto_approval_rules();
}

// Fails every request whatever its state, approved ones included. The entries stay in the table
// until cleanup_request_map() removes them by age, and that sweep does not turn FAILED into
// EXPIRED. The limiter and the number source are untouched.
void drop_token_approval_rules_and_fail_requests() {
  TokenRequestWorld& world = token_world();
  world.rules.clear();
  for (auto& entry : world.requests) entry.second->state = TOKEN_REQUEST_FAILED;
}

}  // namespace quarlo
