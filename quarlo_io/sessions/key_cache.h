// KeyCache: every security session of a process, by session id, with an
// index that finds the sessions of a peer address, of a server's command
// address and of a server process (its parent's unique id and its pid), so
// that the sessions of a host or of a process that went away are dropped
// without a scan of the whole cache.
//
// Index keys of an entry, in order: the peer address as "<ip:port>", the
// policy's "ServerCommandSock", and "<ParentUniqueID>.<ServerPid>" (only
// with a parent id and a pid other than 0). Empty keys are skipped; an entry
// whose two keys are equal is listed twice under that key. Every entry has
// a policy record. An inconsistent index is an internal error.
//
// Expiry is decided by the caller (the security manager): the cache only
// reports and removes. Used from the main thread only.
#pragma once

#include <list>
#include <string>
#include <unordered_map>

#include "jovalin/support/keyed_hash.h"
#include "quarlo_io/sessions/key_cache_entry.h"
#include "quarlo_utils/containers/HashTable.h"
#include "quarlo_utils/containers/SimpleList.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

class StringList;

class KeyCache {
 public:
  KeyCache();
  KeyCache(const KeyCache& other);
  KeyCache& operator=(const KeyCache& other);
  ~KeyCache();

  // Deletes every session and empties the index.
  void clear();
  // Keeps the entry (a copy, unless the caller moves it in); false (the
  // cached one untouched) when its id is taken.
  bool addSession(KeyCacheEntry entry);
  // The cached entry (the cache keeps it), or false.
  bool findById(const char* id, KeyCacheEntry*& entry) const;
  bool removeSession(const char* id);
  // Logs why the session ended and removes it; the entry is gone afterwards.
  void expireSession(KeyCacheEntry* entry);

  // New lists the caller deletes. Ids whose effective expiration has come.
  StringList* expiredSessionIds() const;
  // The ids under one index key; null for an empty text or an unknown key.
  StringList* sessionIdsForAddress(const char* address) const;
  StringList* sessionIdsForProcess(const char* parent_unique_id, int pid) const;

  int sessionCount() const { return sessions_.getNumElements(); }

  // ---- incoming sessions (key_cache_incoming.cpp) ----------------------------------
  // Sessions that peers made with this process by a handshake: at most
  // SEC_MAX_INCOMING_SESSIONS in the cache and SEC_MAX_INCOMING_SESSIONS_PER_PEER
  // from one peer host (process-wide, read at reconfiguration). A new one
  // past a bound takes the place of the least recently used (added or found
  // by id) of them: the peer's own past its bound, else the cache's. Other
  // sessions (this process's own outgoing ones, those made without a
  // handshake) are neither bounded nor given up for them.
  static void configureIncomingLimits();
  // As addSession, counted as the peer host's (its IP text).
  bool addIncomingSession(KeyCacheEntry entry, const char* peer_host);
  int incomingSessionCount() const { return static_cast<int>(incoming_.size()); }

  // Walks every session, in the table's order (for the security manager's
  // sweeps and for tests).
  template <class Visit>
  void forEachSession(Visit visit) const {
    HashTableCursor<MyString, KeyCacheEntry*> cursor(&sessions_);
    const MyString* id;
    KeyCacheEntry** entry;
    while (cursor.next(id, entry)) visit(**entry);
  }

 private:
  using EntryList = SimpleList<KeyCacheEntry*>;

  void addToIndex(KeyCacheEntry* entry);
  void removeFromIndex(KeyCacheEntry* entry);
  StringList* idsUnder(const MyString& key) const;
  void copySessionsOf(const KeyCache& other);

  // An incoming session's places in the two orders of use, least recent
  // first: the cache's and its peer's.
  using UseOrder = std::list<KeyCacheEntry*>;
  struct IncomingPlace {
    std::string peer;
    UseOrder::iterator in_cache;
    UseOrder::iterator in_peer;
  };
  // Moves an incoming session to the back of both orders (findById).
  void markIncomingUsed(KeyCacheEntry* entry) const;
  // Forgets an incoming session's places (removeSession, clear).
  void forgetIncoming(KeyCacheEntry* entry);
  // Removes the least recently used incoming session of the order.
  void evictLeastRecentlyUsed(const UseOrder& order, const char* why);

  mutable HashTable<MyString, KeyCacheEntry*> sessions_;
  mutable HashTable<MyString, EntryList*> index_;
  mutable UseOrder incoming_use_;
  mutable std::unordered_map<std::string, UseOrder, jovalin::KeyedHash> incoming_by_peer_;
  std::unordered_map<const KeyCacheEntry*, IncomingPlace> incoming_;
};

}  // namespace quarlo
