// Runs part of a test in a network namespace of its own, so that a test
// may give this machine a second address without any traffic leaving it.
// Inside, the loopback interface is up and the second address is on a dummy
// interface, or, on a kernel without the dummy type, on the loopback
// interface itself; either way it is an address of this machine only.
//
// The body runs in a fork of the test program and reports what it found on
// an output descriptor; its result is the run's exit status. Making the
// namespace needs root.
#pragma once

#include <functional>
#include <string>

namespace quarlo_test {

struct NetworkNamespaceRun {
  bool ran = false;  // false: the namespace could not be made, see `problem`
  std::string problem;
  int exit_status = -1;   // the body's result, or 128 + the signal that ended it
  std::string output;     // every byte the body wrote to its output descriptor
  std::string interface;  // where the second address went ("quarlo0" or "lo")
};

// second_address is an IPv4 address text ("10.77.0.1"). Waits at most
// timeout_ms for the body; past that it is killed (128 + SIGKILL).
NetworkNamespaceRun run_in_network_namespace(const std::string& second_address,
                                             const std::function<int(int out_fd)>& body,
                                             int timeout_ms = 60000);

}  // namespace quarlo_test
