// Dynamic run accounts against real host accounts on the test accounts'
// private /etc, with the state root in a temporary directory.
#include "quarlo_utils/accounts/dynuser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>

#include <cctype>
#include <cstring>
#include <thread>

#include "quarlo_platform/accounts/accounts.h"
#include "quarlo_platform/registry/registry.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_accounts.h"

namespace {

using namespace quarlo;
using namespace quarlo_platform;
using quarlo_test::TestAccounts;

// Registry key under local_machine that InitUserMakesJoinsHidesAndLogsOn opens after init_user;
// the account must have a value of its own name there, reading 0.
constexpr const char* kHideKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\SpecialAccounts\\UserList";

// Each row sets the knobs first and calls slot_text() afterwards, because the slot is worked out
// from them. ".slot3" with no prefix set gives "slot3"; with the prefix "w" the same log name no
// longer fits, so the result falls back to "slot1". The long row keeps nine characters of its slot
// text, "slot12345". With reuse off the slot is ignored and the process id makes the name.
TEST(DynuserNames, FromTheSlotOrTheProcess) {
  struct Case {
    const char* starter_log;
    const char* prefix;
    bool reuse;
    std::string expected;
  } cases[] = {
      {"/var/log/StarterLog.slot3", nullptr, true, "quarlo-slot3"},
      {"/var/log/StarterLog.w7", "w", true, "quarlo-w7"},
      {"/var/log/StarterLog.slot3", "w", true, "quarlo-slot1"},
      {"/var/log/StarterLog", nullptr, true, "quarlo-slot1"},
      {nullptr, nullptr, true, "quarlo-slot1"},
      {"/var/log/StarterLog.slot12345678901", nullptr, true, "quarlo-slot12345"},
      {"/var/log/StarterLog.slot3", nullptr, false, "quarlo-run-" + std::to_string(getpid())},
  };
  for (const Case& c : cases) {
    clear_config_knobs();
    if (c.starter_log) insert_config_knob("STARTER_LOG", c.starter_log);
    if (c.prefix) insert_config_knob("STARTD_RESOURCE_PREFIX", c.prefix);
    const std::string slot = dynuser::slot_text();
    EXPECT_EQ(dynuser::account_name_for(c.reuse, slot.c_str(), getpid()), c.expected)
        << (c.starter_log ? c.starter_log : "(unset)");
  }
  clear_config_knobs();
}

TEST(DynuserNamesDeathTest, ANameAbove99CharactersIsFatal) {
  const std::string slot(93, 's');  // "quarlo-" makes 100
  // One character fewer leaves 92, and 7 + 92 = 99 is still accepted, so this line and the next
  // pin both sides of the limit.
  EXPECT_EQ(dynuser::account_name_for(true, slot.substr(1).c_str(), 1).size(), 99u);
  EXPECT_EXIT(dynuser::account_name_for(true, slot.c_str(), 1), testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("account name to create too long"));
}

TEST(DynuserNamesDeathTest, ANameThatIsNotUtf8IsAConversionFailure) {
  clear_config_knobs();
  // The byte 0xff cannot occur in UTF-8, so the slot text taken from this log name cannot be
  // converted to wide characters.
  insert_config_knob("STARTER_LOG", "/log/StarterLog.slot\xff");
  EXPECT_EXIT(
      {
        dynuser user;
        user.init_user();
      },
      testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("Unexpected failure in dynuser:update_t"));
}

TEST(DynuserPasswords, PrintableWithTheForcedClasses) {
  // Repeated because one password could have the right character in the right place by chance.
  for (int n = 0; n < 1000; ++n) {
    char password[dynuser::kBufferSize];
    dynuser::generate_password(password);
    ASSERT_EQ(strlen(password), 32u);
    for (char c : std::string(password)) ASSERT_TRUE(c >= 32 && c <= 126) << password;
    // Each half of 16 characters follows the same pattern: a digit at 0, an upper-case letter at
    // 4, punctuation at 8 and a lower-case letter at 12. In the second half these fall on 16, 20,
    // 24 and 28.
    for (int at = 0; at < 32; at += 16) {
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(password[at]))) << password;
      EXPECT_TRUE(isupper(static_cast<unsigned char>(password[at + 4]))) << password;
      EXPECT_TRUE(password[at + 8] >= '!' && password[at + 8] <= '/') << password;
      EXPECT_TRUE(islower(static_cast<unsigned char>(password[at + 12]))) << password;
    }
  }
}

