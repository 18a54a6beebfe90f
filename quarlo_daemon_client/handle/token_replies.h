// What the handle makes of the replies of the token commands and of the
// claim-agent command, apart from the sockets they came on. Remote errors
// go onto the error stack (when one is given) as ("DAEMON", code, text).
#pragma once

#include <string>

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class ErrorStack;

enum class TokenReplyKind {
  kError,      // the daemon's error, pushed
  kToken,      // a non-empty token set
  kRequestId,  // request_id set (start only: approval pending)
  kPending,    // finish only: an empty token, the request still awaits approval
  kMalformed,  // neither error nor answer: no token, or an empty one
};

// A reply of start: an error, a non-empty token, or a non-empty request id.
TokenReplyKind interpret_start_token_reply(const jovalin::Jovalin& reply, std::string& token,
                                           std::string& request_id, ErrorStack* errstack);
// A reply of session token, SciToken exchange or the collector's scheduler
// token: an error, or a non-empty token. An empty token is no answer.
TokenReplyKind interpret_token_reply(const jovalin::Jovalin& reply, std::string& token,
                                     ErrorStack* errstack);
// A reply of finish: an error, the token, or an empty token while the
// request awaits approval (token then set empty).
TokenReplyKind interpret_finish_token_reply(const jovalin::Jovalin& reply, std::string& token,
                                            ErrorStack* errstack);

enum class ListRecordKind {
  kListed,    // a request of the list
  kEnd,       // the final record, no error
  kEndError,  // the final record with the daemon's error, pushed
};
ListRecordKind interpret_list_record(const jovalin::Jovalin& record, ErrorStack* errstack);

enum class ApprovalReplyKind {
  kApproved,
  kError,     // the daemon's error ("Unknown error." without a text), pushed
  kNoResult,  // no integer ErrorCode
};
ApprovalReplyKind interpret_approval_reply(const jovalin::Jovalin& reply, ErrorStack* errstack);

// The claim-agent reply: CA_SUCCESS, or the error code with its text.
int interpret_claim_agent_reply(const jovalin::Jovalin& reply, std::string& error_text);

}  // namespace quarlo
