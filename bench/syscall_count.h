// System calls a running process makes per unit of work: strace -c -f
// attached to the process (every thread of it) around a callable that does
// `units` of work against it, its table read back and divided.
//
//   SyscallCounts counts = count_syscalls(daemon_pid, 1000, [&] { return run_1000_commands(); });
//   print_syscall_counts("session", counts);
//
// Needs strace and the right to trace the process (root, or the same user
// with ptrace allowed); without them `ok` is false and `why` says why. The
// work runs slower under strace: only the counts mean anything.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench_support {

struct SyscallCounts {
  bool ok = false;
  std::string why;   // when not ok
  double total = 0;  // calls per unit, all kinds together
  // Calls per unit by name, most frequent first.
  std::vector<std::pair<std::string, double>> by_name;
};

namespace syscall_count_detail {

// The rows of strace -c's table: "% time seconds usecs/call calls [errors]
// syscall"; the errors column is empty for calls that never failed.
inline std::vector<std::pair<std::string, long>> read_table(const std::string& path) {
  std::vector<std::pair<std::string, long>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() < 5 || words.size() > 6) continue;
    if (words[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    if (words.back() == "total") continue;
    rows.emplace_back(words.back(), std::atol(words[3].c_str()));
  }
  return rows;
}

}  // namespace syscall_count_detail

// Attaches strace to pid, runs work (which does `units` of work and says
// whether it all went right), detaches and returns the calls per unit.
inline SyscallCounts count_syscalls(pid_t pid, int units, const std::function<bool()>& work) {
  SyscallCounts counts;
  if (units <= 0) {
    counts.why = "no work to count";
    return counts;
  }
  char table[] = "/tmp/syscall-count-XXXXXX";
  const int table_fd = mkstemp(table);
  if (table_fd < 0) {
    counts.why = "no temporary file";
    return counts;
  }
  close(table_fd);
  // strace says on standard error when it has attached: the work starts
  // only then, or its first calls would go uncounted.
  int said[2];
  if (pipe(said) != 0) {
    unlink(table);
    counts.why = "no pipe";
    return counts;
  }
  const std::string pid_text = std::to_string(pid);
  const pid_t tracer = fork();
  if (tracer == 0) {
    dup2(said[1], 2);
    close(said[0]);
    close(said[1]);
    execlp("strace", "strace", "-c", "-f", "-p", pid_text.c_str(), "-o", table,
           static_cast<char*>(nullptr));
    std::fprintf(stderr, "exec strace: %s\n", std::strerror(errno));
    _exit(127);
  }
  close(said[1]);
  std::string told;
  char chunk[256];
  for (ssize_t n; told.find("attached") == std::string::npos &&
                  (n = read(said[0], chunk, sizeof chunk)) > 0;) {
    told.append(chunk, static_cast<size_t>(n));
  }
  if (told.find("attached") == std::string::npos) {
    close(said[0]);
    waitpid(tracer, nullptr, 0);
    unlink(table);
    counts.why = "strace did not attach: " + told;
    return counts;
  }
  const bool worked = work();
  kill(tracer, SIGINT);
  // Drained so that strace never blocks on its parting words.
  while (read(said[0], chunk, sizeof chunk) > 0) {
  }
  close(said[0]);
  int status = 0;
  waitpid(tracer, &status, 0);
  const auto rows = syscall_count_detail::read_table(table);
  unlink(table);
  if (!worked) {
    counts.why = "the work went wrong under strace";
    return counts;
  }
  if (rows.empty()) {
    counts.why = "strace wrote no table";
    return counts;
  }
  for (const auto& [name, calls] : rows) {
    const double per_unit = static_cast<double>(calls) / units;
    counts.by_name.emplace_back(name, per_unit);
    counts.total += per_unit;
  }
  std::sort(counts.by_name.begin(), counts.by_name.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  counts.ok = true;
  return counts;
}

// One line: "label: T calls per command: name n, name n, ...".
inline void print_syscall_counts(const char* label, const SyscallCounts& counts) {
  if (!counts.ok) {
    std::printf("%s: system calls not counted (%s)\n", label, counts.why.c_str());
    return;
  }
  std::printf("%s: %.2f system calls per command:", label, counts.total);
  const char* separator = " ";
  for (const auto& [name, calls] : counts.by_name) {
    std::printf("%s%s %.2f", separator, name.c_str(), calls);
    separator = ", ";
  }
  std::printf("\n");
}

}  // namespace bench_support
