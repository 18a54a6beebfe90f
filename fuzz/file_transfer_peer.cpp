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
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_checks.h"
#include "fuzz/loopback_peer.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"

namespace {

[[noreturn]] void transfer_wrong(const char* what) {
  fuzz_wrong("file transfer peer read wrong", what);
}

void receive_files(quarlo::ReliSock& sock, uint8_t mode) {
  static const int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int fd = (mode & 4) ? null_device : quarlo::ReliSock::GET_FILE_DISCARD;
  const int64_t limit = (mode & 8) ? 1000 : -1;
  for (int files = 0; files < 100; ++files) {
    int64_t size = -7;
    const int result = sock.get_file(size, fd, false, false, limit);
    if (result != 0 && result != -1 && result != -5)
      transfer_wrong("a result get_file does not give");
    if (result != 0) return;
    if (size < 0) transfer_wrong("a negative size received");
    if (limit >= 0 && size > limit) transfer_wrong("more than the limit taken");
    sock.end_of_message();
  }
}

void receive_blocks(quarlo::ReliSock& sock) {
  for (int blocks = 0; blocks < 1000; ++blocks) {
    void* block = reinterpret_cast<void*>(1);
    size_t size = 7;
    const int result = quarlo::relisock_gsi_get(&sock, &block, &size);
    if (result == -1) {
      if (block != nullptr || size != 0) transfer_wrong("a failed block handed out");
      return;
    }
    if (result != 0) transfer_wrong("a result the callback does not give");
    if ((size == 0) != (block == nullptr))
      transfer_wrong("an empty block with bytes, or bytes without");
    if (size > 1024 * 1024) transfer_wrong("a block larger than any proxy chain");
    free(block);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_logging();
  fuzz_support::read_from_peer(data, size, [&](quarlo::ReliSock& sock) {
    fuzz_support::protect_by_first_byte(sock, data[0], fuzz_support::StreamProtection::kBlowfish);
    if (data[0] % 4 == 3) {
      receive_blocks(sock);
    } else {
      receive_files(sock, data[0]);
    }
  });
  return 0;
}
