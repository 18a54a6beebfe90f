// The command numbers only the test daemon answers, outside the command
// table, and the names of the settings that shape it. Shared by the daemon
// and the tests that talk to it.
#pragma once

namespace quarlo_test {

enum TestDaemonCommand : int {
  // Reads a string, answers "echo:" and the string (ALLOW).
  TESTD_ECHO = 90001,
  // Reads a string and keeps the stream; a timer answers "later:" and the
  // string TESTD_KEEP_DELAY seconds later (ALLOW).
  TESTD_KEEP = 90002,
  // Reads an int of milliseconds, sleeps that long (at most 30 s) on the
  // loop, answers "slept:" and the number (ALLOW).
  TESTD_SLOW = 90003,
  // An echo whose row forces authentication (ALLOW).
  TESTD_FORCED = 90004,
  // An echo that waits TESTD_PAYLOAD_WAIT seconds for its body (ALLOW).
  TESTD_PAYLOAD = 90005,
  // Answers the daemon's state as a record (ALLOW): "RegisteredSockets",
  // "SocketsInUse", "OpenDescriptors", "HandlerRuns" (of every handler but
  // this one), "Cycles".
  TESTD_STATE = 90006,
  // Answers "bye" and exits with status 0, so the leak check runs (ALLOW).
  TESTD_EXIT = 90007,
};

}  // namespace quarlo_test
