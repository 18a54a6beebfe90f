// The signal-control role of the test daemon (TESTD_SIGNAL_CONTROL true).
//
// TESTD_SIGNAL_CONTROL (ALLOW) reads one string, "<verb> <numbers...>",
// runs the daemon core's operation and answers its result as text:
//   plain <program> [arguments]  a plain child by Create_Process (no command
//                                port); its pid
//   send <pid> <signal>          Send_Signal; 1 or 0
//   async <pid> <signal>         Send_Signal_Async; the message's status
//   fast|graceful|suspend|continue <pid>
//   suspend_thread|continue_thread|kill_thread <tid>
//   thread <signal>              a real thread (FAKE_CREATE_THREAD false)
//                                sends the signal to the own pid; its tid
//   sleeper <ms>                 a real thread that sleeps; its tid
//   gone <pid> <signal>          kills a child, waits until it has ended
//                                (not yet reaped: its record stays), then
//                                Send_Signal; 1, 0, or -1 when it did not end
//   alive <pid>                  the child's keep-alive count and whether it
//                                was found not responding ("<n> <0|1>")
//   child_sock <pid> <name>      setChildSharedPortId; "<1|0> <the child's
//                                recorded address>"
//   refresh_shared_port          refreshSharedPortAddress; the daemon's
//                                public address afterwards
// Plain children's exits are logged as "test daemon: plain child <pid>
// exited with status <n>", threads' as "test daemon: signal thread <tid>
// exited with status <n>" (a sending thread's status is 1 when the signal
// was delivered). SIGUSR1 (10) is registered; its handler logs "test
// daemon: SIGUSR1 handled".
#pragma once

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

// Registers the command when the configuration asks for the role.
void start_signal_control_role(quarlo::DaemonCore& core);

}  // namespace quarlo_test
