// Host signals a daemon catches, and the ending signals a tool catches once to
// tidy up before it ends as the signal would end it. The handler must be
// async-signal-safe; the disposition of every other signal and the signal
// mask stay as they are.
#pragma once

namespace quarlo_platform {

// Installs handler for the host signal (SIGHUP 1, SIGQUIT 3, SIGTERM 15 are
// the numbers of the runtime too). False when the host refuses.
bool catch_host_signal(int signal_number, void (*handler)(int));

// Installs handler for one delivery of a signal whose disposition is the
// default: the handler runs with the default back in place, so raising the
// signal again from it ends the process as the signal alone would have. A
// signal the process was started ignoring stays ignored. False when nothing
// was installed.
bool catch_ending_signal_once(int signal_number, void (*handler)(int));

// Sends the signal to the calling process; async-signal-safe.
void raise_host_signal(int signal_number);

// Puts the signal's default disposition back.
bool restore_host_signal(int signal_number);

}  // namespace quarlo_platform
