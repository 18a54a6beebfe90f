// The security manager's sessions: the caches per session tag, the command
// map, lookup with lazy expiry, invalidation, the drops by host and by
// process, the purge, and the small accessors of a session's policy.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_attrs.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/config/lookup/kept_settings.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// Everything every SecMan shares. Made on first use, so that nothing here
// logs before logging itself is ready.
struct SessionState {
  KeyCache default_cache;
  // Points at default_cache while tag is empty, otherwise at the cache that tagged holds under
  // tag. The two change together in switchSessionCache, so code that sets one must set the other.
  KeyCache* current = &default_cache;
  std::string tag;
  // Tagged caches are never deleted while the process runs: the current
  // pointer and callers' entries may point into them.
  std::map<std::string, std::unique_ptr<KeyCache>> tagged;
  // Belongs to the current tag: switching to a different tag empties it.
  std::string token_owner;
  // Keyed by the commands and addresses that servers list for their sessions.
  HashTable<MyString, MyString> command_map{hash_mystring_keyed};
  std::set<std::string> family_refusals;
  // Empty until processUniqueId first builds it, then kept so that later calls give the same text.
  std::string unique_id;
};

// The state is allocated once and never deleted, so no destructor of it runs at process exit while
// other code may still be using a cache.
SessionState& state() {
  static SessionState* sessions = new SessionState();
  return *sessions;
}

// An empty family id means there is none, so it matches no session, not even one with an empty id.
// The id must not be null, because it is compared with a std::string.
bool is_family_session(const char* id) {
  return daemonCore != nullptr && !daemonCore->familySessionId.empty() &&
         daemonCore->familySessionId == id;
}

// Invalidation within one cache; invalidateSession is this over the
// current cache.
void invalidate_in(KeyCache& cache, const char* id) {
  KeyCacheEntry* entry = nullptr;
  if (!cache.findById(id, entry)) {
    dprintf(D_SECURITY, "DC_INVALIDATE_KEY: security session %s not found in cache.\n", id);
    entry = nullptr;
  } else {
    // An expiration of 0 means the session has no end. Being expired changes only the log here;
    // the removal below goes ahead either way.
    const int64_t end = entry->effectiveExpiration();
    if (end != 0 && end <= quarlo_platform::wall_clock_seconds()) {
      dprintf(D_SECURITY, "DC_INVALIDATE_KEY: security session %s %s expired.\n", id,
              entry->expirationReason());
    }
  }
  // Must come before removeSession, since the keys to remove are worked out from the policy and
  // peer address held in the entry. A null entry, for a session that was not found, is accepted
  // and does nothing.
  SecMan::removeCommandMappings(entry);
  if (is_family_session(id)) {
    dprintf(D_SECURITY, "DC_INVALIDATE_KEY: ignoring request to invalidate family security key.\n");
    return;
  }
  if (cache.removeSession(id)) {
    dprintf(D_SECURITY, "DC_INVALIDATE_KEY: removed key id %s.\n", id);
  } else {
    dprintf(D_SECURITY, "DC_INVALIDATE_KEY: ignoring request to invalidate non-existant key %s.\n",
            id);
  }
}

}  // namespace

// Selects the cache that the lookups, drops and setters below work on. Selecting the tag already
// in use keeps the token owner and the tag's authentication methods; the comparison therefore has
// to happen before the new tag is stored.
void SecMan::switchSessionCache(const std::string& tag) {
  SessionState& s = state();
  if (tag != s.tag) {
    s.token_owner.clear();
    clearTagAuthMethods();
  }
  s.tag = tag;
  if (tag.empty()) {
    s.current = &s.default_cache;
    return;
  }
  // The subscript adds an empty slot for a tag seen for the first time, which the next line fills.
  // Coming back to an earlier tag finds its cache with the sessions still in it.
  std::unique_ptr<KeyCache>& cache = s.tagged[tag];
  if (!cache) cache = std::make_unique<KeyCache>();
  s.current = cache.get();
}

const std::string& SecMan::sessionTag() { return state().tag; }
KeyCache* SecMan::sessionCache() { return state().current; }
const std::string& SecMan::tokenOwner() { return state().token_owner; }
void SecMan::setTokenOwner(const std::string& owner) { state().token_owner = owner; }
HashTable<MyString, MyString>& SecMan::commandMap() { return state().command_map; }
const std::set<std::string>& SecMan::familyRefusals() { return state().family_refusals; }

