// Bulk transfer outside the framing: raw bytes on the connection between
// two messages, in 65536-byte writes.
#include <cstdlib>
#include <cstring>

#include "quarlo_io/crypto/crypto_state.h"
#include "quarlo_io/sockets/quarlo_rw.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Logs and hands back the -1 that put_bytes_nobuffer() returns, so a failing step there can log
// and leave in one statement.
int send_failed() {
  dprintf(D_ALWAYS, "ReliSock::put_bytes_nobuffer: Send failed.\n");
  return -1;
}

// The receiving counterpart, used by both get_bytes_nobuffer() and get_bytes_arrived(), so a
// failure of either is logged under the first one's name.
int receive_failed() {
  dprintf(D_ALWAYS, "ReliSock::get_bytes_nobuffer: Failed to receive file.\n");
  return -1;
}

}  // namespace

// Direction 1 readies the sending side, 0 the receiving side, and 2 whichever way the stream is
// coding now; any other value ends in EXCEPT. Returns 1 when raw bytes may follow and 0 on
// failure. Success sets that side's flag, and while it stands a further call for the same side
// returns 1 without doing anything.
int ReliSock::prepare_for_nobuffering(int direction) {
  if (direction == 2) direction = _coding;
  switch (direction) {
    case 1: {
      if (ignore_next_encode_eom) return 1;
      if (snd_buf->num_used() > 0 || !snd_queue.empty()) {
        // Raw bytes follow: every packet still queued goes first.
        const bool saved = non_blocking;
        // Blocking mode is forced for this one send, and the caller's mode is put back before the
        // result is looked at, so a failed send restores it too.
        non_blocking = false;
        const int sent = snd_buf->num_used() > 0
                             ? snd_packet(peer_for_io(), sock_handle, 1, write_wait_seconds())
                             : snd_finish_stash(peer_for_io(), sock_handle, write_wait_seconds());
        non_blocking = saved;
        if (sent != 1) return 0;
      }
      ignore_next_encode_eom = 1;
      return 1;
    }
    case 0: {
      if (ignore_next_decode_eom) return 1;
      bool consumed = true;
      // A message still held is forgotten whether or not it was read to its end. Unread data makes
      // the call return 0 with the flag left unset, because raw reading must start on a message
      // boundary.
      if (rcv_ready) {
        consumed = unread_in_chain() == 0;
        forget_received_message();
      }
      if (!consumed) return 0;
      ignore_next_decode_eom = 1;
      return 1;
    }
    default: EXCEPT("Assertion ERROR on (%s)", "0");
  }
}

// Returns the length sent or -1. The receiver must be called with the matching choice about the
// length message, or it would take that message for data. A length of 0 is valid even with null
// data: the sending side is still prepared, no raw byte is written and 0 comes back.
int ReliSock::put_bytes_nobuffer(const char* data, int length, bool send_length) {
  // Refused before the direction changes or a byte is sent, so the stream stays as the caller left
  // it.
  if (aes_cipher_installed()) {
    dprintf(D_ALWAYS, "ReliSock::put_bytes_nobuffer is not allowed with AES encryption, failing\n");
    return -1;
  }
  if (length < 0 || (!data && length > 0)) return send_failed();

  encode();
  if (send_length) {
    // The length is its own message, ended before the block is encrypted:
    // both ends then start the block from a fresh cipher stream.
    int count = length;
    if (!code(count) || !end_of_message()) return send_failed();
  }

  const char* block = data;
  unsigned char* encrypted = nullptr;
  if (length > 0 && cfb_cipher_on()) {
    int encrypted_length = 0;
    // The ciphertext must be exactly as long as the data, since the receiver reads the announced
    // length from the connection and has no other way to find the end.
    if (!encrypt_bytes(reinterpret_cast<const unsigned char*>(data), length, encrypted,
                       encrypted_length) ||
        encrypted_length != length) {
      free(encrypted);
      dprintf(D_SECURITY, "Encryption failed\n");
      return send_failed();
    }
    block = reinterpret_cast<const char*>(encrypted);
  }
  const std::unique_ptr<unsigned char, decltype(&free)> release(encrypted, &free);

  // Comes after the length message and before the first raw write; otherwise bytes still queued
  // would land behind the block.
  if (!prepare_for_nobuffering(1)) return send_failed();
  // A block of 150000 bytes goes out as writes of 65536, 65536 and 18928. A write that returns
  // anything but its full chunk fails the whole call.
  for (int written = 0; written < length;) {
    const int chunk = std::min(kBulkChunk, length - written);
    if (quarlo_write(peer_for_io(), sock_handle, block + written, chunk, write_wait_seconds(), 0,
                     false) != chunk) {
      return send_failed();
    }
    written += chunk;
  }
  bytes_sent += length;
  return length;
}

