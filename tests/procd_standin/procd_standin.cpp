// A stand-in for the process-tracking daemon, built from the project's own
// family tracking: it serves the daemon's requests with ProcFamilyDirect on
// the named pipe given by -A, and closes its standard error once it listens.
// Its families live on a daemon core of its own, whose loop it turns between
// requests, so their snapshot timers fire and their signals take the core's
// way.
//
// Modes, from the environment:
//   PROCD_STANDIN_FAIL=text   writes the text on standard error, then waits
//                             (a minute at most) to be shut down
//   PROCD_STANDIN_FAIL_ONCE=f with FAIL: fails only while file f does not
//                             exist, and makes it
//   PROCD_STANDIN_SILENT=1    closes every connection without an answer
//   PROCD_STANDIN_STALL=1     holds every connection open, never answering
// Every other option is accepted and ignored.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_platform/named_pipes/named_pipes.h"
#include "quarlo_procd/proc_family_direct.h"

namespace {

bool read_words(int fd, int32_t* out, int count) {
  uint32_t error = 0;
  return quarlo_platform::named_pipe_read(fd, out, sizeof(int32_t) * count, &error);
}

bool read_text(int fd, std::string& text) {
  int32_t length = 0;
  if (!read_words(fd, &length, 1) || length <= 0 || length > 65536) return false;
  text.assign(static_cast<size_t>(length), '\0');
  uint32_t error = 0;
  return quarlo_platform::named_pipe_read(fd, text.data(), text.size(), &error);
}

// Serves one connection; false when the daemon is told to exit.
bool serve(int fd, quarlo::ProcFamilyDirect& direct) {
  int32_t command = -1;
  if (!read_words(fd, &command, 1)) return true;
  std::string reply;
  auto answer = [&reply](bool ok) {
    int32_t code = ok ? 0 : 5;
    reply.assign(reinterpret_cast<const char*>(&code), 4);
  };
  int32_t args[3] = {0, 0, 0};
  bool keep_running = true;
  switch (command) {
    case 0:
      answer(read_words(fd, args, 3) && direct.register_subfamily(args[0], args[1], args[2]));
      break;
    case 1: {
      quarlo::PidEnvID ancestry;
      uint32_t error = 0;
      answer(read_words(fd, args, 2) && args[1] == static_cast<int32_t>(sizeof ancestry) &&
             quarlo_platform::named_pipe_read(fd, &ancestry, sizeof ancestry, &error) &&
             direct.track_family_via_environment(args[0], ancestry));
      break;
    }
    case 2:
    case 5: {
      std::string text;
      bool ok = read_words(fd, args, 1) && read_text(fd, text);
      answer(ok && (command == 2 ? direct.track_family_via_login(args[0], text.c_str())
                                 : direct.use_glexec_for_family(args[0], text.c_str())));
      break;
    }
    case 6: answer(read_words(fd, args, 2) && direct.signal_process(args[0], args[1])); break;
    case 7: answer(read_words(fd, args, 1) && direct.suspend_family(args[0])); break;
    case 8: answer(read_words(fd, args, 1) && direct.continue_family(args[0])); break;
    case 9: answer(read_words(fd, args, 1) && direct.kill_family(args[0])); break;
    case 10: {
      quarlo::FamilyUsage usage{};
      bool ok = read_words(fd, args, 1) && direct.get_usage(args[0], usage, false);
      answer(ok);
      if (ok) reply.append(reinterpret_cast<const char*>(&usage), sizeof usage);
      break;
    }
    case 11: answer(read_words(fd, args, 1) && direct.unregister_subfamily(args[0])); break;
    case 12: answer(true); break;
    case 13:
      answer(read_words(fd, args, 1));
      reply.append(4, '\0');  // no families
      break;
    case 14:
      answer(true);
      keep_running = false;
      break;
    default: answer(false);
  }
  uint32_t error = 0;
  quarlo_platform::named_pipe_write(fd, reply.data(), reply.size(), &error);
  return keep_running;
}

}  // namespace

int main(int argc, char** argv) {
  const char* address = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-A") == 0) address = argv[i + 1];
  }
  if (const char* text = getenv("PROCD_STANDIN_FAIL")) {
    const char* once = getenv("PROCD_STANDIN_FAIL_ONCE");
    if (!once || open(once, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) >= 0) {
      // Lingers, so that only its starter's shutdown ends it soon, or its
      // starter's exit: a starter that gives up and exits must not leave it
      // holding the test's output open for the whole minute. The starter is
      // watched before the error goes out, since reading it is what makes
      // the starter give up; watched after, a starter already gone left the
      // stand-in under a new parent for the whole minute.
      const pid_t starter = getppid();
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != starter) return 2;
      if (write(2, text, strlen(text)) < 0) return 2;
      alarm(60);
      for (;;) pause();
    }
  }
  if (!address) {
    fputs("no -A address", stderr);
    return 1;
  }
  uint32_t error = 0;
  int listener = quarlo_platform::named_pipe_listen(address, &error);
  if (listener < 0) {
    fprintf(stderr, "cannot listen on %s: error %u", address, error);
    return 1;
  }
  const bool silent = getenv("PROCD_STANDIN_SILENT") != nullptr;
  const bool stall = getenv("PROCD_STANDIN_STALL") != nullptr;
  // A stalled daemon still ends on its own in the end.
  if (stall) alarm(60);
  std::vector<int> held;
  // Ready: the starter reads the end of standard error. Requests wait in
  // the listener's backlog while the core is made.
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 2);
  close(null_fd);
  quarlo::DaemonCore core;
  quarlo::daemonCore = &core;
  quarlo::ProcFamilyDirect direct;

  for (;;) {
    // The loop runs what is due (snapshots) at least every 100 ms.
    core.runOnce(0);
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 100) != 1) continue;
    int fd = quarlo_platform::named_pipe_accept(listener, &error);
    if (fd < 0) continue;
    if (stall) {
      held.push_back(fd);
      continue;
    }
    bool keep_running = silent || serve(fd, direct);
    quarlo_platform::named_pipe_close(fd);
    if (!keep_running) break;
  }
  quarlo_platform::named_pipe_close(listener);
  return 0;
}
