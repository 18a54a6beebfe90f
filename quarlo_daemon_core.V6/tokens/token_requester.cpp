/*
 * Turns collector updates that failed for want of a token into token requests and polls them until
 * a token arrives or the request fails. onUpdateResult() queues an entry and starts a shared timer
 * if none is set; tryTokenRequests() then calls attempt() on the entries, which first starts a
 * request and on later runs asks for its result. A non-empty client_id marks a request as
 * outstanding; end() clears it, and the sweep after the attempts drops such entries. The queue and
 * timer_id are process-wide state that these functions keep in step.
 */
#include "quarlo_daemon_core.V6/tokens/token_requester.h"

#include <algorithm>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/loop/current_core.h"
#include "quarlo_daemon_core.V6/tokens/token_requester_services.h"
#include "quarlo_daemon_core.V6/tokens/token_requests.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

namespace {

constexpr const char* kTimerName = "TokenRequest::tryTokenRequests";
constexpr unsigned kPollDelay = 5;

// Never freed: entries hold collector handles, which must not go during
// static destruction, after the daemon core.
std::vector<std::unique_ptr<PendingTokenRequest>>& queue() {
  static auto* entries = new std::vector<std::unique_ptr<PendingTokenRequest>>;
  return *entries;
}

// -1 means no timer is set. While it holds an id, new entries rely on that timer instead of
// scheduling another.
int timer_id = -1;

// The result may point into identity, so use it only while that string lives.
const char* shown_identity(const std::string& identity) {
  return identity == kDefaultTokenIdentity ? "(default)" : identity.c_str();
}

// The entry's completion: the record's own callback, then the record goes.
void complete_update_record(bool success, void* data) {
  auto* record = static_cast<UpdateTokenRecord*>(data);
  if (!record) return;
  if (record->callback) record->callback(success, record->data);
  delete record;
}

// Uses the local name if there is one, otherwise the subsystem's: a local name "X1" gives
// "X1_auto_generated_token".
std::string token_file_name() {
  const SubsystemInfo* subsystem = get_mySubSystem();
  const char* local = subsystem->getLocalName();
  const std::string stem = local && *local ? local : subsystem->getName();
  return stem + "_auto_generated_token";
}

}  // namespace

// The record is allocated here and handed over as a bare pointer. onUpdateResult() either deletes
// it or passes it to a queue entry, whose completion deletes it.
void* CollectorUpdateTokenRequester::makeCallbackData(const std::string& collector_name,
                                                      const std::string& identity,
                                                      const std::string& authz_name) {
  return new UpdateTokenRecord{collector_name, identity, authz_name, callback_, data_};
}

void CollectorUpdateTokenRequester::onUpdateResult(bool success, Sock* sock, ErrorStack*,
                                                   const std::string& trust_domain,
                                                   bool should_try_token, void* data) {
  auto* record = static_cast<UpdateTokenRecord*>(data);
  if (!record) return;
  // Nothing to request: the update worked, a token would not help, or there is no socket. The
  // record goes without its own callback being run.
  if (success || !should_try_token || !sock) {
    delete record;
    return;
  }
  for (const auto& entry : queue()) {
    // Only the identity and trust domain are compared, so a failure from another collector in the
    // same trust domain adds no second request.
    if (entry->identity == record->identity && entry->trust_domain == trust_domain) {
      delete record;  // one request per identity and trust domain at a time
      return;
    }
  }
  dprintf(D_ALWAYS,
          "Collector update failed; will try to get a token request for trust domain %s, "
          "identity %s.\n",
          trust_domain.c_str(), shown_identity(record->identity));

  auto entry = std::make_unique<PendingTokenRequest>();
  entry->identity = record->identity;
  entry->trust_domain = trust_domain;
  entry->authz_name = record->authz_name;
  entry->collector =
      std::make_unique<DCCollector>(record->collector_name.c_str(), UPDATE_BY_CONFIG);
  // The handle's sessions and tokens are the identity's own.
  entry->collector->setSecurityTag(entry->identity);
  if (entry->identity != kDefaultTokenIdentity) {
    entry->collector->setAuthenticationMethods({"SSL", "TOKEN"});
  }
  entry->callback = &complete_update_record;
  // From here the entry answers for the record; complete_update_record() frees it when the entry
  // finishes.
  entry->callback_data = record;
  queue().push_back(std::move(entry));

  if (timer_id == -1) {
    timer_id = current_core_schedule_timer(0, &TokenRequest::tryTokenRequests, kTimerName);
  }
}

// Makes sure the callback data is released even if the entry is dropped midway; after an earlier
// finish() this does nothing.
PendingTokenRequest::~PendingTokenRequest() { finish(false); }

void PendingTokenRequest::finish(bool success) {
  Callback fn = callback;
  // Cleared before the call so that the callback runs at most once, even if it leads back to
  // finish() or the destructor follows.
  callback = nullptr;
  if (fn) fn(success, callback_data);
  callback_data = nullptr;
}

bool PendingTokenRequest::end(bool success) {
  client_id.clear();  // no request outstanding: the timer's sweep drops it
  finish(success);
  return false;
}

// Needs a non-null collector for its failure message; attempt() has checked that. The directory is
// marked changed and the configuration reloaded only after the file is written, so that the new
// token can be picked up.
bool PendingTokenRequest::storeToken(const std::string& token) {
  TokenRequesterServices& services = token_requester_services();
  if (services.writeOutToken(token_file_name(), token, identity) != 0) {
    dprintf(D_ALWAYS, "Failed to store the token from collector %s for user %s.\n",
            collector->daemonName() ? collector->daemonName() : "(unknown)",
            shown_identity(identity));
    return false;
  }
  services.markTokenDirectoryChanged();
  services.reloadSecurityConfig();
  return true;
}

