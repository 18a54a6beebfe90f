// The test daemon as a sender of messages: with the arguments
//   send <target address> <result file> <class> <command> <count> [together]
// it delivers count messages of the class (command, string, jovalin, two,
// or alive: a non-blocking ChildAliveMsg with three tries)
// with that command (a name of the command table or a number) to the
// target from its loop, one at a time (the next when the last completed),
// or all at once with "together", each through Daemon::sendMessage on one
// handle, and appends one
// line per completion callback to the result file:
//   "message <n> status=<status> callbacks=<calls> echoed=<0|1>
//    peer=<identity> trust=<handle's trust domain> try_token=<0|1>
//    errors=<error text>"
// Switches of its configuration:
//   TESTD_SEND_GATE=<file>: message n (from 0) goes out only once the file
//     has n lines (checked each second), so a test paces the deliveries;
//   TESTD_SEND_DEADLINE_AFTER=<seconds>: each message's delivery deadline;
//   TESTD_SEND_TIMEOUT=<seconds>: each message's time-out;
//   TESTD_SEND_CANCEL=cancel|quiet: a message written and waiting for its
//     reply is canceled (DCMsg::cancel, or quietly through its callback's
//     cancelPendingMessage(true)), logging "test daemon: canceling message";
//   TESTD_SEND_HOLD_SOCKETS=<n>: before sending, n listening sockets are
//     registered with the core (for the descriptor safety limit) and freed
//     three seconds later ("test daemon: freed the held sockets").
#pragma once

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

// Whether the arguments ask for sending mode; when they do, the deliveries
// are scheduled on the loop.
bool start_sending_mode(quarlo::DaemonCore& core, int argc, char** argv);

}  // namespace quarlo_test
