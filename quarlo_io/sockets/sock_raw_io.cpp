// Raw reads and writes on a socket's handle, outside any message framing:
// text protocols spoken before or instead of messages, each wait under the
// socket's bounded waits.
#include <cstring>

#include "quarlo_io/sockets/quarlo_rw.h"
#include "quarlo_io/sockets/sock.h"

namespace quarlo {

int Sock::read_raw(void* buffer, int size) {
  return quarlo_read_until(peer_sinful_text(), sock_handle, static_cast<char*>(buffer), size,
                           wait_due(read_wait_seconds()), 0);
}

int Sock::write_raw(const void* data, int size) {
  return quarlo_write(peer_sinful_text(), sock_handle, static_cast<const char*>(data), size,
                      write_wait_seconds(), 0, false);
}

int Sock::read_raw_line(char* buffer, int size) {
  if (size <= 0) return 0;
  int count = 0;
  char c = '\0';
  // One byte at a time: whatever follows the newline belongs to the next
  // reader of the connection.
  while (read_raw(&c, 1) == 1 && c != '\n') {
    if (count < size - 1) buffer[count++] = c;
  }
  buffer[count] = '\0';
  return count;
}

int Sock::write_raw_line(const char* text) {
  const int length = static_cast<int>(strlen(text));
  // An empty line is the newline alone: the timed write takes no empty
  // buffer.
  if (length > 0 && write_raw(text, length) != length) return -1;
  if (write_raw("\n", 1) != 1) return -1;
  return length;
}

}  // namespace quarlo
