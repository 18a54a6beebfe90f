// Runs part of a test in a PID namespace of its own, with its own /proc, so
// that process ids and parent links are the namespace's: an orphan's parent
// is 1 there (whatever subreaper the host puts above the test), and the pid
// of the next process can be chosen, which makes a pid reused on purpose.
//
// Inside, process 1 only reaps orphans; the body runs as process 100 in a
// fork of the test program (the processes it makes follow from 101 on) and
// reports what it found on an output descriptor. When the body returns, the
// namespace ends and every process left in it is killed. Making the
// namespace needs root.
#pragma once

#include <functional>
#include <string>

namespace quarlo_test {

struct PidNamespaceRun {
  bool ran = false;  // false: the namespace could not be made, see `problem`
  std::string problem;
  int exit_status = -1;  // the body's result, or 128 + the signal that ended it
  std::string output;    // every byte the body wrote to its output descriptor
};

// Waits at most timeout_ms for the body; past that the whole namespace is
// killed and exit_status says so (128 + SIGKILL).
PidNamespaceRun run_in_pid_namespace(const std::function<int(int out_fd)>& body,
                                     int timeout_ms = 60000);

// Inside the namespace: the next process forked there gets this pid, when
// it is free (ns_last_pid). False when the setting could not be written.
bool set_next_pid(int pid);

}  // namespace quarlo_test
