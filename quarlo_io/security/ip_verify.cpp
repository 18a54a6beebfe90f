// IpVerify: building the per-level tables, deciding and caching, and the
// punched holes.
#include "quarlo_io/security/ip_verify.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "jovalin/support/keyed_hash.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/addresses/ipv6_hostname.h"
#include "quarlo_utils/addresses/net_string_list.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// A text that names every peer.
bool means_everyone(const char* text) {
  return text && (strcmp(text, "*") == 0 || strcmp(text, "*/*") == 0);
}

// The key holds the address alone and no port, so every connection from one address shares the
// same cached decisions.
AuthorizationAddressKey key_of(const quarlo_sockaddr& address) {
  AuthorizationAddressKey key;
  const in6_addr bytes = address.as_ipv6_bytes();
  static_assert(sizeof bytes == sizeof key.bytes);
  std::memcpy(key.bytes, &bytes, sizeof key.bytes);
  return key;
}

}  // namespace

bool AuthorizationAddressKey::operator==(const AuthorizationAddressKey& other) const {
  return std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

// Peers choose their addresses (an IPv6 peer a whole /64 of them): the
// bytes are hashed under the process's secret key.
uint64_t hash_authorization_address(const AuthorizationAddressKey& key) {
  // The length is passed explicitly because the bytes are binary: an IPv4 peer's mapped form
  // starts with zero bytes, at which a C string would end.
  return jovalin::SipHash13(
      jovalin::ProcessHashKey(),
      std::string_view(reinterpret_cast<const char*>(key.bytes), sizeof key.bytes));
}

// The entry owns its host lists, its user tables and each StringList inside those tables. Deleting
// a table does not free the lists it points to, so they are deleted one by one first. Behaviours
// that need no lists leave these pointers null.
IpVerify::PermissionEntry::~PermissionEntry() {
  delete allow_hosts;
  delete deny_hosts;
  for (UserTable* users : {allow_users, deny_users}) {
    if (users == nullptr) continue;
    const MyString* host = nullptr;
    StringList** list = nullptr;
    users->startIterations();
    while (users->iterateRefs(host, list)) delete *list;
    delete users;
  }
}

IpVerify::IpVerify()
    : resolved_(new HashTable<AuthorizationAddressKey, MaskTable*>(hash_authorization_address)) {}

IpVerify::~IpVerify() {
  clearResolvedCache();
  delete resolved_;
  clearEntries();
  for (HoleTable*& holes : holes_) {
    delete holes;
    holes = nullptr;
  }
}

// The outer table holds raw pointers to the per-address tables, so these are deleted before
// clear() drops the pointers to them.
void IpVerify::clearResolvedCache() {
  const AuthorizationAddressKey* key = nullptr;
  MaskTable** users = nullptr;
  resolved_->startIterations();
  while (resolved_->iterateRefs(key, users)) delete *users;
  resolved_->clear();
}

void IpVerify::clearEntries() {
  for (PermissionEntry*& entry : entries_) {
    delete entry;
    entry = nullptr;
  }
}

// Only the flag changes here. The old entries and cached decisions stay in memory until
// initializeTables runs again, which Verify does before it reads either.
void IpVerify::refreshConfig() { initialized_ = false; }

int IpVerify::initializeTables() {
  if (initialized_) return 1;
  initialized_ = true;
  // Cached decisions were drawn from the old lists, so they go together with the entries. The
  // holes_ tables are left alone, which is how openings outlast a reconfiguration.
  clearResolvedCache();
  clearEntries();

  SubsystemInfo* subsystem = get_mySubSystem();
  const char* subsystem_name = subsystem->localNameOr(subsystem->getName());
  if (subsystem_name == nullptr) subsystem_name = "";
  // Tools and submitters only ever act as clients.
  const bool client_only =
      strcmp(subsystem_name, "TOOL") == 0 || strcmp(subsystem_name, "SUBMIT") == 0;

  for (int index = 0; index < PERMISSION_LEVEL_END; ++index) {
    const auto level = static_cast<PermissionLevel>(index);
    auto* entry = new PermissionEntry();
    entries_[level] = entry;
    dprintf(D_SECURITY, "IPVERIFY: Subsystem %s\n", subsystem_name);
    dprintf(D_SECURITY, "IPVERIFY: Permission %s\n", permission_level_name(level));

    MyString allow_knob, deny_knob;
    char* allow_text = nullptr;
    char* deny_text = nullptr;
    // For a client-only subsystem every level but CLIENT is treated as if neither setting existed,
    // so the choice of behaviour below sees two null texts.
    if (!client_only || level == CLIENT) {
      allow_text = SecMan::securityKnobString("ALLOW_%s", level, &allow_knob, subsystem_name);
      deny_text = SecMan::securityKnobString("DENY_%s", level, &deny_knob, subsystem_name);
    }
    OwnedCString allow(allow_text), deny(deny_text);
    if (allow) {
      dprintf(D_SECURITY, "IPVERIFY: allow %s: %s (from config value %s)\n",
              permission_level_name(level), allow.get(), allow_knob.c_str());
    }
    if (deny) {
      dprintf(D_SECURITY, "IPVERIFY: deny %s: %s (from config value %s)\n",
              permission_level_name(level), deny.get(), deny_knob.c_str());
    }

    // The order of these tests sets the precedence. A deny text for everyone beats any allow text,
    // and a level with no allow text is closed outright. READ and WRITE are the exception: without
    // an allow text they keep the default USE_LISTS, so that decideUnlisted can still grant them
    // through a level that implies them.
    if (level == ALLOW) {
      entry->behaviour = ALLOW_EVERYONE;
    } else if (means_everyone(deny.get()) || (!allow && level != READ && level != WRITE)) {
      entry->behaviour = DENY_EVERYONE;
      dprintf(D_SECURITY, "ipverify: %s optimized to deny everyone\n",
              permission_level_name(level));
    } else if (means_everyone(allow.get())) {
      // Only the deny side is filled. The allow pointers stay null, for which lookupUser reports
      // no match, so a peer the deny list does not name reaches decideUnlisted and is allowed
      // there.
      if (deny) {
        entry->behaviour = ALLOW_ALL_BUT_DENIED;
        fillHostList(deny.get(), entry->deny_hosts, entry->deny_users);
      } else {
        entry->behaviour = ALLOW_EVERYONE;
        dprintf(D_SECURITY, "ipverify: %s optimized to allow anyone\n",
                permission_level_name(level));
      }
    }
    if (entry->behaviour == USE_LISTS) {
      if (allow) fillHostList(allow.get(), entry->allow_hosts, entry->allow_users);
      if (deny) fillHostList(deny.get(), entry->deny_hosts, entry->deny_users);
    }
  }

  dprintf(D_SECURITY | D_VERBOSE, "Initialized the following authorization table:\n");
  printAuthorizationTable(D_SECURITY | D_VERBOSE);
  return 1;
}

// Finding the id is enough and its count need not be looked at: FillHole takes an entry out once
// its count reaches zero, so an entry that is present is an open hole.
bool IpVerify::holeOpenFor(PermissionLevel level, const MyString& id) {
  int count = 0;
  return holes_[level] != nullptr && holes_[level]->findValue(id, count) == 0;
}

// True means only that something is cached for this address and user. The mask may hold bits of
// other levels alone, so the caller must still test the bits of the level it asks about.
bool IpVerify::lookupCachedMask(const AuthorizationAddressKey& key, const char* user,
                                uint64_t* mask) {
  MaskTable* users = nullptr;
  if (resolved_->findValue(key, users) != 0) return false;
  return users->findValue(MyString(user), *mask) == 0;
}

void IpVerify::addToCache(const AuthorizationAddressKey& key, const char* user, uint64_t mask) {
  MaskTable* users = nullptr;
  if (resolved_->findValue(key, users) != 0) {
    users = new MaskTable(hash_mystring_keyed);  // the names peers authenticated as
    resolved_->insert(key, users);
  }
  uint64_t stored = 0;
  // One mask gathers the decisions of all levels for this address and user, so earlier bits are
  // kept. With level 1 allowed (bit 3, value 8) and level 2 then denied (bit 6, value 64), the
  // stored mask becomes 72. Without the merge, the result for an implied level would wipe out that
  // of the higher level, which the nested Verify call has just stored.
  if (users->findValue(MyString(user), stored) == 0) mask |= stored;
  users->insert(MyString(user), mask, true);
  if (dprintf_category_enabled(D_SECURITY) || dprintf_category_enabled(D_FULLDEBUG)) {
    dprintf(D_SECURITY | D_VERBOSE, "Adding to resolved authorization table: %s\n",
            entryText(user, key, mask).c_str());
  }
}

bool IpVerify::holeOpenForRequest(PermissionLevel level, const quarlo_sockaddr& address,
                                  const char* user, MyString* allow_reason) {
  // The address is put in words only where a table is looked up by it: a
  // cached decision with no hole open needs none.
  if (holes_[level] == nullptr || holes_[level]->getNumElements() == 0) return false;
  // The ids a hole may name, in order: the user, "user/address", the
  // address; each made only when the one before is not open.
  const auto open_for = [&](const MyString& id) {
    if (!holeOpenFor(level, id)) return false;
    if (allow_reason) {
      allow_reason->assignFormatted("%s authorization has been made automatic for %s",
                                    permission_level_name(level), id.c_str());
    }
    return true;
  };
  const MyString ip = address.ip_text(false);
  if (strcmp(user, "*") != 0) {
    MyString id(user);
    if (open_for(id)) return true;
    id += '/';
    id += ip;
    if (open_for(id)) return true;
  }
  return open_for(ip);
}

// Sets the deny bit, the allow bit, both or neither. Both occur when the address is allowed but
// one of its host names is denied: at level 2 that is 32 + 64 = 96, and Verify refuses it because
// it tests the deny bit first. A zero mask means no list named the peer, and Verify then turns to
// decideUnlisted.
IpVerify::ListMatch IpVerify::matchLists(PermissionLevel level, const PermissionEntry& entry,
                                         const quarlo_sockaddr& address, const char* user,
                                         MyString* allow_reason, MyString* deny_reason) {
  const char* level_name = permission_level_name(level);
  const uint64_t allow_bit = allowBit(level), deny_bit = denyBit(level);
  ListMatch match;
  match.ip = address.ip_text(false);
  match.identifiers = match.ip;
  const char* ip = match.ip.c_str();
  if (lookupUser(entry.deny_hosts, entry.deny_users, ip, nullptr, user, false)) {
    match.mask |= deny_bit;
    if (deny_reason) {
      deny_reason->assignFormatted("%s authorization policy denies IP address %s", level_name, ip);
    }
  }
  if (!(match.mask & (allow_bit | deny_bit)) &&
      lookupUser(entry.allow_hosts, entry.allow_users, ip, nullptr, user, true)) {
    match.mask |= allow_bit;
    if (allow_reason) {
      allow_reason->assignFormatted("%s authorization policy allows IP address %s", level_name, ip);
    }
  }
  // A denial by address is final, so the host name lookup is spared. An allowed address goes on,
  // since a deny entry may still name one of its host names.
  if (match.mask & deny_bit) return match;

  const std::vector<MyString> host_names = address_host_names(address);
  match.host_name_count = host_names.size();
  // The loop runs through all the names even after a denial, because identifiers collects each of
  // them for the reason texts. Only the list lookups stop once the mask settles them.
  for (const MyString& name : host_names) {
    match.identifiers += ",";
    match.identifiers += name;
    if (!(match.mask & deny_bit) &&
        lookupUser(entry.deny_hosts, entry.deny_users, nullptr, name.c_str(), user, false)) {
      match.mask |= deny_bit;
      if (deny_reason) {
        deny_reason->assignFormatted("%s authorization policy denies hostname %s", level_name,
                                     name.c_str());
      }
    }
    if (!(match.mask & (allow_bit | deny_bit)) &&
        lookupUser(entry.allow_hosts, entry.allow_users, nullptr, name.c_str(), user, true)) {
      match.mask |= allow_bit;
      if (allow_reason) {
        allow_reason->assignFormatted("%s authorization policy allows hostname %s", level_name,
                                      name.c_str());
      }
    }
  }
  return match;
}

uint64_t IpVerify::decideUnlisted(PermissionLevel level, const PermissionEntry& entry,
                                  const quarlo_sockaddr& address, const char* user,
                                  const ListMatch& match, MyString* allow_reason,
                                  MyString* deny_reason, bool* implied) {
  const char* level_name = permission_level_name(level);
  if (entry.behaviour == ALLOW_ALL_BUT_DENIED) {
    dprintf(D_SECURITY, "IPVERIFY: %s at %s not matched to deny list, so allowing.\n", user,
            address.sinful_text_exact().c_str());
    if (allow_reason) {
      allow_reason->assignFormatted("%s authorization policy does not deny, so allowing",
                                    level_name);
    }
    return allowBit(level);
  }
  const PermissionHierarchy hierarchy(level);
  // Each level that directly implies this one is put through a full Verify, which may in turn
  // climb further, so the hierarchy must have no cycles. The first level that allows the peer ends
  // the search.
  for (const PermissionLevel* higher = hierarchy.directlyImplyingLevels();
       *higher != PERMISSION_LEVEL_END; ++higher) {
    MyString higher_reason;
    // No deny reason is asked for: a refusal at a higher level does not refuse this one, and the
    // caller's text should speak of the level it asked about.
    if (Verify(*higher, address, user, &higher_reason, nullptr) != 1) continue;
    dprintf(D_SECURITY, "IPVERIFY: allowing %s at %s for %s because %s is allowed\n", user,
            address.sinful_text_exact().c_str(), level_name, permission_level_name(*higher));
    if (allow_reason) {
      allow_reason->assignFormatted("%s is implied by %s; %s", level_name,
                                    permission_level_name(*higher), higher_reason.c_str());
    }
    *implied = true;
    return allowBit(level);
  }
  if (deny_reason) {
    deny_reason->assignFormatted(
        "%s authorization policy contains no matching ALLOW entry for this request; "
        "identifiers used for this host: %s, hostname size = %lu, original ip address = "
        "%s",
        level_name, match.identifiers.c_str(), static_cast<unsigned long>(match.host_name_count),
        match.ip.c_str());
  }
  // A refusal for want of a match sets the same bit as a listed denial, so it is cached too and
  // later checks do not repeat the search.
  return denyBit(level);
}

int IpVerify::Verify(PermissionLevel level, const quarlo_sockaddr& address, const char* user,
                     MyString* allow_reason, MyString* deny_reason) {
  initializeTables();
  // This level is answered before the range check and before any table is consulted.
  if (level == ALLOW) return 1;
  if (user == nullptr || user[0] == '\0') user = "*";
  if (level < 0 || level >= PERMISSION_LEVEL_END) {
    EXCEPT("IpVerify::Verify: called with unknown permission %d", static_cast<int>(level));
  }
  const char* level_name = permission_level_name(level);
  // Holes come before the configured policy, so an open one admits the peer even where a DENY list
  // names it or the whole level is closed. This return also skips addToCache, so the grant made
  // here is not remembered once the hole is filled.
  if (holeOpenForRequest(level, address, user, allow_reason)) return 1;

  PermissionEntry* entry = entries_[level];
  ASSERT(entry);
  if (entry->behaviour == ALLOW_EVERYONE) {
    if (allow_reason) {
      allow_reason->assignFormatted("%s authorization policy allows access by anyone", level_name);
    }
    return 1;
  }
  if (entry->behaviour == DENY_EVERYONE) {
    if (deny_reason) {
      deny_reason->assignFormatted("%s authorization policy denies all access", level_name);
    }
    return 0;
  }

  const AuthorizationAddressKey key = key_of(address);
  const uint64_t allow_bit = allowBit(level), deny_bit = denyBit(level);
  uint64_t mask = 0;
  // A cached mask without either bit of this level is treated as a miss, and the lists are read
  // for it. On a hit the reason can only point back to the first case, because the cache keeps
  // masks and no texts.
  if (lookupCachedMask(key, user, &mask) && (mask & (allow_bit | deny_bit))) {
    if (deny_reason && (mask & deny_bit)) {
      deny_reason->assignFormatted("cached result for %s; see first case for the full reason",
                                   level_name);
    } else if (allow_reason && (mask & allow_bit)) {
      allow_reason->assignFormatted("cached result for %s; see first case for the full reason",
                                    level_name);
    }
  } else {
    const ListMatch match = matchLists(level, *entry, address, user, allow_reason, deny_reason);
    mask = match.mask;
    bool implied = false;
    if (mask == 0) {
      mask =
          decideUnlisted(level, *entry, address, user, match, allow_reason, deny_reason, &implied);
    }
    // A grant by implication is left out, as its text already carries the reason given for the
    // higher level.
    if (!implied && (mask & allow_bit) && allow_reason && !match.identifiers.isEmpty()) {
      allow_reason->appendFormatted("; identifiers used for this remote host: %s",
                                    match.identifiers.c_str());
    }
    addToCache(key, user, mask);
  }

  // The deny bit is tested first so that it wins when both are set. With neither set, the answer
  // falls through to a refusal.
  if (mask & deny_bit) return 0;
  if (mask & allow_bit) return 1;
  return 0;
}

bool IpVerify::PunchHole(PermissionLevel level, const MyString& id) {
  const PermissionHierarchy hierarchy(level);
  for (const PermissionLevel* implied = hierarchy.impliedLevels(); *implied != PERMISSION_LEVEL_END;
       ++implied) {
    // This is a reference into holes_, so a table created on first use is kept there. The
    // destructor frees it.
    HoleTable*& holes = holes_[*implied];
    if (holes == nullptr) holes = new HoleTable(hash_mystring);
    int count = 0;
    if (holes->findValue(id, count) == 0) {
      if (holes->remove(id) != 0) EXCEPT("IpVerify::PunchHole: table entry removal error");
    }
    // The count starts at 0 for an id not yet present, so a first punch stores 1 and a second
    // stores 2. The old entry is removed above so that the id is held once, with its new count.
    ++count;
    if (holes->insert(id, count) != 0) EXCEPT("IpVerify::PunchHole: table entry insertion error");
    if (count == 1) {
      dprintf(D_SECURITY, "IpVerify::PunchHole: opened %s level to %s\n",
              permission_level_name(*implied), id.c_str());
    } else {
      dprintf(D_SECURITY, "IpVerify::PunchHole: open count at level %s for %s now %d\n",
              permission_level_name(*implied), id.c_str(), count);
    }
  }
  return true;
}

// Undoes one PunchHole of the same level and id, so each punch needs its own fill. A level implied
// by two punched levels has count 2 and stays open at 1 after the first fill.
bool IpVerify::FillHole(PermissionLevel level, const MyString& id) {
  if (!holeOpenFor(level, id)) return false;
  const PermissionHierarchy hierarchy(level);
  for (const PermissionLevel* implied = hierarchy.impliedLevels(); *implied != PERMISSION_LEVEL_END;
       ++implied) {
    HoleTable* holes = holes_[*implied];
    int count = 0;
    // An implied level with no entry for the id is passed over, and the remaining levels are still
    // closed.
    if (holes == nullptr || holes->findValue(id, count) != 0) continue;
    if (holes->remove(id) != 0) EXCEPT("IpVerify::FillHole: table entry removal error");
    --count;
    if (count <= 0) {
      dprintf(D_SECURITY, "IpVerify::FillHole: removed %s-level opening for %s\n",
              permission_level_name(*implied), id.c_str());
    } else {
      if (holes->insert(id, count) != 0) EXCEPT("IpVerify::FillHole: table entry insertion error");
      dprintf(D_SECURITY, "IpVerify::FillHole: open count at level %s for %s now %d\n",
              permission_level_name(*implied), id.c_str(), count);
    }
  }
  return true;
}

}  // namespace quarlo
