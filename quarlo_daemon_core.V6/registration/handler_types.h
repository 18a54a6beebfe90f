// The handler types and numbers every table of the daemon core shares:
// what a command, socket, signal, reaper or pipe handler looks like, the
// readiness a socket or pipe handler waits for, and the signal numbers and
// operations the signal table treats specially.
#pragma once

#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace quarlo {

// Operations of HandleSig.
constexpr int SIG_OP_RAISE = 1;
constexpr int SIG_OP_BLOCK = 2;
constexpr int SIG_OP_UNBLOCK = 3;
// Which readiness a socket handler waits for.
constexpr int HANDLE_READ = 1;
constexpr int HANDLE_WRITE = 2;
constexpr int HANDLE_READ_WRITE = 3;
// Daemon-core signal numbers the table treats specially.
constexpr int DC_SIGHUP = 1;
constexpr int DC_SIGQUIT = 3;
constexpr int DC_SIGKILL = 9;
constexpr int DC_SIGTERM = 15;
constexpr int DC_SIGCHLD = 17;
constexpr int DC_SIGCONT = 18;
constexpr int DC_SIGSTOP = 19;

using CommandHandler = int (*)(int command, Stream* stream);
using CommandHandlercpp = int (Service::*)(int command, Stream* stream);
using SocketHandlerPlain = int (*)(Stream* stream);
using SignalHandler = int (*)(int signal_number);
using SignalHandlercpp = int (Service::*)(int signal_number);
using TimeSkipFunc = void (*)(void* data, int delta_seconds);
using TimerHandler = void (*)();
using TimerRelease = void (*)(void* data);
using ServiceTimerHandler = DaemonCoreInterface::ServiceTimerHandler;
using ServiceTimerRelease = void (Service::*)(void* data);
using ReaperHandler = int (*)(int pid, int exit_status);
using PipeHandler = int (*)(int pipe_end);
using PipeHandlercpp = int (Service::*)(int pipe_end);
// A thread's body; its result is the thread's exit status.
using ThreadStartFunc = int (*)(void* arg, Stream* sock);

}  // namespace quarlo
