/*
 * Turns the host's users and groups into Windows-style security identifiers and tokens, and lets a
 * single thread act as another account. Passwd and group lookups run through one retry loop; the
 * ids they yield become Sids, which tokens carry along with groups and privileges. impersonate
 * applies a token's groups and ids to the calling thread and keeps a copy in thread_token, and
 * revert_to_self restores the process's own. Tokens share a logon id counter, an open count and,
 * for the process token, a locked list of enabled privileges. Host lookups explain a failure
 * through errno, while name mapping, privilege changes and impersonation set the last error.
 */
#include "quarlo_platform/identity/identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "quarlo_platform/identity/last_error.h"

namespace quarlo_platform {

namespace {

// Runs one reentrant passwd or group lookup, growing the buffer while the
// host asks for more room, and hands the entry found to copy_out while its
// strings are still alive. lookup returns 0 or an errno and sets found.
template <typename Entry, typename Lookup, typename CopyOut>
bool lookup_entry(Lookup lookup, CopyOut copy_out) {
  std::vector<char> buffer(4096);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    // The buffer doubles from 4096 bytes to at most 4 MiB, ten steps. ERANGE at that size is
    // reported as an error, so the loop ends; groups with long member lists are what need such
    // room.
    if (rc == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) {
      errno = rc;
      return false;
    }
    // The host reports a missing entry as success with no result. Clearing errno lets the caller
    // tell that case from a failed read.
    if (found == nullptr) {
      errno = 0;
      return false;
    }
    copy_out(*found);
    return true;
  }
}

void copy_user(const struct passwd& entry, UserAccount* account) {
  account->uid = entry.pw_uid;
  account->gid = entry.pw_gid;
  account->name = entry.pw_name ? entry.pw_name : "";
  account->home = entry.pw_dir ? entry.pw_dir : "";
}

// The host's per-thread credential calls, bypassing the C library's
// wrappers, which would apply the change to every thread of the process.
// (uint32_t)-1 leaves an id as it is.
constexpr uint32_t kUnchanged = static_cast<uint32_t>(-1);
int thread_setgroups(const std::vector<uint32_t>& groups) {
  return static_cast<int>(syscall(SYS_setgroups, groups.size(), groups.data()));
}
int thread_setresgid(uint32_t real, uint32_t effective, uint32_t saved) {
  return static_cast<int>(syscall(SYS_setresgid, real, effective, saved));
}
int thread_setresuid(uint32_t real, uint32_t effective, uint32_t saved) {
  return static_cast<int>(syscall(SYS_setresuid, real, effective, saved));
}

// Asks for the count first, then for the ids, and trims the list to what the second call returned.
// An empty result stands both for no groups and for a failed read.
std::vector<uint32_t> calling_thread_groups() {
  const int count = getgroups(0, nullptr);
  if (count <= 0) return {};
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  if (got < 0) return {};
  return std::vector<uint32_t>(groups.begin(), groups.begin() + got);
}

// The process's own supplementary groups, read once; the read is forced
// during start-up below, on the main thread, before anything impersonates.
const std::vector<uint32_t>& process_groups() {
  // revert_to_self restores exactly this list. Were the first call made by an impersonating
  // thread, that thread's borrowed groups would be kept as the process's own.
  static const std::vector<uint32_t> groups = calling_thread_groups();
  return groups;
}
[[maybe_unused]] const bool process_groups_read_at_start = (process_groups(), true);

// Each logon takes the next number. token_groups reads 0 as "no logon session", so the counter
// must not start there.
std::atomic<uint64_t> next_logon_id{1000};
uint64_t process_logon_id() {
  static const uint64_t id = next_logon_id.fetch_add(1);
  return id;
}

std::vector<std::string> privileges_for(uint32_t uid) {
  if (uid != 0) return {};
  return {kSeSecurityPrivilege, kSeTakeOwnershipPrivilege};
}

// The token the calling thread impersonates, if any.
thread_local std::unique_ptr<Token> thread_token;

// The token is tested first because equal ids prove too little: a root process impersonating a
// token for uid 0 keeps its ids but may have taken on other supplementary groups, which
// revert_to_self still has to put back.
bool thread_acts_as_process() {
  if (thread_token) return false;
  if (geteuid() != getuid() || getegid() != getgid()) return false;
  return true;
}

}  // namespace

