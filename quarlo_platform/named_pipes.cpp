/*
 * Carries named pipes over Unix-domain stream sockets with blocking calls and no time limits.
 * Connect and listen both turn the pipe name into a socket path and then an address, so client and
 * server meet when their names give the same path. Accept, read and write then work on plain
 * descriptors, which the caller closes. A failure is stored both in *error and as the last error,
 * and interrupted socket calls are retried.
 */
#include "quarlo_platform/named_pipes.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quarlo_platform/last_error.h"
#include "quarlo_platform/state_root.h"

namespace quarlo_platform {

namespace {

// The X of "//./pipe/X" or "\\.\pipe\X"; any other text is taken whole.
std::string pipe_leaf(const char* name) {
  // A null name counts as empty text and ends as "_", so the directory always gets a file name
  // appended. "//./pipe/a/b" gives "a_b".
  std::string text = name ? name : "";
  for (const char* prefix : {"//./pipe/", "\\\\.\\pipe\\"}) {
    if (text.compare(0, strlen(prefix), prefix) == 0) {
      text = text.substr(strlen(prefix));
      break;
    }
  }
  // The leaf is one file in the pipe directory.
  for (char& c : text) {
    if (c == '/' || c == '\\') c = '_';
  }
  return text.empty() ? "_" : text;
}

// The unsigned product wraps modulo 2^64, so a leaf hashes alike in every process, as both ends
// need to reach one path.
uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

bool socket_address(const char* name, sockaddr_un* address, uint32_t* error) {
  std::string path = named_pipe_socket_path(name);
  if (path.empty()) {
    *error = last_error();
    return false;
  }
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The terminator fits because named_pipe_socket_path returns only paths shorter than sun_path.
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

uint32_t fail(uint32_t* error, int host_errno) {
  *error = set_last_error_from_errno(host_errno);
  return *error;
}

}  // namespace

std::string named_pipe_socket_path(const char* name) {
  std::string root;
  if (!state_root(&root)) {
    set_last_error_from_errno(errno);
    return "";
  }
  std::string directory = root + "/pipes";
  std::string problem;
  if (!make_private_directory(directory, 0700, &problem)) {
    set_last_error_from_errno(errno);
    return "";
  }
  std::string leaf = pipe_leaf(name);
  std::string path = directory + "/" + leaf;
  // Equality counts as too long because the terminator needs a byte: with a 108-byte sun_path, 107
  // characters fit and 108 do not. The hashed leaf has 17 characters, so only a long directory can
  // still fail below.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    char hashed[32];
    snprintf(hashed, sizeof hashed, "h%016llx", static_cast<unsigned long long>(fnv1a(leaf)));
    path = directory + "/" + hashed;
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      set_last_error(kErrorFilenameTooLong);
      return "";
    }
  }
  return path;
}

int named_pipe_connect(const char* name, uint32_t* error) {
  sockaddr_un address;
  if (!socket_address(name, &address, error)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail(error, errno);
    return -1;
  }
  // A blocking connect waits while the server's backlog is full.
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    int host_errno = errno;
    ::close(fd);
    if (host_errno == ENOENT || host_errno == ECONNREFUSED) {
      *error = kErrorFileNotFound;
      set_last_error(*error);
    } else {
      fail(error, host_errno);
    }
    return -1;
  }
  return fd;
}

int named_pipe_listen(const char* name, uint32_t* error) {
  sockaddr_un address;
  if (!socket_address(name, &address, error)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail(error, errno);
    return -1;
  }
  ::unlink(address.sun_path);
  // bind fails when the path already exists, which is why the unlink has to come before it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    int host_errno = errno;
    ::close(fd);
    fail(error, host_errno);
    return -1;
  }
  return fd;
}

int named_pipe_accept(int listener, uint32_t* error) {
  int fd;
  do {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(error, errno);
  return fd;
}

bool named_pipe_write(int fd, const void* data, size_t size, uint32_t* error) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends
    // the process; with it the call fails with EPIPE.
    ssize_t n = ::send(fd, next, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno != EPIPE && errno != ECONNRESET) {
        fail(error, errno);
      } else {
        *error = kErrorBrokenPipe;
        set_last_error(*error);
      }
      return false;
    }
    // The host may take only part: if 4 of 10 bytes go, the loop sends the other 6 from next + 4.
    next += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool named_pipe_read(int fd, void* buffer, size_t size, uint32_t* error) {
  char* next = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::recv(fd, next, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is the end of the stream. It fails the read even when earlier passes have
    // already filled part of the buffer.
    if (n <= 0) {
      if (n < 0 && errno != ECONNRESET) {
        fail(error, errno);
      } else {
        *error = kErrorBrokenPipe;
        set_last_error(*error);
      }
      return false;
    }
    next += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void named_pipe_close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace quarlo_platform
