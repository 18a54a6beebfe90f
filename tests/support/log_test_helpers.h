// Helpers for the logging tests: line splitting, directory listing and a
// child process runner. Scratch directories and file reading: temp_dir.h.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_utils/logging/dprintf.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// The lines of a file that another process writes, once it holds at least
// count of them, or what it holds after about 30 seconds.
inline std::vector<std::string> lines_once_written(const std::string& path, size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    std::ifstream file(path);
    lines = lines_of(std::string(std::istreambuf_iterator<char>(file), {}));
    if (lines.size() >= count) break;
    usleep(100 * 1000);
  }
  return lines;
}

inline std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Child processes that each run an action when told to, one at a time, so
// a test can order what several processes do. Child i runs act(i, step) for
// every step it is sent and reports back before the parent goes on.
class StepWriters {
 public:
  StepWriters(int count, std::function<void(int writer, int step)> act) {
    for (int i = 0; i < count; ++i) {
      int to_child[2];
      int from_child[2];
      if (pipe(to_child) != 0 || pipe(from_child) != 0) abort();
      const pid_t pid = fork();
      if (pid == 0) {
        close(to_child[1]);
        close(from_child[0]);
        unsigned char step = 0;
        while (read(to_child[0], &step, 1) == 1 && step != 0xFF) {
          act(i, step);
          if (write(from_child[1], "k", 1) != 1) _exit(3);
        }
        _exit(0);
      }
      close(to_child[0]);
      close(from_child[1]);
      children_.push_back(Child{pid, to_child[1], from_child[0]});
    }
  }
  ~StepWriters() { finish(); }
  // Child i runs one step; false when it died on the way.
  bool run(int i, int step) {
    const unsigned char byte = static_cast<unsigned char>(step);
    char reply = 0;
    return write(children_[i].to, &byte, 1) == 1 && read(children_[i].from, &reply, 1) == 1;
  }
  // Ends every child; true when all of them exited with status 0.
  bool finish() {
    bool ok = true;
    for (Child& c : children_) {
      if (c.pid < 0) continue;
      const unsigned char stop = 0xFF;
      if (write(c.to, &stop, 1) != 1) ok = false;
      close(c.to);
      close(c.from);
      int status = 0;
      waitpid(c.pid, &status, 0);
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      c.pid = -1;
    }
    return ok;
  }

 private:
  struct Child {
    pid_t pid;
    int to;
    int from;
  };
  std::vector<Child> children_;
};

// Runs body in a child process; returns the child's wait status.
inline int run_in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Forks writers that each log `lines` numbered lines to the shared log.
inline void run_writers(int writers, int lines) {
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < lines; ++i)
        quarlo::dprintf(quarlo::D_ALWAYS, "writer %d line %d\n", w, i);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace quarlo_test
