/*
 * Builds, copies and edits cached security sessions and works out when each one ends. Both public
 * constructors copy what they are given and start the first lease. The policy record and the view
 * parsed from it (resumed_) are kept in step: resumedPolicy() builds the view on demand, while
 * policyAd() and copyFrom() drop it. The view itself holds a reference to the record, which
 * matters wherever the reference count is tested.
 */
#include "quarlo_io/sessions/key_cache_entry.h"

#include <cstdlib>
#include <cstring>

#include "quarlo_platform/clock/clock.h"

namespace quarlo {

// The id comes from strdup, so it has to go back through free, not delete.
void KeyCacheEntry::FreeText::operator()(char* text) const { free(text); }

KeyCacheEntry::KeyCacheEntry(const char* id, const quarlo_sockaddr* peer, KeyList& keys,
                             const jovalin::Jovalin* policy, int64_t expiration, int lease_interval)
    : id_(id ? strdup(id) : nullptr),
      peer_(peer ? new quarlo_sockaddr(*peer) : nullptr),
      keys_(std::move(keys)),
      policy_(policy ? std::make_shared<jovalin::Jovalin>(*policy) : nullptr),
      expiration_(expiration),
      lease_interval_(lease_interval) {
  keys.clear();
  // With no keys the preferred protocol stays CRYPT_PROTOCOL_NONE.
  if (!keys_.empty()) preferred_protocol_ = keys_.front()->protocol();
  extendLease();
}

KeyCacheEntry::KeyCacheEntry(const char* id, const quarlo_sockaddr* peer, const CryptKey* key,
                             const jovalin::Jovalin* policy, int64_t expiration, int lease_interval)
    : id_(id ? strdup(id) : nullptr),
      peer_(peer ? new quarlo_sockaddr(*peer) : nullptr),
      policy_(policy ? std::make_shared<jovalin::Jovalin>(*policy) : nullptr),
      expiration_(expiration),
      lease_interval_(lease_interval) {
  if (key) {
    keys_.emplace_back(new CryptKey(*key));
    preferred_protocol_ = key->protocol();
  }
  extendLease();
}

KeyCacheEntry::KeyCacheEntry(const KeyCacheEntry& other) { copyFrom(other); }

KeyCacheEntry& KeyCacheEntry::operator=(const KeyCacheEntry& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

KeyCacheEntry::~KeyCacheEntry() = default;

void KeyCacheEntry::copyFrom(const KeyCacheEntry& other) {
  id_.reset(other.id_ ? strdup(other.id_.get()) : nullptr);
  peer_.reset(other.peer_ ? new quarlo_sockaddr(*other.peer_) : nullptr);
  KeyList keys;
  for (const auto& key : other.keys_) keys.emplace_back(new CryptKey(*key));
  keys_ = std::move(keys);
  policy_ = other.policy_ ? std::make_shared<jovalin::Jovalin>(*other.policy_) : nullptr;
  expiration_ = other.expiration_;
  lease_interval_ = other.lease_interval_;
  // The lease end is copied as it stands; copying a session doesn't renew it.
  lease_expiration_ = other.lease_expiration_;
  linger_ = other.linger_;
  preferred_protocol_ = other.preferred_protocol_;
  resumed_.reset();
}

jovalin::Jovalin* KeyCacheEntry::policyAd() const {
  // What was read of the record is read again after the edit; an exchange
  // that holds it keeps the record as it was.
  resumed_.reset();
  // The view was dropped first because its own reference would count here. With no exchange
  // running the count is then 1 and the record is edited in place; with one exchange holding the
  // view it is 2, and the entry moves to a fresh copy.
  if (policy_ && policy_.use_count() > 1) policy_ = std::make_shared<jovalin::Jovalin>(*policy_);
  return policy_.get();
}

std::shared_ptr<const ResumedPolicy> KeyCacheEntry::resumedPolicy() const {
  if (!policy_) return nullptr;
  // Records are compared by pointer, not content, so an in-place edit goes unnoticed here unless
  // policyAd() has dropped the view.
  if (!resumed_ || resumed_->record != policy_) resumed_ = std::make_shared<ResumedPolicy>(policy_);
  return resumed_;
}

// The stamp belongs to the cached view, which resumed_ keeps alive after the local reference ends.
// The pointer is good only until the view is dropped, as by policyAd() or an assignment to the
// entry.
const VersionStamp* KeyCacheEntry::peerVersion() const {
  const std::shared_ptr<const ResumedPolicy> resumed = resumedPolicy();
  return resumed ? resumed->peer_version.get() : nullptr;
}

CryptKey* KeyCacheEntry::keyForProtocol(int protocol) const {
  for (const auto& key : keys_) {
    if (key->protocol() == protocol) return key.get();
  }
  return nullptr;
}

bool KeyCacheEntry::choosePreferredProtocol(int protocol) {
  if (keyForProtocol(protocol) == nullptr) return false;
  preferred_protocol_ = protocol;
  return true;
}

void KeyCacheEntry::extendLease() {
  // An interval of 0 leaves lease_expiration_ as it was.
  if (lease_interval_ != 0) {
    lease_expiration_ = quarlo_platform::wall_clock_seconds() + lease_interval_;
  }
}

// With expiration 1000 and lease 900 this gives 900; with expiration 0 and lease 900, also 900;
// with lease 0, the fixed expiration.
int64_t KeyCacheEntry::effectiveExpiration() const {
  if (expiration_ == 0) return lease_expiration_;
  if (lease_expiration_ != 0 && lease_expiration_ < expiration_) return lease_expiration_;
  return expiration_;
}

const char* KeyCacheEntry::expirationReason() const {
  // Has to choose as effectiveExpiration() does. On a tie, such as 1000 and 1000, the answer is
  // "lifetime".
  if (lease_expiration_ != 0 && (lease_expiration_ < expiration_ || expiration_ == 0)) {
    return "lease";
  }
  return expiration_ != 0 ? "lifetime" : "";
}

}  // namespace quarlo
