// The child probe: a program tests start as a child to see what it got. It
// writes what it sees to a file, one "name value" line each, then does what
// it is told.
//
//   child_probe REPORT [--var NAME]... [--marker FILE] [--sleep MS]
//               [--segv] [--exit CODE] [argument]...
//
// REPORT lines: "argc N", "arg I TEXT", "var NAME VALUE" (or "unset NAME"),
// "fds 0 1 2 ..." (open descriptors), "pid N", "ppid N", "pgid N",
// "nice N", "cpus 0 1 ...", "uid N", "gid N", "groups N ...", "cwd PATH",
// then "end". The report is complete before the marker file is made, the
// sleep starts or the probe exits. --segv ends it by a fault.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string open_descriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return "?";
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  std::string out;
  for (size_t i = 0; i < fds.size(); ++i) {
    // readdir gives them in order on /proc; keep it simple.
    if (i) out += ' ';
    out += std::to_string(fds[i]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> vars;
  std::string marker;
  long sleep_ms = 0;
  int exit_code = 0;
  bool segv = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--var" && i + 1 < argc) {
      vars.push_back(argv[++i]);
    } else if (arg == "--marker" && i + 1 < argc) {
      marker = argv[++i];
    } else if (arg == "--sleep" && i + 1 < argc) {
      sleep_ms = std::atol(argv[++i]);
    } else if (arg == "--exit" && i + 1 < argc) {
      exit_code = std::atoi(argv[++i]);
    } else if (arg == "--segv") {
      segv = true;
    }
  }
  // The descriptors are read before the report is opened.
  const std::string fds = open_descriptors();
  const std::string report_path = argv[1];
  const std::string partial = report_path + ".part";
  FILE* out = std::fopen(partial.c_str(), "w");
  if (!out) return 2;
  std::fprintf(out, "argc %d\n", argc);
  for (int i = 0; i < argc; ++i) std::fprintf(out, "arg %d %s\n", i, argv[i]);
  for (const std::string& name : vars) {
    const char* value = std::getenv(name.c_str());
    if (value) {
      std::fprintf(out, "var %s %s\n", name.c_str(), value);
    } else {
      std::fprintf(out, "unset %s\n", name.c_str());
    }
  }
  std::fprintf(out, "fds %s\n", fds.c_str());
  std::fprintf(out, "pid %d\nppid %d\npgid %d\n", getpid(), getppid(), getpgid(0));
  errno = 0;
  std::fprintf(out, "nice %d\n", getpriority(PRIO_PROCESS, 0));
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::string cpus;
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &mask)) continue;
      if (!cpus.empty()) cpus += ' ';
      cpus += std::to_string(cpu);
    }
  }
  std::fprintf(out, "cpus %s\n", cpus.c_str());
  std::fprintf(out, "uid %u\ngid %u\n", getuid(), getgid());
  gid_t groups[64];
  const int count = getgroups(64, groups);
  std::fprintf(out, "groups");
  for (int i = 0; i < count; ++i) std::fprintf(out, " %u", groups[i]);
  std::fprintf(out, "\n");
  char cwd[4096];
  std::fprintf(out, "cwd %s\nend\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  std::fclose(out);
  // Whole or not at all: the test reads the report only once it is there.
  std::rename(partial.c_str(), report_path.c_str());
  if (!marker.empty()) {
    FILE* mark = std::fopen(marker.c_str(), "w");
    if (mark) std::fclose(mark);
  }
  if (sleep_ms > 0) usleep(static_cast<useconds_t>(sleep_ms) * 1000);
  if (segv) raise(SIGSEGV);
  return exit_code;
}
