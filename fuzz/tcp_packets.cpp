// What a TCP socket reads, from a peer that may send anything: the input is
// written into a fresh loopback connection and read back as messages until
// one fails. A message that is read must be read whole and end cleanly;
// nothing may crash, leak or wait for ever.
//
// Input: byte 0 chooses the mode (modulo 4): plain, MAC mode with a fixed
// key, AES-GCM with a fixed key and fixed handshake digests (bytes 0-31
// 0x11, bytes 32-63 0x22), or raw lines outside the framing, each read into
// a buffer of a size that varies from line to line and compared with what
// was sent. The rest is the byte stream.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/loopback_peer.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace {

[[noreturn]] void tcp_wrong(const char* what) { fuzz_wrong("tcp packets read wrong", what); }

// Reads one message whole, in runs of varying kinds; false when a read
// failed before the message was complete.
bool read_tcp_message(quarlo::ReliSock& sock, unsigned& turn) {
  sock.decode();
  char first;
  if (!sock.peek_byte(first)) return false;
  char buffer[700];
  while (!sock.message_consumed()) {
    const int64_t left = sock.bytes_left_in_message();
    if (left <= 0) tcp_wrong("an unconsumed message with nothing left");
    int taken;
    if (++turn % 3 == 0) {
      char* run = nullptr;
      taken = sock.borrow_string(run, 0);
      if (taken < 1) taken = sock.get_bytes(buffer, 1);
    } else {
      taken = sock.get_bytes(buffer, static_cast<int>(std::min<int64_t>(left, 1 + turn % 700)));
    }
    if (taken <= 0) tcp_wrong("a whole message refused its bytes");
    if (sock.bytes_left_in_message() != left - taken) tcp_wrong("the count of bytes left");
  }
  if (sock.end_of_message() != 1) tcp_wrong("a message read whole did not end");
  return true;
}

// Reads the stream as raw lines. Each line must come back as its first
// size - 1 bytes, NUL-terminated; after the last one the reader sees nothing.
void read_lines(quarlo::ReliSock& sock, const uint8_t* data, size_t size, unsigned turn) {
  std::vector<std::string> lines;
  size_t start = 1;
  for (size_t at = 1; at < size; ++at) {
    if (data[at] == '\n') {
      lines.emplace_back(reinterpret_cast<const char*>(data) + start, at - start);
      start = at + 1;
    }
  }
  if (start < size) lines.emplace_back(reinterpret_cast<const char*>(data) + start, size - start);

  std::vector<char> buffer(600);
  for (const std::string& line : lines) {
    const int buffer_size = static_cast<int>(++turn % 600);
    std::fill(buffer.begin(), buffer.end(), '\x55');
    const int got = sock.read_raw_line(buffer.data(), buffer_size);
    const size_t wanted = buffer_size <= 0 ? 0 : std::min<size_t>(line.size(), buffer_size - 1);
    if (buffer_size <= 0) {
      if (got != 0 || buffer[0] != '\x55') tcp_wrong("a line into no buffer");
      // The line is still there: read it whole.
      if (sock.read_raw_line(buffer.data(), 600) !=
          static_cast<int>(std::min<size_t>(line.size(), 599))) {
        tcp_wrong("the line after an empty buffer");
      }
      continue;
    }
    if (got != static_cast<int>(wanted)) tcp_wrong("the count of a line");
    if (memcmp(buffer.data(), line.data(), wanted) != 0) tcp_wrong("the bytes of a line");
    if (buffer[wanted] != '\0') tcp_wrong("a line without its NUL");
  }
  char tail[8];
  if (sock.read_raw_line(tail, sizeof tail) != 0 || tail[0] != '\0')
    tcp_wrong("bytes after the end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_logging();
  fuzz_support::read_from_peer(data, size, [&](quarlo::ReliSock& sock) {
    fuzz_support::protect_by_first_byte(sock, data[0], fuzz_support::StreamProtection::kMac);
    unsigned turn = data[0];
    if (data[0] % 4 == 3) {
      read_lines(sock, data, size, turn);
    } else {
      for (int messages = 0; messages < 10000 && read_tcp_message(sock, turn); ++messages) {
      }
    }
  });
  return 0;
}
