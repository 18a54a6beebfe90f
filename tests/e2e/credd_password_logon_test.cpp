// The job-user logon with a password from the credential daemon: the
// daemon-client library's fetch over an encrypted connection to the
// credential role, the logon of a real account with it, and the stash into
// the local password store only when CREDD_CACHE_LOCALLY asks for it and the
// logon succeeded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "quarlo_platform/identity/identity.h"
#include "quarlo_utils/accounts/job_user_logon.h"
#include "quarlo_utils/accounts/lsa_mgr.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/accounts/wide_text.h"
#include "quarlo_utils/secrets/password_credentials.h"
#include "tests/e2e/admin_command_clients.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_accounts.h"

namespace credd_password_logon_test {
namespace {

using namespace quarlo;
using quarlo_test::TempDir;
using quarlo_test::TestDaemon;

constexpr const char* kAccount = "credlogon";
constexpr const char* kPassword = "Secret-c7";

// Stores login's password in the password store under root.
void store_under(const std::string& root, const std::string& login, const std::string& password) {
  setenv("QUARLO_STATE_ROOT", root.c_str(), 1);
  std::u16string wide_login, wide_password;
  ASSERT_TRUE(utf8_to_utf16(login.c_str(), &wide_login));
  ASSERT_TRUE(utf8_to_utf16(password.c_str(), &wide_password));
  lsa_mgr manager;
  ASSERT_TRUE(manager.storePassword(wide_login.c_str(), wide_password.c_str()));
}

// What the local store holds for the account: whether it is kPassword.
bool stashed_locally(const std::string& domain) {
  char* password = getStoredPassword(kAccount, domain.c_str());
  const bool right = password && strcmp(password, kPassword) == 0;
  if (password) {
    explicit_bzero(password, strlen(password));
    free(password);
  }
  return right;
}

class CreddPasswordLogon : public quarlo_test::AccountsTest {};

TEST_F(CreddPasswordLogon, TheFetchedPasswordLogsOnAndIsStashedOnlyWhenAskedAndRight) {
  if (IsSkipped()) return;
  uint32_t uid = 0;
  ASSERT_TRUE(quarlo_test::TestAccounts::add_user(kAccount, &uid));
  ASSERT_TRUE(quarlo_test::TestAccounts::set_password(kAccount, kPassword));
  const std::string domain = quarlo_platform::local_domain_name();
  const std::string login = std::string(kAccount) + "@" + domain;

  struct Case {
    const char* cache_locally;
    const char* daemon_password;
    bool logged_on;
    bool stashed;
  };
  const Case cases[] = {
      {"true", kPassword, true, true},
      {"false", kPassword, true, false},
      {"true", "Wrong-c7", false, false},
  };
  for (const Case& c : cases) {
    const std::string row = std::string(c.cache_locally) + (c.logged_on ? "/right" : "/wrong");
    TempDir daemon_store, local_store;
    store_under(daemon_store.path(), login, c.daemon_password);
    quarlo_test::TestDaemonOptions options =
        quarlo_test::admin_daemon_options({"TESTD_CREDENTIAL_ROLE=true"});
    options.environment = {"QUARLO_STATE_ROOT=" + daemon_store.path()};
    quarlo_test::HandshakeClient client;
    TestDaemon daemon(options);
    ASSERT_TRUE(daemon.ok()) << row;
    setenv("QUARLO_STATE_ROOT", local_store.path().c_str(), 1);
    client.set("CREDD_HOST", ("127.0.0.1:" + std::to_string(daemon.port())).c_str());
    client.set("CREDD_CACHE_LOCALLY", c.cache_locally);
    reset_uids_for_tests();
    reset_job_user_logon_for_tests();
    ASSERT_TRUE(allow_priv_switching());

    EXPECT_EQ(init_user_ids(kAccount, domain.c_str()), c.logged_on) << row;
    EXPECT_TRUE(daemon.log_has("Fetched user " + login + " password requested by", 5000)) << row;
    EXPECT_EQ(stashed_locally(domain), c.stashed) << row;
    // Neither password ever reaches a log.
    EXPECT_EQ(daemon.log().find(c.daemon_password), std::string::npos) << row;
    EXPECT_EQ(client.log.count_containing(kPassword), 0) << row;
    reset_job_user_logon_for_tests();
    reset_uids_for_tests();
    unsetenv("QUARLO_STATE_ROOT");
  }
}

}  // namespace
}  // namespace credd_password_logon_test
