// IpVerify: whether a peer, known by its network address and its
// authenticated user name, may use a permission level.
//
// The rules are the ALLOW_<level> and DENY_<level> settings (optionally
// with the subsystem's name appended), lists of host and user patterns,
// read along each level's fall-back chain. Tables are built on first use
// and again after refreshConfig; host names in them are resolved to
// addresses only while building. Punched holes are run-time openings with
// open counts, which survive rebuilding. Every decision is cached per
// (address, user), so a repeated check touches neither the lists nor name
// resolution until the tables are rebuilt.
//
// One per process (SecMan::ipVerifyInstance), used from the main thread.
#pragma once

#include <cstdint>

#include "quarlo_io/security/permission_levels.h"
#include "quarlo_utils/containers/HashTable.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

class NetStringList;
class StringList;
class quarlo_sockaddr;

// The peer address as a cache key: its IPv6 form, IPv4 as ::ffff:a.b.c.d.
struct AuthorizationAddressKey {
  unsigned char bytes[16];
  bool operator==(const AuthorizationAddressKey& other) const;
};
// h = h * 33 + byte over the 16 bytes, from 0.
uint64_t hash_authorization_address(const AuthorizationAddressKey& key);

class IpVerify {
 public:
  IpVerify();
  ~IpVerify();
  IpVerify(const IpVerify&) = delete;
  IpVerify& operator=(const IpVerify&) = delete;

  // Builds the tables unless they are built; always 1.
  int initializeTables();
  // The next check or initializeTables rebuilds the tables.
  void refreshConfig();

  // 1 allowed, 0 denied, with the reason that applies in allow_reason or
  // deny_reason (either may be null). A null or empty user is "*". A level
  // outside 0..13 is a programming error.
  int Verify(PermissionLevel level, const quarlo_sockaddr& address, const char* user,
             MyString* allow_reason, MyString* deny_reason);

  // Opens the level and every level it implies for the id: a user name,
  // "user/ip" or an ip text. Always true.
  bool PunchHole(PermissionLevel level, const MyString& id);
  // Closes one opening of the level and of every level it implies; false
  // when the level has no opening for the id.
  bool FillHole(PermissionLevel level, const MyString& id);

  // Logs the cached decisions and the lists at these flags.
  void printAuthorizationTable(uint32_t log_flags);

  // Decision mask bits of a level.
  static uint64_t allowBit(int level) { return uint64_t{1} << (2 * level + 1); }
  static uint64_t denyBit(int level) { return uint64_t{1} << (2 * level + 2); }

 private:
  using UserTable = HashTable<MyString, StringList*>;
  using MaskTable = HashTable<MyString, uint64_t>;
  using HoleTable = HashTable<MyString, int>;

  enum Behaviour {
    ALLOW_EVERYONE = 0,
    USE_LISTS = 1,
    ALLOW_ALL_BUT_DENIED = 2,
    DENY_EVERYONE = 3,
  };

  struct PermissionEntry {
    int behaviour = USE_LISTS;
    NetStringList* allow_hosts = nullptr;
    NetStringList* deny_hosts = nullptr;
    UserTable* allow_users = nullptr;
    UserTable* deny_users = nullptr;
    PermissionEntry() = default;
    ~PermissionEntry();
    PermissionEntry(const PermissionEntry&) = delete;
    PermissionEntry& operator=(const PermissionEntry&) = delete;
  };

  void clearResolvedCache();
  void clearEntries();
  // Splits the text's entries into host patterns, each with its users.
  void fillHostList(const char* text, NetStringList*& hosts, UserTable*& users);
  // Whether a host pattern matching the peer (by ip text, or by host name
  // when ip is null) lists a user pattern matching user.
  bool lookupUser(NetStringList* hosts, UserTable* users, const char* ip, const char* hostname,
                  const char* user, bool allow_list);
  bool lookupCachedMask(const AuthorizationAddressKey& key, const char* user, uint64_t* mask);
  void addToCache(const AuthorizationAddressKey& key, const char* user, uint64_t mask);
  bool holeOpenFor(PermissionLevel level, const MyString& id);
  // Whether a hole punched for the user, "user/address" or the address
  // admits the request.
  bool holeOpenForRequest(PermissionLevel level, const quarlo_sockaddr& address, const char* user,
                          MyString* allow_reason);
  // What the DENY and ALLOW lists say of the peer's address, then of its
  // host names (not looked up once the address is denied).
  struct ListMatch {
    uint64_t mask = 0;
    MyString ip;
    MyString identifiers;  // the address and the host names, as the reasons name them
    size_t host_name_count = 0;
  };
  ListMatch matchLists(PermissionLevel level, const PermissionEntry& entry,
                       const quarlo_sockaddr& address, const char* user, MyString* allow_reason,
                       MyString* deny_reason);
  // The decision for a peer no list names: allowed when the policy only
  // denies, or when a level implying this one is allowed; denied otherwise.
  uint64_t decideUnlisted(PermissionLevel level, const PermissionEntry& entry,
                          const quarlo_sockaddr& address, const char* user, const ListMatch& match,
                          MyString* allow_reason, MyString* deny_reason, bool* implied);
  static MyString maskText(uint64_t mask);
  static MyString entryText(const char* user, const AuthorizationAddressKey& key, uint64_t mask);
  static MyString listText(NetStringList* hosts, UserTable* users);

  bool initialized_ = false;
  PermissionEntry* entries_[PERMISSION_LEVEL_END] = {};
  HoleTable* holes_[PERMISSION_LEVEL_END] = {};
  HashTable<AuthorizationAddressKey, MaskTable*>* resolved_;
};

}  // namespace quarlo