// ---- users, groups and this machine ------------------------------------------

bool user_by_id(uint32_t uid, UserAccount* account) {
  return lookup_entry<struct passwd>(
      [uid](struct passwd* e, char* buffer, size_t size, struct passwd** found) {
        return getpwuid_r(uid, e, buffer, size, found);
      },
      [account](const struct passwd& e) { copy_user(e, account); });
}

bool user_by_name(const char* name, UserAccount* account) {
  // A null or empty name counts as not found, with errno 0, and never reaches the host.
  if (name == nullptr || name[0] == '\0') {
    errno = 0;
    return false;
  }
  return lookup_entry<struct passwd>(
      [name](struct passwd* e, char* buffer, size_t size, struct passwd** found) {
        return getpwnam_r(name, e, buffer, size, found);
      },
      [account](const struct passwd& e) { copy_user(e, account); });
}

bool group_by_id(uint32_t gid, std::string* name) {
  return lookup_entry<struct group>(
      [gid](struct group* e, char* buffer, size_t size, struct group** found) {
        return getgrgid_r(gid, e, buffer, size, found);
      },
      [name](const struct group& e) { *name = e.gr_name ? e.gr_name : ""; });
}

bool group_by_name(const char* name, uint32_t* gid) {
  if (name == nullptr || name[0] == '\0') {
    errno = 0;
    return false;
  }
  return lookup_entry<struct group>(
      [name](struct group* e, char* buffer, size_t size, struct group** found) {
        return getgrnam_r(name, e, buffer, size, found);
      },
      [gid](const struct group& e) { *gid = e.gr_gid; });
}

uint32_t thread_effective_uid() { return static_cast<uint32_t>(geteuid()); }

// The real uid is never changed by impersonation, so any thread reads the
// process's.
uint32_t process_real_uid() { return static_cast<uint32_t>(getuid()); }
uint32_t process_real_gid() { return static_cast<uint32_t>(getgid()); }

bool host_name(std::string* name) {
  // A truncated host name may come back without a terminator, so the last byte is held back from
  // the call and set to zero afterwards.
  char buffer[HOST_NAME_MAX + 1] = "";
  if (gethostname(buffer, sizeof buffer - 1) != 0) return false;
  buffer[sizeof buffer - 1] = '\0';
  *name = buffer;
  return true;
}

// Cuts the host name at its first dot and then to 15 characters, the length limit of a NetBIOS
// name: "buildserver-eu-west1.lan" gives "buildserver-eu-". Without a dot, find returns npos and
// the whole name is kept before the second cut. Empty when the host name cannot be read.
std::string local_domain_name() {
  std::string host;
  if (!host_name(&host)) return "";
  host = host.substr(0, host.find('.'));
  return host.substr(0, 15);
}

// ---- security identifiers ------------------------------------------------------

namespace {
constexpr uint64_t kNtAuthority = 5;
constexpr uint64_t kWorldAuthority = 1;
constexpr uint64_t kUnixAuthority = 22;  // S-1-22-1 users, S-1-22-2 groups
constexpr uint32_t kLocalSystemRid = 18;
constexpr uint32_t kBuiltinDomainRid = 32;
constexpr uint32_t kUsersAliasRid = 545;
// The binary form stores the authority in six bytes, hence the 48-bit limit.
constexpr uint64_t kMaxAuthority = (uint64_t{1} << 48) - 1;

// The gid of the host group "users", or none.
bool users_group_gid(uint32_t* gid) { return group_by_name("users", gid); }
}  // namespace

// An out-of-range authority or too many sub-authorities makes an invalid Sid instead of failing.
// Members are initialised in declaration order, so valid_ must be declared ahead of
// sub_authorities_: after the move the size test would see an emptied vector.
Sid::Sid(uint64_t authority, std::vector<uint32_t> sub_authorities)
    : valid_(authority <= kMaxAuthority && sub_authorities.size() <= kMaxSubAuthorities),
      authority_(authority),
      sub_authorities_(std::move(sub_authorities)) {}

