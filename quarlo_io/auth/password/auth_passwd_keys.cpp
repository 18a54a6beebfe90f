// The keys of the password and token exchange: the two keyed hashes with
// their exact byte layouts, K and K' from the shared secret, the session
// key, and wrap and unwrap under it.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/password/auth_passwd_seeds.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/hmac_functions.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Turns a shared secret into the key pair ka and kb and uses them to prove that both ends know
// that secret. setup_keys has to come first: calculate_hkt and calculate_hk key their HMACs with
// ka, and set_session_key refuses to run without kb. set_session_key then installs a 3DES cipher
// and its state, which crypt uses for both wrap and unwrap. Hashes and keys are kept in malloc'd
// buffers inside PasswdMessage and PasswdKeys, and a new value replaces the old one once it is
// complete.
const unsigned char* bytes_of(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

// Leaves the caller's pointer null and its length 0, so a second call does nothing. The length
// says how much to wipe and must not exceed the allocation; with 0 the buffer is freed unwiped.
void wipe_and_free(unsigned char*& bytes, int32_t& length) {
  if (bytes && length > 0) OPENSSL_cleanse(bytes, static_cast<size_t>(length));
  free(bytes);
  bytes = nullptr;
  length = 0;
}

void free_challenge(unsigned char*& bytes) {
  if (bytes) OPENSSL_cleanse(bytes, kChallenge);
  free(bytes);
  bytes = nullptr;
}

// A salt: the seed, then the token text (token mode).
std::vector<unsigned char> salt_with(const unsigned char* seed, const std::string& token_text) {
  std::vector<unsigned char> salt(kSeedLength + token_text.size());
  std::memcpy(salt.data(), seed, kSeedLength);
  std::memcpy(salt.data() + kSeedLength, token_text.data(), token_text.size());
  return salt;
}

}  // namespace

// Leaves the message empty, so it can be refilled or released again. Challenges are wiped over
// kChallenge bytes and hashes over kHashBuffer, not over hkt_len or hk_len, so these buffers must
// be allocated at full size.
void PasswdMessage::release() {
  free(a);
  a = nullptr;
  token.clear();
  free(b);
  b = nullptr;
  free_challenge(ra);
  free_challenge(rb);
  int32_t hash_room = kHashBuffer;
  wipe_and_free(hkt, hash_room);
  hkt_len = 0;
  // wipe_and_free has just set this to 0; without the reset hk would be freed unwiped.
  hash_room = kHashBuffer;
  wipe_and_free(hk, hash_room);
  hk_len = 0;
}

void PasswdKeys::release() {
  wipe_and_free(shared_key, shared_key_len);
  wipe_and_free(ka, ka_len);
  wipe_and_free(kb, kb_len);
}

// Computes the server's proof: HMAC-SHA1 under ka over the text "a b", a zero byte, ra and rb. The
// client repeats it in client_check_t, so both ends must build the same bytes. On failure the
// message keeps its previous hkt.
bool Quarlo_Auth_Passwd::calculate_hkt(PasswdMessage* message, PasswdKeys* keys) {
  if (message->b) {
    dprintf(D_SECURITY, "Calculating hkt '%s' (%lu), '%s' (%lu).\n", message->a ? message->a : "",
            message->a ? strlen(message->a) : 0UL, message->b, strlen(message->b));
  }
  if (!message->a || !message->b || !message->ra || !message->rb) {
    dprintf(D_SECURITY, "Can't hmac NULL.\n");
    return false;
  }
  // The 1 is the space between the names. For a = "x@d" and b = "y@d" the text is 3 + 1 + 3 = 7
  // bytes, the zero byte is at offset 7, ra starts at 8 and rb at 8 + kChallenge, which fills the
  // buffer exactly.
  const size_t text_length = strlen(message->a) + 1 + strlen(message->b);
  std::vector<unsigned char> buffer(text_length + 2 * kChallenge + 1, 0);
  auto* hkt = static_cast<unsigned char*>(calloc(kHashBuffer, 1));
  if (!hkt) {
    dprintf(D_SECURITY, "Malloc error 5.\n");
    return false;
  }
  const int written = snprintf(reinterpret_cast<char*>(buffer.data()), text_length + 1, "%s %s",
                               message->a, message->b);
  if (written < 0 || static_cast<size_t>(written) != text_length) {
    dprintf(D_SECURITY, "Error copying memory.\n");
    free(hkt);
    return false;
  }
  memcpy(buffer.data() + text_length + 1, message->ra, kChallenge);
  memcpy(buffer.data() + text_length + 1 + kChallenge, message->rb, kChallenge);
  unsigned int length = 0;
  hmac_sha1(buffer.data(), buffer.size(), keys->ka, static_cast<size_t>(keys->ka_len), hkt,
            &length);
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (length == 0) {
    dprintf(D_SECURITY, "Error: hmac returned zero length.\n");
    free(hkt);
    return false;
  }
  int32_t old_room = kHashBuffer;
  wipe_and_free(message->hkt, old_room);
  message->hkt = hkt;
  message->hkt_len = static_cast<int32_t>(length);
  return true;
}

