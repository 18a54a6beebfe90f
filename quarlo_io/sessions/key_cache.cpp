/*
 * Holds security sessions by id and finds them again by peer address, server command address or
 * server process. The sessions_ table owns the heap-allocated entries; index_ maps each address or
 * process key to an owned list of pointers to those same entries, and the incoming containers
 * point to them too. Adding a session therefore fills the table and then the index, while removal
 * clears the other references before the entry is deleted. The index keys are not stored with the
 * entry but worked out from its address and policy each time.
 */
#include "quarlo_io/sessions/key_cache.h"

#include <ctime>
#include <utility>

#include "quarlo_io/security/security_attrs.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

constexpr int kIndexKeyCount = 3;

// The entry's index keys in their fixed order; empty ones are skipped by
// the callers.
void index_keys_of(const KeyCacheEntry& entry, MyString keys[kIndexKeyCount]) {
  // Slot 0 is the peer address, slot 1 the server's command address and slot 2 the process. A slot
  // without a value is not written, so callers must pass freshly made, empty strings.
  const jovalin::Jovalin* policy = entry.policyRecord();
  ASSERT(policy);
  if (entry.peerAddress()) keys[0] = entry.peerAddress()->sinful_text();
  std::string text;
  if (policy->ComputeAttrString(ATTR_SEC_SERVER_COMMAND_SOCK, text)) keys[1] = text;
  std::string parent_id;
  int32_t pid = 0;
  policy->ComputeAttrString(ATTR_SEC_PARENT_UNIQUE_ID, parent_id);
  policy->ComputeAttrInt(ATTR_SEC_SERVER_PID, pid);
  // Needs both parts: parent "abc" with pid 1234 gives "abc.1234". sessionIdsForProcess must
  // format its key in the same way.
  if (!parent_id.empty() && pid != 0) keys[2].assignFormatted("%s.%d", parent_id.c_str(), pid);
}

}  // namespace

// Session ids, peer addresses and the processes peers name are a peer's
// text: both tables hash it under the process's secret key.
KeyCache::KeyCache() : sessions_(hash_mystring_keyed), index_(hash_mystring_keyed) {
  dprintf(D_SECURITY | D_VERBOSE, "KEYCACHE: created: %p\n", static_cast<void*>(&sessions_));
}

// Delegates to the default constructor first, so the tables have their hash function before any
// session is added.
KeyCache::KeyCache(const KeyCache& other) : KeyCache() { copySessionsOf(other); }

KeyCache& KeyCache::operator=(const KeyCache& other) {
  // Without this test, assigning a cache to itself would clear the very sessions it is about to
  // copy.
  if (this != &other) {
    clear();
    copySessionsOf(other);
  }
  return *this;
}

KeyCache::~KeyCache() { clear(); }

void KeyCache::copySessionsOf(const KeyCache& other) {
  other.forEachSession([&](const KeyCacheEntry& entry) {
    // Incoming sessions are left for the loop below, which also has to carry over their peer and
    // order of use.
    if (other.incoming_.count(&entry) == 0) addSession(entry);
  });
  // The incoming ones in their order of use, least recent first.
  for (const KeyCacheEntry* entry : other.incoming_use_) {
    addIncomingSession(*entry, other.incoming_.at(entry).peer.c_str());
  }
}

// Entries are deleted through sessions_ alone, because the other containers only point to them.
// The index lists are separate allocations and are deleted on their own.
void KeyCache::clear() {
  {
    HashTableCursor<MyString, KeyCacheEntry*> cursor(&sessions_);
    const MyString* id;
    KeyCacheEntry** entry;
    while (cursor.next(id, entry)) delete *entry;
  }
  sessions_.clear();
  incoming_.clear();
  incoming_use_.clear();
  incoming_by_peer_.clear();
  {
    HashTableCursor<MyString, EntryList*> cursor(&index_);
    const MyString* key;
    EntryList** list;
    while (cursor.next(key, list)) delete *list;
  }
  index_.clear();
}

// Returns false if the table refuses the entry; the copy is then freed and the index has not been
// touched.
bool KeyCache::addSession(KeyCacheEntry entry) {
  KeyCacheEntry* copy = new KeyCacheEntry(std::move(entry));
  if (sessions_.insert(MyString(copy->sessionId()), copy) != 0) {
    delete copy;
    return false;
  }
  addToIndex(copy);
  return true;
}

bool KeyCache::findById(const char* id, KeyCacheEntry*& entry) const {
  if (sessions_.findValue(MyString(id), entry) != 0) return false;
  // A lookup counts as a use, so even this const method can affect the order of use of incoming
  // sessions.
  markIncomingUsed(entry);
  return true;
}

// The order matters: the index keys are computed from the entry, so it must stay alive until it is
// out of the index, the incoming records and the table.
bool KeyCache::removeSession(const char* id) {
  KeyCacheEntry* entry = nullptr;
  const MyString key(id);
  if (sessions_.findValue(key, entry) != 0) return false;
  removeFromIndex(entry);
  forgetIncoming(entry);
  const bool removed = sessions_.remove(key) == 0;
  delete entry;
  return removed;
}

