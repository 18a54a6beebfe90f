// Automatic token requests: a daemon whose collector update failed for want
// of a token asks that collector for one, polls until an administrator (or
// a rule) approves it, stores it in the token directory and tells the code
// that sent the update.
//
// The queue holds at most one entry per (identity, trust domain). It is
// worked through by the "TokenRequest::tryTokenRequests" timer, which exists
// only while the queue has work: at once when an entry is queued, then every
// 5 seconds while a request waits for approval. Everything here runs on the
// daemon core's main thread.
//
// Every entry's completion runs exactly once: with true only when the token
// was written to its file, with false on every failure, and with false when
// a reconfiguration empties the queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quarlo_daemon_client/collectors/daemon_list.h"
#include "quarlo_daemon_client/collectors/dc_collector.h"

namespace quarlo {

class ErrorStack;
class Sock;

// The default identity: this process's own.
inline constexpr const char* kDefaultTokenIdentity = "";

// What the updating code hands to the collector list: its callback gets the
// outcome of each automatic request that one of its updates started.
class CollectorUpdateTokenRequester : public UpdateTokenRequester {
 public:
  using Callback = void (*)(bool success, void* data);
  CollectorUpdateTokenRequester(Callback callback, void* data) : callback_(callback), data_(data) {}

  // A new UpdateTokenRecord for one collector an update goes to.
  void* makeCallbackData(const std::string& collector_name, const std::string& identity,
                         const std::string& authz_name) override;
  StartCommandCallback completion() const override { return &onUpdateResult; }

  // The collector client's completion of one update; takes the record
  // (data) over. Queues a request when the failure may be cured by a token.
  static void onUpdateResult(bool success, Sock* sock, ErrorStack* errstack,
                             const std::string& trust_domain, bool should_try_token, void* data);

 private:
  Callback callback_;
  void* data_;
};

// The per-collector record of one update, owned by the update until its
// completion takes it.
struct UpdateTokenRecord {
  std::string collector_name;
  std::string identity;
  std::string authz_name;
  CollectorUpdateTokenRequester::Callback callback = nullptr;
  void* data = nullptr;
};

// One queued automatic request.
struct PendingTokenRequest {
  using Callback = void (*)(bool success, void* data);

  std::string request_id;  // the collector's number; empty until started
  std::string client_id;   // empty when no request is outstanding
  std::string identity;    // empty: the default identity
  std::string trust_domain;
  std::string authz_name;
  std::unique_ptr<DCCollector> collector;
  Callback callback = nullptr;
  void* callback_data = nullptr;

  PendingTokenRequest() = default;
  // An entry that goes without its callback having run (the process ends)
  // gives its data the callback's false.
  ~PendingTokenRequest();
  PendingTokenRequest(const PendingTokenRequest&) = delete;
  PendingTokenRequest& operator=(const PendingTokenRequest&) = delete;

  // One step of the exchange; true when the entry must be tried again.
  bool attempt();
  // Calls the callback, once.
  void finish(bool success);

 private:
  // Ends the exchange: the callback gets success, and the entry is swept;
  // false, as attempt answers then.
  bool end(bool success);
  // Writes the token as the entry's identity; true when it was written.
  bool storeToken(const std::string& token);
};

// The queue, in order of arrival, and the timer's id (-1 when none).
std::vector<std::unique_ptr<PendingTokenRequest>>& pending_token_requests();
int token_request_timer_id();

// The reconfiguration's part: every entry's callback gets false and the
// queue is emptied; the token directory is marked changed.
void empty_token_requester_queue();

// For tests: the queue emptied (each callback gets false) and no timer id.
void reset_token_requester_for_tests();

}  // namespace quarlo
