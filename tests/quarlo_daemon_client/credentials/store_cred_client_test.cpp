// What the credential store client decides before it talks to anybody.
#include "quarlo_daemon_client/credentials/store_cred_client.h"

#include <gtest/gtest.h>

#include <string>

#include "quarlo_utils/secrets/store_cred_modes.h"
#include "tests/support/log_capture.h"

namespace store_cred_client_test {
namespace {

using namespace quarlo;

// The null arguments would be of no use to a real request, so the count must be judged before
// anything else is done. A negative count is an error (-1), while zero requests is a success with
// nothing to do (0).
TEST(CheckCreddOauthCreds, NegativeCountIsMinusOneAndNoRequestsIsZeroWithoutAConnection) {
  quarlo_test::LogCapture log;
  std::string text = "kept";
  EXPECT_EQ(check_credd_oauth_creds(nullptr, -1, text, nullptr), -1);
  EXPECT_EQ(check_credd_oauth_creds(nullptr, 0, text, nullptr), 0);
  // The output text is left untouched on both early returns, so a caller cannot take a changed
  // text as the sign of an answer.
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(log.count_containing("CredD"), 0);  // no daemon was looked for
}

TEST(StoreCredClient, ArgumentsRefusedBeforeAnyStoreOrConnection) {
  // The capture has to exist before the cases, because the calls run while the array below is
  // being initialised.
  quarlo_test::LogCapture log;
  jovalin::Jovalin request;
  request.InsertString("Service", "mytok");
  jovalin::Jovalin reply;
  const unsigned char bytes[] = {'s', 'e', 'c'};
  struct Case {
    const char* what;
    long long result;
  };
  // Each initialiser makes its call in order, and the results are compared afterwards.
  const Case cases[] = {
      {"a record with a legacy mode",
       store_cred("alice@LAB", STORE_CRED_LEGACY_PWD, bytes, 3, &request, reply, nullptr)},
      {"an add without bytes",
       store_cred("alice@LAB", STORE_CRED_USER_OAUTH, nullptr, 0, nullptr, reply, nullptr)},
      {"a length without bytes",
       store_cred("alice@LAB", STORE_CRED_USER_OAUTH | STORE_CRED_OP_QUERY, nullptr, 5, nullptr,
                  reply, nullptr)},
      {"a legacy store of a Kerberos mode",
       store_cred_legacy("alice@LAB", "pw", STORE_CRED_USER_KRB, nullptr, false)},
  };
  EXPECT_EQ(cases[0].result, STORE_CRED_BAD_ARGUMENTS) << cases[0].what;
  EXPECT_EQ(cases[1].result, STORE_CRED_FAILURE) << cases[1].what;
  // The query bit does not excuse a length of 5 with a null pointer.
  EXPECT_EQ(cases[2].result, STORE_CRED_FAILURE) << cases[2].what;
  EXPECT_EQ(cases[3].result, STORE_CRED_BAD_ARGUMENTS) << cases[3].what;
  EXPECT_EQ(log.count_containing(
                "STORE_CRED: ERROR Jovalin argument cannot be used with legacy mode 100"),
            1);
  EXPECT_EQ(log.count_containing("STORE_CRED: Unsupported mode 32"), 1);
  // The legacy store must refuse the mode before it starts to store locally.
  EXPECT_EQ(log.count_containing("Storing credential to local"), 0);
}

}  // namespace
}  // namespace store_cred_client_test