Sid Sid::local_system() { return Sid(kNtAuthority, {kLocalSystemRid}); }
Sid Sid::everyone() { return Sid(kWorldAuthority, {0}); }
Sid Sid::users() { return Sid(kNtAuthority, {kBuiltinDomainRid, kUsersAliasRid}); }

// Root becomes S-1-5-18, and another uid such as 1000 becomes S-1-22-1-1000.
Sid Sid::for_uid(uint32_t uid) {
  if (uid == 0) return local_system();
  return Sid(kUnixAuthority, {1, uid});
}

// The gid of the host's "users" group becomes S-1-5-32-545; another gid such as 27 becomes
// S-1-22-2-27. Each call looks that group up again, and on a host without it every gid takes the
// second form.
Sid Sid::for_gid(uint32_t gid) {
  uint32_t users_gid;
  if (users_group_gid(&users_gid) && users_gid == gid) return users();
  return Sid(kUnixAuthority, {2, gid});
}

// Splits the text into numbers and writes *sid only once they all fit. "S-1-5-32-545" gives the
// parts 1, 5, 32 and 545, so authority 5 with sub-authorities 32 and 545. "S-1-5", with no
// sub-authority, is accepted too.
bool Sid::from_text(const char* text, Sid* sid) {
  if (text == nullptr || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
  // Every part is an unsigned decimal number: the revision (1), the
  // authority, then the sub-authorities.
  std::vector<uint64_t> parts;
  const char* p = text + 2;
  for (;;) {
    // Demanding a digit at the start of each part rejects empty parts, as in "S-1--5", and a
    // trailing dash.
    if (*p < '0' || *p > '9') return false;
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      // Checking after every digit keeps value below 2^48 before the next multiplication by ten,
      // so 64 bits cannot overflow however long the text is.
      if (value > kMaxAuthority) return false;
      ++p;
    }
    parts.push_back(value);
    if (*p == '\0') break;
    if (*p != '-') return false;
    ++p;
  }
  if (parts.size() < 2 || parts[0] != 1) return false;
  if (parts.size() - 2 > static_cast<size_t>(kMaxSubAuthorities)) return false;
  std::vector<uint32_t> subs;
  for (size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] > UINT32_MAX) return false;
    subs.push_back(static_cast<uint32_t>(parts[i]));
  }
  *sid = Sid(parts[1], std::move(subs));
  return sid->valid();
}

// Reads the layout that bytes() writes. The length must match the count in the second byte
// exactly: 16 bytes for two sub-authorities, with nothing allowed to follow.
bool Sid::from_bytes(const uint8_t* bytes, size_t length, Sid* sid) {
  if (bytes == nullptr || length < 8 || bytes[0] != 1) return false;
  const size_t count = bytes[1];
  if (count > static_cast<size_t>(kMaxSubAuthorities) || length != 8 + 4 * count) return false;
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | bytes[i];
  std::vector<uint32_t> subs;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* b = bytes + 8 + 4 * i;
    subs.push_back(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                   uint32_t{b[3]} << 24);
  }
  *sid = Sid(authority, std::move(subs));
  return true;
}

std::string Sid::text() const {
  if (!valid_) return "";
  std::string result = "S-1-";
  result += std::to_string(authority_);
  for (uint32_t sub : sub_authorities_) {
    result += '-';
    result += std::to_string(sub);
  }
  return result;
}

// The authority goes out most significant byte first but the sub-authorities least significant
// first. For S-1-5-32-545 the bytes are 01 02, then 00 00 00 00 00 05, then 20 00 00 00 and 21 02
// 00 00. An invalid Sid gives an empty vector.
std::vector<uint8_t> Sid::bytes() const {
  if (!valid_) return {};
  std::vector<uint8_t> out;
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(sub_authorities_.size()));
  for (int shift = 40; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(authority_ >> shift));
  for (uint32_t sub : sub_authorities_) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(sub >> shift));
  }
  return out;
}

