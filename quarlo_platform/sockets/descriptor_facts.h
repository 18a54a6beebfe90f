// What an open descriptor is, as the host sees it: the facts a process
// checks before it takes over a descriptor another process says it handed
// down (is it open, did it come through exec, is it a socket, which family
// and type, is it listening). Nothing is changed on the descriptor.
#pragma once

namespace quarlo_platform {

enum class DescriptorKind {
  not_open,
  regular_file,
  directory,
  pipe,
  character_device,
  block_device,
  socket,
  other,
};

enum class SocketFamily { ipv4, ipv6, local, other };
enum class SocketType { stream, datagram, other };

struct DescriptorFacts {
  DescriptorKind kind = DescriptorKind::not_open;
  // Set close-on-exec: exec closes such a descriptor, so one found open in a
  // process that has just been exec'ed is that process's own, not inherited.
  bool close_on_exec = false;
  // Sockets only.
  SocketFamily family = SocketFamily::other;
  SocketType type = SocketType::other;
  bool listening = false;
};

// The facts of a descriptor number; a number out of the host's range, or
// one not open, is not_open.
DescriptorFacts inspect_descriptor(long long descriptor);

}  // namespace quarlo_platform
