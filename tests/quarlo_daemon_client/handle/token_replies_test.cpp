// The handle's reading of token and claim-agent replies, as tables of
// reply records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/handle/token_replies.h"
#include "quarlo_utils/errors/error_stack.h"

namespace token_replies_test {
namespace {

using namespace quarlo;

// Each string is one "Name = expression" assignment. A text that does not parse fails the test and
// is printed, but the loop goes on, so the record is then short of that attribute.
jovalin::Jovalin reply_of(const std::vector<std::string>& lines) {
  jovalin::Jovalin record;
  for (const std::string& line : lines) EXPECT_TRUE(record.InsertAssignmentText(line)) << line;
  return record;
}

// The newest entry as "code:message", "" for none.
std::string newest(const ErrorStack& errors) {
  // The check on an empty stack comes first because entry 0 exists only once something was pushed.
  if (errors.isEmpty()) return "";
  return std::to_string(errors.codeAt(0)) + ":" + errors.messageAt(0);
}

TEST(TokenReplies, StartReplies) {
  // The rows fix which attribute wins. An ErrorString beats a token even when both are there, a
  // non-empty token beats the request id, which is then left unset, and an empty token with an id
  // gives kRequestId. An error whose code is missing or 0 is reported as -1, so it can't pass for
  // success. Token = 3 is not a string and counts as no token.
  const struct {
    std::vector<std::string> reply;
    TokenReplyKind kind;
    const char* token;
    const char* request_id;
    const char* error;
  } cases[] = {
      {{"Token = \"t\"", "RequestId = \"0000001\""}, TokenReplyKind::kToken, "t", "", ""},
      {{"Token = \"\"", "RequestId = \"0000001\""}, TokenReplyKind::kRequestId, "", "0000001", ""},
      {{"ErrorString = \"no\"", "ErrorCode = 7", "Token = \"t\""},
       TokenReplyKind::kError,
       "",
       "",
       "7:no"},
      {{"ErrorString = \"no\""}, TokenReplyKind::kError, "", "", "-1:no"},
      {{"ErrorString = \"no\"", "ErrorCode = 0"}, TokenReplyKind::kError, "", "", "-1:no"},
      {{"Token = 3", "RequestId = \"\""}, TokenReplyKind::kMalformed, "", "", ""},
      {{}, TokenReplyKind::kMalformed, "", "", ""},
  };
  // The stack and both strings are new for each row, so an expected "" shows that this reply set
  // nothing, not that an old value was cleared.
  for (const auto& c : cases) {
    ErrorStack errors;
    std::string token;
    std::string request_id;
    EXPECT_EQ(c.kind, interpret_start_token_reply(reply_of(c.reply), token, request_id, &errors));
    EXPECT_EQ(c.token, token);
    EXPECT_EQ(c.request_id, request_id);
    EXPECT_EQ(c.error, newest(errors));
    // The error stack is optional: without one the same reply must still give the same kind.
    EXPECT_EQ(c.kind, interpret_start_token_reply(reply_of(c.reply), token, request_id, nullptr));
  }
  // Finish takes an empty token for a request still waiting for approval;
  // to every other caller an empty token is no token, and the token given
  // is left as it was.
  std::string token = "x";
  // The token starts as "x" so that the clearing shows: a pending reply empties it, and the kind
  // alone tells pending from malformed.
  EXPECT_EQ(TokenReplyKind::kPending,
            interpret_finish_token_reply(reply_of({"Token = \"\""}), token, nullptr));
  EXPECT_EQ("", token);
  EXPECT_EQ(TokenReplyKind::kToken,
            interpret_finish_token_reply(reply_of({"Token = \"t\""}), token, nullptr));
  EXPECT_EQ("t", token);
  // An absent Token is malformed here, while an empty one is pending.
  EXPECT_EQ(TokenReplyKind::kMalformed, interpret_finish_token_reply(reply_of({}), token, nullptr));
  // Set again because the calls above left "t" in it, and the next check needs a known old value.
  token = "x";
  EXPECT_EQ(TokenReplyKind::kMalformed,
            interpret_token_reply(reply_of({"Token = \"\""}), token, nullptr));
  EXPECT_EQ("x", token);
  EXPECT_EQ(TokenReplyKind::kMalformed, interpret_token_reply(reply_of({}), token, nullptr));
  EXPECT_EQ(TokenReplyKind::kToken,
            interpret_token_reply(reply_of({"Token = \"t2\""}), token, nullptr));
  EXPECT_EQ("t2", token);
}

TEST(TokenReplies, ListRecordsAndApprovals) {
  // An Owner equal to the integer 0 marks the end of the list; a record with another Owner, or
  // with none, is an entry. On the end record ErrorCode decides: absent or 0 is a normal end, any
  // other value is an error.
  const struct {
    std::vector<std::string> record;
    ListRecordKind kind;
    const char* error;
  } list[] = {
      {{"RequestId = \"1\""}, ListRecordKind::kListed, ""},
      {{"Owner = 1"}, ListRecordKind::kListed, ""},
      {{"Owner = 0"}, ListRecordKind::kEnd, ""},
      {{"Owner = 0", "ErrorCode = 0"}, ListRecordKind::kEnd, ""},
      {{"Owner = 0", "ErrorCode = 2", "ErrorString = \"bad\""}, ListRecordKind::kEndError, "2:bad"},
      // A code without its text still fails.
      {{"Owner = 0", "ErrorCode = 2"}, ListRecordKind::kEndError, "2:Unknown error."},
  };
  for (const auto& c : list) {
    ErrorStack errors;
    EXPECT_EQ(c.kind, interpret_list_record(reply_of(c.record), &errors));
    EXPECT_EQ(c.error, newest(errors));
  }
  // The result hangs on an integer ErrorCode. The string "5" counts as no code, so that reply
  // gives kNoResult and pushes no error, just like an empty record. An empty ErrorString is
  // replaced by the default text.
  const struct {
    std::vector<std::string> reply;
    ApprovalReplyKind kind;
    const char* error;
  } approvals[] = {
      {{"ErrorCode = 0"}, ApprovalReplyKind::kApproved, ""},
      {{"ErrorCode = 5", "ErrorString = \"Request unknown.\""},
       ApprovalReplyKind::kError,
       "5:Request unknown."},
      {{"ErrorCode = 5", "ErrorString = \"\""}, ApprovalReplyKind::kError, "5:Unknown error."},
      {{"ErrorCode = \"5\""}, ApprovalReplyKind::kNoResult, ""},
      {{}, ApprovalReplyKind::kNoResult, ""},
  };
  for (const auto& c : approvals) {
    ErrorStack errors;
    EXPECT_EQ(c.kind, interpret_approval_reply(reply_of(c.reply), &errors));
    EXPECT_EQ(c.error, newest(errors));
  }
}

}  // namespace
}  // namespace token_replies_test
