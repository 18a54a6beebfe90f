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
  // An echo of its body that then reads a second string on the same
  // connection, waited for on the loop, and answers "second:<string>"
  // (ALLOW; its body waits TESTD_PAYLOAD_WAIT seconds).
  TESTD_TWICE = 90012,
  // Answers the daemon's state as a record (ALLOW): "RegisteredSockets",
  // "SocketsInUse", "OpenDescriptors", "HandlerRuns" (of every handler but
  // this one), "Cycles", "Timers" (the descriptions of the timers, joined
  // by ","), "StartTime", "RunForDeadline", "SoftDescriptorLimit", and
  // "Env_<NAME>" for each variable of kReportedEnvironment that is set, and
  // the shared-port attributes (shared_port_server.h) and what the daemon
  // took over from a parent daemon (inheritance_state.h).
  // It also logs the daemon core's tables. A daemon that keeps statistics
  // adds them as it publishes them (STATISTICS_TO_PUBLISH) and, while it
  // monitors itself, the self-monitor's attributes (verbose with
  // TESTD_STATE_VERBOSE true).
  TESTD_STATE = 90006,
  // Answers "bye" and leaves through daemon_exit(0), so the leak check
  // runs (ALLOW).
  TESTD_EXIT = 90007,
  // Runs daemon_reconfig and answers "reconfigured" (ALLOW).
  TESTD_RECONFIG = 90008,
  // Reads an int status and an int flag, answers "bye"; with the flag set
  // the daemon first begins a graceful shutdown that clears its wish to be
  // restarted; then daemon_exit(status) (ALLOW).
  TESTD_EXIT_WITH = 90009,
  // Starts a child daemon and talks to it on its session; registered with
  // TESTD_SPAWN_CHILDREN true (child_daemon_spawner.h) (ALLOW).
  TESTD_SPAWN_CHILD = 90010,
  // The message echo role (message_echo_role.h): reads two records and
  // writes them back, each with "Echoed" = true; TESTD_MSG_ECHO_HANGUP
  // true reads and hangs up, TESTD_MSG_ECHO_WAIT_MS waits on the loop
  // before answering (ALLOW).
  TESTD_MSG_ECHO = 90011,
  // Scripts the transfer-queue manager role and answers its state record;
  // registered with TESTD_TRANSFER_QUEUE_MANAGER true
  // (transfer_queue_manager_role.h) (ALLOW).
  TESTD_TRANSFER_QUEUE = 90014,
  // Signals and process control through the daemon core; registered with
  // TESTD_SIGNAL_CONTROL true (signal_control_role.h) (ALLOW).
  TESTD_SIGNAL_CONTROL = 90084,
  // Scripts the collector role and answers its state record; registered
  // with TESTD_COLLECTOR true (collector_role.h) (ALLOW).
  TESTD_COLLECTOR = 90085,
};

// Seconds a command of the test daemon whose handler reads a body waits on
// the loop for it to be whole (the exchange's deadline binds first): a
// client slow to send its body holds up no other.
inline constexpr int kBodyWaitSeconds = 120;

// The environment variable naming the subsystem type the daemon runs as
// (SCHEDD, MASTER, COLLECTOR, NEGOTIATOR, STARTD or TOOL); DAEMON without.
inline constexpr const char* kSubsystemTypeVariable = "TESTD_SUBSYSTEM_TYPE";

// The environment the state record reports.
inline constexpr const char* kReportedEnvironment[] = {
    "QUARLO_INHERIT",
    "QUARLO_PRIVATE_INHERIT",
    "QUARLO_PARENT_ID",
    "QUARLO_CONFIG",
    "_quarlo_LOG",
    "_quarlo_SPOOL",
    "_quarlo_EXECUTE",
    "_quarlo_STARTD_NAME",
    "_quarlo_ALREADY_CREATED_LOCAL_DYNAMIC_DIRECTORIES"};

}  // namespace quarlo_test
