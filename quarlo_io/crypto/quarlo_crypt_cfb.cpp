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

// The output block of a stream call; false when the state cannot take it.
bool prepare(CryptoState* state, int protocol, const unsigned char* input, int input_length,
             unsigned char*& output, int& output_length) {
  output = nullptr;
  output_length = 0;
  if (!state || state->protocol() != protocol || !state->schedule() || !state->ivec()) return false;
  if (input_length < 0 || (!input && input_length > 0)) return false;
  output = static_cast<unsigned char*>(malloc(input_length > 0 ? static_cast<size_t>(input_length) : 1));
  if (!output) return false;
  output_length = input_length;
  return true;
}

}  // namespace

bool Quarlo_Crypt_Blowfish::run(CryptoState* state, const unsigned char* input, int input_length,
                                unsigned char*& output, int& output_length, bool encrypting) {
  if (!prepare(state, CRYPT_PROTOCOL_BLOWFISH, input, input_length, output, output_length)) {
    return false;
  }
  if (input_length > 0) {
    BF_cfb64_encrypt(input, output, input_length, static_cast<BF_KEY*>(state->schedule()),
                     state->ivec(), &state->feedback_position(),
                     encrypting ? BF_ENCRYPT : BF_DECRYPT);
  }
  return true;
}

bool Quarlo_Crypt_3des::run(CryptoState* state, const unsigned char* input, int input_length,
                            unsigned char*& output, int& output_length, bool encrypting) {
  if (!prepare(state, CRYPT_PROTOCOL_3DES, input, input_length, output, output_length)) {
    return false;
  }
  auto* schedules = static_cast<DES_key_schedule*>(state->schedule());
  if (input_length > 0) {
    DES_ede3_cfb64_encrypt(input, output, input_length, &schedules[0], &schedules[1],
                           &schedules[2], reinterpret_cast<DES_cblock*>(state->ivec()),
                           &state->feedback_position(), encrypting ? DES_ENCRYPT : DES_DECRYPT);
  }
  return true;
}

}  // namespace quarlo
