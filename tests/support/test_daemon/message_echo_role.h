// The test daemon as the peer of messages: TESTD_MSG_ECHO reads two records
// and writes them back on the same connection, so a TwoJovalinMsg gets its
// reply. Each accepted request logs "test daemon: message echo <n>".
#pragma once

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

void register_message_echo_role(quarlo::DaemonCore& core);

}  // namespace quarlo_test
