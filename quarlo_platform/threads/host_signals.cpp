#include "quarlo_platform/threads/host_signals.h"

#include <signal.h>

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

bool restore_host_signal(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  return sigaction(signal_number, &action, nullptr) == 0;
}

}  // namespace quarlo_platform
