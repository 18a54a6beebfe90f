// Whether another account can read every source of the last load: root
// acting as a test account from the private /etc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "quarlo_platform/identity/identity.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/strings/string_list.h"
#include "tests/support/config_load_world.h"
#include "tests/support/test_accounts.h"

namespace quarlo {
namespace {

constexpr const char* kUser = "quarlocfg";

// Gives the uid code a job user to act as: SetUp hands it a token for the kUser account. The token
// stays the fixture's own, and TearDown closes it.
class ConfigSourcesReadable : public quarlo_test::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // A skip or a fatal failure in the base SetUp only leaves that function, so both are asked for
    // here before anything touches the accounts.
    if (IsSkipped() || HasFatalFailure()) return;
    reset_uids_for_tests();
    quarlo_platform::UserAccount account;
    if (!quarlo_platform::user_by_name(kUser, &account)) {
      ASSERT_TRUE(quarlo_test::TestAccounts::add_user(kUser));
    }
    ASSERT_TRUE(quarlo_platform::user_by_name(kUser, &account));
    token_ = quarlo_platform::token_for_user(account.uid);
    ASSERT_NE(token_, nullptr);
    set_job_user_token(token_);
    remember_job_user(kUser, quarlo_platform::local_domain_name().c_str(), true);
    set_user_ids_inited(true);
  }
  void TearDown() override {
    // The uid state is reset before the token it was given is closed, so that it does not go on
    // holding a closed one.
    reset_uids_for_tests();
    if (token_) quarlo_platform::close_token(token_);
  }

  quarlo_platform::Token* token_ = nullptr;
};

TEST_F(ConfigSourcesReadable, ASourceTheUserCannotReadIsReported) {
  quarlo_test::ConfigLoadWorld world;
  // The directory must be open to others; otherwise open.conf, mode 0644, would be out of reach
  // too and the list would hold more than closed.conf.
  chmod(world.dir.path().c_str(), 0755);
  const std::string open_file = world.dir / "open.conf";
  const std::string closed_file = world.dir / "closed.conf";
  quarlo_test::write_file(open_file, "A = 1\n");
  quarlo_test::write_file(closed_file, "B = 2\n");
  chmod(open_file.c_str(), 0644);
  chmod(closed_file.c_str(), 0600);
  const std::string global =
      world.use_global("LOCAL_CONFIG_FILE = " + open_file + ", " + closed_file + "\n");
  chmod(global.c_str(), 0644);
  ASSERT_TRUE(load_config(0));

  // A process that cannot switch answers yes at once.
  StringList unreadable(nullptr, " ,");
  EXPECT_TRUE(config_sources_readable_by(kUser, unreadable));
  EXPECT_TRUE(unreadable.isEmpty());

  ASSERT_TRUE(allow_priv_switching());
  EXPECT_FALSE(config_sources_readable_by(kUser, unreadable));
  EXPECT_EQ(unreadable.toCommaStdString(), closed_file);
  // Acting as the user must not outlast the call.
  EXPECT_EQ(current_priv_state(), PRIV_UNKNOWN);
  StringList for_root(nullptr, " ,");
  // closed.conf is still mode 0600, yet both names get a yes with nothing listed; the capitals in
  // ROOT make no difference.
  EXPECT_TRUE(config_sources_readable_by("ROOT", for_root));
  EXPECT_TRUE(config_sources_readable_by("quarlo", for_root));
  EXPECT_TRUE(for_root.isEmpty());
}

}  // namespace
}  // namespace quarlo
