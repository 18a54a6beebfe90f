// The password store of credentials against real host accounts on the test
// accounts' private /etc, with the state root (and so the password store
// and the account database) in a temporary directory.
#include "quarlo_utils/secrets/password_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "quarlo_platform/accounts/accounts.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/accounts/lsa_mgr.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/accounts/wide_text.h"
#include "quarlo_utils/secrets/store_cred_modes.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_accounts.h"

namespace password_credentials_test {
namespace {

using namespace quarlo;
using quarlo_test::TestAccounts;

// Runs the password operations (add, query, delete) against a host account whose real password the
// fixture sets. The fixture puts the state root in a temporary directory, freezes the clock and
// allows identity switching, so replies can be compared with one fixed time stamp and the store
// can be read back. Entries come either from the calls under test, which try a user's password at
// the host first, or straight from the store. The captured log shows whether a log-on was tried at
// all.
constexpr long long kNow = 1800000000;
constexpr const char* kUser = "credtest";
constexpr const char* kPassword = "Right-Pass1";
constexpr const char* kLogin = "credtest@testdom";
constexpr int kAdd = STORE_CRED_USER_PWD | STORE_CRED_OP_ADD;
constexpr int kDelete = STORE_CRED_USER_PWD | STORE_CRED_OP_DELETE;
constexpr int kQuery = STORE_CRED_USER_PWD | STORE_CRED_OP_QUERY;

// The stored password of a login, "(none)" without one.
std::string stored(const char* login) {
  char16_t* wide = to_wide_text(login);
  lsa_mgr store;
  char16_t* password = store.lookupPassword(wide);
  delete[] wide;
  if (!password) return "(none)";
  std::string text = utf16_to_utf8(password);
  delete[] password;
  return text;
}

// Puts an entry into the store without trying it at the host, so a test can plant a password that
// an add would refuse, such as "outdated".
void store_directly(const char* login, const char* password) {
  char16_t* wide_login = to_wide_text(login);
  char16_t* wide_password = to_wide_text(password);
  lsa_mgr store;
  EXPECT_TRUE(store.storePassword(wide_login, wide_password));
  delete[] wide_login;
  delete[] wide_password;
}

long long store_pwd(const char* user, const std::string& bytes, int mode) {
  // Starts out filled so that the check below proves the call empties it, after a refusal as well
  // as a success.
  std::string ccfile = "left over";
  const long long result =
      store_pwd_cred(user, reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<int>(bytes.size()), mode, ccfile);
  EXPECT_EQ(ccfile, "");
  return result;
}

class PasswordStore : public quarlo_test::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // A return from the base SetUp does not end this one, so a skip or fatal failure there has to
    // be checked here.
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("QUARLO_STATE_ROOT", root_.path().c_str(), 1);
    clear_config_knobs();
    // Drops the switching state an earlier test left. It has to come before allow_priv_switching()
    // below, whose permission it would take away again.
    reset_uids_for_tests();
    quarlo_platform::fix_wall_clock(kNow);
    quarlo_platform::UserAccount existing;
    // The account may still exist, so it is added only when missing. Its password is set each
    // time, because a test may have changed it, as LongestStorableTextsAreKeptWhole does.
    if (!quarlo_platform::user_by_name(kUser, &existing)) {
      ASSERT_TRUE(TestAccounts::add_user(kUser));
    }
    ASSERT_TRUE(TestAccounts::set_password(kUser, kPassword));
    ASSERT_TRUE(allow_priv_switching());
  }
  void TearDown() override {
    reset_uids_for_tests();
    clear_config_knobs();
    quarlo_platform::reset_wall_clock();
    unsetenv("QUARLO_STATE_ROOT");
  }
  std::string store_file() const { return root_.path() + "/lsa/key.X$Rvfvwi_zt018494"; }

  quarlo_test::TempDir root_;
  quarlo_test::LogCapture log_;
};

TEST_F(PasswordStore, AddStoresOnlyAPasswordThatLogsOn) {
  EXPECT_EQ(store_pwd(kLogin, "wrong", kAdd), STORE_CRED_INVALID);
  EXPECT_EQ(stored(kLogin), "(none)");
  EXPECT_TRUE(log_.has_line_containing("Failed to log in credtest@testdom with err=1326"));

  EXPECT_EQ(store_pwd(kLogin, kPassword, kAdd), kNow);
  EXPECT_EQ(stored(kLogin), kPassword);
  EXPECT_EQ(current_priv_state(), PRIV_UNKNOWN) << "the previous state comes back";
}

