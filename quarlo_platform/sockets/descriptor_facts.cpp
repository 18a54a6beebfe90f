/*
 * Reads a descriptor's flags, file type and socket options and sorts them into a DescriptorFacts.
 * The answer starts as not_open and is filled in step by step, so an early return hands back the
 * defaults for whatever was not reached.
 */
#include "quarlo_platform/sockets/descriptor_facts.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <climits>

namespace quarlo_platform {

namespace {

DescriptorKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return DescriptorKind::regular_file;
  if (S_ISDIR(mode)) return DescriptorKind::directory;
  if (S_ISFIFO(mode)) return DescriptorKind::pipe;
  if (S_ISCHR(mode)) return DescriptorKind::character_device;
  if (S_ISBLK(mode)) return DescriptorKind::block_device;
  if (S_ISSOCK(mode)) return DescriptorKind::socket;
  return DescriptorKind::other;
}

// The -1 given on failure matches no case in the switches below, so an unreadable option leaves
// the family or type as other.
int int_option(int descriptor, int option) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(descriptor, SOL_SOCKET, option, &value, &length) != 0) return -1;
  return value;
}

}  // namespace

DescriptorFacts inspect_descriptor(long long descriptor) {
  DescriptorFacts facts;
  // Checked before the cast: 4294967296 would otherwise shrink to 0 and describe standard input.
  if (descriptor < 0 || descriptor > INT_MAX) return facts;
  const int fd = static_cast<int>(descriptor);
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return facts;
  struct stat status {};
  if (fstat(fd, &status) != 0) return facts;
  facts.kind = kind_of(status.st_mode);
  facts.close_on_exec = (flags & FD_CLOEXEC) != 0;
  // The socket options below would fail on anything else.
  if (facts.kind != DescriptorKind::socket) return facts;

  switch (int_option(fd, SO_DOMAIN)) {
    case AF_INET: facts.family = SocketFamily::ipv4; break;
    case AF_INET6: facts.family = SocketFamily::ipv6; break;
    case AF_UNIX: facts.family = SocketFamily::local; break;
    default: break;
  }
  switch (int_option(fd, SO_TYPE)) {
    case SOCK_STREAM: facts.type = SocketType::stream; break;
    case SOCK_DGRAM: facts.type = SocketType::datagram; break;
    default: break;
  }
  facts.listening = int_option(fd, SO_ACCEPTCONN) == 1;
  return facts;
}

}  // namespace quarlo_platform