// The fixed identifiers are compared before the general Unix forms, because their names come from
// particular host entries: root for local system, the "users" group for the users alias. *account
// is written only on success.
bool lookup_sid(const Sid& sid, SidAccount* account) {
  const std::vector<uint32_t>& subs = sid.sub_authorities();
  bool found = false;
  if (sid == Sid::everyone()) {
    *account = SidAccount{"Everyone", "", SidKind::WellKnownGroup};
    return true;
  }
  if (sid == Sid::local_system()) {
    UserAccount user;
    found = user_by_id(0, &user);
    if (found) *account = SidAccount{user.name, local_domain_name(), SidKind::User};
  } else if (sid == Sid::users()) {
    uint32_t gid;
    std::string name;
    found = users_group_gid(&gid) && group_by_id(gid, &name);
    if (found) *account = SidAccount{name, local_domain_name(), SidKind::Alias};
  } else if (sid.valid() && sid.authority() == kUnixAuthority && subs.size() == 2 && subs[0] == 1) {
    UserAccount user;
    // Uid 0 is refused in this form because for_uid gives root the local system identifier
    // instead.
    found = subs[1] != 0 && user_by_id(subs[1], &user);
    if (found) *account = SidAccount{user.name, local_domain_name(), SidKind::User};
  } else if (sid.valid() && sid.authority() == kUnixAuthority && subs.size() == 2 && subs[0] == 2) {
    std::string name;
    found = group_by_id(subs[1], &name);
    if (found) *account = SidAccount{name, local_domain_name(), SidKind::Group};
  }
  if (!found) set_last_error(kErrorNoneMapped);
  return found;
}

namespace {
// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool same_without_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}
}  // namespace

// Splits at the last backslash, so "HOST\ann" is the domain "HOST" and the account "ann". A domain
// must equal local_domain_name(), ignoring case, and "Everyone" is known only without one. The
// account part itself is looked up as written.
bool lookup_account_name(const char* name, Sid* sid, SidAccount* account) {
  const std::string text = name ? name : "";
  const size_t cut = text.rfind('\\');
  const std::string bare = cut == std::string::npos ? text : text.substr(cut + 1);
  bool found = false;
  if (cut != std::string::npos && !same_without_case(text.substr(0, cut), local_domain_name())) {
    found = false;
  } else if (bare == "Everyone" && cut == std::string::npos) {
    *sid = Sid::everyone();
    found = true;
  } else {
    UserAccount user;
    uint32_t gid;
    // Users are tried before groups, so a name that is both resolves to the user.
    if (user_by_name(bare.c_str(), &user)) {
      *sid = Sid::for_uid(user.uid);
      found = true;
    } else if (group_by_name(bare.c_str(), &gid)) {
      *sid = Sid::for_gid(gid);
      found = true;
    }
  }
  if (found) return lookup_sid(*sid, account);
  set_last_error(kErrorNoneMapped);
  return false;
}

// The way back from a Sid to a host id, undoing for_uid and for_gid. Identifiers with no host
// counterpart, such as everyone, give false. Apart from the "users" group nothing is looked up, so
// success does not prove that the account exists.
bool sid_host_id(const Sid& sid, bool* is_group, uint32_t* id) {
  const std::vector<uint32_t>& subs = sid.sub_authorities();
  if (sid == Sid::local_system()) {
    *is_group = false;
    *id = 0;
    return true;
  }
  if (sid == Sid::users()) {
    *is_group = true;
    return users_group_gid(id);
  }
  if (!sid.valid() || sid.authority() != kUnixAuthority || subs.size() != 2) return false;
  if (subs[0] != 1 && subs[0] != 2) return false;
  *is_group = subs[0] == 2;
  *id = subs[1];
  return true;
}

