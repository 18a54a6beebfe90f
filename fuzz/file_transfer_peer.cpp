// What the receiving side of a file transfer or of a delegation reads from
// a peer that may send anything: the input is written into a fresh loopback
// connection and read back by get_file (repeatedly, while transfers
// succeed) or by the delegation's block callback. Nothing may crash, leak,
// allocate what the peer asks for, answer outside the documented results,
// or wait for ever.
//
// Input: byte 0 chooses the mode (modulo 4): get_file plain, under Blowfish
// with a fixed key, under AES-GCM with a fixed key and fixed handshake
// digests (bytes 0-31 0x11, bytes 32-63 0x22), or delegation blocks. Its
// higher bits choose, for get_file, whether the bytes are dropped or written
// to /dev/null and whether a byte limit of 1000 applies. The rest is the
// byte stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "quarlo_io/crypt_key.h"
#include "quarlo_io/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace {

[[noreturn]] void wrong(const char* what) {
  fprintf(stderr, "file transfer peer read wrong: %s\n", what);
  abort();
}

// A connected loopback pair; false when the host refused one.
bool loopback_pair(int& reader, int& writer) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bool ok = listener >= 0 &&
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  writer = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && writer >= 0 &&
       connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  reader = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (listener >= 0) close(listener);
  if (reader < 0 && writer >= 0) close(writer);
  return reader >= 0;
}

quarlo::CryptKey fixed_key(int protocol, int length) {
  unsigned char bytes[32];
  for (int i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
  return quarlo::CryptKey(bytes, length, protocol, 0);
}

void receive_files(quarlo::ReliSock& sock, uint8_t mode) {
  static const int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int fd = (mode & 4) ? null_device : quarlo::ReliSock::GET_FILE_DISCARD;
  const int64_t limit = (mode & 8) ? 1000 : -1;
  for (int files = 0; files < 100; ++files) {
    int64_t size = -7;
    const int result = sock.get_file(size, fd, false, false, limit);
    if (result != 0 && result != -1 && result != -5) wrong("a result get_file does not give");
    if (result != 0) return;
    if (size < 0) wrong("a negative size received");
    if (limit >= 0 && size > limit) wrong("more than the limit taken");
    sock.end_of_message();
  }
}

void receive_blocks(quarlo::ReliSock& sock) {
  for (int blocks = 0; blocks < 1000; ++blocks) {
    void* block = reinterpret_cast<void*>(1);
    size_t size = 7;
    const int result = quarlo::relisock_gsi_get(&sock, &block, &size);
    if (result == -1) {
      if (block != nullptr || size != 0) wrong("a failed block handed out");
      return;
    }
    if (result != 0) wrong("a result the callback does not give");
    if ((size == 0) != (block == nullptr)) wrong("an empty block with bytes, or bytes without");
    if (size > 1024 * 1024) wrong("a block larger than any proxy chain");
    free(block);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Log lines go nowhere, rather than to standard error or to a queue for
  // an output that never comes.
  static const bool quiet = [] {
    quarlo::DebugOutputConfig discard;
    discard.path = "/dev/null";
    quarlo::dprintf_install_outputs(&discard, 1);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  int reader_fd = -1;
  int writer_fd = -1;
  if (!loopback_pair(reader_fd, writer_fd)) return 0;

  {
    quarlo::ReliSock sock;
    sock.set_timeout_raw(5);
    sock.assign(quarlo::ADDRESS_PROTOCOL_IPV4, reader_fd);
    switch (data[0] % 4) {
      case 1: {
        const quarlo::CryptKey key = fixed_key(quarlo::CRYPT_PROTOCOL_BLOWFISH, 16);
        sock.configure_crypto(true, &key, nullptr);
        break;
      }
      case 2: {
        const std::string digests = "1*1*0*0*64*" + std::string(64, '1') + std::string(64, '2') + "*";
        sock.restore_msg_info(digests.c_str());
        const quarlo::CryptKey key = fixed_key(quarlo::CRYPT_PROTOCOL_AESGCM, 32);
        sock.configure_crypto(true, &key, nullptr);
        break;
      }
      default:
        break;
    }

    std::thread writer([&] {
      for (size_t at = 1; at < size;) {
        const ssize_t sent = send(writer_fd, data + at, size - at, MSG_NOSIGNAL);
        if (sent <= 0) break;
        at += static_cast<size_t>(sent);
      }
      shutdown(writer_fd, SHUT_WR);
    });
    if (data[0] % 4 == 3) {
      receive_blocks(sock);
    } else {
      receive_files(sock, data[0]);
    }
    // The reader is done: a writer still sending sees the connection go.
    sock.close_socket();
    writer.join();
  }
  close(writer_fd);
  return 0;
}