TEST_F(PasswordStore, PasswordsTheStoreCannotKeepAreRefusedBeforeAnyLogOn) {
  struct Case {
    const char* user;
    std::string password;
    long long expected;
  };
  // The 9 characters of "credtest@" and 246 of domain make 255, one more than an add accepts.
  const std::string long_user = std::string("credtest@") + std::string(246, 'd');
  // The first password has a NUL as the 12th of its 13 bytes and is answered as invalid, although
  // the 11 bytes before it are the right password. The other rows are bad arguments: line breaks
  // or '|' inside a text, a 0xFF byte, which UTF-8 never contains, and texts of 255 characters.
  // The pool login is held to the same rule although its password is not tried at the host.
  const Case cases[] = {
      {kLogin, std::string("Right-Pass1\0x", 13), STORE_CRED_INVALID},
      {kLogin, "Right-Pass1\nforged@testdom|pw", STORE_CRED_BAD_ARGUMENTS},
      {"quarlo_pool@testdom", "pool\nforged@testdom|pw", STORE_CRED_BAD_ARGUMENTS},
      {"credtest|x@testdom", kPassword, STORE_CRED_BAD_ARGUMENTS},
      {"credtest\n@testdom", kPassword, STORE_CRED_BAD_ARGUMENTS},
      {"credtest@testdom\xff", kPassword, STORE_CRED_BAD_ARGUMENTS},
      {kLogin, std::string(255, 'p'), STORE_CRED_BAD_ARGUMENTS},
      {long_user.c_str(), kPassword, STORE_CRED_BAD_ARGUMENTS},
  };
  for (const Case& c : cases) {
    log_.clear();
    EXPECT_EQ(store_pwd(c.user, c.password, kAdd), c.expected) << c.user;
    // Both outcomes, "Failed to log in" and "Succeeded to log in", contain these words, so their
    // absence shows that no log-on was tried.
    EXPECT_FALSE(log_.has_line_containing("log in")) << c.user;
  }
  EXPECT_FALSE(quarlo_test::file_exists(store_file())) << "nothing was stored";
}

TEST_F(PasswordStore, LongestStorableTextsAreKeptWhole) {
  // 254 characters, many of them two bytes long in UTF-8.
  std::string password;
  // Each round adds two characters in three bytes, which gives 254 characters but 381 bytes, so a
  // limit counted in bytes would refuse this text. The literal is split because a hex escape runs
  // on as long as hex digits follow and would swallow the 'a'.
  for (int i = 0; i < 127; ++i)
    password +=
        "\xc3\xa9"
        "a";
  ASSERT_TRUE(TestAccounts::set_password(kUser, password));
  EXPECT_EQ(store_pwd(kLogin, password, kAdd), kNow);
  EXPECT_EQ(stored(kLogin), password);
  EXPECT_EQ(store_pwd(kLogin, "", kQuery), kNow);
}

TEST_F(PasswordStore, PoolPasswordIsStoredWithoutALogOn) {
  EXPECT_EQ(store_password_credential("quarlo_pool@testdom", "pool secret", kAdd), 1);
  EXPECT_EQ(stored("quarlo_pool@testdom"), "pool secret");
  EXPECT_FALSE(log_.has_line_containing("log in"));
  EXPECT_EQ(store_password_credential("quarlo_pool@testdom", nullptr, kQuery), 1);
  EXPECT_EQ(store_password_credential("quarlo_pool@testdom", nullptr, kDelete), 1);
  EXPECT_EQ(stored("quarlo_pool@testdom"), "(none)");
}

TEST_F(PasswordStore, DeleteNeedsTheRightPassword) {
  EXPECT_EQ(store_password_credential(kLogin, kPassword, kDelete), STORE_CRED_NONE_STORED);
  store_directly(kLogin, kPassword);
  EXPECT_EQ(store_password_credential(kLogin, "wrong", kDelete), STORE_CRED_INVALID);
  EXPECT_EQ(stored(kLogin), kPassword);
  EXPECT_TRUE(log_.has_line_containing("store_cred: invalid credential given for delete"));
  EXPECT_EQ(store_password_credential(kLogin, kPassword, kDelete), STORE_CRED_SUCCESS);
  EXPECT_EQ(stored(kLogin), "(none)");
}

TEST_F(PasswordStore, QueryLogsOnWithTheStoredPassword) {
  EXPECT_EQ(store_pwd(kLogin, "", kQuery), STORE_CRED_NONE_STORED);
  store_directly(kLogin, "outdated");
  EXPECT_EQ(store_pwd(kLogin, "", kQuery), STORE_CRED_INVALID);
  store_directly(kLogin, kPassword);
  EXPECT_EQ(store_pwd(kLogin, "", kQuery), kNow);
  EXPECT_EQ(store_password_credential(kLogin, nullptr, kQuery), STORE_CRED_SUCCESS);
  // The two flags combined make the 39 in the log line. An operation other than add, delete and
  // query ends as a plain failure.
  EXPECT_EQ(store_password_credential(kLogin, nullptr, STORE_CRED_USER_PWD | STORE_CRED_OP_CONFIG),
            STORE_CRED_FAILURE);
  EXPECT_TRUE(log_.has_line_containing("store_cred: Unknown access mode (39)."));
}

