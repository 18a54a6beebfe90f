// A log line a peer can cause again at will, written at most once an
// interval for each peer (known by its address), with how often that peer
// caused it in between. The peers are kept in a table of fixed size: a peer
// new to a full table takes the place of the one written longest ago, so the
// memory stays the same however many peers come. Each line written also
// goes through a RepeatedLine with the peer-line burst, so that many peers
// (the addresses of a whole network) cost a line a second, not a line each.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quarlo_utils/logging/repeated_line.h"

namespace quarlo {

class PeerLineLimit {
 public:
  explicit PeerLineLimit(int64_t interval_ms = 60000, size_t peers = 64);

  // Whether to write the line for this peer now; left_out gets the times
  // the peer caused it since its last line without it being written.
  bool due(std::string_view peer, int64_t& left_out);

 private:
  struct Slot {
    std::string peer;
    int64_t written_ms;
    int64_t left_out;
  };

  std::mutex mutex_;
  const int64_t interval_ms_;
  const size_t capacity_;
  std::vector<Slot> slots_;
  RepeatedLine all_peers_{1000, kPeerLineBurst};
};

}  // namespace quarlo
