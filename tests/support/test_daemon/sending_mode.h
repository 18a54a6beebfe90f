// The test daemon as a sender of messages: with the arguments
//   send <target address> <result file> <class> <command> <count> [together]
// it delivers count messages of the class (command, string, jovalin, two)
// with that command (a name of the command table or a number) to the
// target from its loop, one at a time (the next when the last completed),
// or all at once with "together", each through Daemon::sendMessage on one
// handle, and appends one
// line per completion callback to the result file:
//   "message <n> status=<status> callbacks=<calls> echoed=<0|1>
//    peer=<identity> trust=<handle's trust domain> try_token=<0|1>
//    errors=<error text>"
#pragma once

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

// Whether the arguments ask for sending mode; when they do, the deliveries
// are scheduled on the loop.
bool start_sending_mode(quarlo::DaemonCore& core, int argc, char** argv);

}  // namespace quarlo_test
