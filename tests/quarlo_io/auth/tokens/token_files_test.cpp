// Token requests: the key to issue with, the client id, and writing an
// obtained token where the token search finds it, for the process itself
// and, as root on the test accounts' private /etc, for an owner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_platform/identity/identity.h"
#include "quarlo_utils/accounts/job_user_logon.h"
#include "quarlo_utils/accounts/lsa_mgr.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/accounts/wide_text.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/quarlo_io/auth/tokens/token_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_accounts.h"

namespace {

using namespace quarlo;
using quarlo_test::file_exists;
using quarlo_test::read_file;

using TokenIssuerKey = quarlo_test::TokenWorld;

// Covers the steps around a token request: choosing the signing key, naming the client, and
// storing the token that comes back. Key choice and client id depend on process-wide settings, so
// the tests set these up and drop cached state before asking. Writing is tested first for the
// process itself, in a configured directory, and then for another account, where the code has to
// become that user, work in the user's home and return to root. The owner tests then look the
// written token up again, so writer and search must agree on the place.
TEST_F(TokenIssuerKey, AConfiguredKeyMustExistAndHasNoFallBack) {
  struct Case {
    const char* setting;  // null: the configuration's default
    bool pool_exists, k1_exists;
    const char* chosen;
  } cases[] = {
      {nullptr, true, false, "POOL"}, {nullptr, false, true, ""}, {"K1", true, true, "K1"},
      {"K1", true, false, ""},        {"", true, false, "POOL"},
  };
  for (const Case& c : cases) {
    unlink(key_path("POOL").c_str());
    unlink(key_path("K1").c_str());
    if (c.pool_exists) write_key("POOL", "pool");
    if (c.k1_exists) write_key("K1", "k1");
    // The knob is not cleared between cases, so the ones relying on the default have to stay first
    // in the table. An empty setting acts like the default: the last case picks "POOL" although
    // "K1" was set before it.
    if (c.setting) insert_config_knob("SEC_TOKEN_ISSUER_KEY", c.setting);
    // The key files have just changed, so the cache is dropped before the choice is made again.
    reset_signing_key_cache();
    ErrorStack errors;
    EXPECT_EQ(select_token_issuer_key(&errors), c.chosen) << (c.setting ? c.setting : "default");
    if (*c.chosen == '\0') {
      EXPECT_EQ(errors.fullText(), "TOKEN_UTILS:4:Server does not have a signing key configured.");
    } else {
      EXPECT_TRUE(errors.isEmpty());
    }
  }
}

TEST(ComposeClientId, NamesTheSubsystemTheHostAndAtMostFiveDigits) {
  replace_mySubSystem("SCHEDD", SUBSYSTEM_TYPE_SCHEDD);
  std::string host;
  ASSERT_TRUE(quarlo_platform::host_name(&host));
  // Dots in the host name are escaped, or they would match any character. The number is 0 to 99999
  // without leading zeros.
  const std::regex form("SCHEDD-" + std::regex_replace(host, std::regex("[.]"), "\\.") +
                        "-(0|[1-9][0-9]{0,4})");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = compose_client_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // Numbers may repeat by chance, so the test asks for more than one distinct id in twenty, not
  // for twenty.
  EXPECT_GT(seen.size(), 1u);
  // The subsystem is process-wide; later tests must not go on running as SCHEDD.
  replace_mySubSystem("TOOL", SUBSYSTEM_TYPE_TOOL);
}

class WriteOutToken : public quarlo_test::TokenWorld {
 protected:
  void SetUp() override {
    TokenWorld::SetUp();
    insert_config_knob("SEC_TOKEN_DIRECTORY", token_dir().c_str());
  }
  // The directory is named but not created here, so the tests can see whether write_out_token
  // makes it and with which mode.
  std::string token_dir() const { return dir / "tokens.d"; }
};

TEST_F(WriteOutToken, AnEmptyNamePrintsTheTokenAndTouchesNoFile) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(write_out_token("", "header.payload.sig", ""), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "header.payload.sig\n");
  EXPECT_FALSE(file_exists(token_dir()));
}

