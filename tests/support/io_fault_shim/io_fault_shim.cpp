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
//   QUARLO_FAULT_CLOSE_IN=D
//       the same for every file in the folder D, whatever its name: for a
//       program that writes to a file of its own making there.
//   QUARLO_FAULT_WRITE_IN=D, QUARLO_FAULT_WRITE_AFTER=N
//       fwrite() to files in the folder D takes their first N bytes in all,
//       then fails with EIO, as a disk whose write fails does.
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

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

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

// True when `descriptor` is a file in the folder the variable `variable`
// names (its path, links resolved, is that folder's plus one name).
bool is_in_named_folder(int descriptor, const char* variable) {
  const char* folder = getenv(variable);
  if (!folder || !*folder || descriptor < 0) return false;
  char link[64], path[4096], resolved[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0 || !realpath(folder, resolved)) return false;
  path[length] = '\0';
  const char* last_slash = strrchr(path, '/');
  const size_t folder_length = strlen(resolved);
  return last_slash && static_cast<size_t>(last_slash - path) == folder_length &&
         strncmp(path, resolved, folder_length) == 0;
}

std::atomic<int64_t> g_read_from_named{0};
std::atomic<int64_t> g_written_in_folder{0};

int64_t limit(const char* variable) {
  const char* text = getenv(variable);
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
  const int64_t left = limit("QUARLO_FAULT_READ_AFTER") - g_read_from_named.load();
  if (left <= 0) {
    errno = EIO;
    return -1;
  }
  if (count > static_cast<size_t>(left)) count = static_cast<size_t>(left);
  const ssize_t got = real(descriptor, buffer, count);
  if (got > 0) g_read_from_named += got;
  return got;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  static const auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  if (size == 0 || !is_in_named_folder(fileno(stream), "QUARLO_FAULT_WRITE_IN")) {
    return real(data, size, count, stream);
  }
  const int64_t left = limit("QUARLO_FAULT_WRITE_AFTER") - g_written_in_folder.load();
  const size_t taken = left <= 0 ? 0 : std::min(count, static_cast<size_t>(left) / size);
  const size_t written = taken == 0 ? 0 : real(data, size, taken, stream);
  g_written_in_folder += static_cast<int64_t>(written * size);
  if (written < count) errno = EIO;
  return written;
}

// A close of the named file, or of any file in the named folder, fails.
bool close_fails(int descriptor) {
  return is_named_file(descriptor, "QUARLO_FAULT_CLOSE_PATH") ||
         is_in_named_folder(descriptor, "QUARLO_FAULT_CLOSE_IN");
}

int close(int descriptor) {
  static const auto real = next<int (*)(int)>("close");
  const bool fail = close_fails(descriptor);
  const int result = real(descriptor);
  if (!fail || result != 0) return result;
  errno = EIO;
  return -1;
}

int fclose(FILE* stream) {
  static const auto real = next<int (*)(FILE*)>("fclose");
  const bool fail = stream && close_fails(fileno(stream));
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
