/*
 * Turns the reply records of token, list, approval and claim-agent commands into a result,
 * touching no socket and keeping no state between calls. The token functions look for an error
 * text first and read the answer only when there is none, while the list and approval functions
 * decide by the integer code and use the text as detail. The general token reply is read through
 * the finish reader and its result then narrowed. The claim-agent function hands its error text
 * back through its out parameter and pushes nothing.
 */
#include "quarlo_daemon_client/handle/token_replies.h"

#include <cstdint>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/daemon_types.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

void push_remote_error(ErrorStack* errstack, int code, const std::string& text) {
  if (errstack) errstack->pushEntry("DAEMON", code, text.c_str());
}

// "ErrorString" in a reply: ("DAEMON", ErrorCode or -1, text) pushed.
bool reply_carries_error(const jovalin::Jovalin& reply, ErrorStack* errstack) {
  std::string text;
  // The presence of ErrorString decides, even with an empty text; a reply with just an ErrorCode
  // passes here as no error.
  if (!reply.ComputeAttrString("ErrorString", text)) return false;
  int32_t code = 0;
  // The pushed code is never 0: ErrorString "denied" with ErrorCode 0 goes on the stack as
  // ("DAEMON", -1, "denied").
  if (!reply.ComputeAttrInt("ErrorCode", code) || code == 0) code = -1;
  push_remote_error(errstack, code, text);
  return true;
}

// The daemon's code with its text, "Unknown error." when it has none; the
// text pushed.
std::string push_coded_error(const jovalin::Jovalin& reply, int code, ErrorStack* errstack) {
  std::string text;
  if (!reply.ComputeAttrString("ErrorString", text) || text.empty()) text = "Unknown error.";
  push_remote_error(errstack, code, text);
  return text;
}

}  // namespace

TokenReplyKind interpret_start_token_reply(const jovalin::Jovalin& reply, std::string& token,
                                           std::string& request_id, ErrorStack* errstack) {
  if (reply_carries_error(reply, errstack)) return TokenReplyKind::kError;
  std::string value;
  // An empty Token falls through to RequestId, and a non-empty one wins when both are there. The
  // out strings change only with the matching kind.
  if (reply.ComputeAttrString("Token", value) && !value.empty()) {
    token = value;
    return TokenReplyKind::kToken;
  }
  if (reply.ComputeAttrString("RequestId", value) && !value.empty()) {
    request_id = value;
    return TokenReplyKind::kRequestId;
  }
  return TokenReplyKind::kMalformed;
}

TokenReplyKind interpret_token_reply(const jovalin::Jovalin& reply, std::string& token,
                                     ErrorStack* errstack) {
  std::string value;
  // Read into a local because the finish reader also sets its out string for an empty token. With
  // Token "" it answers kPending, which becomes kMalformed here, and the caller's token keeps its
  // old value.
  const TokenReplyKind kind = interpret_finish_token_reply(reply, value, errstack);
  if (kind == TokenReplyKind::kToken) token = value;
  return kind == TokenReplyKind::kPending ? TokenReplyKind::kMalformed : kind;
}

TokenReplyKind interpret_finish_token_reply(const jovalin::Jovalin& reply, std::string& token,
                                            ErrorStack* errstack) {
  if (reply_carries_error(reply, errstack)) return TokenReplyKind::kError;
  std::string value;
  if (!reply.ComputeAttrString("Token", value)) return TokenReplyKind::kMalformed;
  token = value;
  return token.empty() ? TokenReplyKind::kPending : TokenReplyKind::kToken;
}

ListRecordKind interpret_list_record(const jovalin::Jovalin& record, ErrorStack* errstack) {
  int32_t owner = -1;
  // Only an Owner of integer 0 marks the final record; a record that yields no integer Owner
  // counts as a listed request.
  if (!record.ComputeAttrInt("Owner", owner) || owner != 0) return ListRecordKind::kListed;
  int32_t code = 0;
  if (!record.ComputeAttrInt("ErrorCode", code) || code == 0) return ListRecordKind::kEnd;
  // A code without a text is still a failure.
  const std::string text = push_coded_error(record, code, errstack);
  dprintf(D_FULLDEBUG,
          "Daemon::listTokenRequest() Failed due to remote error: '%s' (error code %lld)\n",
          text.c_str(), static_cast<long long>(code));
  return ListRecordKind::kEndError;
}

ApprovalReplyKind interpret_approval_reply(const jovalin::Jovalin& reply, ErrorStack* errstack) {
  int32_t code = 0;
  // A reply without the code is kept apart from code 0, so a missing result is not taken for an
  // approval.
  if (!reply.ComputeAttrIntExact("ErrorCode", code)) return ApprovalReplyKind::kNoResult;
  if (code == 0) return ApprovalReplyKind::kApproved;
  push_coded_error(reply, code, errstack);
  return ApprovalReplyKind::kError;
}

int interpret_claim_agent_reply(const jovalin::Jovalin& reply, std::string& error_text) {
  std::string result_text;
  if (!reply.ComputeAttrString("Result", result_text)) {
    error_text = "Reply Jovalin does not have Result attribute";
    return CA_INVALID_REPLY;
  }
  const int result = ca_result_for_name(result_text.c_str());
  if (result == CA_SUCCESS) return CA_SUCCESS;
  if (reply.ComputeAttrString("ErrorString", error_text))
    return result == 0 ? CA_INVALID_REPLY : result;
  error_text =
      "Reply Jovalin returned '" + result_text + "' but does not have the ErrorString attribute";
  return result;
}

}  // namespace quarlo
