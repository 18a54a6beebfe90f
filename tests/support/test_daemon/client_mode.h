// The test daemon as a client: with the arguments
//   client <target address> <result file> <command> ...
// it starts each command (a name of the command table or a number) on the
// target from its loop, without blocking, through a daemon handle, and
// appends one line per event to the result file:
//   "returned <command> <start result>" when startCommandAsync returns,
//   "callback <command> success=<0|1> socket=<0|1> errors=<error stack>"
// each time a command's completion callback runs. A started command's
// socket gets its end of message and is closed. TESTD_CLIENT_GATE holds
// the starts back until that file exists; TESTD_CLIENT_DEADLINE gives each
// command's socket a deadline that many seconds after its start;
// TESTD_CLIENT_EXIT_WHEN_DONE ends the program once every command has had
// its callback (status 0 when each succeeded, else 1), and says each failure
// on standard error with its cause where the socket knows it: the host's
// reason a connect failed, or a daemon that hung up on the command without
// a word, as it does with a command it has no handler for.
#pragma once

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

// Whether the arguments ask for client mode; when they do, the starts are
// scheduled on the loop.
bool start_client_mode(quarlo::DaemonCore& core, int argc, char** argv);

}  // namespace quarlo_test
