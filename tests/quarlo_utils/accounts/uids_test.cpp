#include <gtest/gtest.h>

#include <thread>

#include "quarlo_utils/accounts/uids.h"

namespace {

using namespace quarlo;

TEST(PrivState, DaemonStatesAreOneAndFinalStatesAreFinal) {
  EXPECT_EQ(current_priv_state(), PRIV_UNKNOWN);
  EXPECT_EQ(set_priv(PRIV_QUARLO, __FILE__, __LINE__, 1), PRIV_UNKNOWN);
  // Root and the daemon identity are the same: the recorded state stays.
  EXPECT_EQ(set_priv(PRIV_ROOT, __FILE__, __LINE__, 1), PRIV_QUARLO);
  EXPECT_EQ(current_priv_state(), PRIV_QUARLO);

  // Without switching allowed, a user state is recorded but changes nothing.
  EXPECT_EQ(set_priv(PRIV_USER, __FILE__, __LINE__, 1), PRIV_QUARLO);
  EXPECT_EQ(current_priv_state(), PRIV_USER);

  EXPECT_EQ(set_priv(PRIV_USER_FINAL, __FILE__, __LINE__, 1), PRIV_USER);
  EXPECT_EQ(set_priv(PRIV_QUARLO, __FILE__, __LINE__, 1), PRIV_USER_FINAL);
  EXPECT_EQ(current_priv_state(), PRIV_USER_FINAL);

  // Each thread has its own state.
  std::thread([] {
    EXPECT_EQ(current_priv_state(), PRIV_UNKNOWN);
    set_priv(PRIV_QUARLO_FINAL, __FILE__, __LINE__, 1);
    EXPECT_EQ(set_priv(PRIV_ROOT, __FILE__, __LINE__, 1), PRIV_QUARLO_FINAL);
  }).join();
  EXPECT_EQ(current_priv_state(), PRIV_USER_FINAL);
}

TEST(PrivState, NamesAndIdentities) {
  EXPECT_STREQ(priv_state_name(PRIV_FILE_OWNER), "PRIV_FILE_OWNER");
  EXPECT_STREQ(priv_state_name(static_cast<priv_state>(7)), "PRIV_INVALID");
  EXPECT_STREQ(priv_identifier(PRIV_UNKNOWN), "unknown user");
  EXPECT_STREQ(priv_identifier(PRIV_ROOT), "SuperUser (system)");
  EXPECT_FALSE(can_switch_ids());  // switching was never allowed
  char* name = current_user_name();
  ASSERT_NE(name, nullptr);
  EXPECT_GT(strlen(name), 0u);
  free(name);
}

}  // namespace
