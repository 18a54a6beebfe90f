// The process's logon-token cache.
#include "quarlo_utils/accounts/token_cache.h"

#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

// Built before main, like every other process-wide table of the runtime.
TokenCache process_cache;

// Closes a cached token. The job user must never be left referring to a
// closed token: it is forgotten with it.
void close_cached_token(quarlo_platform::Token* token) {
  // The comparison and the forgetting come before the close, so the job-user record drops its
  // reference while the token still exists.
  if (token != nullptr && token == job_user_token()) forget_user_ids();
  quarlo_platform::close_token(token);
}

}  // namespace

TokenCache& token_cache() { return process_cache; }

TokenCache::TokenCache() : table_(hash_mystring) {}

TokenCache::~TokenCache() { clear(); }

// Only the domain is folded, so "Bob" with "corp" gives "Bob@CORP", while "bob" gets an entry of
// its own.
MyString TokenCache::key_for(const char* user, const char* domain) {
  std::string upper_domain = domain;
  ascii_upper(upper_domain);
  return MyString(std::string(user) + "@" + upper_domain);
}

quarlo_platform::Token* TokenCache::getToken(const char* user, const char* domain) {
  TokenCacheEntry* entry = nullptr;
  if (table_.findValue(key_for(user, domain), entry) != 0) return nullptr;
  return entry->token;
}

bool TokenCache::storeToken(const char* user, const char* domain, quarlo_platform::Token* token) {
  // An existing token wins, and this path also returns true; a caller that must know who owns its
  // token has to compare it with getToken.
  if (getToken(user, domain) != nullptr) return true;
  const MyString key = key_for(user, domain);
  auto* entry = new TokenCacheEntry{next_age_++, token};
  // Makes room before inserting: with 10 entries, 10 > 9 holds, one is evicted, and the insert
  // brings the count back to 10.
  if (table_.getNumElements() > kCapacity - 1) {
    dprintf(D_FULLDEBUG, "token_cache: Removing oldest token to make space.\n");
    removeOldest();
  }
  if (table_.insert(key, entry, false) != 0) {
    dprintf(D_ALWAYS, "token_cache: failed to cache token!\n");
    // Only the entry is freed here; the token is not closed and stays with the caller.
    delete entry;
    return false;
  }
  return true;
}

void TokenCache::removeOldest() {
  // Stored ages are all below next_age_, so the first entry visited already replaces this starting
  // value.
  int oldest_age = next_age_;
  const MyString* oldest_key = nullptr;
  TokenCacheEntry* oldest = nullptr;
  HashTableCursor<MyString, TokenCacheEntry*> cursor(&table_);
  const MyString* key;
  TokenCacheEntry** entry;
  while (cursor.next(key, entry)) {
    if ((*entry)->age < oldest_age) {
      oldest_age = (*entry)->age;
      oldest_key = key;
      oldest = *entry;
    }
  }
  if (oldest == nullptr) return;
  close_cached_token(oldest->token);
  delete oldest;
  // The key pointer came from the table's cursor, so remove is given a copy that does not depend
  // on the entry being removed.
  table_.remove(MyString(*oldest_key));
}

std::string TokenCache::listText() {
  std::string text;
  HashTableCursor<MyString, TokenCacheEntry*> cursor(&table_);
  const MyString* key;
  TokenCacheEntry** entry;
  while (cursor.next(key, entry)) {
    text += key->c_str();
    text += "\n";
  }
  return text;
}

void TokenCache::clear() {
  {
    HashTableCursor<MyString, TokenCacheEntry*> cursor(&table_);
    const MyString* key;
    TokenCacheEntry** entry;
    while (cursor.next(key, entry)) {
      close_cached_token((*entry)->token);
      delete *entry;
    }
  }
  // The block above ends the cursor before the table is emptied. Ages can restart at 1 because no
  // older entry is left to compare with.
  table_.clear();
  next_age_ = 1;
}

}  // namespace quarlo
