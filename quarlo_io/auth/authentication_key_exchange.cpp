// The session key's way from the server to the client, protected by the
// method that succeeded.
#include <cstdlib>
#include <cstring>

#include "quarlo_io/auth/auth_method_base.h"
#include "quarlo_io/auth/authentication.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// The largest wrapped key a client takes: the largest message body.
constexpr int kMaxWrappedLength = ReliSock::kMaxBody;

// The fewest key bytes a cipher can use: AES-GCM takes a whole 256-bit key;
// Blowfish, and triple DES whose key is padded out to 24 bytes, take any.
int fewest_key_bytes(int protocol) { return protocol == CRYPT_PROTOCOL_AESGCM ? 32 : 1; }

// Zeroes and frees a buffer that held key bytes.
void free_secret(char* bytes, int length) {
  if (bytes == nullptr) return;
  if (length > 0) explicit_bzero(bytes, static_cast<size_t>(length));
  free(bytes);
}

bool send_key(ReliSock& sock, Quarlo_Auth_Base* method, const CryptKey& key) {
  int has_key = 1;
  if (!sock.code(has_key) || !sock.end_of_message()) return false;
  if (method == nullptr) return false;

  char* wrapped = nullptr;
  int wrapped_length = 0;
  if (!method->wrap(reinterpret_cast<const char*>(key.key_data()), key.key_length(), wrapped,
                    wrapped_length)) {
    free_secret(wrapped, wrapped_length);
    return false;
  }
  int key_length = key.key_length();
  int protocol = key.protocol();
  int duration = key.duration();
  const bool sent = sock.code(key_length) && sock.code(protocol) && sock.code(duration) &&
                    sock.code(wrapped_length) && sock.code_block_ok(wrapped, wrapped_length) &&
                    sock.end_of_message();
  free_secret(wrapped, wrapped_length);
  return sent;
}

}  // namespace

bool Authentication::exchangeKey(CryptKey** key_slot) {
  dprintf(D_SECURITY, "AUTHENTICATE: Exchanging keys with remote side.\n");

  if (!sock_->is_client()) {
    sock_->encode();
    if (*key_slot == nullptr) {
      int has_key = 0;
      if (!sock_->code(has_key)) {
        dprintf(D_SECURITY, "Authentication::exchangeKey client hung up during key exchange\n");
        sock_->end_of_message();
        return false;
      }
      return sock_->end_of_message() != 0;
    }
    return send_key(*sock_, chosen_, **key_slot);
  }

  sock_->decode();
  int has_key = 0;
  bool result = true;
  if (!sock_->code(has_key)) {
    dprintf(D_SECURITY, "Authentication::exchangeKey server disconnected from us\n");
    result = false;
    has_key = 0;
  }
  // Bytes after the flag mean the two ends do not agree on this exchange.
  if (!sock_->end_of_message()) {
    result = false;
    has_key = 0;
  }
  if (has_key == 0) {
    *key_slot = nullptr;
    return result;
  }

  int key_length = 0;
  int protocol = 0;
  int duration = 0;
  int wrapped_length = 0;
  if (!sock_->code(key_length) || !sock_->code(protocol) || !sock_->code(duration) ||
      !sock_->code(wrapped_length)) {
    return false;
  }
  // The peer's lengths decide an allocation and a copy: bound them first.
  if (wrapped_length < 1 || wrapped_length > kMaxWrappedLength) {
    dprintf(D_ALWAYS, "AUTHENTICATE: refusing a wrapped session key of %d bytes\n", wrapped_length);
    *key_slot = nullptr;
    return false;
  }
  char* wrapped = static_cast<char*>(malloc(static_cast<size_t>(wrapped_length)));
  if (wrapped == nullptr) {
    *key_slot = nullptr;
    return false;
  }
  if (!sock_->code_block_ok(wrapped, wrapped_length) || !sock_->end_of_message()) {
    free_secret(wrapped, wrapped_length);
    *key_slot = nullptr;
    return false;
  }

  char* key_bytes = nullptr;
  int key_bytes_length = 0;
  const bool unwrapped =
      chosen_ && chosen_->unwrap(wrapped, wrapped_length, key_bytes, key_bytes_length);
  free_secret(wrapped, wrapped_length);
  const int fewest = fewest_key_bytes(protocol);
  if (!unwrapped || key_length < fewest || key_length > key_bytes_length) {
    if (unwrapped && key_length > key_bytes_length) {
      dprintf(D_ALWAYS, "AUTHENTICATE: session key length %d does not fit the %d bytes received\n",
              key_length, key_bytes_length);
    } else if (unwrapped) {
      dprintf(D_ALWAYS,
              "AUTHENTICATE: refusing a session key of %d bytes for cipher %d, which needs %d\n",
              key_length, protocol, fewest);
    }
    free_secret(key_bytes, key_bytes_length);
    *key_slot = nullptr;
    return false;
  }
  *key_slot = new CryptKey(reinterpret_cast<const unsigned char*>(key_bytes), key_length, protocol,
                           duration);
  free_secret(key_bytes, key_bytes_length);
  return true;
}

}  // namespace quarlo
