// The I/O fault shim: a library preloaded (LD_PRELOAD) into a program under
// test to make a fault of the host happen for real, in the one call where
// the host would report it. Each fault is set by a variable; without it the
// call is passed on untouched.
//
//   QUARLO_FAULT_READ_PATH=P, QUARLO_FAULT_READ_AFTER=N
//       read() of the file P (the same device and inode, however it was
//       opened) hands out its first N bytes, then fails with EIO, as a disk
//       with a bad block does.
//   QUARLO_FAULT_CLOSE_PATH=P
//       close() and fclose() of the file P close it, then fail with EIO, as
//       a network file system reports a write it lost.
//   QUARLO_FAULT_SLEEP_DIVISOR=D
//       nanosleep() and relative clock_nanosleep() sleep a D-th of the time
//       asked: a program's waits between tries pass quickly while it does
//       exactly what it would.
//
// Under AddressSanitizer the program needs ASAN_OPTIONS to hold
// verify_asan_link_order=0, since this library comes first.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// True when `descriptor` is the file the variable `variable` names.
bool is_named_file(int descriptor, const char* variable) {
  const char* path = getenv(variable);
  if (!path || !*path || descriptor < 0) return false;
  struct stat named, open;
  return stat(path, &named) == 0 && fstat(descriptor, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

std::atomic<int64_t> g_read_from_named{0};

int64_t read_limit() {
  const char* text = getenv("QUARLO_FAULT_READ_AFTER");
  return text ? strtoll(text, nullptr, 10) : 0;
}

timespec divided(const timespec& asked) {
  const char* text = getenv("QUARLO_FAULT_SLEEP_DIVISOR");
  const long long divisor = text ? strtoll(text, nullptr, 10) : 1;
  if (divisor <= 1) return asked;
  const long long nanoseconds =
      (static_cast<long long>(asked.tv_sec) * 1000000000LL + asked.tv_nsec) / divisor;
  timespec cut;
  cut.tv_sec = static_cast<time_t>(nanoseconds / 1000000000LL);
  cut.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
  return cut;
}

}  // namespace

extern "C" {

ssize_t read(int descriptor, void* buffer, size_t count) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if (!is_named_file(descriptor, "QUARLO_FAULT_READ_PATH")) return real(descriptor, buffer, count);
  const int64_t left = read_limit() - g_read_from_named.load();
  if (left <= 0) {
    errno = EIO;
    return -1;
  }
  if (count > static_cast<size_t>(left)) count = static_cast<size_t>(left);
  const ssize_t got = real(descriptor, buffer, count);
  if (got > 0) g_read_from_named += got;
  return got;
}

int close(int descriptor) {
  static const auto real = next<int (*)(int)>("close");
  const bool fail = is_named_file(descriptor, "QUARLO_FAULT_CLOSE_PATH");
  const int result = real(descriptor);
  if (!fail || result != 0) return result;
  errno = EIO;
  return -1;
}

int fclose(FILE* stream) {
  static const auto real = next<int (*)(FILE*)>("fclose");
  const bool fail = stream && is_named_file(fileno(stream), "QUARLO_FAULT_CLOSE_PATH");
  const int result = real(stream);
  if (!fail || result != 0) return result;
  errno = EIO;
  return EOF;
}

int nanosleep(const timespec* asked, timespec* left) {
  static const auto real = next<int (*)(const timespec*, timespec*)>("nanosleep");
  if (!asked) return real(asked, left);
  const timespec cut = divided(*asked);
  const int result = real(&cut, nullptr);
  if (left) *left = timespec{0, 0};
  return result;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* asked, timespec* left) {
  static const auto real =
      next<int (*)(clockid_t, int, const timespec*, timespec*)>("clock_nanosleep");
  if (!asked || (flags & TIMER_ABSTIME) != 0) return real(clock, flags, asked, left);
  const timespec cut = divided(*asked);
  const int result = real(clock, flags, &cut, nullptr);
  if (left) *left = timespec{0, 0};
  return result;
}

}  // extern "C"