// Fixture for the tests that create real accounts. The account records and the rights store live
// under dir through QUARLO_STATE_ROOT, so a test can look at or spoil them as files. Knobs are
// cleared on both sides of a test because they are process-wide; with none set, init_user picks
// the reusable name "quarlo-slot1".
class Dynuser : public quarlo_test::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    setenv("QUARLO_STATE_ROOT", dir.path().c_str(), 1);
    clear_config_knobs();
  }
  void TearDown() override {
    clear_config_knobs();
    unsetenv("QUARLO_STATE_ROOT");
  }
  static bool exists(const char* name) {
    UserAccount account;
    return user_by_name(name, &account);
  }
  // Gives the account a known password and says whether it logs on.
  static uint32_t logon_with_known_password(const char* name) {
    // 99 marks a password that could not be set, which keeps a failed preparation apart from a
    // refused logon.
    if (account_set_password(name, "known") != kAccountsOk) return 99;
    Token* token = nullptr;
    const uint32_t result = logon_account(name, "known", kLogonInteractive, &token);
    close_token(token);
    return result;
  }
  quarlo_test::TempDir dir;
};

// Follows one account through its life: created by init_user, left alone by a second call while
// the token is held, then taken over again after reset(). The host files, the registry and the
// token are each checked against the uid that user_by_name reports.
TEST_F(Dynuser, InitUserMakesJoinsHidesAndLogsOn) {
  insert_config_knob("STARTER_LOG", "/log/StarterLog.slot7");
  dynuser user;
  ASSERT_TRUE(user.init_user());
  ASSERT_STREQ(user.account_name(), "quarlo-slot7");
  UserAccount account;
  ASSERT_TRUE(user_by_name("quarlo-slot7", &account));
  const std::string passwd = quarlo_test::read_file("/etc/passwd");
  EXPECT_NE(passwd.find("quarlo-slot7:x:" + std::to_string(account.uid)), std::string::npos);
  EXPECT_NE(passwd.find("Dynamically created Quarlo account.:"), std::string::npos);
  EXPECT_NE(passwd.find(":/usr/sbin/nologin\n"), std::string::npos);
  // A "!" in the shadow field locks the host password, while the hash used by logon_account is
  // kept in the platform's own account record.
  EXPECT_NE(quarlo_test::read_file("/etc/shadow").find("quarlo-slot7:!"), std::string::npos);
  struct group* users = getgrnam("users");
  ASSERT_NE(users, nullptr);
  bool member = false;
  // gr_mem ends with a null pointer and names supplementary members, so the account has to be
  // listed in the group itself; having it as primary group would not show here.
  for (char** m = users->gr_mem; *m; ++m) member |= std::string(*m) == "quarlo-slot7";
  EXPECT_TRUE(member);
  RegistryKey key;
  ASSERT_EQ(registry_open_key(RegistryRoot::local_machine, kHideKey, false, &key), REGISTRY_OK);
  // Starts at 1 so that the 0 expected below has to come from the registry.
  uint32_t hidden = 1;
  ASSERT_EQ(registry_read_dword(key, "quarlo-slot7", &hidden), REGISTRY_OK);
  EXPECT_EQ(hidden, 0u);

  Token* token = user.logon_token();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->uid, account.uid);
  uint32_t seen = 0;
  // Impersonation runs on a thread of its own so that the test thread keeps its identity for the
  // account calls that follow. If impersonate fails, seen stays 0.
  std::thread([&] {
    if (impersonate(*token)) {
      seen = thread_effective_uid();
      revert_to_self();
    }
  }).join();
  EXPECT_EQ(seen, account.uid);

  // The stored hash shows whether a password was set: it must be the same after the second
  // init_user and different after the reset.
  AccountRecord before;
  ASSERT_EQ(account_get_record("quarlo-slot7", &before), kAccountsOk);
  ASSERT_TRUE(user.init_user());  // holds a token: nothing new
  EXPECT_EQ(user.logon_token(), token);
  AccountRecord after;
  ASSERT_EQ(account_get_record("quarlo-slot7", &after), kAccountsOk);
  EXPECT_EQ(after.password_hash, before.password_hash);

  // After a reset an existing, disabled account is enabled again with a
  // new password.
  ASSERT_EQ(account_set_flags("quarlo-slot7", kAccountDisabledFlags), kAccountsOk);
  // Without the reset, init_user would still hold its token and return at once, as above, leaving
  // the account disabled.
  user.reset();
  EXPECT_EQ(user.account_name(), nullptr);
  ASSERT_TRUE(user.init_user());
  ASSERT_EQ(account_get_record("quarlo-slot7", &after), kAccountsOk);
  EXPECT_EQ(after.flags, kAccountEnabledFlags);
  EXPECT_NE(after.password_hash, before.password_hash);
}

