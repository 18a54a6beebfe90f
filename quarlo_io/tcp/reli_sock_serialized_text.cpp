// The TCP socket's serialized text: the Sock part, then the listening
// state, the peer address, the key part, the handshake digests and the MAC
// part, each ended by "*".
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_io/sockets/serialized_fields.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

namespace fields = serialized_fields;

// The optional user item after the MAC part is read to at most this many
// characters.
constexpr size_t kMaxTrailingUser = 255;

[[noreturn]] void reli_sock_text_assertion_failed(const char* condition) {
  EXCEPT("Assertion ERROR on (%s)", condition);
}

}  // namespace

// Writes the fields in the order restore_serialized reads them, so the two must change together.
// The caller owns the result and releases it with free(); it still holds the session keys. nullptr
// means the Sock part or the final copy failed.
char* ReliSock::serialize() {
  char* sock_part = Sock::serialize();
  if (!sock_part) return nullptr;
  std::string text = sock_part;
  free(sock_part);
  text += std::to_string(special_state);
  text += '*';
  const char* peer = peer_sinful_text();
  // An unknown peer still leaves an empty field, which keeps the later stars in place.
  text += peer ? peer : "";
  text += '*';
  text += serialize_crypto_info();
  text += '*';
  text += serialize_msg_info();
  text += '*';
  text += serialize_md_info();
  text += '*';
  char* copy = strdup(text.c_str());
  // The text holds the session keys.
  OPENSSL_cleanse(text.data(), text.size());
  if (!copy) dprintf(D_ALWAYS, "Sock::serialize failed - Out of memory?\n");
  return copy;
}

// Reads the text of serialize(), or a shorter form that ends after the peer address. Malformed
// required parts end in EXCEPT, and the return value is nullptr even on success.
const char* ReliSock::restore_serialized(const char* text) {
  if (!text) reli_sock_text_assertion_failed("buf");
  const char* at = Sock::restore_serialized(text);
  if (!at) reli_sock_text_assertion_failed("ptmp");

  long long listening = 0;
  // A trial cursor: at moves on only if a number was really there.
  const char* probe = at;
  if (fields::read_number(probe, listening)) {
    special_state = static_cast<int>(listening);
    at = probe;
  }

  std::string peer;
  const char* first = strchr(at, '*');
  // After the number, at rests on the star that ends it. In "1*P*K*" the first star is at index 1
  // and the second at index 3, so the peer is "P" and the key part starts at "K".
  const char* second = first ? strchr(first + 1, '*') : nullptr;
  if (second) {
    peer.assign(first + 1, second);
    at = restore_crypto_info(second + 1);
    at = restore_msg_info(at);
    at = restore_md_info(at);
    long long user_length = 0;
    probe = at;
    if (fields::read_number(probe, user_length) && user_length > 0 && fields::skip_star(probe)) {
      // The stated length is only an upper limit: 300 is cut to 255, and strnlen stops at the end
      // of the text if fewer characters remain.
      const size_t wanted = std::min<size_t>(static_cast<size_t>(user_length), kMaxTrailingUser);
      const std::string user(probe, strnlen(probe, wanted));
      if (!user.empty() && user[0] != ' ') assign_full_user(user.c_str());
    }
  } else {
    // No second star means the short form, where the address runs to the first space or the end of
    // the text.
    const char* start = first ? first + 1 : at;
    peer.assign(start, strcspn(start, " "));
  }

  _who.wipe();
  if (!peer.empty() && !_who.from_sinful(peer.c_str())) _who.wipe();
  clear_caches();
  return nullptr;
}

// Gives four flags, the digest byte count and, only if there are any, the bytes in hex. Bytes 0x12
// 0x34 with only the first flag set give "1*0*0*0*2*1234"; serialize() adds the closing star.
std::string ReliSock::serialize_msg_info() const {
  char head[96];
  snprintf(head, sizeof(head), "%i*%i*%i*%i*%zu", final_send_digest ? 1 : 0,
           final_recv_digest ? 1 : 0, send_digest_done ? 1 : 0, recv_digest_done ? 1 : 0,
           final_mds.size());
  std::string text = head;
  if (!final_mds.empty()) {
    text += '*';
    fields::append_hex(text, final_mds.data(), final_mds.size());
  }
  dprintf(D_NETWORK_VERBOSE, "SERIALIZE: MsgInfo out: %s.\n", text.c_str());
  return text;
}

const char* ReliSock::restore_msg_info(const char* text) {
  if (!text) reli_sock_text_assertion_failed("buf && citems == 1");
  // Only this part is logged: the MAC part after it holds a key.
  int logged = 0;
  // Stops just past the fifth star, or at the end of a shorter text: 10 characters for
  // "1*0*0*0*2*1234*".
  for (int stars = 0; text[logged] && stars < 5; ++logged) stars += text[logged] == '*';
  dprintf(D_NETWORK_VERBOSE, "SERIALIZE: reading MsgInfo at beginning of %.*s.\n", logged, text);
  const char* at = text;
  long long values[5] = {};
  for (int i = 0; i < 5; ++i) {
    if (!fields::read_number(at, values[i]) || (i < 4 && !fields::skip_star(at))) {
      reli_sock_text_assertion_failed("num_read == 5");
    }
  }
  final_send_digest = values[0] != 0;
  final_recv_digest = values[1] != 0;
  send_digest_done = values[2] != 0;
  recv_digest_done = values[3] != 0;
  dprintf(D_NETWORK_VERBOSE, "SERIALIZE: set header vals: %i %i %i %i.\n", final_send_digest,
          final_recv_digest, send_digest_done, recv_digest_done);
  // With a count of 0 this is the star that closes the whole part; otherwise it separates count
  // and hex, and the closing star is taken after the hex. Either way the result points at the MAC
  // part.
  if (!fields::skip_star(at)) reli_sock_text_assertion_failed("buf && citems == 1");
  // Each byte takes two hex digits, so the check below compares with half the remaining length
  // before anything is allocated: with "1234*" left, a count of 2 passes and 3 is refused.
  const long long count = values[4];
  dprintf(D_NETWORK_VERBOSE, "SERIALIZE: consuming %zu hex bytes of vector data from  %.*s.\n",
          static_cast<size_t>(count < 0 ? 0 : count),
          static_cast<int>(std::min<long long>(count < 0 ? 0 : 2 * count, 1024)), at);
  // The count can never ask for more bytes than the text still holds.
  if (count < 0 || count > static_cast<long long>(strlen(at) / 2)) {
    reli_sock_text_assertion_failed("buf && citems == 1");
  }
  final_mds.assign(static_cast<size_t>(count), 0);
  if (count > 0) {
    if (fields::read_hex(at, final_mds.data(), final_mds.size()) != final_mds.size() ||
        !fields::skip_star(at)) {
      reli_sock_text_assertion_failed("buf && citems == 1");
    }
  }
  return at;
}

}  // namespace quarlo