// Computes the client's proof: HMAC-SHA1 under ka over a, a zero byte and rb. The server repeats
// it in server_check_hk, so this layout too must be the same on both ends.
bool Quarlo_Auth_Passwd::calculate_hk(PasswdMessage* message, PasswdKeys* keys) {
  dprintf(D_SECURITY, "In calculate_hk.\n");
  if (!message->a || !message->rb) {
    dprintf(D_SECURITY, "Can't hk hmac NULL.\n");
    return false;
  }
  const size_t name_length = strlen(message->a);
  std::vector<unsigned char> buffer(name_length + 1 + kChallenge, 0);
  auto* hk = static_cast<unsigned char*>(calloc(kHashBuffer, 1));
  if (!hk) {
    dprintf(D_SECURITY, "Malloc error 2.\n");
    return false;
  }
  memcpy(buffer.data(), message->a, name_length);
  // The skipped byte is still zero from the vector's fill and ends the name: "x@d" takes offsets 0
  // to 2, the zero is at 3 and rb starts at 4.
  memcpy(buffer.data() + name_length + 1, message->rb, kChallenge);
  unsigned int length = 0;
  hmac_sha1(buffer.data(), buffer.size(), keys->ka, static_cast<size_t>(keys->ka_len), hk, &length);
  if (length == 0) {
    dprintf(D_SECURITY, "Error: hk hmac too short.\n");
    free(hk);
    return false;
  }
  int32_t old_room = kHashBuffer;
  wipe_and_free(message->hk, old_room);
  message->hk = hk;
  message->hk_len = static_cast<int32_t>(length);
  return true;
}

// Derives both keys with HKDF-SHA256 from the token's signature, with a separate seed and label
// for each so that they differ. The token text is part of both salts, so the ends must use
// identical text. Each output needs kTokenKeyLength bytes. When ka fails, kb is not attempted, so
// on false the caller must discard both.
bool Quarlo_Auth_Passwd::derive_token_keys(const std::string& signature,
                                           const std::string& token_text, unsigned char* ka,
                                           unsigned char* kb) {
  unsigned char seed_a[kSeedLength];
  unsigned char seed_b[kSeedLength];
  fill_seeds(seed_a, seed_b);
  const std::vector<unsigned char> salt_a = salt_with(seed_a, token_text);
  const std::vector<unsigned char> salt_b = salt_with(seed_b, token_text);
  return hkdf_sha256(bytes_of(signature.data()), signature.size(), salt_a.data(), salt_a.size(),
                     bytes_of("master ka"), 9, ka, kTokenKeyLength) == 0 &&
         hkdf_sha256(bytes_of(signature.data()), signature.size(), salt_b.data(), salt_b.size(),
                     bytes_of("master kb"), 9, kb, kTokenKeyLength) == 0;
}

// Derives ka and kb from the shared key, directly in password mode and through the token's
// signature otherwise. The work is done in new buffers that are installed last, so a failure
// leaves the keys already held untouched.
bool Quarlo_Auth_Passwd::setup_keys(PasswdKeys* keys, const std::string& token_text) {
  if (!keys->shared_key || keys->shared_key_len <= 0) return false;
  auto* ka = static_cast<unsigned char*>(calloc(key_size(), 1));
  auto* kb = static_cast<unsigned char*>(calloc(key_size(), 1));
  int32_t room = static_cast<int32_t>(key_size());
  auto fail = [&] {
    // wipe_and_free zeroes the length it is given, so each buffer gets its own copy; with a shared
    // variable kb would be freed unwiped.
    int32_t a_room = room;
    int32_t b_room = room;
    wipe_and_free(ka, a_room);
    wipe_and_free(kb, b_room);
    return false;
  };
  if (!ka || !kb) {
    dprintf(D_SECURITY, "Can't authenticate: malloc error.\n");
    return fail();
  }

  int32_t length = 0;
  if (mode_ == kPasswordMode) {
    unsigned char seed_a[kSeedLength];
    unsigned char seed_b[kSeedLength];
    fill_seeds(seed_a, seed_b);
    unsigned int ka_length = 0;
    unsigned int kb_length = 0;
    // The shared key is the hashed data and the seed is the HMAC key. Swapping them would give
    // keys that the peer does not have.
    hmac_sha1(keys->shared_key, static_cast<size_t>(keys->shared_key_len), seed_a, kSeedLength, ka,
              &ka_length);
    hmac_sha1(keys->shared_key, static_cast<size_t>(keys->shared_key_len), seed_b, kSeedLength, kb,
              &kb_length);
    if (ka_length == 0 || kb_length == 0) return fail();
    length = static_cast<int32_t>(ka_length);
  } else {
    std::string signature;
    if (!sign_presented_token(keys, token_text, signature)) return fail();
    const bool derived = derive_token_keys(signature, token_text, ka, kb);
    OPENSSL_cleanse(signature.data(), signature.size());
    if (!derived) {
      dprintf(D_SECURITY, "Can't authenticate: HKDF error.\n");
      return fail();
    }
    length = static_cast<int32_t>(kTokenKeyLength);
  }
  wipe_and_free(keys->ka, keys->ka_len);
  wipe_and_free(keys->kb, keys->kb_len);
  keys->ka = ka;
  keys->ka_len = length;
  keys->kb = kb;
  keys->kb_len = length;
  return true;
}