TEST_F(WriteOutToken, AppendsOneLinePerTokenToTheBaseNameInAPrivateDirectory) {
  EXPECT_EQ(write_out_token("a\\b\\t1", "first.token.x", ""), 0);
  // Both the backslash path and this absolute one reduce to "t1", so the second token lands in the
  // same file as a second line and nothing is written under /elsewhere.
  EXPECT_EQ(write_out_token("/elsewhere/t1", "second.token.y", ""), 0);
  EXPECT_EQ(read_file(token_dir() + "/t1"), "first.token.x\nsecond.token.y\n");
  struct stat status {};
  ASSERT_EQ(stat(token_dir().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((token_dir() + "/t1").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_FALSE(file_exists(dir / "a"));
}

TEST_F(WriteOutToken, AFileThatCannotBeOpenedIsReportedOnStandardError) {
  ASSERT_EQ(mkdir(token_dir().c_str(), 0700), 0);
  // A directory in the file's place makes opening for writing fail with EISDIR even for root, whom
  // a permission bit would not stop.
  ASSERT_EQ(mkdir((token_dir() + "/t1").c_str(), 0700), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_out_token("t1", "a.b.c", ""), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot write token to " + token_dir() + "/t1: Is a directory (errno=21)\n");
}

// An owner's tokens live under the owner's own home and belong to the owner.
class OwnerTokens : public quarlo_test::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before accounts and settings are touched.
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("QUARLO_STATE_ROOT", (state / "root").c_str(), 1);
    clear_config_knobs();
    insert_config_knob("RELEASE_DIR", state.path().c_str());
    // A daemon-side setting that an owner's tokens must not follow.
    insert_config_knob("SEC_TOKEN_DIRECTORY", (state / "daemon-tokens").c_str());
    reset_token_utils_for_tests();
    reset_uids_for_tests();
    reset_job_user_logon_for_tests();
    ASSERT_TRUE(allow_priv_switching());
    quarlo_platform::UserAccount existing;
    // The account may already exist, so it is added only when missing; either way uid ends up as
    // the owner's id for the chown and the ownership checks.
    if (!quarlo_platform::user_by_name(kOwner, &existing)) {
      ASSERT_TRUE(quarlo_test::TestAccounts::add_user(kOwner, &uid));
    } else {
      uid = existing.uid;
    }
    ASSERT_TRUE(quarlo_test::TestAccounts::set_password(kOwner, "Token-Owner-1"));
    std::u16string login, password;
    ASSERT_TRUE(utf8_to_utf16(
        (std::string(kOwner) + "@" + quarlo_platform::local_domain_name()).c_str(), &login));
    ASSERT_TRUE(utf8_to_utf16("Token-Owner-1", &password));
    lsa_mgr manager;
    // Stores the same password that the account was just given, under owner@domain, so that a
    // logon as the owner can succeed without anyone typing it.
    ASSERT_TRUE(manager.storePassword(login.c_str(), password.c_str()));
    // The owner's home, reachable and writable by the owner only.
    chmod(home.path().c_str(), 0755);
    ASSERT_EQ(mkdir((home / "owner").c_str(), 0700), 0);
    ASSERT_EQ(chown((home / "owner").c_str(), uid, uid), 0);
    ASSERT_TRUE(quarlo_test::TestAccounts::set_home(kOwner, home / "owner"));
  }
  // GoogleTest runs this even after SetUp stopped early, so each step must also work when little
  // was set up.
  void TearDown() override {
    reset_job_user_logon_for_tests();
    reset_uids_for_tests();
    reset_token_utils_for_tests();
    clear_config_knobs();
    unsetenv("QUARLO_STATE_ROOT");
  }

  static constexpr const char* kOwner = "quarlotok";
  quarlo_test::TempDir state, home;
  uint32_t uid = 0;
};

TEST_F(OwnerTokens, AreWrittenToAndFoundInTheOwnersHome) {
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsImtpZCI6IlBPT0wifQ."
      "eyJpc3MiOiJwb29sLmV4YW1wbGUiLCJzdWIiOiJvd25lckBleGFtcGxlIn0.c2ln";
  EXPECT_EQ(write_out_token("t1", token, kOwner), 0);
  const std::string path = home / "owner/.quarlo/tokens.d/t1";
  EXPECT_EQ(read_file(path), token + "\n");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, uid);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home / "owner/.quarlo/tokens.d").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, uid);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // The daemon's SEC_TOKEN_DIRECTORY is set in SetUp, yet a write for an owner must leave it
  // untouched.
  EXPECT_FALSE(quarlo_test::file_exists(state / "daemon-tokens"));
  // The thread is the process again, and the owner forgotten.
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_FALSE(user_ids_inited());

  std::string username, token_text, signature;
  // The search gets the owner's name and no path, so it must find the file just written in the
  // owner's home by itself. The effective user is checked again afterwards, because the search
  // changes identity too.
  ASSERT_TRUE(findTokens("pool.example", {}, kOwner, username, token_text, signature));
  EXPECT_EQ(username, "owner@example");
  EXPECT_EQ(signature, "sig");
  EXPECT_EQ(geteuid(), 0u);
}

// SetUp prepares no account or password for "quarlonone", so the switch to that user fails. Both
// calls must then give up, with nothing written or read as root instead, and leave the thread as
// root.
TEST_F(OwnerTokens, AnOwnerWhoCannotLogOnGetsNothing) {
  quarlo_test::LogCapture log;
  EXPECT_EQ(write_out_token("t1", "a.b.c", "quarlonone"), 1);
  EXPECT_TRUE(
      log.has_line_containing("write_out_token(quarlonone): Failed to switch to user priv"));
  std::string username, token_text, signature;
  EXPECT_FALSE(findTokens("", {}, "quarlonone", username, token_text, signature));
  EXPECT_TRUE(log.has_line_containing("findTokens(quarlonone): Failed to switch to user priv"));
  EXPECT_EQ(geteuid(), 0u);
}

}  // namespace
