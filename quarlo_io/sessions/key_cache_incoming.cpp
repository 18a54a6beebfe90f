// The bounds on incoming sessions. A peer that makes a new session for each
// command, each asking for a long life, would otherwise have the cache keep
// every one until it expires; as in a TLS server's session cache, the
// least recently used gives way instead, and one peer host cannot take
// more than its share.
#include <string>
#include <utility>

#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

constexpr int kDefaultIncomingLimit = 20000;
constexpr int kDefaultIncomingPerPeerLimit = 2000;

int incoming_limit = kDefaultIncomingLimit;
int incoming_per_peer_limit = kDefaultIncomingPerPeerLimit;

// A peer at its bound makes one eviction per new session: the log says so
// once in a while, with how often it happened meanwhile.
RepeatedLine cache_full_line(10000);
RepeatedLine peer_full_line(10000);

}  // namespace

void KeyCache::configureIncomingLimits() {
  incoming_limit = config_int("SEC_MAX_INCOMING_SESSIONS", kDefaultIncomingLimit, 1);
  incoming_per_peer_limit =
      config_int("SEC_MAX_INCOMING_SESSIONS_PER_PEER", kDefaultIncomingPerPeerLimit, 1);
}

bool KeyCache::addIncomingSession(KeyCacheEntry entry, const char* peer_host) {
  const std::string peer = peer_host ? peer_host : "";
  const MyString id(entry.sessionId());
  KeyCacheEntry* existing = nullptr;
  if (sessions_.findValue(id, existing) == 0) return false;

  for (auto mine = incoming_by_peer_.find(peer);
       mine != incoming_by_peer_.end() &&
       mine->second.size() >= static_cast<size_t>(incoming_per_peer_limit);
       mine = incoming_by_peer_.find(peer)) {
    dprintf_repeated(peer_full_line, D_ALWAYS,
                     "KEYCACHE: %s holds %d incoming sessions, the limit per peer "
                     "(SEC_MAX_INCOMING_SESSIONS_PER_PEER); its least recently used gives way to "
                     "its new one.\n",
                     peer.c_str(), incoming_per_peer_limit);
    evictLeastRecentlyUsed(mine->second, "its peer's limit");
  }
  while (incoming_.size() >= static_cast<size_t>(incoming_limit)) {
    dprintf_repeated(cache_full_line, D_ALWAYS,
                     "KEYCACHE: %d incoming sessions, the limit (SEC_MAX_INCOMING_SESSIONS); the "
                     "least recently used gives way to a new one.\n",
                     incoming_limit);
    evictLeastRecentlyUsed(incoming_use_, "the cache's limit");
  }

  if (!addSession(std::move(entry))) return false;
  KeyCacheEntry* added = nullptr;
  sessions_.findValue(id, added);
  UseOrder& peer_order = incoming_by_peer_[peer];
  IncomingPlace place{peer, incoming_use_.insert(incoming_use_.end(), added),
                      peer_order.insert(peer_order.end(), added)};
  incoming_.emplace(added, std::move(place));
  return true;
}

void KeyCache::evictLeastRecentlyUsed(const UseOrder& order, const char* why) {
  const MyString id(order.front()->sessionId());  // the removal deletes the entry
  dprintf(D_SECURITY, "KEYCACHE: incoming session %s gives way to a new one (%s).\n", id.c_str(),
          why);
  removeSession(id.c_str());
}

void KeyCache::markIncomingUsed(KeyCacheEntry* entry) const {
  const auto place = incoming_.find(entry);
  if (place == incoming_.end()) return;
  incoming_use_.splice(incoming_use_.end(), incoming_use_, place->second.in_cache);
  UseOrder& peer_order = incoming_by_peer_.at(place->second.peer);
  peer_order.splice(peer_order.end(), peer_order, place->second.in_peer);
}

void KeyCache::forgetIncoming(KeyCacheEntry* entry) {
  const auto place = incoming_.find(entry);
  if (place == incoming_.end()) return;
  incoming_use_.erase(place->second.in_cache);
  const auto peer_order = incoming_by_peer_.find(place->second.peer);
  peer_order->second.erase(place->second.in_peer);
  if (peer_order->second.empty()) incoming_by_peer_.erase(peer_order);
  incoming_.erase(place);
}

}  // namespace quarlo
