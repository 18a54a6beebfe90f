// Bearer-token discovery from the environment and a token file, and token
// validation, which always fails here.
#include "quarlo_io/auth/tokens/bearer_token.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_utils/errors/error_stack.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo_test::LogCapture;
using quarlo_test::TempDir;

// Checks where a bearer token is taken from and what happens when none can be had. The tests drive
// discovery through two process-wide environment variables, one holding the token itself and one
// naming a file in the temporary directory, then compare the returned text with the captured log.
// An empty result alone cannot tell a refused token from an absent one, so the log lines carry
// that difference. The destructor unsets both variables, so no setting leaks into the next test.
// Validation is tested apart from discovery and must fail while leaving its outputs alone.
class BearerTokenTest : public testing::Test {
 protected:
  ~BearerTokenTest() override {
    unsetenv("BEARER_TOKEN");
    unsetenv("BEARER_TOKEN_FILE");
  }
  TempDir dir_;
  LogCapture log_;
};

TEST_F(BearerTokenTest, DiscoveryTakesTheEnvironmentThenTheFile) {
  struct Case {
    const char* name;
    const char* env;        // BEARER_TOKEN, null: unset
    std::string file_text;  // written to BEARER_TOKEN_FILE when not "<none>"
    std::string expected;
    const char* log_line;  // null: nothing logged about a failure
  };
  // The longest token still accepted; one more byte, as in limit + "x", must be refused for its
  // size.
  const std::string limit(quarlo::kLargestBearerToken, 'x');
  const Case cases[] = {
      {"blanks trimmed", "  tok-1\n", "<none>", "tok-1", nullptr},
      {"lone line ends kept inside", "a\rb\nc", "<none>", "a\rb\nc", nullptr},
      {"only blanks go on to the file", " \t\n", "\n  tok-file \r\n", "tok-file", nullptr},
      {"empty goes on to the file", "", "tok-file", "tok-file", nullptr},
      {"CRLF refused without the file", "tok\r\nmore", "tok-file", "",
       "Token discovery failure: token contains non-permitted character sequence (\\r\\n)"},
      {"CRLF in the file refused", nullptr, "tok\r\nmore", "",
       "Token discovery failure: token contains non-permitted character sequence (\\r\\n)"},
      {"16,383 bytes accepted", nullptr, limit, limit, nullptr},
      {"16,384 bytes refused", nullptr, limit + "x", "",
       "Token discovery failure: token was larger than 16KB limit."},
      {"a missing file is silent", nullptr, "<missing>", "", nullptr},
      {"nothing set", nullptr, "<none>", "", nullptr},
  };
  const std::string path = dir_.file("token");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsetenv("BEARER_TOKEN");
    unsetenv("BEARER_TOKEN_FILE");
    // Removes the file of the previous case. Otherwise "<missing>", which sets the variable but
    // writes nothing, would find an old token.
    remove(path.c_str());
    if (c.env) setenv("BEARER_TOKEN", c.env, 1);
    if (c.file_text != "<none>") setenv("BEARER_TOKEN_FILE", path.c_str(), 1);
    if (c.file_text != "<none>" && c.file_text != "<missing>") {
      quarlo_test::write_file(path, c.file_text);
    }
    log_.clear();
    EXPECT_EQ(c.expected, quarlo::discover_bearer_token());
    // Compares both ways: a case with a null log_line fails if a failure is logged, so a missing
    // file has to stay silent.
    EXPECT_EQ(c.log_line != nullptr, log_.has_line_containing("Token discovery failure"));
    if (c.log_line) {
      EXPECT_TRUE(log_.has_line_containing(c.log_line));
    }
    // The file is only read when the environment gave no usable token.
    const bool file_read = log_.has_line_containing("Looking for token in file " + path);
    // A read is expected when a file is named and the environment is unset or the result came from
    // the file. With "tok\r\nmore" in the environment and "tok-file" in the file, expected is "",
    // so the file must stay unread: a refused token ends the search, a blank one does not.
    EXPECT_EQ(c.file_text != "<none>" && (c.env == nullptr || c.expected == "tok-file"), file_read);
  }
}

TEST_F(BearerTokenTest, AnUnreadableTokenFileIsAFailure) {
  if (geteuid() == 0) {
    // Root reads any file; a directory in its place fails the read instead.
    const std::string path = dir_.file("a-directory");
    mkdir(path.c_str(), 0700);
    setenv("BEARER_TOKEN_FILE", path.c_str(), 1);
    EXPECT_EQ("", quarlo::discover_bearer_token());
    EXPECT_TRUE(log_.has_line_containing("Token discovery failure: failed to"));
    return;
  }
  const std::string path = dir_.file("token");
  quarlo_test::write_file(path, "secret-token");
  // Mode 0 takes read permission from the owner too, so opening fails with EACCES, which is 13 on
  // Linux.
  chmod(path.c_str(), 0);
  setenv("BEARER_TOKEN_FILE", path.c_str(), 1);
  EXPECT_EQ("", quarlo::discover_bearer_token());
  EXPECT_TRUE(log_.has_line_containing("Token discovery failure: failed to open file " + path +
                                       ": Permission denied (errno=13)."));
}

TEST_F(BearerTokenTest, EveryValidationFailsWithoutTheLibrary) {
  for (int call = 0; call < 2; ++call) {
    // The outputs start with known values, so a failing call that wrote to them would show.
    std::string issuer = "unchanged", subject, token_id;
    int64_t expiry = 0;
    std::vector<std::string> authorizations, groups, scopes;
    quarlo::ErrorStack errors;
    // Cleared in each round, so the second call has to log its own reason rather than pass on the
    // first one's line.
    log_.clear();
    EXPECT_FALSE(quarlo::validate_scitoken("a.b.c", issuer, subject, expiry, authorizations, groups,
                                           scopes, token_id, 7, &errors));
    EXPECT_EQ("SCITOKENS:1:Failed to open SciTokens library.", errors.fullText());
    // The failure is not remembered: every call says why.
    EXPECT_TRUE(log_.has_line_containing("SciTokens is not supported on Windows."));
    EXPECT_EQ("unchanged", issuer);
    EXPECT_TRUE(authorizations.empty());
  }
}

}  // namespace
