// What the socket benchmarks share: a connected loopback TCP pair, and the
// time a writer thread and a reader (on the calling thread) take together.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>
#include <utility>

namespace bench_support {

// Exits when the host refuses the pair.
inline void loopback_pair(int& a, int& b) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    perror("listener");
    exit(1);
  }
  a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(a, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    perror("connect");
    exit(1);
  }
  b = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
}

// The processor time a thread has used, in seconds.
inline double thread_cpu_seconds() {
  timespec now = {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Processor seconds each side used: steadier than elapsed time on a loaded
// machine, where other work takes turns on the same cores.
struct SideTimes {
  double writer = 0;
  double reader = 0;
};

// The first two processors the calling thread may run on, when it may run
// on two or more.
inline bool two_allowed_cpus(const cpu_set_t& allowed, cpu_set_t& first, cpu_set_t& second) {
  int found = 0;
  CPU_ZERO(&first);
  CPU_ZERO(&second);
  for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, found == 0 ? &first : &second);
    ++found;
  }
  return found == 2;
}

// Given two or more processors, the writer runs on the first and the reader
// on the second (the other way round while sides_swapped is set), so that a
// row and its baseline do each side's work on the same core: the cores of a
// shared host are seldom equally fast. Benchmarks swap the sides every other
// repetition, so that neither side's core decides the medians.
inline bool sides_swapped = false;

inline double seconds_of(const std::function<void()>& writer, const std::function<void()>& reader,
                         SideTimes* cpu = nullptr) {
  cpu_set_t allowed, writer_cpu_set, reader_cpu_set;
  const bool pinned = sched_getaffinity(0, sizeof allowed, &allowed) == 0 &&
                      two_allowed_cpus(allowed, writer_cpu_set, reader_cpu_set);
  if (pinned && sides_swapped) std::swap(writer_cpu_set, reader_cpu_set);
  if (pinned) sched_setaffinity(0, sizeof reader_cpu_set, &reader_cpu_set);
  const auto start = std::chrono::steady_clock::now();
  double writer_cpu = 0;
  std::thread write_side([&] {
    if (pinned) pthread_setaffinity_np(pthread_self(), sizeof writer_cpu_set, &writer_cpu_set);
    const double begun = thread_cpu_seconds();
    writer();
    writer_cpu = thread_cpu_seconds() - begun;
  });
  const double begun = thread_cpu_seconds();
  reader();
  const double reader_cpu = thread_cpu_seconds() - begun;
  write_side.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (pinned) sched_setaffinity(0, sizeof allowed, &allowed);
  if (cpu) *cpu = {writer_cpu, reader_cpu};
  return seconds;
}

}  // namespace bench_support
