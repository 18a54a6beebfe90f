// Datagrams of established sessions sent flat out, to the test daemon and to
// a one-thread epoll peer that counts them:
//   catch_datagram  the bytes of one datagram on its way to a port, caught
//                   on the loopback interface (needs root);
//   CountingPeer    the epoll peer: each datagram read alone and checked
//                   against the caught ones, a count asked over a pipe;
//   flood           sender processes, each sending its own caught datagram
//                   as fast as it can, all started together;
//   daemon_handler_runs  the test daemon's own count of handled commands.
// Both servers are measured by what they handled, not by what was sent:
// datagrams a busy server could not take are dropped by the host.
#pragma once

#include <fcntl.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <netpacket/packet.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace bench_support {

// The payload of the first UDP datagram to port on the loopback interface
// while send() runs; empty when none came within two seconds (the capture
// may also miss it on a busy loopback: callers try again). Needs root.
inline std::string catch_datagram(int port, const std::function<bool()>& send) {
  const int capture = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (capture < 0) return {};
  sockaddr_ll where = {};
  where.sll_family = AF_PACKET;
  where.sll_protocol = htons(ETH_P_IP);
  where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  const timeval wait = {0, 200000};
  setsockopt(capture, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Room for what others send on the loopback meanwhile.
  const int room = 16 << 20;
  setsockopt(capture, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  std::string payload;
  if (bind(capture, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && send()) {
    std::vector<unsigned char> packet(70000);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = recv(capture, packet.data(), packet.size(), 0);
      if (n <= 0) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(packet.data());
      const size_t ip_length = ip->ihl * 4u;
      if (ip->protocol != IPPROTO_UDP || static_cast<size_t>(n) < ip_length + sizeof(udphdr))
        continue;
      const auto* udp = reinterpret_cast<const udphdr*>(packet.data() + ip_length);
      if (ntohs(udp->dest) != port) continue;
      payload.assign(reinterpret_cast<const char*>(udp + 1), n - ip_length - sizeof(udphdr));
      break;
    }
  }
  close(capture);
  return payload;
}

// The counting peer: a child process with one epoll loop over its UDP
// socket and a control pipe; a byte on the pipe is answered with the count
// of datagrams that equalled one of the expected ones (-1 once one did not).
class CountingPeer {
 public:
  explicit CountingPeer(const std::vector<std::string>& expected) {
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int to_peer[2], from_peer[2];
    if (bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(to_peer, O_CLOEXEC) != 0 || pipe2(from_peer, O_CLOEXEC) != 0) {
      perror("counting peer");
      exit(1);
    }
    port_ = ntohs(address.sin_port);
    pid_ = fork();
    if (pid_ == 0) serve(udp, to_peer[0], from_peer[1], expected);
    close(udp);
    close(to_peer[0]);
    close(from_peer[1]);
    ask_ = to_peer[1];
    answer_ = from_peer[0];
  }
  ~CountingPeer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(ask_);
    close(answer_);
  }
  CountingPeer(const CountingPeer&) = delete;
  CountingPeer& operator=(const CountingPeer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  long count() const {
    long value = -1;
    const char one = 1;
    if (write(ask_, &one, 1) != 1 || read(answer_, &value, sizeof value) != sizeof value) return -1;
    return value;
  }

 private:
  [[noreturn]] static void serve(int udp, int control, int reply,
                                 const std::vector<std::string>& expected) {
    const std::unordered_set<std::string_view> known(expected.begin(), expected.end());
    size_t longest = 0;
    for (const std::string& datagram : expected) longest = std::max(longest, datagram.size());
    const int loop = epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : {udp, control}) {
      epoll_event interest = {};
      interest.events = EPOLLIN;
      interest.data.fd = fd;
      epoll_ctl(loop, EPOLL_CTL_ADD, fd, &interest);
    }
    long counted = 0;
    std::vector<char> datagram(longest + 1);
    epoll_event events[2];
    for (;;) {
      const int ready = epoll_wait(loop, events, 2, -1);
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == control) {
          char byte;
          if (read(control, &byte, 1) != 1) _exit(0);
          (void)!write(reply, &counted, sizeof counted);
          continue;
        }
        for (;;) {
          const ssize_t n = recv(udp, datagram.data(), datagram.size(), MSG_DONTWAIT);
          if (n < 0) break;
          const bool same = known.count(std::string_view(datagram.data(), static_cast<size_t>(n)));
          counted = counted >= 0 && same ? counted + 1 : -1;
        }
      }
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int ask_ = -1;
  int answer_ = -1;
};

// `senders` processes, sender i sending datagrams[i % size] to port on
// 127.0.0.1 as fast as it can for seconds, started together; returns when
// what is still queued has been handled.
inline void flood(const std::vector<std::string>& datagrams, int port, int senders,
                  double seconds) {
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) exit(1);
  std::vector<pid_t> children;
  for (int i = 0; i < senders; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      const std::string& datagram = datagrams[static_cast<size_t>(i) % datagrams.size()];
      const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in target = {};
      target.sin_family = AF_INET;
      target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      target.sin_port = htons(static_cast<uint16_t>(port));
      char nothing;
      (void)!read(go[0], &nothing, 1);
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 64; ++k) {
          (void)sendto(udp, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<sockaddr*>(&target), sizeof target);
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // go
  for (const pid_t pid : children) waitpid(pid, nullptr, 0);
  // What is still queued is handled too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// One datagram sent `count` times to port on 127.0.0.1 from this process,
// a pause after each so that none is dropped: for counting what a server
// does per datagram rather than how many it can take.
inline bool send_paced(const std::string& datagram, int port, int count) {
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp < 0) return false;
  sockaddr_in target = {};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<uint16_t>(port));
  bool sent = true;
  for (int i = 0; i < count && sent; ++i) {
    sent = sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target),
                  sizeof target) == static_cast<ssize_t>(datagram.size());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  close(udp);
  // What is still queued is handled too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return sent;
}

// The test daemon's "HandlerRuns" (every handler it ran), or -1.
inline long daemon_handler_runs(const std::string& address) {
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return -1;
  int command = quarlo_test::TESTD_STATE;
  sock.encode();
  if (!sock.code(command) || !sock.end_of_message()) return -1;
  sock.decode();
  jovalin::Jovalin state;
  int64_t runs = -1;
  if (!quarlo::getJovalin(sock, state) || !state.ComputeAttrInt64("HandlerRuns", runs)) return -1;
  return static_cast<long>(runs);
}

}  // namespace bench_support
