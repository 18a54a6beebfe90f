/*
 * Turns a running count of evaluations that were cut short into log lines naming the peer. Each
 * scope remembers the count it last saw, and a later difference means something was cut short
 * since then. Scopes nest as a per-thread chain, so they must end in reverse order, on the thread
 * that opened them.
 */
#include "quarlo_utils/records/matching/peer_record_evaluations.h"

#include "jovalin/expressions/evaluation_bounds.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/peer_line_limit.h"
#include "quarlo_utils/strings/shown_text.h"

namespace quarlo {

namespace {

constexpr size_t kLongestShownName = 80;

thread_local PeerRecordScope* innermost_scope = nullptr;

PeerLineLimit& cut_short_lines() {
  static PeerLineLimit lines(60000);
  return lines;
}

}  // namespace

std::string cut_short_line(std::string_view peer, std::string_view attribute) {
  return "Record from " + shown_text(peer, kLongestShownName) + " cut short evaluating " +
         shown_text(attribute, kLongestShownName) +
         ": it passed the bound of work or size an evaluation may spend";
}

// Starting from the current count keeps earlier cuts from being blamed on this peer.
PeerRecordScope::PeerRecordScope(std::string_view peer)
    : peer_(peer), seen_(jovalin::EvaluationsCutShort()), outer_(innermost_scope) {
  innermost_scope = this;
}

PeerRecordScope::~PeerRecordScope() {
  settle("the peer's record");
  innermost_scope = outer_;
  // What this scope saw was its peer's; the enclosing one starts afresh.
  if (outer_) outer_->seen_ = seen_;
}

bool PeerRecordScope::settle(const char* what) {
  const uint64_t now = jovalin::EvaluationsCutShort();
  if (now == seen_) return false;
  // Updated before the rate limit is asked, so a withheld line still uses up the cut: with 5 seen
  // and 7 now, this call returns true and the next false.
  seen_ = now;
  int64_t left_out = 0;
  if (cut_short_lines().due(peer_, left_out)) {
    const std::string line = cut_short_line(peer_, what ? what : "(unnamed)");
    if (left_out > 0) {
      dprintf(D_SECURITY, "%s (%lld more such records from this peer since the last line)\n",
              line.c_str(), static_cast<long long>(left_out));
    } else {
      dprintf(D_SECURITY, "%s\n", line.c_str());
    }
  }
  return true;
}

bool peer_attribute_evaluated(const char* attribute) {
  return innermost_scope && innermost_scope->settle(attribute);
}

}  // namespace quarlo