// Joins the members listed in the group entry with the accounts whose primary group it is, since
// the group database need not list the latter. If the passwd walk fails, *members keeps what was
// gathered so far although the result is false.
bool group_members(const char* group, std::vector<std::string>* members) {
  members->clear();
  uint32_t gid = 0;
  bool found = lookup_entry<struct group>(
      [group](struct group* e, char* buffer, size_t size, struct group** hit) {
        return getgrnam_r(group, e, buffer, size, hit);
      },
      [&](const struct group& e) {
        gid = e.gr_gid;
        for (char** member = e.gr_mem; member && *member; ++member) members->push_back(*member);
      });
  if (!found) return false;
  // The passwd walk shares the C library's enumeration state.
  static std::mutex database;
  std::lock_guard<std::mutex> hold(database);
  setpwent();
  // getpwent returns null both at the end and on an error, so errno has to be zero beforehand for
  // the test after the loop to tell them apart.
  errno = 0;
  while (struct passwd* entry = getpwent()) {
    if (entry->pw_gid != gid) continue;
    const std::string name = entry->pw_name;
    bool listed = false;
    for (const std::string& m : *members) listed = listed || m == name;
    if (!listed) members->push_back(name);
  }
  // Saved first because endpwent may change errno.
  const int error = errno;
  endpwent();
  if (error != 0 && error != ENOENT) {
    errno = error;
    return false;
  }
  return true;
}

// ---- tokens --------------------------------------------------------------------

namespace {

constexpr uint32_t kLogonSessionRid = 5;

// What the process token has switched on, shared by every handle on it.
std::mutex process_privileges_lock;
// Hands out a reference to the shared list, so process_privileges_lock must be held for as long as
// it is used. The list starts empty: a privilege is held but switched off until
// adjust_token_privilege enables it.
std::vector<std::string>& process_enabled_privileges() {
  static std::vector<std::string> enabled;
  return enabled;
}

bool holds(const std::vector<std::string>& names, const char* name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

// opened() adds one and close_token takes one away. The copy kept in thread_token is made without
// opened() and so is not counted.
std::atomic<long> open_tokens{0};

Token* opened(Token* token) {
  open_tokens.fetch_add(1);
  return token;
}
}  // namespace

// The primary group comes first and is skipped when the supplementary list repeats it: gid 100
// with groups 100 and 27 gives one entry for each.
std::vector<TokenGroup> token_groups(const Token& token) {
  constexpr uint32_t kOn = kGroupMandatory | kGroupEnabledByDefault | kGroupEnabled;
  std::vector<TokenGroup> groups;
  groups.push_back({Sid::for_gid(token.gid), kOn});
  for (uint32_t gid : token.groups) {
    if (gid != token.gid) groups.push_back({Sid::for_gid(gid), kOn});
  }
  groups.push_back({Sid::everyone(), kOn});
  if (token.logon_id != 0) {
    // The 64-bit logon id is split into two 32-bit halves, high half first: id 1000 gives
    // S-1-5-5-0-1000.
    const Sid logon(kNtAuthority, {kLogonSessionRid, static_cast<uint32_t>(token.logon_id >> 32),
                                   static_cast<uint32_t>(token.logon_id)});
    groups.push_back({logon, kGroupLogonId | kOn});
  }
  return groups;
}

bool privilege_known(const char* name) {
  return name != nullptr && (std::string(name) == kSeSecurityPrivilege ||
                             std::string(name) == kSeTakeOwnershipPrivilege);
}

// Only a privilege the token already holds can be switched, and the two failures set different
// errors: a name not known at all, and one this token lacks.
bool adjust_token_privilege(Token* token, const char* name, bool enable) {
  if (!privilege_known(name)) {
    set_last_error(kErrorNoSuchPrivilege);
    return false;
  }
  if (token == nullptr || !holds(token->privileges, name)) {
    set_last_error(kErrorNotAllAssigned);
    return false;
  }
  auto apply = [&](std::vector<std::string>& enabled) {
    // Erasing before adding keeps at most one entry per name, so enabling twice and then disabling
    // once leaves it off.
    std::erase(enabled, std::string(name));
    if (enable) enabled.push_back(name);
  };
  apply(token->enabled_privileges);
  // Recording the change in the shared list makes process tokens opened later start with it.
  if (token->is_process_token) {
    std::lock_guard<std::mutex> hold(process_privileges_lock);
    apply(process_enabled_privileges());
  }
  set_last_error(kErrorSuccess);
  return true;
}

bool token_privilege_enabled(const Token& token, const char* name) {
  return name != nullptr && holds(token.enabled_privileges, name);
}

// Built from the real ids and the groups read at start-up, so it describes the process even when
// the calling thread is impersonating. The caller must give it to close_token.
Token* open_process_token() {
  const uint32_t uid = static_cast<uint32_t>(getuid());
  auto* token = opened(new Token);
  token->uid = uid;
  token->gid = static_cast<uint32_t>(getgid());
  token->groups = process_groups();
  token->user = Sid::for_uid(uid);
  token->logon_id = process_logon_id();
  token->privileges = privileges_for(uid);
  token->is_process_token = true;
  {
    std::lock_guard<std::mutex> hold(process_privileges_lock);
    token->enabled_privileges = process_enabled_privileges();
  }
  return token;
}

// Returns a copy, so closing or adjusting it leaves the thread's impersonation as it was.
Token* open_thread_token() {
  if (!thread_token) {
    set_last_error(kErrorNoToken);
    return nullptr;
  }
  return opened(new Token(*thread_token));
}

// Builds a token from the databases alone, without a credential check, and gives it a logon id of
// its own.
Token* token_for_user(uint32_t uid) {
  UserAccount user;
  if (!user_by_id(uid, &user)) {
    set_last_error(kErrorNoneMapped);
    return nullptr;
  }
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    // A negative result means the list did not fit, and count then holds the number needed: for
    // 100 groups the first try with 64 fails and the second, with 100, succeeds. Doubling covers a
    // count that did not grow, which would otherwise repeat the same call for ever.
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      break;
    }
    if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
    groups.resize(static_cast<size_t>(count));
  }
  auto* token = opened(new Token);
  token->uid = uid;
  token->gid = user.gid;
  token->groups.assign(groups.begin(), groups.end());
  token->user = Sid::for_uid(uid);
  token->logon_id = next_logon_id.fetch_add(1);
  token->privileges = privileges_for(uid);
  return token;
}

