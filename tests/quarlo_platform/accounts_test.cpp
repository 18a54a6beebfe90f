// The local account services against real host accounts on the test
// accounts' private /etc, with the state root in a temporary directory.
#include "quarlo_platform/accounts/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/identity/identity.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_accounts.h"

namespace {

using namespace quarlo_platform;
using quarlo_test::TestAccounts;

// Gives each test its own state root, so records and rights written by one test are not seen by
// the next. The base class set-up runs first, then the environment variable points the services at
// the temporary directory.
class Accounts : public quarlo_test::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    setenv("QUARLO_STATE_ROOT", dir.path().c_str(), 1);
  }
  // The refusal switch is not tied to a fixture object. Left on, it would make account creation
  // fail in whichever test runs next in this process.
  void TearDown() override {
    unsetenv("QUARLO_STATE_ROOT");
    set_password_policy_refuses_for_tests(false);
  }
  quarlo_test::TempDir dir;
};

// Returns the password field of a shadow line, the text between its first and second colon. The
// leading newline in the search keeps a name from matching the tail of a longer one, and the + 2
// skips that newline and the colon. For "\nqacct1:!abc:" the result is "!abc". A name that is not
// found gives an empty string.
std::string shadow_field(const std::string& name) {
  const std::string shadow = quarlo_test::read_file("/etc/shadow");
  const size_t at = shadow.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return shadow.substr(start, shadow.find(':', start) - start);
}

// Creation writes in two places, the host's account files and a record under the state root. The
// test checks both, then the refusals, then that deletion clears both.
TEST_F(Accounts, CreateMakesALockedNologinHostAccountWithARecord) {
  ASSERT_EQ(account_create("qacct1", "Pw1!", "a comment", kAccountEnabledFlags), kAccountsOk);
  UserAccount made;
  ASSERT_TRUE(user_by_name("qacct1", &made));
  EXPECT_NE(quarlo_test::read_file("/etc/passwd").find("qacct1:x:" + std::to_string(made.uid)),
            std::string::npos);
  EXPECT_NE(quarlo_test::read_file("/etc/passwd").find(":a comment:"), std::string::npos);
  // A leading "!" locks the host password, so the password given to account_create is kept in the
  // record and not here. A missing shadow line would give an empty string and fail this check too.
  EXPECT_EQ(shadow_field("qacct1").substr(0, 1), "!");
  struct stat status {};
  EXPECT_NE(stat("/home/qacct1", &status), 0);

  AccountRecord record;
  ASSERT_EQ(account_get_record("qacct1", &record), kAccountsOk);
  EXPECT_EQ(record.flags, kAccountEnabledFlags);
  EXPECT_EQ(record.comment, "a comment");
  // "$6$" is the crypt prefix for SHA-512, so the record holds a salted hash and not the
  // password's text.
  EXPECT_EQ(record.password_hash.substr(0, 3), "$6$");
  EXPECT_EQ(record.password_hash.find("Pw1!"), std::string::npos);
  ASSERT_EQ(stat((dir.path() + "/accounts/user.qacct1").c_str(), &status), 0);
  // The record carries a password hash, so group and others get no access to it.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // An existing name has its own error, separate from a malformed one. The record's file name is
  // built from the account name, so a slash in the name would point into another directory.
  EXPECT_EQ(account_create("qacct1", "x", "", kAccountEnabledFlags), kAccountsUserExists);
  EXPECT_EQ(account_create("bad/name", "x", "", kAccountEnabledFlags), kAccountsInvalidParameter);
  EXPECT_EQ(account_create("-oops", "x", "", kAccountEnabledFlags), kAccountsInvalidParameter);
  set_password_policy_refuses_for_tests(true);
  EXPECT_EQ(account_create("qacct2", "x", "", kAccountEnabledFlags), kAccountsPasswordRefused);
  // A refused password must leave no half-made host account behind.
  EXPECT_FALSE(user_by_name("qacct2", &made));

  EXPECT_EQ(account_delete("qacct1"), kAccountsOk);
  EXPECT_FALSE(user_by_name("qacct1", &made));
  EXPECT_NE(stat((dir.path() + "/accounts/user.qacct1").c_str(), &status), 0);
  EXPECT_EQ(account_delete("qacct1"), kAccountsUserNotFound);
}

