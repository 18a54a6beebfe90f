// Sessions made by agreement instead of a handshake: a daemon shares one
// with each process it starts (and its family shares one), handing over the
// session id, a private key text and the exported session attributes. Both
// ends derive the same keys from the private key text.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_attrs.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

constexpr int kSessionAesKeyLength = 32;
constexpr int kOlderKeyLength = 16;
constexpr int kFipsDerivedLength = 24;

// Frees a key block after overwriting it.
struct KeyBytes {
  explicit KeyBytes(unsigned char* b, int n) : bytes(b), length(n) {}
  ~KeyBytes() {
    if (bytes) {
      memset(bytes, 0, static_cast<size_t>(length));
      free(bytes);
    }
  }
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  unsigned char* bytes;
  int length;
};

// The key for one cipher, derived from the private key text; null when
// the derivation fails.
std::unique_ptr<CryptKey> derive_session_key(int protocol, const char* private_key) {
  if (private_key == nullptr) return nullptr;
  const auto* secret = reinterpret_cast<const unsigned char*>(private_key);
  const int secret_length = static_cast<int>(strlen(private_key));
  if (protocol == CRYPT_PROTOCOL_AESGCM) {
    KeyBytes key(crypt_derive_key(secret, secret_length, kSessionAesKeyLength),
                 kSessionAesKeyLength);
    if (!key.bytes) return nullptr;
    return std::make_unique<CryptKey>(key.bytes, kSessionAesKeyLength, protocol, 0);
  }
  if (config_bool("FIPS", false)) {
    KeyBytes key(crypt_derive_key(secret, secret_length, kFipsDerivedLength), kFipsDerivedLength);
    if (!key.bytes) return nullptr;
    dprintf(D_SECURITY, "SECMAN: in FIPS mode, used used hkdf for key protocol %i.\n", protocol);
    return std::make_unique<CryptKey>(key.bytes, kOlderKeyLength, protocol, 0);
  }
  KeyBytes key(crypt_hash_key_text(private_key), kOlderKeyLength);
  if (!key.bytes) return nullptr;
  return std::make_unique<CryptKey>(key.bytes, kOlderKeyLength, protocol, 0);
}

int clamp_to_int(int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Maps each of the policy's ValidCommands to the session.
void map_valid_commands(const jovalin::Jovalin& policy, const char* sesid,
                        const char* peer_address) {
  std::string commands;
  if (!policy.ComputeAttrString(ATTR_SEC_VALID_COMMANDS, commands)) return;
  const std::string& tag = SecMan::sessionTag();
  const char* address = peer_address ? peer_address : "";
  StringList list(commands.c_str(), " ,");
  list.rewind();
  while (const char* command = list.next()) {
    MyString key;
    if (tag.empty()) {
      key.assignFormatted("{%s,<%s>}", address, command);
    } else {
      key.assignFormatted("{%s,%s,<%s>}", tag.c_str(), address, command);
    }
    if (SecMan::commandMap().insert(key, MyString(sesid), true) != 0) {
      dprintf(D_ALWAYS, "SECMAN: command %s NOT mapped (insert failed!)\n", key.c_str());
    } else {
      dprintf(D_SECURITY | D_VERBOSE, "SECMAN: command %s mapped to session %s.\n", key.c_str(),
              sesid);
    }
  }
}

// The session's policy: this process's own for the level, reconciled with
// itself, then what the exporting side gave; false when either fails.
bool nonnegotiated_policy(PermissionLevel level, const char* sesid, const char* exported_info,
                          jovalin::Jovalin& policy) {
  SecMan::FillInSecurityPolicyAd(level, &policy, false, false, false);
  policy.InsertString(ATTR_SEC_NEGOTIATION, "REQUIRED");

  std::unique_ptr<jovalin::Jovalin> merged(SecMan::ReconcileSecurityPolicyAds(policy, policy));
  if (!merged) {
    dprintf(D_ALWAYS,
            "SECMAN: failed to create non-negotiated security session %s because "
            "ReconcileSecurityPolicyAds() failed.\n",
            sesid);
    return false;
  }
  SecMan::copyPolicyAttribute(policy, *merged, ATTR_SEC_AUTHENTICATION);
  SecMan::copyPolicyAttribute(policy, *merged, ATTR_SEC_INTEGRITY);
  SecMan::copyPolicyAttribute(policy, *merged, ATTR_SEC_ENCRYPTION);
  SecMan::copyPolicyAttribute(policy, *merged, ATTR_SEC_CRYPTO_METHODS);
  merged.reset();

  return SecMan::ImportSecSessionInfo(exported_info, policy);
}

// Marks the policy as an enacted session of this id, with the method and
// the peer's identity when they are known; gives its cipher list.
std::string enact_nonnegotiated_policy(jovalin::Jovalin& policy, const char* sesid,
                                       const char* auth_method, const char* peer_identity) {
  std::string methods;
  policy.ComputeAttrString(ATTR_SEC_CRYPTO_METHODS, methods);
  policy.InsertString(ATTR_SEC_CRYPTO_METHODS_LIST, methods);
  policy.InsertString(ATTR_SEC_USE_SESSION, "YES");
  policy.InsertString(ATTR_SEC_SID, sesid);
  policy.InsertString(ATTR_SEC_ENACT, "YES");
  if (auth_method) policy.InsertString(ATTR_SEC_AUTH_METHODS, auth_method);
  if (peer_identity) {
    policy.InsertString(ATTR_SEC_AUTHENTICATION, "NO");
    policy.PutBool(ATTR_SEC_TRIED_AUTHENTICATION, true);
    policy.InsertString(ATTR_SEC_USER, peer_identity);
  }
  return methods;
}

// The session's expiry (0: none): the policy's own, which sets the duration
// left, or now plus the duration, which the policy then records. False
// when the policy's expiry has passed.
bool nonnegotiated_expiration(jovalin::Jovalin& policy, const char* sesid, int& duration,
                              int64_t& expiration) {
  const int64_t now = quarlo_platform::wall_clock_seconds();
  expiration = 0;
  int64_t expires = 0;
  if (policy.ComputeAttrInt64Exact(ATTR_SEC_SESSION_EXPIRES, expires)) {
    if (expires != 0) {
      expiration = expires;
      const int64_t remaining = expires - now;
      duration = clamp_to_int(remaining);
      if (remaining < 0) {
        dprintf(D_ALWAYS,
                "SECMAN: failed to create non-negotiated security session %s because duration "
                "= %d\n",
                sesid, duration);
        return false;
      }
    }
  } else if (duration > 0) {
    expiration = now + duration;
    policy.InsertInt64(ATTR_SEC_SESSION_EXPIRES, expiration);
  }
  return true;
}

// One key per cipher of the list, each derived from the private key.
bool nonnegotiated_keys(const std::string& methods, const char* private_key, const char* sesid,
                        KeyCacheEntry::KeyList& keys) {
  StringList names(methods.c_str(), ",");
  names.rewind();
  while (const char* name = names.next()) {
    const int protocol = SecMan::cryptoProtocolFromList(name);
    std::unique_ptr<CryptKey> key = derive_session_key(protocol, private_key);
    if (!key) {
      dprintf(D_ALWAYS,
              "SECMAN: failed to create non-negotiated security session %s because key "
              "generation failed.\n",
              sesid);
      return false;
    }
    keys.push_back(std::move(key));
  }
  return true;
}

// Caches the session. An id already held is taken over when that session
// has expired or only lingers; a live session of the same id is kept.
bool cache_nonnegotiated_session(const KeyCacheEntry& entry, const char* sesid) {
  KeyCache* cache = SecMan::sessionCache();
  if (cache->addSession(entry)) return true;
  KeyCacheEntry* existing = nullptr;
  bool added = false;
  if (!SecMan::lookupNonExpiredSession(sesid, existing)) {
    // Gone or expired (and removed by the lookup): the id is free again.
    added = cache->addSession(entry);
  } else if (existing->lingerFlag()) {
    dprintf(D_ALWAYS,
            "SECMAN: removing lingering non-negotiated security session %s because it "
            "conflicts with new request\n",
            sesid);
    cache->expireSession(existing);
    added = cache->addSession(entry);
  } else {
    dprintf(D_SECURITY, "SECMAN: not creating new session, found existing session %s\n", sesid);
    log_jovalin_record(D_SECURITY | D_VERBOSE, *existing->policyRecord(), false);
    return false;
  }
  if (!added) dprintf(D_ALWAYS, "SECMAN: failed to create session %s.\n", sesid);
  return added;
}

}  // namespace

