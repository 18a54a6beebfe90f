// The transfer-queue manager role of the test daemon
// (TESTD_TRANSFER_QUEUE_MANAGER true): TRANSFER_QUEUE_REQUEST answered as a
// script of the test says, and TESTD_TRANSFER_QUEUE, which scripts the role
// and reports what it saw.
//
// Each request takes the next action of the script ("grant" once the
// script is used up):
//   grant            Result 1, no ReportInterval
//   grant:<n>        Result 1, ReportInterval n
//   reject:<text>    Result 0, ErrorString text
//   noresult         a reply without Result (ErrorString "busy" and the
//                    private ClaimId "claim-secret")
//   close            the request read, the connection closed unanswered
//   reset            the connection reset right after the command, before
//                    the request is read
//   hold             the request read and never answered
// A granted or held connection stays open: its report lines and the
// disconnect string are recorded until the client closes it or the test
// drops it.
//
// TESTD_TRANSFER_QUEUE reads one string and answers the role's state
// record after acting on it: "script <action>|<action>|..." replaces the
// script, "drop" closes every open connection (a manager that dies or
// revokes its slots), "clear" forgets the script and what was recorded,
// anything else only asks. The record: "Connections" (requests taken),
// "Open" (connections held now), "Request<i>" (each request record in the
// classic text form, its lines joined by "; "), "Reports" and "Report<i>" (every report line, in
// order), "Disconnects" (empty strings received).
#pragma once

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

// Registers the two commands when the configuration asks for the role.
void start_transfer_queue_manager_role(quarlo::DaemonCore& core);

}  // namespace quarlo_test
