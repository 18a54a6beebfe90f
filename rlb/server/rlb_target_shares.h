// The connected targets of each peer address, oldest first: what the bounds
// on targets per peer and in all need to choose the target that makes room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace quarlo {

class RLBTargetShares {
 public:
  void add(const std::string& peer, uint32_t id);
  void remove(const std::string& peer, uint32_t id);
  size_t count(const std::string& peer) const;
  size_t total() const { return total_; }
  // The peer's oldest target; false when it has none.
  bool oldestOf(const std::string& peer, uint32_t& id) const;
  // The oldest target of the peer that holds the most (the first such peer
  // by address); false when there is no target.
  bool oldestOfBusiestPeer(uint32_t& id) const;

 private:
  struct Share {
    std::map<uint64_t, uint32_t> by_age;  // when added -> id
    std::map<uint32_t, uint64_t> age_of;  // id -> when added
  };
  std::map<std::string, Share> shares_;
  uint64_t next_age_ = 0;
  size_t total_ = 0;
};

}  // namespace quarlo
