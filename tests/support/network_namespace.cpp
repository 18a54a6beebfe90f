/*
 * Forks a child that enters a new network namespace, gives one interface the second address and
 * runs the body there, while the parent gathers its output through a pipe. The child sends one
 * marker byte ahead of the body's output to say which interface took the address, and the parent
 * strips it. A reserved exit status tells the parent that the output is a set-up error instead.
 */
#include "tests/support/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/support/forked_output.h"

namespace quarlo_test {

namespace {

// The exit status of a set-up that failed; the output then says why.
constexpr int kNetworkSetupFailed = 198;
// First byte of the output: which interface took the address.
constexpr char kOnDummy = 'd';
constexpr char kOnLoopback = 'l';

// Runs ip with the arguments, its output discarded; true when it succeeded.
bool run_ip(const std::vector<const char*>& arguments) {
  // execvp wants an array of mutable pointers ending in null, hence the casts and the final
  // nullptr.
  std::vector<char*> argv = {const_cast<char*>("ip")};
  for (const char* argument : arguments) argv.push_back(const_cast<char*>(argument));
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execvp("ip", argv.data());
    // Reached only when execvp fails; the nonzero status makes run_ip return false, as a failing
    // ip does.
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[noreturn]] void network_setup_failed(int out_fd, const std::string& why) {
  if (write(out_fd, why.data(), why.size()) < 0) _exit(kNetworkSetupFailed);
  _exit(kNetworkSetupFailed);
}

}  // namespace

NetworkNamespaceRun run_in_network_namespace(const std::string& second_address,
                                             const std::function<int(int out_fd)>& body,
                                             int timeout_ms) {
  NetworkNamespaceRun run;
  if (geteuid() != 0) {
    run.problem = "a network namespace needs root";
    return run;
  }
  int ends[2];
  // Close-on-exec keeps the pipe out of the ip programs, while the forked child still inherits it.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    run.problem = std::string("pipe: ") + strerror(errno);
    return run;
  }
  // Text still buffered here would be copied by the fork and printed again by the child's own
  // fflush.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    run.problem = std::string("fork: ") + strerror(errno);
    close(ends[0]);
    close(ends[1]);
    return run;
  }
  if (child == 0) {
    close(ends[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNET) != 0) {
      network_setup_failed(ends[1], std::string("unshare: ") + strerror(errno));
    }
    if (!run_ip({"link", "set", "lo", "up"})) network_setup_failed(ends[1], "ip: lo up");
    const std::string with_prefix = second_address + "/32";
    char where = kOnDummy;
    // A failure at any of the three steps moves the address to loopback.
    if (!run_ip({"link", "add", "quarlo0", "type", "dummy"}) ||
        !run_ip({"link", "set", "quarlo0", "up"}) ||
        !run_ip({"addr", "add", with_prefix.c_str(), "dev", "quarlo0"})) {
      where = kOnLoopback;
      if (!run_ip({"addr", "add", with_prefix.c_str(), "dev", "lo"})) {
        network_setup_failed(ends[1], "ip: no interface took " + second_address);
      }
    }
    if (write(ends[1], &where, 1) != 1) _exit(kNetworkSetupFailed);
    const int result = body(ends[1]);
    fflush(stdout);
    _exit(result);
  }
  // With this copy left open, the pipe would never reach end of file.
  close(ends[1]);

  const ForkedOutput collected = collect_forked_output(ends[0], child, timeout_ms);
  run.output = collected.output;
  run.exit_status = collected.exit_code;
  // The body must not return 198 itself, or its run is reported as a failed set-up.
  if (run.exit_status == kNetworkSetupFailed) {
    run.problem = run.output;
    run.output.clear();
    return run;
  }
  // Output "dabc" gives interface "quarlo0" and output "abc".
  if (!run.output.empty() && (run.output[0] == kOnDummy || run.output[0] == kOnLoopback)) {
    run.interface = run.output[0] == kOnDummy ? "quarlo0" : "lo";
    run.output.erase(0, 1);
  }
  run.ran = true;
  return run;
}

}  // namespace quarlo_test
