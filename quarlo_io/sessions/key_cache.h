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
  // Keeps a copy of the entry; false (the cached one untouched) when its id
  // is taken.
  bool addSession(const KeyCacheEntry& entry);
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

  mutable HashTable<MyString, KeyCacheEntry*> sessions_;
  mutable HashTable<MyString, EntryList*> index_;
};

}  // namespace quarlo
