// Who the process and its threads are: the host's users and groups seen as
// accounts with security identifiers, access tokens, per-thread
// impersonation, and the names of this machine.
//
// Accounts are the host's users and groups, read from the passwd and group
// databases. Identifiers are derived from ids: S-1-5-18 is uid 0 (the
// local-system account), S-1-22-1-<uid> a user, S-1-22-2-<gid> a group,
// S-1-1-0 "Everyone", and S-1-5-32-545 (Users) the host group "users".
//
// The process token is the process's real identity. Credentials on this
// host belong to each thread, so a thread impersonates by changing only its
// own groups, gid and effective uid with raw system calls (the C library's
// wrappers would change every thread); the real and saved uids stay the
// process's, which is how the thread finds its way back. Changing identity
// takes the superuser. A thread started by an impersonating thread begins
// with its creator's credentials but without a thread token; revert_to_self
// brings it back to the process identity all the same.
//
// Failures leave a code in the calling thread's last error (last_error.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarlo_platform {

// ---- users, groups and this machine ------------------------------------------

// One entry of the passwd database.
struct UserAccount {
  uint32_t uid = 0;
  uint32_t gid = 0;  // primary group
  std::string name;
  std::string home;
};

// Looks a user up by id or by login name. False when there is no such user
// (errno 0) or the database cannot be read (errno set).
bool user_by_id(uint32_t uid, UserAccount* account);
bool user_by_name(const char* name, UserAccount* account);
// Looks a group up; false as above.
bool group_by_id(uint32_t gid, std::string* name);
bool group_by_name(const char* name, uint32_t* gid);

// The calling thread's effective user id.
uint32_t thread_effective_uid();
// The process's real user id: the process account, whatever any thread
// impersonates.
uint32_t process_real_uid();
// The process's real group id.
uint32_t process_real_gid();

// This machine's host name as the host reports it (possibly qualified).
// False with errno set when it cannot be read.
bool host_name(std::string* name);
// The local domain, which is also the computer name: the host's short name
// cut to 15 characters; empty when the host name cannot be read.
std::string local_domain_name();

// ---- security identifiers ------------------------------------------------------

enum class SidKind { User = 1, Group = 2, Domain = 3, Alias = 4, WellKnownGroup = 5 };

// A security identifier: revision 1, a 48-bit identifier authority and up
// to 15 32-bit sub-authorities. Binary form: revision, sub-authority count,
// the authority in 6 big-endian bytes, then each sub-authority in 4
// little-endian bytes.
class Sid {
 public:
  static constexpr int kMaxSubAuthorities = 15;

  Sid() = default;  // not valid
  Sid(uint64_t authority, std::vector<uint32_t> sub_authorities);

  static Sid local_system();  // S-1-5-18
  static Sid everyone();      // S-1-1-0
  static Sid users();         // S-1-5-32-545
  static Sid for_uid(uint32_t uid);
  static Sid for_gid(uint32_t gid);

  // Parses "S-1-<authority>-<sub>..." or the binary form; false on
  // anything malformed.
  static bool from_text(const char* text, Sid* sid);
  static bool from_bytes(const uint8_t* bytes, size_t length, Sid* sid);

  bool valid() const { return valid_; }
  std::string text() const;
  std::vector<uint8_t> bytes() const;
  bool is_local_system() const { return *this == local_system(); }
  uint64_t authority() const { return authority_; }
  const std::vector<uint32_t>& sub_authorities() const { return sub_authorities_; }

  bool operator==(const Sid& other) const = default;

 private:
  bool valid_ = false;
  uint64_t authority_ = 0;
  std::vector<uint32_t> sub_authorities_;
};

// The account an identifier names.
struct SidAccount {
  std::string name;
  std::string domain;
  SidKind kind = SidKind::User;
};

// Names an identifier from the passwd and group databases. False with last
// error kErrorNoneMapped when nothing on this host has it.
bool lookup_sid(const Sid& sid, SidAccount* account);

// The identifier of a name: "Everyone", or a user (first) or group of the
// host, alone or as "<domain>\<name>" with the local domain (any case).
// False with kErrorNoneMapped when nothing on this host has that name.
bool lookup_account_name(const char* name, Sid* sid, SidAccount* account);

// The host id an identifier stands for: a user (the local-system account
// is uid 0) or a group. False for "Everyone" and anything else.
bool sid_host_id(const Sid& sid, bool* is_group, uint32_t* id);

// The members of a host group: its listed members and the users whose
// primary group it is, in passwd order after the listed ones. False with
// errno set (0: no such group) when it cannot be read.
bool group_members(const char* group, std::vector<std::string>* members);

// ---- tokens --------------------------------------------------------------------

// Privileges a token may hold; the superuser's tokens hold both.
constexpr const char* kSeSecurityPrivilege = "SeSecurityPrivilege";
constexpr const char* kSeTakeOwnershipPrivilege = "SeTakeOwnershipPrivilege";

// An access token: an identity a thread can act as. Handles are owned by
// whoever opened them and closed with close_token. A logon identifier of 0
// means the token belongs to no logon session.
struct Token {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups
  Sid user;
  uint64_t logon_id = 0;
  std::vector<std::string> privileges;          // held
  std::vector<std::string> enabled_privileges;  // held and switched on
  bool is_process_token = false;
};

// Group attributes of a token's groups.
constexpr uint32_t kGroupMandatory = 0x1;
constexpr uint32_t kGroupEnabledByDefault = 0x2;
constexpr uint32_t kGroupEnabled = 0x4;
constexpr uint32_t kGroupLogonId = 0xC0000000;

struct TokenGroup {
  Sid sid;
  uint32_t attributes = 0;
};

// The token's groups as identifiers: its primary and supplementary groups,
// "Everyone", then the logon identifier S-1-5-5-<high>-<low> of its logon
// session (attributes kGroupLogonId with the enabled bits) when it has one.
std::vector<TokenGroup> token_groups(const Token& token);

// Switches a held privilege on or off in the token. In a process token the
// change holds for the process: every process token opened afterwards has
// it too. False with kErrorNoSuchPrivilege for a name this host does not
// know and kErrorNotAllAssigned when the token does not hold it.
constexpr uint32_t kErrorNotAllAssigned = 1300;
constexpr uint32_t kErrorNoSuchPrivilege = 1313;
bool privilege_known(const char* name);
bool adjust_token_privilege(Token* token, const char* name, bool enable);
bool token_privilege_enabled(const Token& token, const char* name);

// The process token: the real uid and gid and the groups the process
// started with.
Token* open_process_token();
// A copy of the calling thread's impersonation token; NULL with last error
// kErrorNoToken when the thread is not impersonating.
Token* open_thread_token();
// The token a logon of a host user gets: its gid and every group the group
// database gives it, and a fresh logon identifier. NULL with last error
// kErrorNoneMapped for an unknown uid.
Token* token_for_user(uint32_t uid);
Token* duplicate_token(const Token* token);
// Closes a handle; NULL is ignored.
void close_token(Token* token);
// How many token handles are open in the process (opened and not closed).
long open_token_count();

// Makes the calling thread act as the token: groups, then gid, then
// effective uid. On failure the thread is back to the process identity and
// the last error tells why.
bool impersonate(const Token& token);
// Returns the calling thread to the process identity, in the reverse order;
// true at once for a thread that already acts as the process.
bool revert_to_self();
bool thread_is_impersonating();

}  // namespace quarlo_platform
