// The claim-agent role of the test daemon and its scripted misbehaviour on
// the daemon's own commands, each switched on by a setting:
// - TESTD_CLAIM_AGENT true: CA_CMD (ALLOW) and CA_AUTH_CMD (ALLOW, forced
//   authentication) read one request record and answer one reply record
//   scripted by the request itself: each attribute "Reply_<Name>" becomes
//   "<Name>" of the reply, which also carries "Command" (the number
//   received), "RequestMyType" and "RequestTargetType".
// - TESTD_INSTANCE_BYTES n: DC_QUERY_INSTANCE answers n bytes of 'i'
//   instead of the instance id.
// - TESTD_TOKEN_FAULT "die", "garbage", "empty", "endless", "huge" or
//   "trickle": every token command reads its request and then the daemon is
//   killed (SIGKILL), or answers bytes that are no record, or a record whose
//   Token is empty, or 2000 records (RequestId only), each a message, and
//   no end of a list; or twelve records of 60 MB each, a message each; or a
//   small record every TESTD_TOKEN_TRICKLE_MS milliseconds (15000), 2000
//   of them.
#pragma once

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

void start_claim_agent_role(quarlo::DaemonCore& core);

}  // namespace quarlo_test
