// The ciphers of a session.
//
// The cipher objects hold no state: everything lives in the CryptoState
// passed in. Blowfish and triple DES are 64-bit cipher-feedback streams over
// every byte a socket encrypts; AES-256-GCM works on whole packets through
// its own operations, with a counter-derived 16-byte IV and a 16-byte tag:
//   first packet:  [IV of 16][ciphertext][tag of 16]
//   later packets: [ciphertext][tag of 16]
// The first packet of each direction carries the sender's IV base, so the
// ends need no other IV exchange. A counter at 0xFFFFFFFF refuses further
// packets in its direction.
#pragma once

#include "quarlo_io/crypto/crypto_state.h"

namespace quarlo {

class Quarlo_Crypt_Base {
 public:
  virtual ~Quarlo_Crypt_Base() = default;
  // A new malloc'd output (the caller frees it) and its length.
  virtual bool encrypt(CryptoState* state, const unsigned char* input, int input_length,
                       unsigned char*& output, int& output_length) = 0;
  virtual bool decrypt(CryptoState* state, const unsigned char* input, int input_length,
                       unsigned char*& output, int& output_length) = 0;
  virtual int ciphertext_size(int plaintext_length, const StreamCryptoState* stream) const = 0;
  // Decrypts length bytes where they lie, for a stream cipher; false for one
  // that works on whole packets (or a state that cannot take them).
  virtual bool decrypt_in_place(CryptoState*, unsigned char*, int) { return false; }
};

// Blowfish and triple DES: 64-bit cipher-feedback streams whose output is
// as long as their input.
class Quarlo_Crypt_Cfb64 : public Quarlo_Crypt_Base {
 public:
  bool encrypt(CryptoState* state, const unsigned char* input, int input_length,
               unsigned char*& output, int& output_length) final {
    return run(state, input, input_length, output, output_length, true);
  }
  bool decrypt(CryptoState* state, const unsigned char* input, int input_length,
               unsigned char*& output, int& output_length) final {
    return run(state, input, input_length, output, output_length, false);
  }
  int ciphertext_size(int plaintext_length, const StreamCryptoState*) const final {
    return plaintext_length;
  }
  bool decrypt_in_place(CryptoState* state, unsigned char* bytes, int length) final {
    return transform(state, bytes, length, bytes, false);
  }
  // The stream over length bytes into output, which holds as many; output
  // may be input itself. False when the state cannot take it.
  bool transform(CryptoState* state, const unsigned char* input, int length, unsigned char* output,
                 bool encrypting);

 protected:
  // One pass of the stream in the given direction into a caller's block.
  virtual bool run_into(CryptoState* state, const unsigned char* input, int length,
                        unsigned char* output, bool encrypting) = 0;

 private:
  bool run(CryptoState* state, const unsigned char* input, int input_length, unsigned char*& output,
           int& output_length, bool encrypting);
};

class Quarlo_Crypt_Blowfish : public Quarlo_Crypt_Cfb64 {
 protected:
  bool run_into(CryptoState* state, const unsigned char* input, int length, unsigned char* output,
                bool encrypting) override;
};

class Quarlo_Crypt_3des : public Quarlo_Crypt_Cfb64 {
 protected:
  bool run_into(CryptoState* state, const unsigned char* input, int length, unsigned char* output,
                bool encrypting) override;
};

class Quarlo_Crypt_AESGCM : public Quarlo_Crypt_Base {
 public:
  // The stream forms always refuse: use the packet operations.
  bool encrypt(CryptoState*, const unsigned char*, int, unsigned char*&, int&) override {
    return false;
  }
  bool decrypt(CryptoState*, const unsigned char*, int, unsigned char*&, int&) override {
    return false;
  }
  // + 32 on a state's first packet, + 16 after it.
  int ciphertext_size(int plaintext_length, const StreamCryptoState* stream) const override;

  // A fresh random IV base and zero counters. When no random bytes can be
  // had the state is left refusing to encrypt: an IV base is never unset or
  // predictable. A null state is ignored.
  static void initState(StreamCryptoState* stream);

  // A new EVP_CIPHER_CTX for AES-256-GCM with a 16-byte IV and the first
  // 32 bytes of key set, which a key keeps (KeySchedule) and each state
  // copies; null when the library cannot make one. Freed with
  // EVP_CIPHER_CTX_free.
  static void* keyed_context(const unsigned char* key);

  // Encrypts one packet into output, which must hold ciphertext_size bytes.
  static bool encrypt(CryptoState* cipher, StreamCryptoState* stream, const unsigned char* aad,
                      int aad_length, const unsigned char* input, int input_length,
                      unsigned char* output, int output_capacity);
  // Opens one packet; output_length gives the room and receives the
  // plaintext length. A refused packet changes neither the counter nor the
  // IV base, and leaves no plaintext in output.
  static bool decrypt(CryptoState* cipher, StreamCryptoState* stream, const unsigned char* aad,
                      int aad_length, const unsigned char* input, int input_length,
                      unsigned char* output, int& output_length);
};

}  // namespace quarlo