TEST_F(Dynuser, TheEndDisablesAReusedAccountAndDeletesAPerProcessOne) {
  {
    // The inner block ends the dynuser's life, so its destructor has run before the account is
    // examined. With REUSE_QUARLO_RUN_ACCOUNT unset, the account is kept and disabled.
    dynuser user;
    ASSERT_TRUE(user.init_user());
    ASSERT_STREQ(user.account_name(), "quarlo-slot1");
  }
  ASSERT_TRUE(exists("quarlo-slot1"));
  AccountRecord record;
  ASSERT_EQ(account_get_record("quarlo-slot1", &record), kAccountsOk);
  EXPECT_EQ(record.flags, kAccountDisabledFlags);
  // The password is known to be right here, so the refusal comes from the disabled flag.
  EXPECT_EQ(logon_with_known_password("quarlo-slot1"), kAccountsLogonFailure);

  insert_config_knob("REUSE_QUARLO_RUN_ACCOUNT", "false");
  const std::string name = "quarlo-run-" + std::to_string(getpid());
  {
    dynuser user;
    ASSERT_TRUE(user.init_user());
    ASSERT_EQ(user.account_name(), name);
    ASSERT_TRUE(exists(name.c_str()));
  }
  EXPECT_FALSE(exists(name.c_str()));
  EXPECT_EQ(quarlo_test::read_file("/etc/passwd").find(name), std::string::npos);
  // The platform's record is a file of its own beside the passwd entry, and both have to go.
  struct stat status {};
  EXPECT_NE(stat((dir.path() + "/accounts/user." + name).c_str(), &status), 0);
}

