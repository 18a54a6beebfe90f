// The Sock part of the serialized socket text, the key and MAC parts that
// follow it in the concrete sockets' texts, and closing an inherited
// descriptor named by a text.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypto_state.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_io/sockets/serialized_fields.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

namespace fields = serialized_fields;

// Ends in EXCEPT and does not return, so the parsing code after a failed check can rely on the
// condition.
[[noreturn]] void sock_text_assertion_failed(const char* condition) {
  EXCEPT("Assertion ERROR on (%s)", condition);
}

// Key bytes never outlive their use.
class SecretBytes {
 public:
  explicit SecretBytes(size_t count) : bytes_(count) {}
  ~SecretBytes() {
    // A plain clear of memory about to be freed may be dropped by the optimizer; OPENSSL_cleanse
    // is not. Copying is forbidden below so that no second buffer holds the key.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  unsigned char* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

// Steps over a part that holds no key: for "0*rest" it returns "rest". The star is required even
// there.
const char* after_first_star(const char* text) {
  const char* star = strchr(text, '*');
  if (!star) sock_text_assertion_failed("ptmp");
  return star + 1;
}

}  // namespace

// ---- the Sock part ---------------------------------------------------------------------

char* Sock::serialize() {
  std::string version;
  if (peer_version) {
    version = peer_version->toVersionString();
    for (char& c : version) {
      // The version travels without spaces; restore_serialized turns the underscores back.
      if (c == ' ') c = '_';
    }
  }
  const char* user = fq_user ? fq_user : "";
  // Large enough for the widest values: 20 + 11 + 11 + 1 + 20 + 20 digits and signs with 6 stars
  // make 89 characters. The user and version have no such bound and are appended to the string
  // instead.
  char head[128];
  snprintf(head, sizeof(head), "%llu*%d*%d*%d*%zu*%zu*",
           static_cast<unsigned long long>(static_cast<long long>(sock_handle)), _state,
           timeout_secs, authentication_tried ? 1 : 0, strlen(user), version.size());
  // Handle 7, state 3, time-out 20, authentication tried, user a@b and no version give
  // "7*3*20*1*3*0*a@b**". The field order must match restore_serialized.
  std::string text = head;
  text += user;
  text += '*';
  text += version;
  text += '*';
  // The caller owns this copy and releases it with free; it is null when memory runs out.
  char* copy = strdup(text.c_str());
  if (!copy) dprintf(D_ALWAYS, "Sock::serialize failed - Out of memory?\n");
  return copy;
}

// Reads what serialize wrote and returns a pointer into text just past it, where the concrete
// socket's own part begins. A malformed text ends in EXCEPT, not in an error return.
const char* Sock::restore_serialized(const char* text) {
  if (!text) sock_text_assertion_failed("buf");
  const char* at = text;
  auto number = [&](long long& value) {
    if (!fields::read_number(at, value) || !fields::skip_star(at)) {
      EXCEPT("Failed to parse serialized socket information at offset %d: '%s'",
             static_cast<int>(at - text), text);
    }
  };
  // Read apart from the other numbers because it is unsigned: a handle of -1 is written as
  // 18446744073709551615, too large for a long long. The cast to int further down makes it -1
  // again.
  unsigned long long handle = 0;
  if (!fields::read_unsigned(at, handle) || !fields::skip_star(at)) {
    EXCEPT("Failed to parse serialized socket information at offset %d: '%s'",
           static_cast<int>(at - text), text);
  }
  long long state = 0;
  long long timeout = 0;
  long long tried = 0;
  long long user_length = 0;
  long long version_length = 0;
  number(state);
  number(timeout);
  number(tried);
  number(user_length);
  number(version_length);
  _state = static_cast<int>(state);
  timeout_secs = static_cast<int>(timeout);
  authentication_tried = tried != 0;

  // The user runs up to the next star, so the text of a user must not contain one. The same holds
  // for the version after it.
  const char* user_end = strchr(at, '*');
  if (!user_end) {
    EXCEPT("Failed to parse serialized socket FullyQualifiedUser at offset %d: '%s'",
           static_cast<int>(at - text), text);
  }
  const std::string user(at, user_end);
  assign_full_user(user.c_str());
  at = user_end + 1;

  const char* version_end = strchr(at, '*');
  if (!version_end) {
    EXCEPT("Failed to parse serialized peer version string at offset %d: '%s'",
           static_cast<int>(at - text), text);
  }
  std::string version(at, version_end);
  at = version_end + 1;
  // An empty version means the peer's was not known when the text was written; the one stored here
  // is then left alone.
  if (!version.empty()) {
    for (char& c : version) {
      if (c == '_') c = ' ';
    }
    const VersionStamp stamp(version.c_str());
    store_peer_version(&stamp);
  }

  // A socket that holds a handle (a duplicate) keeps its own.
  if (sock_handle == INVALID_SOCKET) sock_handle = static_cast<int>(handle);
  // Applied after the handle is settled, so that the time-out reaches the handle this socket will
  // use.
  set_timeout_raw(timeout_secs);
  return at;
}

// ---- the key part ---------------------------------------------------------------------------

std::string Sock::serialize_crypto_info() const {
  // A single "0" stands for no key. Neither this nor the full form ends in a star, yet
  // restore_crypto_info demands one, so the caller has to add it when it joins the parts.
  if (!crypto_ || !crypto_state_ || crypto_state_->key().key_length() <= 0) return "0";
  const CryptKey& key = crypto_state_->key();
  char head[64];
  // The first number counts hex digits, not bytes: a 32-byte key gives 64.
  snprintf(head, sizeof(head), "%d*%d*%d*", 2 * key.key_length(), key.protocol(),
           encrypting ? 1 : 0);
  std::string text = head;
  if (key.protocol() == CRYPT_PROTOCOL_AESGCM) {
    dprintf(D_NETWORK_VERBOSE, "SOCK: sending more StreamCryptoState!.\n");
    dprintf(D_NETWORK_VERBOSE, "SERIALIZE: encoding %lu bytes.\n",
            static_cast<unsigned long>(sizeof(StreamCryptoState)));
    // The stream state goes out as the raw bytes of its struct, so writer and reader must agree on
    // its layout and size.
    fields::append_hex(text, reinterpret_cast<const unsigned char*>(&crypto_state_->stream_state()),
                       sizeof(StreamCryptoState));
    text += '*';
  }
  // The key itself is never logged.
  dprintf(D_NETWORK_VERBOSE, "SOCK: buf so far: %s.\n", text.c_str());
  // Added after the log line above, which would otherwise print the key. The returned text does
  // contain it and must be kept out of logs too.
  fields::append_hex(text, key.key_data(), static_cast<size_t>(key.key_length()));
  return text;
}

// Takes the parts in the order serialize_crypto_info wrote them and returns the position after the
// closing star. A length of 0 leaves the socket's crypto settings untouched.
const char* Sock::restore_crypto_info(const char* text) {
  if (!text) sock_text_assertion_failed("ptmp");
  const char* at = text;
  long long doubled = 0;
  if (!fields::read_number(at, doubled) || doubled <= 0) return after_first_star(text);
  if (!fields::skip_star(at)) sock_text_assertion_failed("ptmp");
  long long protocol = 0;
  long long enable = 0;
  if (!fields::read_number(at, protocol) || !fields::skip_star(at) ||
      !fields::read_number(at, enable) || !fields::skip_star(at)) {
    sock_text_assertion_failed("ptmp && citems == 1");
  }
  dprintf(D_NETWORK_VERBOSE, "SOCK: CRYPTO: read so far: p: %i, m: %i.\n",
          static_cast<int>(protocol), static_cast<int>(enable));
  // Filled only for AES-GCM, the one protocol whose text carries a stream state.
  StreamCryptoState counters = {};
  if (protocol == CRYPT_PROTOCOL_AESGCM) {
    dprintf(D_NETWORK_VERBOSE, "SOCK: receiving more StreamCryptoState: %.80s\n", at);
    if (fields::read_hex(at, reinterpret_cast<unsigned char*>(&counters), sizeof(counters)) !=
            sizeof(counters) ||
        !fields::skip_star(at)) {
      sock_text_assertion_failed("ptmp && citems == 1");
    }
  }
  // What follows the key; the key digits themselves are never logged.
  dprintf(D_NETWORK_VERBOSE, "SOCK: len is %i, remaining sock info: %s\n",
          static_cast<int>(doubled), at + doubled);
  // A key cut short is as malformed as a missing separator; a length the
  // text cannot hold allocates nothing.
  if (doubled / 2 > static_cast<long long>(strlen(at) / 2))
    sock_text_assertion_failed("*ptmp == '*'");
  // Two hex digits make one byte, so a count of 64 gives a 32-byte buffer, wiped when this method
  // returns.
  SecretBytes key(static_cast<size_t>(doubled / 2));
  if (fields::read_hex(at, key.data(), key.size()) != key.size())
    sock_text_assertion_failed("*ptmp == '*'");
  const CryptKey session(key.data(), static_cast<int>(key.size()), static_cast<int>(protocol), 0);
  // The key is installed even when enable is 0; the flag only says whether encryption is on. This
  // comes before the counters, which are written into crypto_state_.
  configure_crypto(enable == 1, &session, nullptr);
  dprintf(D_NETWORK_VERBOSE, "SOCK: protocol is %i, crypto_ is %p, crypto_state_ is %p.\n",
          static_cast<int>(protocol), static_cast<void*>(crypto_),
          static_cast<void*>(crypto_state_));
  if (protocol == CRYPT_PROTOCOL_AESGCM && crypto_state_) {
    dprintf(D_NETWORK_VERBOSE, "SOCK: MEMCPY to %p from %p size %lu.\n",
            static_cast<void*>(&crypto_state_->stream_state()), static_cast<void*>(&counters),
            static_cast<unsigned long>(sizeof(counters)));
    // The packet counters go on where the other holder left them.
    crypto_state_->stream_state() = counters;
  }
  // The local copy of the stream state is wiped like the key bytes.
  OPENSSL_cleanse(&counters, sizeof(counters));
  if (!fields::skip_star(at)) sock_text_assertion_failed("*ptmp == '*'");
  return at;
}

// ---- the MAC part -----------------------------------------------------------------------------

std::string Sock::serialize_md_info() const {
  // Only mode 1 with a non-empty key is carried over; anything else is written as "0", which
  // restore_md_info skips.
  if (mac_mode != 1 || !mac_key || mac_key->key_length() <= 0) return "0";
  std::string text = std::to_string(2 * mac_key->key_length()) + "*";
  fields::append_hex(text, mac_key->key_data(), static_cast<size_t>(mac_key->key_length()));
  return text;
}

// Same form as the crypto part but with no protocol or flag: "32*", 32 hex digits and a star give
// a 16-byte key. A present key switches the MAC on.
const char* Sock::restore_md_info(const char* text) {
  if (!text) sock_text_assertion_failed("ptmp");
  const char* at = text;
  long long doubled = 0;
  if (!fields::read_number(at, doubled) || doubled <= 0) return after_first_star(text);
  if (!fields::skip_star(at)) sock_text_assertion_failed("ptmp");
  // Checked before the buffer is made: a count of 64 with 20 characters left compares 32 with 10
  // and stops here.
  if (doubled / 2 > static_cast<long long>(strlen(at) / 2))
    sock_text_assertion_failed("*ptmp == '*'");
  SecretBytes key(static_cast<size_t>(doubled / 2));
  if (fields::read_hex(at, key.data(), key.size()) != key.size())
    sock_text_assertion_failed("*ptmp == '*'");
  const CryptKey mac(key.data(), static_cast<int>(key.size()), CRYPT_PROTOCOL_NONE, 0);
  configure_mac(true, &mac, nullptr);
  if (!fields::skip_star(at)) sock_text_assertion_failed("*ptmp == '*'");
  return at;
}

// ---- handles in texts ---------------------------------------------------------------------------

void Sock::close_serialized_fd(const char* text) {
  // Only the leading number is read, the handle that serialize puts first. No Sock is built, so
  // the descriptor is closed without restoring the rest of the text.
  const char* at = text ? text : "";
  unsigned long long handle = 0;
  if (!fields::read_unsigned(at, handle)) sock_text_assertion_failed("ok");
  quarlo_platform::close_socket(static_cast<int>(handle));
}

// Tells how many bytes a plaintext takes once encrypted. Only AES-GCM is asked, with the current
// stream state, since the answer may depend on it; otherwise the size is returned unchanged.
int Sock::ciphertext_size(int plaintext_size) const {
  if (!crypto_ || !crypto_state_ || crypto_state_->key().protocol() != CRYPT_PROTOCOL_AESGCM) {
    return plaintext_size;
  }
  const int size = crypto_->ciphertext_size(plaintext_size, &crypto_state_->stream_state());
  dprintf(D_NETWORK, "Sock::ciphertext_size: went from plaintext_size %i to ciphertext_size %i.\n",
          plaintext_size, size);
  return size;
}

}  // namespace quarlo
