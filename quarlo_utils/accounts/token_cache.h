// The process's cache of logon tokens, so that acting as a job user again
// needs no new logon.
//
// Entries are keyed "<user>@<DOMAIN>": user names compare with case,
// domains without (the domain is keyed in upper case). Each entry keeps the
// age number it was stored with; at most 10 entries are kept, and storing
// an eleventh first evicts the oldest, closing its token. The cache owns
// every token it holds; the privilege layer's job-user token only refers to
// one of them, and is forgotten when that token is closed.
//
// One process-wide cache is built before main and lives until exit. Used
// from the daemon's main thread only, without a lock.
#pragma once

#include <string>

#include "quarlo_platform/identity/identity.h"
#include "quarlo_utils/containers/HashTable.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

struct TokenCacheEntry {
  int age;
  quarlo_platform::Token* token;
};

class TokenCache {
 public:
  static constexpr int kCapacity = 10;

  TokenCache();
  // Frees the entries and closes their tokens, as the end of the process
  // would.
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The cached token for the pair, or null.
  quarlo_platform::Token* getToken(const char* user, const char* domain);
  // True when the pair has a token in the cache afterwards. A stored token
  // belongs to the cache from then on; when the pair already had one, the
  // offered token is not stored and stays the caller's.
  bool storeToken(const char* user, const char* domain, quarlo_platform::Token* token);
  // Closes and removes the entry with the smallest age; an empty cache is
  // left as it is.
  void removeOldest();
  // The keys of all entries, each followed by "\n", in table order.
  std::string listText();

  int size() const { return table_.getNumElements(); }
  // Empties the cache (closing every token) and starts the ages at 1 again.
  void clear();

 private:
  static MyString key_for(const char* user, const char* domain);

  HashTable<MyString, TokenCacheEntry*> table_;
  int next_age_ = 1;
};

// The process-wide cache.
TokenCache& token_cache();

}  // namespace quarlo