void KeyCache::expireSession(KeyCacheEntry* entry) {
  // Local time, as every calendar text in the logs; ctime's text ends in a
  // newline.
  const time_t when = static_cast<time_t>(entry->effectiveExpiration());
  // ctime_r needs room for at least 26 characters.
  char calendar[64] = "";
  if (ctime_r(&when, calendar) == nullptr) calendar[0] = '\0';
  dprintf(D_SECURITY | D_VERBOSE, "KEYCACHE: Session %s %s expired at %s", entry->sessionId(),
          entry->expirationReason(), calendar);
  const MyString id(entry->sessionId());  // the removal deletes the entry
  removeSession(id.c_str());
  dprintf(D_SECURITY | D_VERBOSE, "KEYCACHE: Removed %s from key cache.\n", id.c_str());
}

StringList* KeyCache::expiredSessionIds() const {
  const int64_t now = quarlo_platform::wall_clock_seconds();
  StringList* ids = new StringList();
  forEachSession([&](const KeyCacheEntry& entry) {
    const int64_t end = entry.effectiveExpiration();
    // An end of 0 means no expiry. The end itself counts as expired: at time 1000, a session
    // ending at 1000 is listed and one ending at 1001 is not.
    if (end != 0 && end <= now) ids->append(entry.sessionId());
  });
  return ids;
}

// Returns null, not an empty list, when nothing is known under the address; otherwise the caller
// owns the list.
StringList* KeyCache::sessionIdsForAddress(const char* address) const {
  if (address == nullptr || address[0] == '\0') return nullptr;
  const MyString key(address);
  StringList* ids = idsUnder(key);
  if (ids == nullptr) return nullptr;
  // Every entry listed under an address names it as its peer or as its
  // server's command address.
  EntryList* list = nullptr;
  // The result needs no check, since idsUnder has just found a list under this key.
  index_.findValue(key, list);
  SimpleListWalker<KeyCacheEntry*> walk(*list);
  for (KeyCacheEntry* const* entry; walk.next(entry);) {
    MyString keys[kIndexKeyCount];
    index_keys_of(**entry, keys);
    ASSERT(keys[0] == key || keys[1] == key);
  }
  return ids;
}

StringList* KeyCache::sessionIdsForProcess(const char* parent_unique_id, int pid) const {
  MyString key;
  key.assignFormatted("%s.%d", parent_unique_id ? parent_unique_id : "", pid);
  StringList* ids = idsUnder(key);
  if (ids == nullptr) return nullptr;
  EntryList* list = nullptr;
  index_.findValue(key, list);
  SimpleListWalker<KeyCacheEntry*> walk(*list);
  for (KeyCacheEntry* const* entry; walk.next(entry);) {
    MyString keys[kIndexKeyCount];
    index_keys_of(**entry, keys);
    // Only the process slot may match here; an entry listed under this text for another reason
    // would trip the assertion.
    ASSERT(keys[2] == key);
  }
  return ids;
}

StringList* KeyCache::idsUnder(const MyString& key) const {
  EntryList* list = nullptr;
  // A list found here has at least one entry, because removeFromIndex drops a list as soon as it
  // is empty.
  if (index_.findValue(key, list) != 0) return nullptr;
  StringList* ids = new StringList();
  SimpleListWalker<KeyCacheEntry*> walk(*list);
  for (KeyCacheEntry* const* entry; walk.next(entry);) ids->append((*entry)->sessionId());
  return ids;
}

void KeyCache::addToIndex(KeyCacheEntry* entry) {
  MyString keys[kIndexKeyCount];
  index_keys_of(*entry, keys);
  for (const MyString& key : keys) {
    if (key.isEmpty()) continue;
    EntryList* list = nullptr;
    if (index_.findValue(key, list) != 0) {
      list = new EntryList();
      const bool inserted = index_.insert(key, list) == 0;
      ASSERT(inserted);
    }
    list->Append(entry);
  }
}

// Works the keys out again from the entry, so its peer address and the policy attributes behind
// them must not change while it is indexed. Otherwise its pointer would stay in a list after the
// entry is deleted.
void KeyCache::removeFromIndex(KeyCacheEntry* entry) {
  MyString keys[kIndexKeyCount];
  index_keys_of(*entry, keys);
  for (const MyString& key : keys) {
    if (key.isEmpty()) continue;
    EntryList* list = nullptr;
    // Two of an entry's keys can be equal, and the earlier pass may then have removed the list
    // already.
    if (index_.findValue(key, list) != 0) continue;
    const bool listed = list->removeMatching(entry, false);
    ASSERT(listed);
    if (list->number() == 0) {
      delete list;
      const bool removed = index_.remove(key) == 0;
      ASSERT(removed);
    }
  }
}

}  // namespace quarlo
