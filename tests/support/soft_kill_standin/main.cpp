// The soft-kill stand-in: the program daemons run to ask a plain process
// to exit, for tests. The system ships no such program.
//
//   soft_kill_standin PID [LOG]
//
// Sends SIGTERM to PID and, when LOG is given, appends "soft kill PID" and
// the outcome to it. Refuses pids below 2 (exit 2: 0 and 1 would reach a
// process group or init); exit 1 when the signal could not be sent, 0 when
// it was.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: soft_kill_standin PID [LOG]\n");
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(argv[1], &end, 10);
  if (errno != 0 || *end != '\0' || pid < 2 || pid > 0x7fffffffL) {
    std::fprintf(stderr, "soft_kill_standin: refusing pid '%s'\n", argv[1]);
    return 2;
  }
  const int result = ::kill(static_cast<pid_t>(pid), SIGTERM);
  const int error = errno;
  if (argc > 2) {
    if (FILE* log = std::fopen(argv[2], "a")) {
      std::fprintf(log, "soft kill %ld %s\n", pid, result == 0 ? "sent" : std::strerror(error));
      std::fclose(log);
    }
  }
  return result == 0 ? 0 : 1;
}
