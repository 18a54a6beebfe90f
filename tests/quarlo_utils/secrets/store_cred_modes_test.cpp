// The reply codes of a credential store request as clients read them, and
// which store modes a credential monitor waits on.
#include "quarlo_utils/secrets/store_cred_modes.h"

#include <gtest/gtest.h>

#include <string>

#include "quarlo_utils/secrets/credmon_interface.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace store_cred_modes_test {
namespace {

using namespace quarlo;

// Checks with tables how a reply code is judged, which text goes with it, and whether a credential
// monitor handles a mode. A mode packs the credential type, the operation and a wait flag into one
// number. The same reply can be a success for one operation and a failure for another, while the
// monitor question depends on the type and the configured directories.
constexpr int kAdd = STORE_CRED_USER_OAUTH | STORE_CRED_OP_ADD;
constexpr int kDelete = STORE_CRED_USER_OAUTH | STORE_CRED_OP_DELETE;
constexpr int kQuery = STORE_CRED_USER_OAUTH | STORE_CRED_OP_QUERY;
// Shows that refusing a time stamp goes with the delete operation and not with one credential
// type.
constexpr int kLegacyDelete = STORE_CRED_LEGACY_PWD | STORE_CRED_OP_DELETE;
constexpr long long kStamp = 1800000000;

TEST(StoreCredFailed, SuccessIsOneSixOrATimeStampButNoStampAnswersADelete) {
  struct Case {
    long long result;
    int mode;
    bool failed;
  };
  // For an add, 100 fails and 101 passes, so time stamps begin just above 100. The wait flag in
  // the row with 10 does not change the verdict.
  const Case cases[] = {
      {1, kAdd, false},
      {6, kAdd, false},
      {kStamp, kAdd, false},
      {1, kQuery, false},
      {6, kQuery, false},
      {kStamp, kQuery, false},
      {1, kDelete, false},
      {6, kDelete, false},
      {kStamp, kDelete, true},
      {kStamp, kLegacyDelete, true},
      {101, kAdd, false},
      {100, kAdd, true},
      {0, kAdd, true},
      {5, kQuery, true},
      {10, kAdd | STORE_CRED_WAIT_FOR_CREDMON, true},
      {-1, kAdd, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_cred_failed(c.result, c.mode), c.failed) << c.result << " mode " << c.mode;
  }
}

TEST(StoreCredFailed, FailuresZeroToThirteenCarryTheirTextOthersLeaveItAlone) {
  // Indexed by the reply code, with null for the successes 1 and 6. The texts are compared letter
  // for letter, so a change of wording has to be made here too.
  const char* const texts[] = {
      "Operation failed",
      nullptr,  // success
      "A credential is stored, but it is invalid",
      "Operation failed because the target daemon is not running as SYSTEM",
      "Operation aborted because communiction was not secure",
      "No credential is stored",
      nullptr,  // success
      "Operation failed because it is not allowed",
      "Operation aborted due to missing or bad arguments",
      "Arguments are missing, client and server my be mismatched",
      "The credmon did not process credentials within the timeout period",
      "Operation failed because of a configuration error",
      "Failure parsing credential as JSON",
      "Credential was found but it did not match requested scopes or audience",
  };
  for (int code = 0; code <= 13; ++code) {
    // A marker unlike the expected texts: finding it again after the call proves that the caller's
    // pointer was not written.
    const char* text = "untouched";
    const bool failed = store_cred_failed(code, kAdd, &text);
    EXPECT_EQ(failed, texts[code] != nullptr) << code;
    EXPECT_STREQ(text, texts[code] ? texts[code] : "untouched") << code;
  }
  EXPECT_STREQ(store_cred_result_text(1), "Operation succeeded");
  // The time stamp is a failure here, as the answer to a delete, yet it has no text. A caller must
  // not count on a text with each failure.
  for (long long other : {-1LL, 14LL, 100LL, kStamp}) {
    const char* text = "untouched";
    store_cred_failed(other, kDelete, &text);
    EXPECT_STREQ(text, "untouched") << other;
    EXPECT_EQ(store_cred_result_text(other), nullptr) << other;
  }
}

TEST(CredmonHandlesMode, OnlyTheTypesWhoseMonitorDirectoryIsSet) {
  struct Case {
    const char* krb_directory;    // nullptr: unset
    const char* oauth_directory;  // nullptr: unset
    int mode;
    bool handled;
  };
  // The second row adds the wait flag and an operation without changing the answer. Both password
  // types stay unhandled even when both directories are set.
  const Case cases[] = {
      {"/creds/krb", nullptr, STORE_CRED_USER_KRB, true},
      {"/creds/krb", nullptr, STORE_CRED_USER_KRB | STORE_CRED_WAIT_FOR_CREDMON | 2, true},
      {"/creds/krb", nullptr, STORE_CRED_USER_OAUTH, false},
      {nullptr, "/creds/oauth", STORE_CRED_USER_OAUTH | STORE_CRED_OP_QUERY, true},
      {nullptr, "/creds/oauth", STORE_CRED_USER_KRB, false},
      {"/creds/krb", "/creds/oauth", STORE_CRED_USER_PWD, false},
      {"/creds/krb", "/creds/oauth", STORE_CRED_LEGACY_PWD, false},
      {nullptr, nullptr, STORE_CRED_USER_KRB, false},
      {nullptr, nullptr, STORE_CRED_USER_OAUTH, false},
  };
  for (const Case& c : cases) {
    // Clearing first keeps a row from seeing the directories of the one before it.
    clear_config_knobs();
    insert_config_knob("SEC_CREDENTIAL_DIRECTORY_KRB", c.krb_directory);
    insert_config_knob("SEC_CREDENTIAL_DIRECTORY_OAUTH", c.oauth_directory);
    EXPECT_EQ(credmon_handles_mode(c.mode), c.handled)
        << "mode " << c.mode << " krb " << (c.krb_directory ? c.krb_directory : "-") << " oauth "
        << (c.oauth_directory ? c.oauth_directory : "-");
  }
  clear_config_knobs();
}

}  // namespace
}  // namespace store_cred_modes_test
