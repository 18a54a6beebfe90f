// Host signals a daemon catches. The handler must be async-signal-safe; the
// disposition of every other signal and the signal mask stay as they are.
#pragma once

namespace quarlo_platform {

// Installs handler for the host signal (SIGHUP 1, SIGQUIT 3, SIGTERM 15 are
// the numbers of the runtime too). False when the host refuses.
bool catch_host_signal(int signal_number, void (*handler)(int));

// Puts the signal's default disposition back.
bool restore_host_signal(int signal_number);

}  // namespace quarlo_platform
