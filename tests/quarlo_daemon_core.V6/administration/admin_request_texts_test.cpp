// The texts inside administrative requests, apart from any socket.
#include "quarlo_daemon_core.V6/administration/admin_request_texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace admin_request_texts_test {
namespace {

using quarlo::ConfigValQueryKind;

// The dot stays with the extension: "MASTER.old.1" gives the parameter "MASTER_LOG" and the
// extension ".old.1". A request without a dot has an empty extension, which passes as safe, while
// a slash or backslash after the first dot does not.
TEST(FetchLogName, SplitsAtTheFirstDotAndRefusesSeparatorsInTheExtension) {
  const struct {
    const char* request;
    const char* parameter;
    const char* extension;
    bool safe;
  } cases[] = {
      {"MASTER", "MASTER_LOG", "", true},
      {"MASTER.old", "MASTER_LOG", ".old", true},
      {"MASTER.old.1", "MASTER_LOG", ".old.1", true},
      {"MASTER.\\x", "MASTER_LOG", ".\\x", false},
      {"MASTER./../x", "MASTER_LOG", "./../x", false},
      {"", "_LOG", "", true},
      {".", "_LOG", ".", true},
  };
  for (const auto& c : cases) {
    const quarlo::FetchLogName name = quarlo::fetch_log_name(c.request);
    EXPECT_EQ(c.parameter, name.parameter) << c.request;
    EXPECT_EQ(c.extension, name.extension) << c.request;
    EXPECT_EQ(c.safe, quarlo::fetch_log_extension_is_safe(name.extension)) << c.request;
  }
  // Only the exact name selects the STARTD_HISTORY parameter; one with a suffix, like the empty
  // request, falls back to HISTORY.
  EXPECT_STREQ("STARTD_HISTORY", quarlo::fetch_log_history_parameter("STARTD_HISTORY"));
  EXPECT_STREQ("HISTORY", quarlo::fetch_log_history_parameter("STARTD_HISTORY.1"));
  EXPECT_STREQ("HISTORY", quarlo::fetch_log_history_parameter(""));
}

TEST(InvalidateKeyRequest, KeyIdAloneOrWithTheSendersRecord) {
  // One request object serves every parse below, so the later empty connect_sinful also shows that
  // a parse clears what the one before it stored.
  quarlo::InvalidateKeyRequest request;
  ASSERT_TRUE(quarlo::parse_invalidate_key_request("host:1:2:3", request));
  EXPECT_EQ("host:1:2:3", request.key_id);
  EXPECT_EQ("", request.connect_sinful);

  ASSERT_TRUE(quarlo::parse_invalidate_key_request(
      "family:x\nConnectSinful = \"<127.0.0.1:9618>\"\nOther = 3\n", request));
  EXPECT_EQ("family:x", request.key_id);
  EXPECT_EQ("<127.0.0.1:9618>", request.connect_sinful);

  // A record without the attribute, or with one that is no string.
  ASSERT_TRUE(quarlo::parse_invalidate_key_request("k\nConnectSinful = 7\n", request));
  EXPECT_EQ("k", request.key_id);
  EXPECT_EQ("", request.connect_sinful);
  ASSERT_TRUE(quarlo::parse_invalidate_key_request("k\n", request));
  EXPECT_EQ("k", request.key_id);

  // Text after the first newline has to parse as a record. When it does not, the whole request is
  // refused, although the key id in front of it is readable.
  EXPECT_FALSE(quarlo::parse_invalidate_key_request("k\nthis is no record", request));
  EXPECT_FALSE(quarlo::parse_invalidate_key_request("k\nA = (", request));
}

TEST(ConfigNameToCheck, TheLineNamesTheKnobAndADollarIsSkippedOnlyOnBothSides) {
  const struct {
    const char* admin;
    const char* config;
    // Holds nullopt when the line yields no name at all, which differs from the empty name that
    // two empty inputs give.
    std::optional<std::string> name;
  } cases[] = {
      {"", "FOO = 1", "FOO"},
      {"$x", "FOO = 1", "FOO"},  // not "OO"
      {"FOO", "", "FOO"},
      {"$FOO", "", "FOO"},
      {"BAR", "FOO   =   1", "FOO"},
      {"", "", ""},
      {"", "no assignment", std::nullopt},
      {"$x", "use NOSUCHCATEGORY : NOSUCHTEMPLATE", std::nullopt},
  };
  // A non-empty config line decides over the admin name, so "BAR" with "FOO   =   1" gives "FOO";
  // the admin name counts only when the line is empty.
  for (const auto& c : cases) {
    EXPECT_EQ(c.name, quarlo::config_name_to_check(c.admin, c.config))
        << "admin '" << c.admin << "' config '" << c.config << "'";
  }
}

// The word after the question mark matches in either case. Without a colon the pattern defaults to
// ".*", but "?names:" keeps its empty pattern. An unsupported query keeps its whole text as the
// argument, ready for the error answer.
TEST(ConfigValQuery, WordsAndTheirAnswers) {
  const struct {
    const char* name;
    ConfigValQueryKind kind;
    const char* argument;
  } cases[] = {
      {"FOO", ConfigValQueryKind::Parameter, "FOO"},
      {"", ConfigValQueryKind::Parameter, ""},
      {"?names", ConfigValQueryKind::Names, ".*"},
      {"?NAMES", ConfigValQueryKind::Names, ".*"},
      {"?names:^SEC_", ConfigValQueryKind::Names, "^SEC_"},
      {"?names:", ConfigValQueryKind::Names, ""},
      {"?namesX", ConfigValQueryKind::Unsupported, "?namesX"},
      {"?stats", ConfigValQueryKind::Stats, "?stats"},
      {"?foo", ConfigValQueryKind::Unsupported, "?foo"},
      {"?", ConfigValQueryKind::Unsupported, "?"},
  };
  for (const auto& c : cases) {
    const quarlo::ConfigValQuery query = quarlo::classify_config_val_query(c.name);
    EXPECT_EQ(c.kind, query.kind) << c.name;
    EXPECT_EQ(c.argument, query.argument) << c.name;
  }
  EXPECT_EQ("!error:regex:1: missing terminating ]",
            quarlo::config_val_regex_error_text(1, "missing terminating ]"));
  EXPECT_EQ("!error:unsup:1: '?foo' is not supported", quarlo::config_val_unsupported_text("?foo"));
  // A second count of zero is left out together with its slash.
  EXPECT_EQ("3", quarlo::config_val_use_count_text(3, 0));
  EXPECT_EQ("3 / 2", quarlo::config_val_use_count_text(3, 2));
}

}  // namespace
}  // namespace admin_request_texts_test
