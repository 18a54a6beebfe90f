// One sendmsg of bytes with any number of descriptors attached (SCM_RIGHTS),
// for tests and fuzz targets that play a peer handing sockets over, honest
// or not. Header-only, without the test framework.
#pragma once

#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace quarlo_test {

// Whether the host took the bytes (all of them, for a stream of this size).
inline bool send_with_descriptors(int fd, const void* bytes, size_t size,
                                  const std::vector<int>& descriptors) {
  iovec chunk{const_cast<void*>(bytes), size};
  msghdr message{};
  message.msg_iov = &chunk;
  message.msg_iovlen = 1;
  std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
  if (!descriptors.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  }
  return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

}  // namespace quarlo_test
