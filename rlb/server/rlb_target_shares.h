// The ids held by each peer address, oldest first: what the bounds on
// targets (or reconnect records) per peer and in all need to choose the one
// that makes room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace quarlo {

class RLBTargetShares {
 public:
  void add(const std::string& peer, uint32_t id);
  void remove(const std::string& peer, uint32_t id);
  size_t count(const std::string& peer) const;
  size_t total() const { return total_; }
  // Which ids may make room; all when empty.
  using Eligible = std::function<bool(uint32_t id)>;
  // The peer's oldest eligible id; false when it has none.
  bool oldestOf(const std::string& peer, uint32_t& id, const Eligible& eligible = {}) const;
  // The oldest eligible id of the peer that holds the most among those
  // holding one (the first such peer by address); false when there is none.
  bool oldestOfBusiestPeer(uint32_t& id, const Eligible& eligible = {}) const;
  // Room for one more id of peer: while the peer holds per_peer ids, its
  // oldest eligible one is dropped, then while all hold in_all, the oldest
  // eligible one of the peer holding the most; drop must remove the id.
  void makeRoom(const std::string& peer, size_t per_peer, size_t in_all, const Eligible& eligible,
                const std::function<void(uint32_t id)>& drop) const;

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
