// The local account services: run accounts made on the host, the local
// account database that keeps what the host does not, local groups, the
// rights the security policy grants, and logon.
//
// Accounts are the host's users. Creating one adds a real system account
// (no home, shell /usr/sbin/nologin, host password locked) with useradd,
// run with an argument vector; deleting runs userdel. Beside it a record in
// the account database, a root-only store "accounts" under the state root,
// keeps what the host does not: the password hash, the flags, the comment
// and the logon types the account may use. Local groups are the host's
// groups, changed with gpasswd. Rights live in one file of the same store.
//
// Logon checks an account that has a record against it (enabled, password,
// logon type); any other host account against its shadow entry. Only the
// superuser may change accounts or check passwords.
//
// Results are the platform's numbers (below); every failure also sets the
// calling thread's last error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarlo_platform/identity/identity.h"
#include "quarlo_platform/identity/last_error.h"

namespace quarlo_platform {

constexpr uint32_t kAccountsOk = 0;
constexpr uint32_t kAccountsAccessDenied = 5;
constexpr uint32_t kAccountsInvalidParameter = 87;
constexpr uint32_t kAccountsMoreData = 234;
constexpr uint32_t kAccountsPasswordExpired = kErrorPasswordExpired;
constexpr uint32_t kAccountsLogonFailure = kErrorLogonFailure;
constexpr uint32_t kAccountsMemberNotInGroup = 1377;
constexpr uint32_t kAccountsMemberInGroup = 1378;
constexpr uint32_t kAccountsLogonTypeNotGranted = kErrorLogonTypeNotGranted;
constexpr uint32_t kAccountsAccountExpired = kErrorAccountExpired;
constexpr uint32_t kAccountsInternalError = 2140;
constexpr uint32_t kAccountsGroupNotFound = 2220;
constexpr uint32_t kAccountsUserNotFound = 2221;
constexpr uint32_t kAccountsUserExists = 2224;
constexpr uint32_t kAccountsPasswordRefused = 2245;

// Account flags: password never expires and the user cannot change it;
// with kAccountDisabled the account cannot log on.
constexpr uint32_t kAccountDisabled = 0x2;
constexpr uint32_t kAccountEnabledFlags = 0x10040;
constexpr uint32_t kAccountDisabledFlags = 0x10042;

// Logon types.
constexpr int kLogonInteractive = 2;
constexpr int kLogonNetwork = 3;
constexpr int kLogonBatch = 4;
constexpr int kLogonService = 5;

// What the account database keeps of an account.
struct AccountRecord {
  std::string password_hash;  // crypt(3) form
  uint32_t flags = kAccountEnabledFlags;
  std::string comment;
  std::vector<int> logon_types;  // the types it may use
};

// Creates the host account and its record (every logon type granted).
// 0; 2224 when a host account of that name exists; 2245 when the password
// policy refuses the password; 5 without the superuser; 87 for a name the
// host refuses; 2140 when the host tools or the database fail.
uint32_t account_create(const char* name, const char* password, const char* comment,
                        uint32_t flags);
// Deletes the host account and its record. 0, 2221 when there is no such
// account, 5, 2140.
uint32_t account_delete(const char* name);
// Change an account's record (made from defaults for a host account that
// has none). 0, 2221, 5, 2245 (password), 2140.
uint32_t account_set_flags(const char* name, uint32_t flags);
uint32_t account_set_password(const char* name, const char* password);
uint32_t account_set_logon_types(const char* name, const std::vector<int>& types);
// The account's record: 0, 2221 for no host account, 2 when the host
// account has no record, 5, 2140.
uint32_t account_get_record(const char* name, AccountRecord* record);

// One page of the host's user names, in passwd order, from *resume on; a
// page_size of 0 takes the layer's own (16 names).
// kAccountsMoreData when names remain (*resume then tells where the next
// page starts), 0 with the last page, 2140 when the database cannot be read.
uint32_t account_enumerate(uint32_t* resume, size_t page_size, std::vector<std::string>* names);

// Adds the user to or removes it from a host group. 0, 1378 already a
// member, 1377 not a member, 2220 no such group, 2221 no such user, 5, 2140.
uint32_t local_group_add_member(const char* group, const char* user);
uint32_t local_group_remove_member(const char* group, const char* user);

// Logs the account on. On success *token is a new token (close_token) with
// the account's uid, gid, groups and a fresh logon identifier. 1326 for an
// unknown account, a wrong password or a disabled account; 1385 for a logon
// type the account may not use; 5 without the superuser.
uint32_t logon_account(const char* name, const char* password, int logon_type, Token** token);

// The rights the security policy grants an account, in the store's
// "rights" file. 0 (removing the rights of an account that holds none has
// nothing to do); 5; 2140 when the file cannot be read or replaced.
uint32_t account_rights_add(const Sid& account, const char* right);
uint32_t account_rights_remove_all(const Sid& account);
uint32_t account_rights_list(const Sid& account, std::vector<std::string>* rights);

// Tests: a password policy that refuses every password (2245).
void set_password_policy_refuses_for_tests(bool refuses);

}  // namespace quarlo_platform
