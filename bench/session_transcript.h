// The bytes and turns of one command exchange, recorded once through a
// relay and then played by a plain one-thread epoll server and its client:
// the yardstick for a daemon's exchanges that take several turns (a new
// security session and its command). The server reads each of the client's
// turns whole (by its length) and writes its own recorded turn back; the
// client writes its turns and checks every byte of the server's.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/local_servers.h"

namespace bench_support {

struct Turn {
  bool from_client;
  std::string bytes;
};
using Transcript = std::vector<Turn>;

// A loopback listener on a port the kernel picks; -1 on failure.
inline int loopback_listener(int& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Runs exchange (given the relay's address) through a relay to the daemon
// on daemon_port and returns what went each way, turn by turn, on the last
// of the `connections` the exchange makes (one after another: a resumed
// session's command is the second, after the one that made the session);
// empty when the exchange failed.
inline Transcript record_exchange(int daemon_port,
                                  const std::function<bool(const std::string&)>& exchange,
                                  int connections = 1) {
  int port = 0;
  const int listener = loopback_listener(port, 1);
  if (listener < 0) return {};
  Transcript turns;
  std::thread relay([&] {
    for (int connection = 0; connection < connections; ++connection) {
      turns.clear();
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      const int daemon = quarlo_test::connect_to_loopback(daemon_port, 10);
      if (client < 0 || daemon < 0) return;
      pollfd ends[2] = {{client, POLLIN, 0}, {daemon, POLLIN, 0}};
      for (bool open = true; open;) {
        if (::poll(ends, 2, 10000) <= 0) break;
        for (int side = 0; side < 2 && open; ++side) {
          if (!ends[side].revents) continue;
          char buffer[65536];
          const ssize_t n = ::recv(ends[side].fd, buffer, sizeof buffer, 0);
          if (n <= 0 || !quarlo_test::send_bytes(ends[1 - side].fd,
                                                 std::string(buffer, static_cast<size_t>(n)))) {
            open = false;
            break;
          }
          const bool from_client = side == 0;
          if (turns.empty() || turns.back().from_client != from_client) {
            turns.push_back(Turn{from_client, {}});
          }
          turns.back().bytes.append(buffer, static_cast<size_t>(n));
        }
      }
      ::close(client);
      ::close(daemon);
    }
  });
  const bool done = exchange("<127.0.0.1:" + std::to_string(port) + ">");
  relay.join();
  ::close(listener);
  if (!done || turns.empty() || !turns.front().from_client) return {};
  return turns;
}

// The server: one epoll loop in a process of its own, a new connection per
// exchange. Never returns.
[[noreturn]] inline void run_transcript_server(int listener, const Transcript& turns) {
  struct Connection {
    size_t turn = 0;
    size_t got = 0;
  };
  std::unordered_map<int, Connection> connections;
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event listen_event{EPOLLIN, {.fd = listener}};
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &listen_event);
  epoll_event events[256];
  char buffer[65536];
  for (;;) {
    const int ready = ::epoll_wait(poller, events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        epoll_event event{EPOLLIN, {.fd = accepted}};
        ::epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &event);
        connections[accepted] = Connection{};
        continue;
      }
      Connection& c = connections[fd];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      bool done = n <= 0;
      c.got += n > 0 ? static_cast<size_t>(n) : 0;
      // A client turn read whole is answered with the server's next turn.
      while (!done && c.turn < turns.size() && turns[c.turn].from_client &&
             c.got >= turns[c.turn].bytes.size()) {
        c.got -= turns[c.turn].bytes.size();
        ++c.turn;
        if (c.turn < turns.size() && !quarlo_test::send_bytes(fd, turns[c.turn].bytes)) done = true;
        if (c.turn < turns.size()) ++c.turn;
      }
      if (c.turn >= turns.size()) done = true;
      if (done) {
        ::close(fd);
        connections.erase(fd);
      }
    }
  }
}

// The client: one exchange on a new connection; whether every byte the
// server sent was the recorded one.
inline bool play_transcript(int port, const Transcript& turns) {
  const int fd = quarlo_test::connect_to_loopback(port, 30);
  if (fd < 0) return false;
  bool right = true;
  std::string got;
  for (const Turn& turn : turns) {
    if (turn.from_client) {
      right = quarlo_test::send_bytes(fd, turn.bytes);
    } else {
      got.resize(turn.bytes.size());
      size_t have = 0;
      while (right && have < got.size()) {
        const ssize_t n = ::recv(fd, got.data() + have, got.size() - have, 0);
        right = n > 0;
        have += n > 0 ? static_cast<size_t>(n) : 0;
      }
      right = right && got == turn.bytes;
    }
    if (!right) break;
  }
  ::close(fd);
  return right;
}

}  // namespace bench_support