// Returns the number of bytes stored or -1. Without a length message exactly max_length bytes are
// expected, so both ends must already agree on the size. Bad arguments from the caller end in
// EXCEPT.
int ReliSock::get_bytes_nobuffer(char* buffer, int max_length, bool receive_length) {
  if (!buffer) EXCEPT("Assertion ERROR on (%s)", "buffer != 0");
  if (max_length <= 0) EXCEPT("Assertion ERROR on (%s)", "max_length > 0");
  if (aes_cipher_installed()) {
    dprintf(D_ALWAYS, "ReliSock::get_bytes_nobuffer is not allowed with AES encryption, failing\n");
    return -1;
  }

  decode();
  int length = max_length;
  if (receive_length) {
    // Whatever the peer sends here fails cleanly: nothing it says reaches
    // an assertion.
    if (!code(length) || !end_of_message()) return receive_failed();
    if (length < 0) {
      dprintf(D_ALWAYS, "ReliSock::get_bytes_nobuffer: peer announced %d bytes.\n", length);
      return -1;
    }
  }
  if (!prepare_for_nobuffering(0)) return -1;
  // Tested only after the receiving side is prepared, so an empty block leaves the stream in the
  // same state as a full one.
  if (length == 0) return 0;
  if (length > max_length) {
    dprintf(D_ALWAYS, "ReliSock::get_bytes_nobuffer: data too large for buffer.\n");
    return -1;
  }
  // Bytes the socket took with messages before these come first.
  const int staged = take_ahead(buffer, length);
  // With length 1000 and 300 bytes staged, the remaining 700 are read to buffer + 300. When the
  // staged bytes cover the whole length, the connection is not read.
  if (staged < length &&
      quarlo_read_until(peer_for_io(), sock_handle, buffer + staged, length - staged,
                        wait_due(read_wait_seconds()), 0) != length - staged) {
    return receive_failed();
  }
  // Decryption waits until the whole block is in, as the sender encrypted it in one call. The
  // clear text arrives in a separate allocation, is copied over the ciphertext and then freed.
  if (cfb_cipher_on()) {
    unsigned char* clear = nullptr;
    int clear_length = 0;
    if (!decrypt_bytes(reinterpret_cast<unsigned char*>(buffer), length, clear, clear_length) ||
        clear_length != length) {
      free(clear);
      return receive_failed();
    }
    memcpy(buffer, clear, static_cast<size_t>(length));
    free(clear);
  }
  bytes_received += length;
  return length;
}

// Returns as soon as at least least bytes are there, and takes no more than most. It has no
// decryption step, so an encrypting stream is refused.
int ReliSock::get_bytes_arrived(char* buffer, int least, int most) {
  if (!buffer || least <= 0 || most < least || encrypting) return -1;
  decode();
  if (!prepare_for_nobuffering(0)) return -1;
  // Bytes the socket took with messages before these come first.
  const int staged = take_ahead(buffer, most);
  if (staged >= least) {
    bytes_received += staged;
    return staged;
  }
  const iovec part = {buffer + staged, static_cast<size_t>(most - staged)};
  const int64_t due = wait_due(read_wait_seconds());
  // With least 10, most 100 and 4 bytes staged, this asks for at least 6 more and has room for 96.
  const int got =
      staged + quarlo_readv(peer_for_io(), sock_handle, &part, 1, least - staged, due, false);
  // A negative read result is caught here too: staged is already below least, so the sum stays
  // below it.
  if (got < least) return receive_failed();
  bytes_received += got;
  return got;
}

}  // namespace quarlo