Token* duplicate_token(const Token* token) { return token ? opened(new Token(*token)) : nullptr; }

void close_token(Token* token) {
  if (token == nullptr) return;
  open_tokens.fetch_sub(1);
  delete token;
}

long open_token_count() { return open_tokens.load(); }

bool thread_is_impersonating() { return thread_token != nullptr; }

// Returns at once when there is nothing to undo, which also spares an unprivileged process a
// setgroups call it may not make. If any step fails, thread_token stays set, so the thread still
// counts as impersonating and a later call tries again.
bool revert_to_self() {
  if (thread_acts_as_process()) return true;
  // The uid first: acting as the superuser again gives back the right to
  // change the gid and the groups.
  if (thread_setresuid(kUnchanged, static_cast<uint32_t>(getuid()), kUnchanged) != 0 ||
      thread_setresgid(kUnchanged, static_cast<uint32_t>(getgid()), kUnchanged) != 0 ||
      thread_setgroups(process_groups()) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  thread_token.reset();
  return true;
}

bool impersonate(const Token& token) {
  // The host reads -1 as "leave this id alone", which would leave the thread
  // the superuser while it claims to be someone else.
  if (token.uid == kUnchanged || token.gid == kUnchanged) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  // Switching straight from one ordinary user to another would fail for lack of rights, so the
  // process's identity comes back first. If a later step fails, the thread is therefore left
  // without its previous impersonation too.
  if (!revert_to_self()) return false;
  if (thread_setgroups(token.groups) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  // The uid goes last because giving up the superuser's effective uid also gives up the right to
  // change gid and groups. Only effective ids change; the real and saved ones stay, and they are
  // what lets revert_to_self return.
  if (thread_setresgid(kUnchanged, token.gid, kUnchanged) != 0 ||
      thread_setresuid(kUnchanged, token.uid, kUnchanged) != 0) {
    // The calls that undo the change may overwrite errno, so the original cause is kept for the
    // report.
    const int failure = errno;
    // Undo what was done; the effective uid is still the process's here.
    thread_setresgid(kUnchanged, static_cast<uint32_t>(getgid()), kUnchanged);
    thread_setgroups(process_groups());
    set_last_error_from_errno(failure);
    return false;
  }
  // The thread keeps its own copy, so the caller may close its token while the impersonation
  // lasts.
  thread_token = std::make_unique<Token>(token);
  return true;
}

}  // namespace quarlo_platform
