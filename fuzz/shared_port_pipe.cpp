// Arbitrary bytes into a shared-port endpoint's pipe, as a client of the
// pipe would send them after reading the endpoint's pid, with or without
// descriptors attached. The first input byte chooses what travels with the
// bytes: nothing, one TCP socket, two of them, a UDP socket or a local
// socket; the rest are the message, after which the client stops writing.
// The endpoint may queue a socket only for a whole message of command 76
// with exactly one TCP socket; every other descriptor it received must be
// closed again, and nothing may wait for more.
//
// The target's own loopback connections are closed with a reset, so that
// hundreds of thousands of inputs do not leave the local ports in
// TIME_WAIT; should its own set-up still fail (no port, no descriptor), the
// input is skipped and that is logged once: the machine's limits are no
// find of the endpoint's.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/named_pipes/named_pipes.h"
#include "tests/support/send_with_descriptors.h"

namespace {

[[noreturn]] void fail(const char* why) {
  fprintf(stderr, "shared_port_pipe: %s\n", why);
  abort();
}

// The first failure of the target's own set-up is logged; later ones only
// skip their input.
void note_setup_failure(const char* what) {
  static bool logged = false;
  if (logged) return;
  logged = true;
  fprintf(stderr, "shared_port_pipe: %s failed (%s); inputs are skipped while it fails\n", what,
          strerror(errno));
}

// connect, finishing one that a signal interrupted (libFuzzer's own timer
// signals do): the connection goes on after EINTR, so its outcome is
// waited for rather than taken as a failure.
bool connect_through_signals(int fd, const sockaddr_in& to) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINTR) return false;
  pollfd waiting{fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&waiting, 1, 5000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    if (ready == 0) errno = ETIMEDOUT;
    return false;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
  errno = error;
  return error == 0;
}

// A socket whose last close resets the connection instead of holding its
// port in TIME_WAIT.
void close_without_time_wait(int fd) {
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// The open sockets: the fuzzer's own files and pipes (its symbolizer's
// among them) come and go between inputs and are not counted.
int open_socket_count() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat status {};
    const int fd = atoi(entry.path().filename().c_str());
    if (fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) ++count;
  }
  return count;
}

struct World {
  World() {
    setenv("QUARLO_STATE_ROOT", fuzz_scratch::make_dir("shared_port_fuzz.").c_str(), 1);
    endpoint = new quarlo::SharedPortEndpoint("fuzz");
    if (!endpoint->StartListener()) abort();
    tcp_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(tcp_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(tcp_listener, 8) != 0 ||
        getsockname(tcp_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      abort();
    }
    tcp_address = address;
    baseline = open_socket_count();
  }
  // Both ends of a new loopback TCP connection; false (nothing left open)
  // when the host cannot make one.
  bool tcp_pair(int ends[2]) const {
    ends[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ends[0] < 0) {
      note_setup_failure("socket");
      return false;
    }
    if (!connect_through_signals(ends[0], tcp_address)) {
      note_setup_failure("connect");
      close(ends[0]);
      return false;
    }
    do {
      ends[1] = accept4(tcp_listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (ends[1] < 0 && errno == EINTR);
    if (ends[1] < 0) {
      note_setup_failure("accept");
      close(ends[0]);
      return false;
    }
    close_without_time_wait(ends[0]);
    close_without_time_wait(ends[1]);
    return true;
  }

  quarlo::SharedPortEndpoint* endpoint;  // lives as long as the process
  int tcp_listener;
  sockaddr_in tcp_address;
  int baseline;
};

World& world() {
  static World* w = new World;
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  World& w = world();
  std::vector<int> mine;  // every descriptor this input made here
  std::vector<int> attached;
  bool made = true;
  switch (data[0] % 5) {
    case 1:
    case 2:
      for (int i = 0; made && i < data[0] % 5; ++i) {
        int ends[2];
        made = w.tcp_pair(ends);
        if (!made) break;
        mine.insert(mine.end(), {ends[0], ends[1]});
        attached.push_back(ends[0]);
      }
      break;
    case 3: {
      const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      made = udp >= 0;
      if (!made) {
        note_setup_failure("socket");
        break;
      }
      mine.push_back(udp);
      attached.push_back(udp);
      break;
    }
    case 4: {
      int ends[2];
      made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
      if (!made) {
        note_setup_failure("socketpair");
        break;
      }
      mine.insert(mine.end(), {ends[0], ends[1]});
      attached.push_back(ends[0]);
      break;
    }
    default: break;
  }
  if (!made) {
    for (int fd : mine) close(fd);
    return 0;
  }
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  uint32_t error = 0;
  const int pipe = quarlo_platform::named_pipe_connect(w.endpoint->pipePath(), &error, 5000);
  if (pipe < 0) abort();
  uint32_t pid = 0;
  if (!quarlo_platform::named_pipe_read(pipe, &pid, sizeof pid, &error, 5000) ||
      pid != static_cast<uint32_t>(getpid())) {
    abort();
  }
  // An empty message still carries its descriptors, with one zero byte.
  const std::string body = bytes.empty() ? std::string(1, '\0') : bytes;
  quarlo_test::send_with_descriptors(pipe, body.data(), body.size(), attached);
  shutdown(pipe, SHUT_WR);
  // The endpoint is done with this client when it closes its end. The
  // fuzzer's once-a-second alarm can interrupt the wait; that is no end.
  char scratch[64];
  ssize_t got;
  while ((got = recv(pipe, scratch, sizeof scratch, 0)) > 0 || (got < 0 && errno == EINTR)) {
  }
  close(pipe);

  // Only a whole message of command 76 with one TCP socket was queued.
  uint32_t command = 0;
  if (bytes.size() >= 4) memcpy(&command, bytes.data(), 4);
  const bool valid = data[0] % 5 == 1 && bytes.size() >= quarlo::kSharedPortMessageSize &&
                     command == static_cast<uint32_t>(quarlo::kSharedPortPassSockCommand);
  if (w.endpoint->queuedCount() != (valid ? 1u : 0u)) fail("queued what it should not have");
  while (w.endpoint->queuedCount() > 0) {
    quarlo::ReliSock taken;
    w.endpoint->DoListenerAccept(&taken);
    if (taken.state() != quarlo::Sock::sock_connected) fail("a queued socket did not connect");
  }
  for (int fd : mine) close(fd);
  // Every descriptor the endpoint received is closed or was taken above.
  if (open_socket_count() != w.baseline) fail("a socket stayed open");
  return 0;
}
