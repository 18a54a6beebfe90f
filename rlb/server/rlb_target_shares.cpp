#include "rlb/server/rlb_target_shares.h"

namespace quarlo {

void RLBTargetShares::add(const std::string& peer, uint32_t id) {
  Share& share = shares_[peer];
  const uint64_t age = next_age_++;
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

bool RLBTargetShares::oldestOf(const std::string& peer, uint32_t& id) const {
  const auto found = shares_.find(peer);
  if (found == shares_.end() || found->second.by_age.empty()) return false;
  id = found->second.by_age.begin()->second;
  return true;
}

bool RLBTargetShares::oldestOfBusiestPeer(uint32_t& id) const {
  const std::string* busiest = nullptr;
  size_t most = 0;
  for (const auto& [peer, share] : shares_) {
    if (share.age_of.size() > most) {
      most = share.age_of.size();
      busiest = &peer;
    }
  }
  return busiest && oldestOf(*busiest, id);
}

}  // namespace quarlo
