// A broker that lies (TESTD_RLB_SCRIPT): RLB_REGISTER answered by scripted
// records on the kept registration connection, for the targets' handling
// of records no real broker sends.
//   "no_rlbid"    a registration reply without RLBID;
//   "bad_request" a good reply, then a forwarded request without
//                 MyAddress, then one without RequestID, then a heartbeat;
//   "half_record" a good reply, then the start of a record and no more.
// Each registration logs "test daemon: scripted broker <n>".
#pragma once

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

void start_broker_script_role(quarlo::DaemonCore& core);

}  // namespace quarlo_test