// The first half uses an account with a record, whose flags, logon types and password are changed
// in turn. The second half uses a host account without a record, which is checked against its
// shadow entry.
TEST_F(Accounts, LogonChecksRecordFlagsTypesAndShadow) {
  ASSERT_EQ(account_create("qlogon", "right one", "", kAccountEnabledFlags), kAccountsOk);
  UserAccount account;
  ASSERT_TRUE(user_by_name("qlogon", &account));
  Token* token = nullptr;
  ASSERT_EQ(logon_account("qlogon", "right one", kLogonInteractive, &token), kAccountsOk);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->uid, account.uid);
  EXPECT_EQ(token->gid, account.gid);
  EXPECT_EQ(token->user, Sid::for_uid(account.uid));
  Token* second = nullptr;
  ASSERT_EQ(logon_account("qlogon", "right one", kLogonInteractive, &second), kAccountsOk);
  // Two logons of one account get separate logon ids, so sessions can be told apart although uid
  // and gid are the same. Each token is closed on its own.
  EXPECT_NE(second->logon_id, token->logon_id);
  close_token(second);
  close_token(token);

  // Only the last case has a correct password, and only that one learns that the logon type is at
  // fault. An unknown name gets the same error as a wrong password, so the answer does not tell
  // whether the account exists.
  struct Case {
    const char* what;
    const char* name;
    const char* password;
    int type;
    uint32_t expected;
  } cases[] = {
      {"wrong password", "qlogon", "wrong one", kLogonInteractive, kAccountsLogonFailure},
      {"a prefix of it", "qlogon", "right", kLogonInteractive, kAccountsLogonFailure},
      {"no such account", "qnobody", "right one", kLogonInteractive, kAccountsLogonFailure},
      {"type not granted", "qlogon", "right one", 9, kAccountsLogonTypeNotGranted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logon_account(c.name, c.password, c.type, &token), c.expected) << c.what;
    // A refused logon hands back no token, so there is nothing to close on these paths.
    EXPECT_EQ(token, nullptr) << c.what;
  }
  // A disabled account answers with the plain logon failure even for the right password. Enabling
  // it again brings back the old password until account_set_password replaces it.
  ASSERT_EQ(account_set_flags("qlogon", kAccountDisabledFlags), kAccountsOk);
  EXPECT_EQ(logon_account("qlogon", "right one", kLogonInteractive, &token), kAccountsLogonFailure);
  ASSERT_EQ(account_set_flags("qlogon", kAccountEnabledFlags), kAccountsOk);
  ASSERT_EQ(account_set_password("qlogon", "new one"), kAccountsOk);
  EXPECT_EQ(logon_account("qlogon", "right one", kLogonInteractive, &token), kAccountsLogonFailure);
  ASSERT_EQ(logon_account("qlogon", "new one", kLogonInteractive, &token), kAccountsOk);
  close_token(token);
  // The new set replaces the types granted before: interactive logon worked a moment ago and is
  // refused now, with the password still correct.
  ASSERT_EQ(account_set_logon_types("qlogon", {kLogonBatch}), kAccountsOk);
  EXPECT_EQ(logon_account("qlogon", "new one", kLogonInteractive, &token),
            kAccountsLogonTypeNotGranted);

  // A host account without a record answers from its shadow entry.
  ASSERT_TRUE(TestAccounts::add_user("qshadow"));
  // A host account that has not been given a password must not let an empty one in.
  EXPECT_EQ(logon_account("qshadow", "", kLogonInteractive, &token), kAccountsLogonFailure);
  ASSERT_TRUE(TestAccounts::set_password("qshadow", "shadowed"));
  // One character short of the real password, so a comparison that stops at the shorter text would
  // show up here.
  EXPECT_EQ(logon_account("qshadow", "shadowe", kLogonInteractive, &token), kAccountsLogonFailure);
  ASSERT_EQ(logon_account("qshadow", "shadowed", kLogonNetwork, &token), kAccountsOk);
  EXPECT_TRUE(user_by_name("qshadow", &account));
  EXPECT_EQ(token->uid, account.uid);
  close_token(token);
}