bool Quarlo_Auth_Passwd::set_session_key(PasswdMessage* message, PasswdKeys* keys) {
  std::vector<unsigned char> key(key_size(), 0);
  dprintf(D_SECURITY, "Setting session key.\n");
  if (!message->rb || !keys->kb || keys->kb_len == 0) {
    dprintf(D_SECURITY, "Unexpected NULL.\n");
    return false;
  }
  // From here on a failure leaves no cipher, so crypt refuses to work instead of using the
  // previous session's key.
  delete_cipher();
  size_t length = 0;
  if (mode_ == kPasswordMode) {
    // rb is the data and kb the HMAC key. A reported length of 0 needs no check here, because
    // set_session_key_bytes rejects lengths that are not positive.
    unsigned int hmac_length = 0;
    hmac_sha1(message->rb, kChallenge, keys->kb, static_cast<size_t>(keys->kb_len), key.data(),
              &hmac_length);
    length = hmac_length;
  } else {
    if (hkdf_sha256(message->rb, kChallenge, bytes_of("session key"), 11, bytes_of("tolvexar"), 8,
                    key.data(), kTokenKeyLength) != 0) {
      return false;
    }
    length = kTokenKeyLength;
  }
  dprintf(D_SECURITY, "Key length: %d\n", static_cast<int>(length));
  const bool installed = set_session_key_bytes(key.data(), static_cast<int>(length));
  OPENSSL_cleanse(key.data(), key.size());
  return installed;
}

bool Quarlo_Auth_Passwd::set_session_key_bytes(const unsigned char* key, int key_length) {
  delete_cipher();
  if (!key || key_length <= 0) return false;
  const CryptKey session_key(key, key_length, CRYPT_PROTOCOL_3DES, 0);
  cipher_ = new Quarlo_Crypt_3des();
  cipher_state_ = new CryptoState(CRYPT_PROTOCOL_3DES, session_key);
  if (cipher_state_->schedule() == nullptr) {
    // The state has no cipher material: no cipher either.
    delete_cipher();
  }
  // cipher_ doubles as the success flag, since delete_cipher nulls it when the state has no
  // schedule.
  return cipher_ != nullptr;
}

void Quarlo_Auth_Passwd::delete_cipher() {
  delete cipher_;
  cipher_ = nullptr;
  delete cipher_state_;
  cipher_state_ = nullptr;
}

// Common body of wrap and unwrap. The old output is freed first, so it must be null or malloc'd,
// and input must not point into it. On failure output is null and its length 0; on success the
// caller owns the buffer.
bool Quarlo_Auth_Passwd::crypt(bool encrypting, const char* input, int input_length, char*& output,
                               int& output_length) {
  free(output);
  output = nullptr;
  output_length = 0;
  if (!input || input_length <= 0 || !cipher_ || !cipher_state_) return false;
  // Every call starts from the initial vector, so the peer's single call
  // can undo it.
  cipher_state_->rewind_stream_state();
  unsigned char* result = nullptr;
  int result_length = 0;
  const bool done =
      encrypting
          ? cipher_->encrypt(cipher_state_, bytes_of(input), input_length, result, result_length)
          : cipher_->decrypt(cipher_state_, bytes_of(input), input_length, result, result_length);
  if (!done || result_length <= 0 || result == nullptr) {
    free(result);
    return false;
  }
  output = reinterpret_cast<char*>(result);
  output_length = result_length;
  return true;
}

int Quarlo_Auth_Passwd::wrap(const char* input, int input_length, char*& output,
                             int& output_length) {
  return crypt(true, input, input_length, output, output_length) ? 1 : 0;
}

int Quarlo_Auth_Passwd::unwrap(const char* input, int input_length, char*& output,
                               int& output_length) {
  return crypt(false, input, input_length, output, output_length) ? 1 : 0;
}

}  // namespace quarlo
