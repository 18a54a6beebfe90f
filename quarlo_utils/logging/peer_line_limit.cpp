/*
 * Holds each line to two limits in turn, the peer's own interval and then the RepeatedLine shared
 * by all peers. Only a line that passes both updates or takes a slot. mutex_ stays held while the
 * shared limit takes its own lock.
 */
#include "quarlo_utils/logging/peer_line_limit.h"

#include <algorithm>

#include "quarlo_platform/clock/clock.h"

namespace quarlo {

namespace {

// An address text is far shorter; a longer key is cut so that a peer's
// name cannot make a slot large.
constexpr size_t kLongestPeerKey = 64;

}  // namespace

// At least one slot, so that the search for one to replace always finds something.
PeerLineLimit::PeerLineLimit(int64_t interval_ms, size_t peers)
    : interval_ms_(interval_ms), capacity_(std::max<size_t>(peers, 1)) {
  slots_.reserve(capacity_);
}

bool PeerLineLimit::due(std::string_view peer, int64_t& left_out) {
  const int64_t now_ms = quarlo_platform::monotonic_nanoseconds() / 1000000;
  peer = peer.substr(0, kLongestPeerKey);
  std::lock_guard<std::mutex> hold(mutex_);
  auto slot = std::find_if(slots_.begin(), slots_.end(),
                           [peer](const Slot& known) { return known.peer == peer; });
  // Checked before the shared limit, so that a peer still inside its interval uses up none of the
  // other peers' burst.
  if (slot != slots_.end() && now_ms - slot->written_ms < interval_ms_) {
    ++slot->left_out;
    return false;
  }
  int64_t unused = 0;
  if (!all_peers_.due(unused)) {
    // A peer without a slot is not counted here, so its first written line reports 0.
    if (slot != slots_.end()) ++slot->left_out;
    return false;
  }
  if (slot == slots_.end()) {
    if (slots_.size() < capacity_) {
      slots_.push_back(Slot{std::string(peer), now_ms, 0});
      left_out = 0;
      return true;
    }
    // The replaced peer's left_out count is lost with its slot.
    slot = std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
      return a.written_ms < b.written_ms;
    });
    *slot = Slot{std::string(peer), now_ms, 0};
    left_out = 0;
    return true;
  }
  left_out = slot->left_out;
  slot->written_ms = now_ms;
  slot->left_out = 0;
  return true;
}

}  // namespace quarlo