// A host account answers from its shadow entry's dates as well as its
// password, by the settable wall clock: past its expiry date, or past its
// password's maximum age and the inactivity period after it, it cannot log
// on (as a disabled account of the database cannot), with its own error.
TEST_F(Accounts, ShadowDatesDecideHostLogons) {
  // Shadow dates are whole days since 1970. The clock is set one hour into day 20000, so dividing
  // the seconds by 86400 gives exactly 20000, and day(-1) yields "19999".
  constexpr long kToday = 20000;
  fix_wall_clock(int64_t{kToday} * 86400 + 3600);
  const auto day = [](long offset) { return std::to_string(kToday + offset); };
  // The expiry day itself already counts as expired, while the day after today is still good. For
  // qinactive, 19960 + 30 + 5 = 19995 lies before today, so the account is shut out. For qgrace,
  // 19968 + 30 + 5 = 20003 is still ahead, so it may log on with an overdue password. With -I -1
  // there is no inactivity limit, so even a password 370 days overdue is accepted.
  struct Case {
    const char* name;
    std::vector<std::string> aging;  // chage options
    bool locked;
    uint32_t expected;
  } const cases[] = {
      {"qvalid", {}, false, kAccountsOk},
      {"qexpired", {"-E", day(-1)}, false, kAccountsAccountExpired},
      {"qexptoday", {"-E", day(0)}, false, kAccountsAccountExpired},
      {"qexpsoon", {"-E", day(1)}, false, kAccountsOk},
      {"qinactive", {"-d", day(-40), "-M", "30", "-I", "5"}, false, kAccountsPasswordExpired},
      {"qgrace", {"-d", day(-32), "-M", "30", "-I", "5"}, false, kAccountsOk},
      {"qnoinact", {"-d", day(-400), "-M", "30", "-I", "-1"}, false, kAccountsOk},
      {"qlocked", {}, true, kAccountsLogonFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(TestAccounts::add_user(c.name));
    ASSERT_TRUE(TestAccounts::set_password(c.name, "pw of " + std::string(c.name)));
    // The dates are applied after the password is set, so that setting it cannot overwrite the
    // last-change day a case gives with -d.
    if (!c.aging.empty()) {
      ASSERT_TRUE(TestAccounts::change_aging(c.name, c.aging));
    }
    // Locking also has to follow set_password, which would otherwise put a usable hash back. The
    // locked account then fails like a wrong password, not with one of the date errors.
    if (c.locked) {
      ASSERT_TRUE(TestAccounts::lock_password(c.name));
    }
    Token* token = nullptr;
    EXPECT_EQ(
        logon_account(c.name, ("pw of " + std::string(c.name)).c_str(), kLogonNetwork, &token),
        c.expected);
    // A token exists exactly when the logon succeeded, so the close below runs just for those
    // cases.
    EXPECT_EQ(token != nullptr, c.expected == kAccountsOk);
    if (token) close_token(token);
    // A wrong password is a plain logon failure whatever the dates say.
    EXPECT_EQ(logon_account(c.name, "wrong", kLogonNetwork, &token), kAccountsLogonFailure);
  }
  // The fixture's TearDown does not restore the clock, so the test does it for those that follow.
  reset_wall_clock();
}

// Reads the accounts in pages of at most 5. resume starts at 0 and is carried from call to call,
// and kAccountsMoreData means that another call is needed.
TEST_F(Accounts, EnumerationPagesThroughEveryUser) {
  for (const char* name : {"qenum1", "qenum2", "qenum3"}) ASSERT_TRUE(TestAccounts::add_user(name));
  std::vector<std::string> all;
  uint32_t resume = 0;
  int pages = 0;
  uint32_t status;
  do {
    std::vector<std::string> page;
    status = account_enumerate(&resume, 5, &page);
    ASSERT_TRUE(status == kAccountsOk || status == kAccountsMoreData) << status;
    EXPECT_LE(page.size(), 5u);
    all.insert(all.end(), page.begin(), page.end());
    ++pages;
  } while (status == kAccountsMoreData);
  // More than one page shows that the resume value was really used. A single large page would
  // satisfy the name checks without it.
  EXPECT_GT(pages, 1);
  for (const char* name : {"root", "qenum1", "qenum2", "qenum3"}) {
    // Exactly one hit for each name: 0 would mean an account was skipped between pages, and 2 that
    // one was repeated.
    EXPECT_EQ(std::count(all.begin(), all.end(), name), 1) << name;
  }
}

// Repeating an add or a remove is reported with its own code and not passed over as success. A
// missing group and a missing user are told apart as well.
TEST_F(Accounts, GroupMembershipUsesHostGroups) {
  ASSERT_TRUE(TestAccounts::add_user("qgroup"));
  EXPECT_EQ(local_group_add_member("users", "qgroup"), kAccountsOk);
  EXPECT_EQ(local_group_add_member("users", "qgroup"), kAccountsMemberInGroup);
  std::string members = quarlo_test::read_file("/etc/group");
  EXPECT_NE(members.find("qgroup"), std::string::npos);
  EXPECT_EQ(local_group_add_member("no-such-group", "qgroup"), kAccountsGroupNotFound);
  EXPECT_EQ(local_group_add_member("users", "qno-such-user"), kAccountsUserNotFound);
  EXPECT_EQ(local_group_remove_member("users", "qgroup"), kAccountsOk);
  EXPECT_EQ(local_group_remove_member("users", "qgroup"), kAccountsMemberNotInGroup);
}

// Rights of two accounts share one store file, so removing those of a must leave those of b in
// place.
TEST_F(Accounts, RightsAreKeptPerAccountAndAnUnusableStoreFails) {
  const Sid a = Sid::for_uid(4001), b = Sid::for_uid(4002);
  // No store file exists yet in the fresh state root. That counts as an empty store and not as a
  // failure, unlike the unusable file at the end of the test.
  EXPECT_EQ(account_rights_remove_all(a), kAccountsOk);  // none yet
  ASSERT_EQ(account_rights_add(a, "SeBatchLogonRight"), kAccountsOk);
  // Adding a right twice succeeds but stores it once, which is why the list below has two entries
  // after three adds.
  ASSERT_EQ(account_rights_add(a, "SeBatchLogonRight"), kAccountsOk);
  ASSERT_EQ(account_rights_add(a, "SeServiceLogonRight"), kAccountsOk);
  ASSERT_EQ(account_rights_add(b, "SeBatchLogonRight"), kAccountsOk);
  // A right's name may not contain a space.
  EXPECT_EQ(account_rights_add(b, "two words"), kAccountsInvalidParameter);
  std::vector<std::string> rights;
  ASSERT_EQ(account_rights_list(a, &rights), kAccountsOk);
  EXPECT_EQ(rights, (std::vector<std::string>{"SeBatchLogonRight", "SeServiceLogonRight"}));
  ASSERT_EQ(account_rights_remove_all(a), kAccountsOk);
  ASSERT_EQ(account_rights_list(a, &rights), kAccountsOk);
  EXPECT_TRUE(rights.empty());
  ASSERT_EQ(account_rights_list(b, &rights), kAccountsOk);
  EXPECT_EQ(rights.size(), 1u);

  const std::string file = dir.path() + "/accounts/rights";
  ASSERT_EQ(unlink(file.c_str()), 0);
  // A directory in place of the file makes reading and writing it fail even for root, whom file
  // permissions would not stop. The calls must then report an error and not treat the store as
  // empty.
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  EXPECT_EQ(account_rights_remove_all(b), kAccountsInternalError);
  EXPECT_EQ(account_rights_add(b, "SeBatchLogonRight"), kAccountsInternalError);
}

}  // namespace