bool SecMan::addFamilyRefusal(const std::string& address, const char* who) {
  std::set<std::string>& refusals = state().family_refusals;
  // Checked before the limits, so an address already kept reports true even when the set is full.
  if (refusals.count(address)) return true;
  if (address.size() > kMaxFamilyRefusalBytes || refusals.size() >= kMaxFamilyRefusals) {
    static RepeatedLine refusals_full{10000};
    dprintf_repeated(refusals_full, D_ALWAYS,
                     "%s: %zu refusals of the family session are kept, the limit (or the "
                     "address is longer than %zu bytes); the one from %.256s is not.\n",
                     who, refusals.size(), kMaxFamilyRefusalBytes, address.c_str());
    return false;
  }
  refusals.insert(address);
  return true;
}

// Joins host name, process id and the time of the first call, as in "host:812:5000" for process
// 812 first asking at second 5000. The time tells apart two processes that were given the same id
// one after the other. The returned pointer refers to the shared string, so callers must not free
// it.
const char* SecMan::processUniqueId() {
  std::string& id = state().unique_id;
  if (id.empty()) {
    char text[512];
    snprintf(text, sizeof text, "%s:%i:%lld", local_host_fqdn().c_str(),
             static_cast<int>(quarlo_platform::current_process_id()),
             static_cast<long long>(quarlo_platform::wall_clock_seconds()));
    id = text;
  }
  return id.c_str();
}

// Gives an entry only together with true; on false the caller's pointer is null. A session whose
// end equals the current second already counts as expired: with an end of 1000 it is found at 999
// and not at 1000.
bool SecMan::lookupNonExpiredSession(const char* session_id, KeyCacheEntry*& entry) {
  KeyCache* cache = state().current;
  entry = nullptr;
  KeyCacheEntry* found = nullptr;
  if (!cache->findById(session_id, found)) return false;
  const int64_t end = found->effectiveExpiration();
  if (end == 0 || end > quarlo_platform::wall_clock_seconds()) {
    entry = found;
    return true;
  }
  // Expiry is noticed here, on use, without waiting for purgeExpiredSessions. The caller's pointer
  // is still null at this point, so no reference to the expired entry gets out.
  cache->expireSession(found);
  return false;
}

// True does not mean that something was removed: an unknown id and the family session, which is
// kept, give the same result.
bool SecMan::invalidateSession(const char* session_id) {
  invalidate_in(*state().current, session_id);
  return true;
}

void SecMan::removeCommandMappings(const KeyCacheEntry* entry) {
  if (entry == nullptr || entry->policyRecord() == nullptr) return;
  std::string commands;
  if (!entry->policyRecord()->ComputeAttrString(ATTR_SEC_VALID_COMMANDS, commands)) return;
  // A session without a peer address yields an empty address part, so its keys start with "{,".
  const MyString address = entry->peerAddress() ? entry->peerAddress()->sinful_text() : MyString();
  StringList list(commands.c_str(), " ,");
  list.rewind();
  while (const char* command = list.next()) {
    MyString key;
    // The map is keyed by text, so a mapping goes only if its key matches this form exactly. For
    // the address text A and the command list "60, 61" the keys are "{A,<60>}" and "{A,<61>}".
    key.assignFormatted("{%s,<%s>}", address.c_str(), command);
    state().command_map.remove(key);
  }
}

void SecMan::dropSessionsOfHost(const char* address) {
  // The ids are gathered into a list owned here before the first removal, so the loop does not
  // walk the cache while invalidateSession changes it. A null list means there is nothing to drop.
  std::unique_ptr<StringList> ids(state().current->sessionIdsForAddress(address));
  if (!ids) return;
  ids->rewind();
  while (const char* id = ids->next()) {
    dprintf(D_SECURITY | D_VERBOSE, "KEYCACHE: removing session %s for %s\n", id, address);
    invalidateSession(id);
  }
}

void SecMan::dropSessionsOfProcess(const char* parent_unique_id, int pid) {
  std::unique_ptr<StringList> ids(state().current->sessionIdsForProcess(parent_unique_id, pid));
  if (!ids) return;
  ids->rewind();
  while (const char* id = ids->next()) {
    dprintf(D_SECURITY | D_VERBOSE, "KEYCACHE: removing session %s for %s pid %d\n", id,
            parent_unique_id ? parent_unique_id : "", pid);
    invalidateSession(id);
  }
}

// Goes through the default cache and the cache of each tag, whichever is current. That is why it
// calls invalidate_in with the cache named, where invalidateSession would look only in the current
// one.
void SecMan::purgeExpiredSessions() {
  SessionState& s = state();
  std::vector<KeyCache*> caches{&s.default_cache};
  for (auto& [tag, cache] : s.tagged) caches.push_back(cache.get());
  for (KeyCache* cache : caches) {
    std::unique_ptr<StringList> ids(cache->expiredSessionIds());
    ids->rewind();
    while (const char* id = ids->next()) invalidate_in(*cache, id);
  }
}

// The command map is shared by all tags and is emptied whole, while only the current cache loses
// its sessions.
void SecMan::forgetAllSessions() {
  state().current->clear();
  state().command_map.clear();
}