// One step of the request; true means it is still waiting and wants another poll. The first run
// finds client_id empty and starts the request. If no token comes back, client_id and request_id
// stay set, and each later run asks for the result with them. Failures and a received token leave
// through end(), which returns false.
bool PendingTokenRequest::attempt() {
  const char* host = "(unknown)";
  if (collector && (collector->daemonName() || collector->address())) {
    host = collector->daemonName() ? collector->daemonName() : collector->address();
  }
  dprintf(D_SECURITY, "Trying token request to remote host %s for user %s.\n", host,
          shown_identity(identity));
  if (!collector) {
    dprintf(D_FAILURE, "Logic error!  Token request without associated daemon.\n");
    return end(false);
  }
  TokenRequesterServices& services = token_requester_services();
  std::string token;
  ErrorStack errors;

  if (client_id.empty()) {
    request_id.clear();
    client_id = compose_client_id();
    if (!services.startTokenRequest(*collector, identity, {authz_name}, -1, client_id, token,
                                    request_id, &errors)) {
      dprintf(D_ALWAYS, "Failed to request a new token: %s\n", errors.fullText(false).c_str());
      return end(false);
    }
    if (token.empty()) {
      dprintf(D_ALWAYS,
              "Token requested; please ask collector %s admin to approve request ID %s.\n", host,
              request_id.c_str());
      return true;
    }
    dprintf(D_ALWAYS, "Token request auto-approved.\n");
    // The token counts only once it is in its file.
    return end(storeToken(token));
  }

  if (!services.finishTokenRequest(*collector, client_id, request_id, token, &errors)) {
    dprintf(D_ALWAYS, "Failed to retrieve a new token: %s\n", errors.fullText(false).c_str());
    return end(false);
  }
  if (token.empty()) {
    dprintf(D_SECURITY | D_VERBOSE, "Token request not approved; will retry in 5 seconds.\n");
    dprintf(D_ALWAYS,
            "Token requested not yet approved; please ask collector %s admin to approve request "
            "ID %s.\n",
            host, request_id.c_str());
    return true;
  }
  dprintf(D_ALWAYS, "Token request approved.\n");
  // Stored before the old sessions are forgotten, and end() comes last, so a callback that sends
  // an update at once meets the new token and no stale sessions.
  const bool stored = storeToken(token);
  if (stored) {
    // Sessions that failed for want of this token must not be resumed.
    if (identity != kDefaultTokenIdentity) {
      // The sessions of a named identity live in a cache under its own tag. That cache is made
      // current just for the clearing, then the previous one is put back so later work does not
      // run under this identity.
      const std::string previous = SecMan::sessionTag();
      services.switchSessionCache(identity);
      services.forgetAllSessions();
      services.switchSessionCache(previous);
    } else {
      services.forgetAllSessions();
    }
  }
  return end(stored);
}

void TokenRequest::tryTokenRequests() {
  auto& entries = queue();
  dprintf(D_SECURITY | D_VERBOSE, "There are %lu token requests remaining.\n",
          static_cast<unsigned long>(entries.size()));
  // A callback may send an update whose failure queues an entry at once:
  // only the entries there at the start are tried and swept now, by index.
  const size_t tried = entries.size();
  bool again = false;
  // attempt() stands on the left of || so that it runs for each entry; the other way round, the
  // first entry still waiting would stop the rest from being tried. Indexing is needed because a
  // callback's push_back may move the vector's storage.
  for (size_t i = 0; i < tried; ++i) again = entries[i]->attempt() || again;
  const auto swept =
      std::remove_if(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(tried),
                     [](const auto& entry) { return entry->client_id.empty(); });
  entries.erase(swept, entries.begin() + static_cast<std::ptrdiff_t>(tried));

  // A waiting entry sets the pace: entries queued during this run are then first tried at the next
  // poll, 5 seconds on.
  if (again) {
    if (timer_id != -1) current_core_reschedule_timer(timer_id, kPollDelay, 1);
    dprintf(D_SECURITY | D_VERBOSE, "Will reschedule another poll of requests.\n");
  } else if (!entries.empty() && timer_id != -1 && current_core_reschedule_timer(timer_id, 0, 1)) {
    // Only entries queued during this run.
  } else {
    // Setting -1 lets the next failed update schedule a fresh timer.
    if (timer_id != -1) current_core_unschedule_timer(timer_id);
    timer_id = -1;
  }
}

std::vector<std::unique_ptr<PendingTokenRequest>>& pending_token_requests() { return queue(); }

int token_request_timer_id() { return timer_id; }

void empty_token_requester_queue() {
  // Taken out first: a callback may queue anew.
  std::vector<std::unique_ptr<PendingTokenRequest>> dropped;
  dropped.swap(queue());
  // Tells each owner of failure while the entries still exist; their destructors then find no
  // callback left. The timer is not touched here: its next run finds what the queue holds by then
  // and stops itself if that is nothing.
  for (const auto& entry : dropped) entry->finish(false);
  token_requester_services().markTokenDirectoryChanged();
}

void reset_token_requester_for_tests() {
  std::vector<std::unique_ptr<PendingTokenRequest>> dropped;
  dropped.swap(queue());
  // The entries are destroyed only when dropped goes out of scope, after this line, so their
  // callbacks run with false at a time when timer_id already reads -1.
  timer_id = -1;
}

}  // namespace quarlo
