#include "quarlo_platform/threads/host_signals.h"

#include <signal.h>
#include <unistd.h>

namespace quarlo_platform {

bool catch_host_signal(int signal_number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // A wait cut short is simply waited again by its caller; reads and writes
  // elsewhere carry on.
  action.sa_flags = SA_RESTART;
  return sigaction(signal_number, &action, nullptr) == 0;
}

bool catch_ending_signal_once(int signal_number, void (*handler)(int)) {
  struct sigaction current = {};
  if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
    return false;
  }
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Blocked while the handler runs, the signal raised again from it is
  // delivered when the handler returns, to the default disposition.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  return sigaction(signal_number, &action, nullptr) == 0;
}

void raise_host_signal(int signal_number) { kill(getpid(), signal_number); }

bool restore_host_signal(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  return sigaction(signal_number, &action, nullptr) == 0;
}

}  // namespace quarlo_platform
