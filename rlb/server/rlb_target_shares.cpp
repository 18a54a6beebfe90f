/*
 * Keeps two maps for a peer in step, one from id to a rising insertion number and one back, so the
 * oldest id is the first entry of the second. Adding and removing change both maps and the running
 * total together, and a peer's entry goes with its last id. makeRoom is const and changes nothing
 * itself: its drop callback has to lead to remove, or the loops would pick the same id again.
 */
#include "rlb/server/rlb_target_shares.h"

namespace quarlo {

void RLBTargetShares::add(const std::string& peer, uint32_t id) {
  Share& share = shares_[peer];
  const uint64_t age = next_age_++;
  // An id the peer already holds keeps its first age: after adding 7, 8, 7 the order is still 7,
  // 8.
  if (!share.age_of.emplace(id, age).second) return;
  share.by_age.emplace(age, id);
  ++total_;
}

void RLBTargetShares::remove(const std::string& peer, uint32_t id) {
  const auto found = shares_.find(peer);
  if (found == shares_.end()) return;
  Share& share = found->second;
  const auto age = share.age_of.find(id);
  if (age == share.age_of.end()) return;
  share.by_age.erase(age->second);
  share.age_of.erase(age);
  --total_;
  if (share.age_of.empty()) shares_.erase(found);
}

size_t RLBTargetShares::count(const std::string& peer) const {
  const auto found = shares_.find(peer);
  return found == shares_.end() ? 0 : found->second.age_of.size();
}

bool RLBTargetShares::oldestOf(const std::string& peer, uint32_t& id,
                               const Eligible& eligible) const {
  const auto found = shares_.find(peer);
  if (found == shares_.end()) return false;
  for (const auto& [age, candidate] : found->second.by_age) {
    if (!eligible || eligible(candidate)) {
      id = candidate;
      return true;
    }
  }
  return false;
}

bool RLBTargetShares::oldestOfBusiestPeer(uint32_t& id, const Eligible& eligible) const {
  size_t most = 0;
  bool found = false;
  for (const auto& [peer, share] : shares_) {
    uint32_t candidate = 0;
    // The size counts ineligible ids too.
    if (share.age_of.size() > most && oldestOf(peer, candidate, eligible)) {
      most = share.age_of.size();
      id = candidate;
      found = true;
    }
  }
  return found;
}

void RLBTargetShares::makeRoom(const std::string& peer, size_t per_peer, size_t in_all,
                               const Eligible& eligible,
                               const std::function<void(uint32_t id)>& drop) const {
  uint32_t oldest = 0;
  while (count(peer) >= per_peer && oldestOf(peer, oldest, eligible)) drop(oldest);
  while (total() >= in_all && oldestOfBusiestPeer(oldest, eligible)) drop(oldest);
}

}  // namespace quarlo