bool SecMan::EstablishNonNegotiatedSession(PermissionLevel level, const char* sesid,
                                           const char* private_key, const char* exported_info,
                                           const char* auth_method, const char* peer_identity,
                                           const char* peer_address, int duration,
                                           const jovalin::Jovalin* policy_input) {
  if (policy_input) {
    dprintf(D_SECURITY | D_VERBOSE, "NONNEGOTIATEDSESSION: policy_input ad is:\n");
    log_jovalin_record(D_SECURITY | D_VERBOSE, *policy_input, false);
  } else {
    dprintf(D_SECURITY | D_VERBOSE, "NONNEGOTIATEDSESSION: policy_input ad is NULL\n");
  }
  jovalin::Jovalin policy;
  if (policy_input) policy = *policy_input;

  ASSERT(sesid);
  quarlo_sockaddr peer;
  if (peer_address && !peer.from_sinful(peer_address)) {
    dprintf(D_ALWAYS,
            "SECMAN: failed to create non-negotiated security session %s because "
            "sock_sockaddr::from_sinful(%s) failed\n",
            sesid, peer_address);
    return false;
  }

  if (!nonnegotiated_policy(level, sesid, exported_info, policy)) return false;
  const std::string methods = enact_nonnegotiated_policy(policy, sesid, auth_method, peer_identity);
  int64_t expiration = 0;
  if (!nonnegotiated_expiration(policy, sesid, duration, expiration)) return false;
  KeyCacheEntry::KeyList keys;
  if (!nonnegotiated_keys(methods, private_key, sesid, keys)) return false;

  const KeyCacheEntry entry(sesid, peer_address ? &peer : nullptr, keys, &policy, expiration, 0);
  if (!cache_nonnegotiated_session(entry, sesid)) return false;

  dprintf(D_SECURITY, "SECMAN: created non-negotiated security session %s for %d %sseconds.\n",
          sesid, duration, expiration == 0 ? "(inf) " : "");
  dprintf(D_SECURITY, "SECMAN: now creating non-negotiated command mappings\n");
  map_valid_commands(policy, sesid, peer_address);

  if (dprintf_category_enabled(D_SECURITY | D_VERBOSE)) {
    if (exported_info) {
      dprintf(D_SECURITY | D_VERBOSE, "Imported session attributes: %s\n", exported_info);
    }
    dprintf(D_SECURITY | D_VERBOSE, "Caching non-negotiated security session ad:\n");
    log_jovalin_record(D_SECURITY | D_VERBOSE, policy, false);
  }
  return true;
}

}  // namespace quarlo
