// Identifiers, tokens and impersonation against real host accounts, made on
// the test accounts' private copy of /etc (root only).
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_platform/identity/identity.h"
#include "quarlo_platform/identity/last_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_accounts.h"

namespace {

using namespace quarlo_platform;
using quarlo_test::TestAccounts;

// The account "quarlotok", made once per process, in the group "users" too.
uint32_t test_account() {
  // The static initialiser runs once per process, so every test that needs the account shares one
  // uid. An account that is already there is reused instead of being added twice.
  static uint32_t uid = [] {
    uint32_t made = 0;
    UserAccount existing;
    if (user_by_name("quarlotok", &existing)) return existing.uid;
    EXPECT_TRUE(TestAccounts::add_user("quarlotok", &made));
    EXPECT_TRUE(TestAccounts::add_to_group("quarlotok", "users"));
    return made;
  }();
  return uid;
}

// Returns the calling thread's supplementary groups. The first getgroups call only asks for the
// count, the second fills the buffer, and the result is sorted so that lists can be compared
// whatever order the host gives.
std::vector<uint32_t> thread_groups() {
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  std::vector<uint32_t> result(groups.begin(), groups.end());
  std::sort(result.begin(), result.end());
  return result;
}

// The helper reports its refusal as a non-fatal test failure, which the macro below captures and
// matches by its text. The lookup afterwards shows that no account was made.
TEST(TestAccountsHelperOutside, RefusesToChangeTheHost) {
  if (TestAccounts::inside()) GTEST_SKIP() << "this process entered the namespace already";
  // Without entering first, the host's own /etc would be changed.
  EXPECT_NONFATAL_FAILURE(TestAccounts::add_user("quarlonever"),
                          "refusing to run /usr/sbin/useradd outside");
  UserAccount none;
  EXPECT_FALSE(user_by_name("quarlonever", &none));
}

TEST(TestAccountsHelperOutside, ChangesVanishWithTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "account tests need root (they run as root in CI)";
  if (TestAccounts::inside()) GTEST_SKIP() << "this process entered the namespace already";
  // The statement runs in a child process, so entering the namespace does not move this process
  // into it. The exit code names the step that failed: 2 for entering, 3 for adding the user, 4
  // for finding it again.
  EXPECT_EXIT(
      {
        std::string why;
        if (!TestAccounts::enter(&why)) _exit(2);
        if (!TestAccounts::add_user("quarlocopy")) _exit(3);
        UserAccount made;
        _exit(user_by_name("quarlocopy", &made) ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
  // Out here the host's databases never heard of it.
  UserAccount none;
  EXPECT_FALSE(user_by_name("quarlocopy", &none));
  // All four files are read directly, since a lookup by name would not reveal a leftover in the
  // shadow or group files.
  for (const char* file : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"}) {
    EXPECT_EQ(quarlo_test::read_file(file).find("quarlocopy"), std::string::npos) << file;
  }
}

using TestAccountsHelper = quarlo_test::AccountsTest;

TEST_F(TestAccountsHelper, PasswordsAndGroupsReachTheCopy) {
  ASSERT_TRUE(TestAccounts::add_user("quarlopw"));
  ASSERT_TRUE(TestAccounts::set_password("quarlopw", "s3cret"));
  // A password hash in crypt format starts with "$", so this match needs a real hash in the field
  // and not a lock mark or an empty password.
  EXPECT_NE(quarlo_test::read_file("/etc/shadow").find("quarlopw:$"), std::string::npos);
  ASSERT_TRUE(TestAccounts::add_to_group("quarlopw", "users"));
  EXPECT_NE(quarlo_test::read_file("/etc/group").find("quarlopw"), std::string::npos);
  ASSERT_TRUE(TestAccounts::remove_user("quarlopw"));
  UserAccount gone;
  EXPECT_FALSE(user_by_name("quarlopw", &gone));
}

using IdentityAccounts = quarlo_test::AccountsTest;

TEST_F(IdentityAccounts, IdentifiersNameTheHostsAccounts) {
  const uint32_t uid = test_account();
  uint32_t users_gid = 0;
  ASSERT_TRUE(group_by_name("users", &users_gid));
  UserAccount account;
  ASSERT_TRUE(user_by_id(uid, &account));
  // The cases below keep pointers into this string, so it must outlive them unchanged.
  const std::string domain = local_domain_name();

  struct Case {
    Sid sid;
    const char* text;
    const char* name;  // nullptr: none mapped
    const char* domain;
    SidKind kind;
  };
  // A null text marks identifiers that depend on the uid or gid the host handed out; those are
  // compared after the loop. The last two cases are well-formed identifiers with no account behind
  // them.
  const Case cases[] = {
      {Sid::for_uid(0), "S-1-5-18", "root", domain.c_str(), SidKind::User},
      {Sid::for_uid(uid), nullptr, "quarlotok", domain.c_str(), SidKind::User},
      {Sid::for_gid(account.gid), nullptr, "quarlotok", domain.c_str(), SidKind::Group},
      {Sid::for_gid(users_gid), "S-1-5-32-545", "users", domain.c_str(), SidKind::Alias},
      {Sid::everyone(), "S-1-1-0", "Everyone", "", SidKind::WellKnownGroup},
      {Sid(22, {1, 3999999}), "S-1-22-1-3999999", nullptr, nullptr, SidKind::User},
      {Sid(5, {21, 1, 2, 3, 500}), "S-1-5-21-1-2-3-500", nullptr, nullptr, SidKind::User},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid.text());
    if (c.text) {
      EXPECT_EQ(c.sid.text(), c.text);
    }
    SidAccount named;
    // An identifier without an account must fail with its own error code, and there is no name,
    // domain or kind left to compare.
    if (c.name == nullptr) {
      EXPECT_FALSE(lookup_sid(c.sid, &named));
      EXPECT_EQ(last_error(), kErrorNoneMapped);
      continue;
    }
    ASSERT_TRUE(lookup_sid(c.sid, &named));
    EXPECT_EQ(named.name, c.name);
    EXPECT_EQ(named.domain, c.domain);
    EXPECT_EQ(named.kind, c.kind);
  }
  EXPECT_EQ(Sid::for_uid(uid).text(), "S-1-22-1-" + std::to_string(uid));
  EXPECT_EQ(Sid::for_gid(account.gid).text(), "S-1-22-2-" + std::to_string(account.gid));
}

// Two threads run side by side: the worker takes on the account and holds it while the main thread
// checks that its own identity has not moved. The worker then reverts, and the file it created
// shows whose identity the host really used.
TEST_F(IdentityAccounts, ThreadImpersonatesWhileTheProcessStaysRoot) {
  const uint32_t uid = test_account();
  Token* token = token_for_user(uid);
  ASSERT_NE(token, nullptr);
  UserAccount account;
  ASSERT_TRUE(user_by_id(uid, &account));
  uint32_t users_gid = 0;
  ASSERT_TRUE(group_by_name("users", &users_gid));
  EXPECT_EQ(token->gid, account.gid);
  // Membership is the account's primary group plus "users", added when the account was made. Both
  // sides are sorted because the token's order is not part of the check.
  std::vector<uint32_t> expected_groups = {account.gid, users_gid};
  std::sort(expected_groups.begin(), expected_groups.end());
  std::vector<uint32_t> token_groups = token->groups;
  std::sort(token_groups.begin(), token_groups.end());
  EXPECT_EQ(token_groups, expected_groups);
  EXPECT_TRUE(token->privileges.empty());

  quarlo_test::TempDir dir;
  // The worker creates a file here as the ordinary account, so the directory must be writable for
  // others. chmod is not subject to the umask.
  chmod(dir.path().c_str(), 0777);
  const std::vector<uint32_t> root_groups = thread_groups();
  // The worker counts switched down once it impersonates, then waits on checked. Without this pair
  // the main thread might look before the switch or after the revert and prove nothing.
  std::latch switched(1), checked(1);
  std::thread worker([&] {
    EXPECT_TRUE(impersonate(*token));
    EXPECT_TRUE(thread_is_impersonating());
    EXPECT_EQ(geteuid(), uid);
    EXPECT_EQ(getegid(), account.gid);
    EXPECT_EQ(thread_groups(), expected_groups);
    EXPECT_EQ(process_real_uid(), 0u);  // the process account is unchanged
    // Creating a file tests the identity used for file access, which the id getters alone do not
    // show. Its owner is checked after the join.
    const int fd = open(dir.file("made-by-user").c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    Token* mine = open_thread_token();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->uid, uid);
    // Opening the thread's token must give back the same logon as the token impersonated, not a
    // new one.
    EXPECT_EQ(mine->logon_id, token->logon_id);
    close_token(mine);
    switched.count_down();
    checked.wait();
    EXPECT_TRUE(revert_to_self());
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), getgid());
    EXPECT_EQ(thread_groups(), root_groups);
    // After the revert there is no thread token, and its absence is reported as an error of its
    // own instead of falling back to the process token.
    EXPECT_EQ(open_thread_token(), nullptr);
    EXPECT_EQ(last_error(), kErrorNoToken);
  });
  switched.wait();
  // The C library's setuid family changes every thread of a process, so this check would catch an
  // implementation that used those calls for impersonation.
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(thread_groups(), root_groups);
  EXPECT_FALSE(thread_is_impersonating());
  Token* process = open_process_token();
  EXPECT_EQ(process->uid, 0u);
  EXPECT_EQ(process->user, Sid::local_system());
  EXPECT_EQ(process->privileges,
            (std::vector<std::string>{kSeSecurityPrivilege, kSeTakeOwnershipPrivilege}));
  EXPECT_NE(process->logon_id, token->logon_id);
  close_token(process);
  checked.count_down();
  worker.join();

  struct stat st {};
  ASSERT_EQ(stat(dir.file("made-by-user").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, account.gid);
  close_token(token);
}

TEST_F(IdentityAccounts, FailedImpersonationLeavesTheThreadAsTheProcess) {
  const uint32_t uid = test_account();
  const std::vector<uint32_t> root_groups = thread_groups();
  struct Case {
    const char* what;
    Token token;
    uint32_t error;
  };
  Token too_many_groups;
  too_many_groups.uid = uid;
  // Linux accepts at most 65536 supplementary groups, so 70000 makes the host itself refuse the
  // list.
  too_many_groups.groups.assign(70000, 100);
  // (uint32_t)-1 means "leave as it is" to the host: taken as an id, the
  // thread would silently stay the superuser.
  Token unchanged_uid;
  unchanged_uid.uid = static_cast<uint32_t>(-1);
  unchanged_uid.gid = 100;
  Token unchanged_gid;
  unchanged_gid.uid = uid;
  unchanged_gid.gid = static_cast<uint32_t>(-1);
  const Case cases[] = {
      {"a group list longer than the host takes", too_many_groups, kErrorInvalidParameter},
      {"uid -1", unchanged_uid, kErrorInvalidParameter},
      {"gid -1", unchanged_gid, kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a thread of its own, so credentials left half changed by one could not
    // disturb the next case or the main thread.
    std::thread([&] {
      EXPECT_FALSE(impersonate(c.token));
      EXPECT_EQ(last_error(), c.error);
      EXPECT_FALSE(thread_is_impersonating());
      EXPECT_EQ(geteuid(), 0u);
      // The groups are compared as well as the uid, since an attempt that failed midway could have
      // replaced the groups already.
      EXPECT_EQ(thread_groups(), root_groups);
    }).join();
  }
  // An unknown account has no token.
  EXPECT_EQ(token_for_user(3999999), nullptr);
  EXPECT_EQ(last_error(), kErrorNoneMapped);
}

TEST_F(IdentityAccounts, RevertBringsBackAThreadThatInheritedAnotherIdentity) {
  const uint32_t uid = test_account();
  Token* token = token_for_user(uid);
  ASSERT_NE(token, nullptr);
  std::thread([&] {
    ASSERT_TRUE(impersonate(*token));
    // Started by an impersonating thread: the host hands it the same
    // credentials, but no thread token.
    std::thread([&] {
      EXPECT_EQ(geteuid(), uid);
      EXPECT_FALSE(thread_is_impersonating());
      // The revert must restore the process identity even though this thread never impersonated,
      // so it cannot simply return when there is no thread token.
      EXPECT_TRUE(revert_to_self());
      EXPECT_EQ(geteuid(), 0u);
    }).join();
    // The inner revert changed only the inner thread, so the outer one still has to undo its own
    // impersonation.
    EXPECT_TRUE(revert_to_self());
  }).join();
  close_token(token);
}

}  // namespace