TEST_F(Dynuser, DeleteuserRefusesSlotAccountsAndCleanupRemovesLeftovers) {
  quarlo_test::LogCapture log;
  ASSERT_EQ(account_create("quarlo-slot2", "p", "", kAccountEnabledFlags), kAccountsOk);
  dynuser user;
  EXPECT_FALSE(user.deleteuser("quarlo-slot1"));
  EXPECT_TRUE(log.has_line_containing("Yikes! Asked to delete account quarlo-slot1 - ig!"));
  // This account exists, so the refusal rests on its name and not on a failed lookup.
  EXPECT_FALSE(user.deleteuser("quarlo-slot2"));
  EXPECT_TRUE(exists("quarlo-slot2"));

  // Several neighbouring names show that deleting one account does not make the clean-up pass over
  // the next.
  for (const char* name : {"quarlo-run-101", "quarlo-run-102", "quarlo-run-103"}) {
    ASSERT_EQ(account_create(name, "p", "", kAccountEnabledFlags), kAccountsOk) << name;
  }
  // An empty prefix would match every account name, so it is refused before any search.
  EXPECT_FALSE(user.cleanup_quarlo_users(""));
  EXPECT_TRUE(log.has_line_containing("called with no user_prefix"));
  EXPECT_TRUE(user.cleanup_quarlo_users("quarlo-run-"));
  for (const char* name : {"quarlo-run-101", "quarlo-run-102", "quarlo-run-103"}) {
    EXPECT_FALSE(exists(name)) << name;
    EXPECT_TRUE(log.has_line_containing(std::string("Successfully deleted user ") + name));
  }
  EXPECT_TRUE(exists("quarlo-slot2"));
  // Found without regard to case, but only "quarlo-run-" names are deleted:
  // the refusal is the clean-up's answer.
  ASSERT_EQ(account_create("QUARLO-RUN-104", "p", "", kAccountEnabledFlags), kAccountsOk);
  EXPECT_FALSE(user.cleanup_quarlo_users("quarlo-run-"));
  EXPECT_TRUE(log.has_line_containing("Found orphaned account: QUARLO-RUN-104"));
  EXPECT_TRUE(exists("QUARLO-RUN-104"));
  // A name above the buffer is cut to fit, never overrun.
  EXPECT_TRUE(user.deleteuser(("quarlo-run-" + std::string(300, '9')).c_str()));
}

TEST_F(Dynuser, AnUnusableRightsStoreKeepsTheAccountAndAnswersFalse) {
  ASSERT_EQ(account_create("quarlo-run-201", "p", "", kAccountEnabledFlags), kAccountsOk);
  // A directory in the place of the rights store makes it unusable even for root, whom permission
  // bits would not stop.
  const std::string rights = dir.path() + "/accounts/rights";
  ASSERT_EQ(mkdir(rights.c_str(), 0700), 0);
  quarlo_test::LogCapture log;
  dynuser user;
  EXPECT_FALSE(user.deleteuser("quarlo-run-201"));
  EXPECT_TRUE(exists("quarlo-run-201"));
  EXPECT_TRUE(log.has_line_containing("LsaRemoveAccountRights Failed"));
  // The clean-up finds the same account, meets the same failure and passes it on as its own
  // answer.
  EXPECT_FALSE(user.cleanup_quarlo_users("quarlo-run-"));
  EXPECT_TRUE(exists("quarlo-run-201"));
}

TEST_F(Dynuser, ARefusedPasswordIsNeverLogged) {
  // The refusal is a process-wide switch, so it is turned off again straight after init_user,
  // before the results are checked.
  set_password_policy_refuses_for_tests(true);
  quarlo_test::LogCapture log;
  dynuser user;
  EXPECT_FALSE(user.init_user());
  set_password_policy_refuses_for_tests(false);
  EXPECT_TRUE(log.has_line_containing(
      "Account quarlo-slot1 creation failed! (err=2245) generated password does not meet "
      "complexity requirement."));
  EXPECT_TRUE(log.has_line_containing("update_psid() failed after account creation!"));
  EXPECT_FALSE(exists("quarlo-slot1"));
  EXPECT_EQ(user.logon_token(), nullptr);
}

TEST_F(Dynuser, WellKnownNamesComeFromTheIdentityLayer) {
  char* users = users_group_name();
  char* system = local_system_account_name();
  ASSERT_NE(users, nullptr);
  ASSERT_NE(system, nullptr);
  EXPECT_STREQ(users, "users");
  EXPECT_STREQ(system, "root");
  // Both names are handed over as heap strings that the caller releases with free().
  free(users);
  free(system);
}

}  // namespace
