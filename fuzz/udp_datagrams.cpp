// What a UDP socket makes of datagrams from a peer that may send anything:
// the input is cut into datagrams, each sent over loopback into a socket that
// holds a MAC key, and every message that becomes ready is read whole. A
// message that is read must yield exactly its bytes and end cleanly; nothing
// may crash, leak or wait for ever.
//
// Input: byte 0 chooses the mode: bit 0 a Blowfish key on the receiving
// socket, bit 1 reading in varied runs (else all at once). Then datagrams,
// each a 2-byte big-endian length and that many bytes (the last one cut to
// what is left).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/quiet_logging.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace {

[[noreturn]] void udp_wrong(const char* what) { fuzz_wrong("udp datagrams read wrong", what); }

quarlo::CryptKey fixed_key(int protocol) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(0x40 + i);
  return quarlo::CryptKey(bytes, 16, protocol, 0);
}

// Reads the ready message to its end and closes it.
void read_udp_message(quarlo::SafeSock& sock, bool varied, unsigned& turn) {
  const quarlo::CryptKey mac_key = fixed_key(quarlo::CRYPT_PROTOCOL_NONE);
  // The key ids and the MAC check of whatever came.
  sock.incoming_mac_key_id();
  sock.incoming_encryption_key_id();
  sock.set_mac_key(&mac_key, "fuzz-mac");
  std::vector<char> buffer(70000);
  while (!sock.message_consumed()) {
    const int64_t left = sock.bytes_left_in_message();
    if (left <= 0) udp_wrong("an unconsumed message with nothing left");
    int taken;
    if (varied && ++turn % 3 == 0) {
      char* run = nullptr;
      taken = sock.borrow_string(run, static_cast<int>(turn % 5));
      if (taken < 1) taken = sock.get_bytes(buffer.data(), 1);
    } else {
      const int64_t want = varied ? std::min<int64_t>(left, 1 + turn % 997) : left;
      if (static_cast<size_t>(want) > buffer.size()) buffer.resize(static_cast<size_t>(want));
      taken = sock.get_bytes(buffer.data(), static_cast<int>(want));
      if (taken != want) udp_wrong("a whole message refused its bytes");
    }
    if (taken <= 0) udp_wrong("a read of a ready message failed");
    if (sock.bytes_left_in_message() != left - taken) udp_wrong("the count of bytes left");
  }
  if (sock.end_of_message() != 1) udp_wrong("a message read whole did not end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_logging();
  if (size < 1) return 0;

  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender < 0) return 0;
  {
    quarlo::SafeSock sock;
    sock.set_timeout_raw(1);
    if (sock.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true) != 1) {
      close(sender);
      return 0;
    }
    const quarlo::CryptKey mac_key = fixed_key(quarlo::CRYPT_PROTOCOL_NONE);
    sock.set_mac_key(&mac_key, "fuzz-mac");
    if (data[0] & 1) {
      const quarlo::CryptKey cipher = fixed_key(quarlo::CRYPT_PROTOCOL_BLOWFISH);
      sock.configure_crypto(true, &cipher, nullptr);
    }
    sock.decode();
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<uint16_t>(sock.local_port()));

    unsigned turn = data[0];
    const bool varied = (data[0] & 2) != 0;
    for (size_t at = 1; at < size;) {
      size_t length = data[at] << 8;
      length |= at + 1 < size ? data[at + 1] : 0;
      at = std::min(at + 2, size);
      length = std::min(length, size - at);
      // Loopback delivers at once: the datagram is queued when sendto
      // returns. Only a datagram that is there is received, so nothing
      // waits.
      if (sendto(sender, data + at, length, 0, reinterpret_cast<const sockaddr*>(&target),
                 sizeof(target)) != static_cast<ssize_t>(length)) {
        break;
      }
      at += length;
      if (sock.input_ready() && sock.handle_incomming_packet() == 1) {
        read_udp_message(sock, varied, turn);
      }
    }
  }
  close(sender);
  return 0;
}