// The expiration is an absolute wall-clock second, not a duration; the log line shows the
// difference, so 1300 set at second 1000 is logged as 300s. The search does not test for expiry,
// so a session past its end but still cached can be given a new one.
bool SecMan::SetSessionExpiration(const char* session_id, int64_t expiration) {
  ASSERT(session_id);
  KeyCacheEntry* entry = nullptr;
  if (!state().current->findById(session_id, entry)) {
    dprintf(D_ALWAYS, "SECMAN: SetSessionExpiration failed to find session %s\n", session_id);
    return false;
  }
  entry->setExpiration(expiration);
  dprintf(D_SECURITY, "Set expiration time for security session %s to %llds\n", session_id,
          static_cast<long long>(expiration - quarlo_platform::wall_clock_seconds()));
  return true;
}

void SecMan::SetSessionLingerFlag(const char* session_id) {
  ASSERT(session_id);
  KeyCacheEntry* entry = nullptr;
  if (!state().current->findById(session_id, entry)) {
    dprintf(D_ALWAYS, "SECMAN: SetSessionLingerFlag failed to find session %s\n", session_id);
    return;
  }
  entry->setLingerFlag(true);
}

bool SecMan::getSessionPolicy(const char* session_id, jovalin::Jovalin& record) {
  static const char* const kIdentityAttrs[] = {"x509userproxysubject",
                                               "x509UserProxyExpiration",
                                               "x509UserProxyEmail",
                                               "x509UserProxyVOName",
                                               "x509UserProxyFirstFQAN",
                                               "x509UserProxyFQAN",
                                               "AuthTokenSubject",
                                               "AuthTokenIssuer",
                                               "AuthTokenGroups",
                                               "AuthTokenScopes",
                                               "AuthTokenId",
                                               "RemotePool",
                                               "ScheddSession"};
  KeyCacheEntry* entry = nullptr;
  if (!state().current->findById(session_id, entry) || entry->policyRecord() == nullptr) {
    return false;
  }
  // The results are ignored on purpose of the loop: a name the session lacks leaves the caller's
  // record as it was, and the method still returns true.
  for (const char* name : kIdentityAttrs) copyPolicyAttribute(record, *entry->policyRecord(), name);
  return true;
}

bool SecMan::getSessionStringAttribute(const char* session_id, const char* name, std::string& out) {
  KeyCacheEntry* entry = nullptr;
  if (!state().current->findById(session_id, entry) || entry->policyRecord() == nullptr) {
    return false;
  }
  return entry->policyRecord()->ComputeAttrString(name, out);
}

void SecMan::debugPrintKey(uint32_t flags, const CryptKey* key) {
  // Asked for every command: kept until the configuration changes.
  static KeptBoolSetting print_keys("SEC_DEBUG_PRINT_KEYS", false);
  if (!print_keys.value()) return;
  if (key == nullptr) {
    dprintf(flags, "KEYPRINTF: [NULL]\n");
    return;
  }
  // Room for 24 bytes at two hex digits each, plus the terminator. A longer key is cut to its
  // first 24 bytes in the log, while the number in brackets stays its full length.
  char hex[49] = "";
  const int shown = key->key_length() < 24 ? key->key_length() : 24;
  for (int i = 0; i < shown; ++i) snprintf(hex + 2 * i, 3, "%02x", key->key_data()[i]);
  dprintf(flags, "KEYPRINTF: [%i] %s\n", key->key_length(), hex);
}

bool SecMan::copyPolicyAttribute(jovalin::Jovalin& target, const jovalin::Jovalin& source,
                                 const char* name) {
  return copyPolicyAttributeAs(target, name, source, name);
}

bool SecMan::copyPolicyAttributeAs(jovalin::Jovalin& target, const char* target_name,
                                   const jovalin::Jovalin& source, const char* source_name) {
  const jovalin::ExprTree* tree = source.LookupExpr(source_name);
  if (tree == nullptr) return false;
  // The target gets a tree of its own, so the source record stays whole. Once InsertExpr succeeds
  // the target owns the copy; if it fails, the copy is still ours and is deleted.
  jovalin::ExprTree* copy = tree->Clone();
  if (copy == nullptr) return false;
  if (!target.InsertExpr(target_name, copy)) {
    delete copy;
    return false;
  }
  return true;
}

void SecMan::resetSessionsForTests() {
  SessionState& s = state();
  s.default_cache.clear();
  // Has to move back to the default cache before tagged is cleared, or it would point into a
  // deleted cache. Entries that callers still hold from any cache are invalid after this.
  s.current = &s.default_cache;
  s.tag.clear();
  s.tagged.clear();
  s.token_owner.clear();
  s.command_map.clear();
  s.family_refusals.clear();
  s.unique_id.clear();
}

}  // namespace quarlo
