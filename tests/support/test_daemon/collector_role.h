// The collector role of the test daemon (TESTD_COLLECTOR true): a stand-in
// for the collector, a daemon outside the system, built on the project's
// record code.
//
// Updates (UPDATE_*_AD), registered at the level TESTD_COLLECTOR_UPDATE_LEVEL
// names (ALLOW without): the record, and a second (private) record when the
// message holds one, stored under the record's identity (Name, MyType and
// Machine, as the sequence table keys it), replacing what was stored under
// it. A TCP update connection stays open for further updates: each is the
// command as an int, the record(s) and the end of message.
//
// Queries (QUERY_*_ADS): the query record read (in a parallel region, so
// that on a worker pool a stalled client holds up no other), then every
// stored record that it matches one way (the private records for
// QUERY_STARTD_PVT_ADS),
// in the order first stored, at most LimitResults of them, each cut to the
// Projection's attributes when one is given; each answered as the int 1
// and the record, then the int 0 and the end of message.
//
// IMPERSONATION_TOKEN_REQUEST: the request record read and kept, the
// scripted reply record sent.
//
// TESTD_COLLECTOR reads one string and answers the role's state record
// after acting on it:
//   "fault none"            answer as above (the default)
//   "fault slow:<ms>"       wait that long before answering a query
//   "fault close:<n>"       close a query's connection after n records
//   "fault garbage"         answer a query with bytes that are no reply
//   "fault flood:<n>"       answer a query with n copies of one small
//                           record (Name "f"), past any LimitResults
//   "token <n>=<v>;..."     the token reply: ErrorCode an integer, every
//                           other attribute a string; empty: an empty record
//   "drop"                  close the kept update connections (a restart)
//   "clear"                 forget the records, the counts, the fault and
//                           the token reply
//   anything else           only asks
// The state record: "Connections" (command connections taken, a kept TCP
// update connection counted once), "Commands" (updates and queries taken),
// "Updates", "Queries", "Records" (identities stored), "Kept" (update
// connections open), "TokenRequest" (the last token request record, lines
// joined by "; "), and for each stored
// identity in order "Record<i>" (the public record in the classic text
// form, lines joined by "; ") and "Private<i>" ("<none>" without one).
#pragma once

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

// Registers the commands when the configuration asks for the role.
void start_collector_role(quarlo::DaemonCore& core);

}  // namespace quarlo_test
