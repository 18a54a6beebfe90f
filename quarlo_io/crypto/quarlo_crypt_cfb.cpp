// The cipher-feedback streams. Blowfish and triple DES run through OpenSSL's
// low-level calls, which 3.0 marks as deprecated; Blowfish through EVP would
// need the legacy provider. This unit keeps them on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/des.h>

#include <cstdlib>

#include "quarlo_io/crypto/quarlo_crypt.h"

namespace quarlo {

namespace {

// Whether the state can run this protocol's stream over the input.
bool usable(CryptoState* state, int protocol, const unsigned char* input, int length) {
  if (!state || state->protocol() != protocol || !state->schedule() || !state->ivec()) return false;
  return length >= 0 && (input || length == 0);
}

}  // namespace

bool Quarlo_Crypt_Cfb64::transform(CryptoState* state, const unsigned char* input, int length,
                                   unsigned char* output, bool encrypting) {
  if (length > 0 && !output) return false;
  return run_into(state, input, length, output, encrypting);
}

bool Quarlo_Crypt_Cfb64::run(CryptoState* state, const unsigned char* input, int input_length,
                             unsigned char*& output, int& output_length, bool encrypting) {
  output = nullptr;
  output_length = 0;
  if (input_length < 0 || (!input && input_length > 0)) return false;
  auto* block =
      static_cast<unsigned char*>(malloc(input_length > 0 ? static_cast<size_t>(input_length) : 1));
  if (!block) return false;
  if (!run_into(state, input, input_length, block, encrypting)) {
    free(block);
    return false;
  }
  output = block;
  output_length = input_length;
  return true;
}

bool Quarlo_Crypt_Blowfish::run_into(CryptoState* state, const unsigned char* input, int length,
                                     unsigned char* output, bool encrypting) {
  if (!usable(state, CRYPT_PROTOCOL_BLOWFISH, input, length)) return false;
  if (length > 0) {
    BF_cfb64_encrypt(input, output, length, static_cast<const BF_KEY*>(state->schedule()),
                     state->ivec(), &state->feedback_position(),
                     encrypting ? BF_ENCRYPT : BF_DECRYPT);
  }
  return true;
}

bool Quarlo_Crypt_3des::run_into(CryptoState* state, const unsigned char* input, int length,
                                 unsigned char* output, bool encrypting) {
  if (!usable(state, CRYPT_PROTOCOL_3DES, input, length)) return false;
  // Read only, though the call's signature does not say so.
  auto* schedules =
      const_cast<DES_key_schedule*>(static_cast<const DES_key_schedule*>(state->schedule()));
  if (length > 0) {
    DES_ede3_cfb64_encrypt(input, output, length, &schedules[0], &schedules[1], &schedules[2],
                           reinterpret_cast<DES_cblock*>(state->ivec()),
                           &state->feedback_position(), encrypting ? DES_ENCRYPT : DES_DECRYPT);
  }
  return true;
}

}  // namespace quarlo