TEST_F(PasswordStore, WithoutSwitchingEveryOperationIsRefusedAndNothingIsTouched) {
  store_directly(kLogin, kPassword);
  const std::string before = quarlo_test::read_file(store_file());
  reset_uids_for_tests();  // switching no longer allowed
  ASSERT_FALSE(can_switch_ids());
  for (int mode : {kAdd, kDelete, kQuery}) {
    EXPECT_EQ(store_password_credential(kLogin, kPassword, mode), STORE_CRED_NOT_SYSTEM) << mode;
    // A login without an entry gets the same refusal as one with an entry, so the reply does not
    // tell what is stored.
    EXPECT_EQ(store_password_credential("other@testdom", kPassword, mode), STORE_CRED_NOT_SYSTEM);
  }
  EXPECT_EQ(quarlo_test::read_file(store_file()), before);
  EXPECT_FALSE(log_.has_line_containing("log in"));
}

TEST_F(PasswordStore, NetworkLogOnFirstThenInteractive) {
  ASSERT_EQ(quarlo_platform::account_set_password(kUser, kPassword), 0u);
  struct Case {
    std::vector<int> types;  // the logon types the account may use
    const char* skip_network;
    bool logs_on;
    const char* line;
  };
  // An account limited to interactive log-on fails the network attempt and gets in on the second
  // one. With the network attempt switched off, a network-only account has no attempt left that
  // could succeed. A batch-only account fails both ways.
  const Case cases[] = {
      {{quarlo_platform::kLogonNetwork}, nullptr, true, "Succeeded to log in credtest@testdom"},
      {{quarlo_platform::kLogonInteractive},
       nullptr,
       true,
       "NETWORK logon failed. Attempting INTERACTIVE"},
      {{quarlo_platform::kLogonNetwork},
       "true",
       false,
       "Failed to log in credtest@testdom with err=1385"},
      {{quarlo_platform::kLogonInteractive},
       "true",
       true,
       "NETWORK logon disabled. Trying INTERACTIVE only!"},
      {{quarlo_platform::kLogonBatch},
       nullptr,
       false,
       "Failed to log in credtest@testdom with err=1385"},
  };
  for (const Case& c : cases) {
    clear_config_knobs();
    if (c.skip_network) insert_config_knob("SKIP_WINDOWS_LOGON_NETWORK", c.skip_network);
    ASSERT_EQ(quarlo_platform::account_set_logon_types(kUser, c.types), 0u);
    log_.clear();
    const priv_state previous = set_priv(PRIV_ROOT, __FILE__, __LINE__, 0);
    EXPECT_EQ(verify_password_logon(kLogin, kPassword), c.logs_on) << c.line;
    set_priv(previous, __FILE__, __LINE__, 0);
    EXPECT_TRUE(log_.has_line_containing(c.line)) << c.line;
  }
}

TEST_F(PasswordStore, StoredPasswordOfUserAndDomain) {
  store_directly(kLogin, kPassword);
  // The entry was stored in lower case, so finding it with these spellings shows that letter case
  // does not matter. The result is released with free(), unlike the array from lookupPassword(),
  // which needs delete[].
  char* password = getStoredPassword("CredTest", "TESTDOM");
  ASSERT_NE(password, nullptr);
  EXPECT_STREQ(password, kPassword);
  free(password);

  EXPECT_EQ(getStoredPassword("nobody", "testdom"), nullptr);
  EXPECT_TRUE(log_.has_line_containing(
      "getStoredPassword(): Could not locate credential for user 'nobody@testdom'"));
  EXPECT_EQ(getStoredPassword(kUser, nullptr), nullptr);
  EXPECT_EQ(getStoredPassword(nullptr, "testdom"), nullptr);

  // 254 characters in all are the limit.
  const std::string domain(254 - 1 - 8, 'd');
  const std::string longest = std::string(kUser) + "@" + domain;
  store_directly(longest.c_str(), "long");
  password = getStoredPassword(kUser, domain.c_str());
  ASSERT_NE(password, nullptr);
  EXPECT_STREQ(password, "long");
  free(password);
  // One letter more makes 255. The entry does get into the store, so the null result comes from
  // the limit in getStoredPassword() and not from a missing entry.
  const std::string too_long = longest + "d";
  store_directly(too_long.c_str(), "longer");
  EXPECT_EQ(getStoredPassword(kUser, (domain + "d").c_str()), nullptr);
}

}  // namespace
}  // namespace password_credentials_test
