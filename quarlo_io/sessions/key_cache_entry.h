// One security session as the key cache keeps it: its id, the peer's
// address, one key per cipher the session can use, the negotiated policy
// record and its expiry.
//
// A session ends at its effective expiration: the earlier non-zero one of
// its fixed expiration and its lease expiration (renewed each time the
// session is used); 0 means it never ends. Times are seconds since the
// epoch, read from the platform's settable wall clock.
//
// An entry owns everything it holds; copies are deep. Its policy record is
// shared with the exchanges that resume the session (resumedPolicy): an edit
// through policyAd() while one holds it goes to a copy of its own, so an
// exchange keeps the record it started with. Edit through the pointer
// policyAd() returns at once; it is not kept for later edits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/sessions/resumed_policy.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

class KeyCacheEntry {
 public:
  using KeyList = std::vector<std::unique_ptr<CryptKey>>;

  // Copies the id, the address and the policy; takes over the keys, leaving
  // the caller's list empty. The first key's cipher is the preferred one.
  KeyCacheEntry(const char* id, const quarlo_sockaddr* peer, KeyList& keys,
                const jovalin::Jovalin* policy, int64_t expiration, int lease_interval);
  // The same with a copy of one key (none for null).
  KeyCacheEntry(const char* id, const quarlo_sockaddr* peer, const CryptKey* key,
                const jovalin::Jovalin* policy, int64_t expiration, int lease_interval);
  KeyCacheEntry(const KeyCacheEntry& other);
  // Takes the other's id, keys and policy without copying them.
  KeyCacheEntry(KeyCacheEntry&& other) noexcept = default;
  KeyCacheEntry& operator=(const KeyCacheEntry& other);
  ~KeyCacheEntry();

  const char* sessionId() const { return id_.get(); }
  const quarlo_sockaddr* peerAddress() const { return peer_.get(); }
  // The policy to edit: first a copy of its own when an exchange shares it.
  jovalin::Jovalin* policyAd() const;
  // The policy to read.
  const jovalin::Jovalin* policyRecord() const { return policy_.get(); }
  // Takes policy as the entry's own without a copy. Whoever else holds it
  // only reads it: an edit through policyAd() copies it first.
  void adoptPolicy(std::shared_ptr<jovalin::Jovalin> policy) {
    policy_ = std::move(policy);
    resumed_.reset();
  }
  // The policy and what a resumed exchange reads of it, read once per
  // record; an exchange holds it for as long as it runs. Null without a
  // policy.
  std::shared_ptr<const ResumedPolicy> resumedPolicy() const;
  const KeyList& keys() const { return keys_; }

  // The first key of that cipher, or null.
  CryptKey* keyForProtocol(int protocol) const;
  CryptKey* preferredKey() const { return keyForProtocol(preferred_protocol_); }
  int preferredProtocol() const { return preferred_protocol_; }
  // Makes the cipher preferred when the entry holds a key for it; false and
  // no change otherwise.
  bool choosePreferredProtocol(int protocol);

  // With a lease interval, the lease now runs to now plus the interval.
  void extendLease();
  void setExpiration(int64_t expiration) { expiration_ = expiration; }
  int64_t expiration() const { return expiration_; }
  int leaseInterval() const { return lease_interval_; }
  int64_t leaseExpiration() const { return lease_expiration_; }
  // The earlier non-zero of expiration and lease expiration; 0 for neither.
  int64_t effectiveExpiration() const;
  // "lease" when the lease ends it, "lifetime" when the fixed expiration
  // does, "" when nothing does.
  const char* expirationReason() const;

  // A lingering session stays until it expires but gives way to a new
  // session that wants its id.
  bool lingerFlag() const { return linger_; }
  void setLingerFlag(bool linger) { linger_ = linger; }

  // The peer's version stamp, the policy's "RemoteVersion" parsed; null
  // when the policy names none. A resumed session's commands each hand it
  // to their socket: it is parsed again only when the policy changes.
  const VersionStamp* peerVersion() const;

 private:
  struct FreeText {
    void operator()(char* text) const;
  };

  void copyFrom(const KeyCacheEntry& other);

  std::unique_ptr<char, FreeText> id_;
  std::unique_ptr<quarlo_sockaddr> peer_;
  KeyList keys_;
  mutable std::shared_ptr<jovalin::Jovalin> policy_;
  int64_t expiration_ = 0;
  int lease_interval_ = 0;
  int64_t lease_expiration_ = 0;
  bool linger_ = false;
  int preferred_protocol_ = CRYPT_PROTOCOL_NONE;
  mutable std::shared_ptr<const ResumedPolicy> resumed_;
};

}  // namespace quarlo
