// The SSL method's process-wide answers (can the library start, can this
// process serve SSL) and its session key: installation, wrap and unwrap.
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarlo_io/auth/ssl/auth_ssl.h"
#include "quarlo_io/auth/ssl/auth_ssl_exchange.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypto_state.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// -1 until asked; then 0 or 1 for the rest of the process.
int g_initialized = -1;
// Unlike the flag above, this one can go back to -1: request_server_recheck() resets it, and the
// next query works the answer out again.
int g_server_ready = -1;

// Whether the file opens for reading; the error text when it does not.
bool readable(const char* path, std::string& error) {
  // Opening the file tests access with the privileges in force at the time, so the caller switches
  // to root before asking.
  FILE* file = fopen(path, "r");
  if (!file) {
    error = strerror(errno);
    return false;
  }
  fclose(file);
  return true;
}

// Stops at the first obstacle and logs only that one. Both settings are looked up before any
// privilege change, so an unset parameter returns without touching root.
bool work_out_server_ready() {
  OwnedCString cert(config_string("AUTH_SSL_SERVER_CERTFILE"));
  if (!cert) {
    dprintf(D_SECURITY,
            "Not trying SSL auth because server certificate parameter (%s) is not set.\n",
            "AUTH_SSL_SERVER_CERTFILE");
    return false;
  }
  OwnedCString key(config_string("AUTH_SSL_SERVER_KEYFILE"));
  if (!key) {
    dprintf(D_SECURITY, "Not trying SSL auth because server key parameter (%s) is not set.\n",
            "AUTH_SSL_SERVER_KEYFILE");
    return false;
  }
  // Everything between here and the second set_priv runs as root. Both outcomes fall through to
  // that restoring call; an early return added in between would leave the process at root.
  const priv_state previous = set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);
  std::string error;
  // The key file is tried only when the certificate opened, so ready holds the result of the last
  // file tried and is true only if both opened.
  bool ready = readable(cert.get(), error);
  if (!ready) {
    dprintf(D_SECURITY,
            "Not trying SSL auth because server certificate (%s) is not readable by Quarlo: "
            "%s.\n",
            cert.get(), error.c_str());
  } else if (!(ready = readable(key.get(), error))) {
    dprintf(D_SECURITY,
            "Not trying SSL auth because server key (%s) is not readable by Quarlo: %s.\n",
            key.get(), error.c_str());
  }
  set_priv(previous, __FILE__, __LINE__, 1);
  return ready;
}

}  // namespace

bool Quarlo_Auth_SSL::Initialize() {
  if (g_initialized < 0) g_initialized = OPENSSL_init_ssl(0, nullptr) == 1 ? 1 : 0;
  return g_initialized == 1;
}

bool Quarlo_Auth_SSL::server_ready_for_ssl() {
  // A negative answer is kept as well: a certificate installed after the first query goes
  // unnoticed until request_server_recheck() runs.
  if (g_server_ready < 0) g_server_ready = work_out_server_ready() ? 1 : 0;
  return g_server_ready == 1;
}

void Quarlo_Auth_SSL::request_server_recheck() { g_server_ready = -1; }

void Quarlo_Auth_SSL::reset_server_ready_for_tests() { request_server_recheck(); }

Quarlo_Auth_Base* Quarlo_Auth_SSL::create(ReliSock* sock) { return new Quarlo_Auth_SSL(sock, 0); }

int Quarlo_Auth_SSL::isUsable() { return cipher_ && cipher_state_ ? 1 : 0; }

void Quarlo_Auth_SSL::install_session_key() {
  // Both members are dropped first, so a failed installation leaves isUsable() at 0 instead of
  // keeping an earlier key in service.
  cipher_.reset();
  cipher_state_.reset();
  const CryptKey key(exchange_->session_key, sizeof exchange_->session_key, CRYPT_PROTOCOL_3DES, 0);
  auto state = std::make_unique<CryptoState>(CRYPT_PROTOCOL_3DES, key);
  // Without a key schedule the state is discarded and both members stay null, which makes wrap and
  // unwrap return 0.
  if (state->schedule() == nullptr) return;
  cipher_state_ = std::move(state);
  cipher_ = std::make_unique<Quarlo_Crypt_3des>();
}

int Quarlo_Auth_SSL::crypt(bool encrypting, const char* input, int input_length, char*& output,
                           int& output_length) {
  // The caller's pointer must be null or come from malloc, because it is freed here even when the
  // call then fails. On failure the caller gets null and length 0.
  free(output);
  output = nullptr;
  output_length = 0;
  if (input == nullptr || input_length <= 0 || !cipher_ || !cipher_state_) return 0;
  // Every call starts the stream afresh, so the two ends need no shared
  // position.
  cipher_state_->rewind_stream_state();
  unsigned char* result = nullptr;
  int result_length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(input);
  const bool ok =
      encrypting
          ? cipher_->encrypt(cipher_state_.get(), bytes, input_length, result, result_length)
          : cipher_->decrypt(cipher_state_.get(), bytes, input_length, result, result_length);
  // A cipher that reports success but yields no bytes counts as a failure too. On success the
  // buffer passes to the caller, who releases it with free().
  if (!ok || result == nullptr || result_length <= 0) {
    free(result);
    return 0;
  }
  output = reinterpret_cast<char*>(result);
  output_length = result_length;
  return 1;
}

int Quarlo_Auth_SSL::wrap(const char* input, int input_length, char*& output, int& output_length) {
  return crypt(true, input, input_length, output, output_length);
}

int Quarlo_Auth_SSL::unwrap(const char* input, int input_length, char*& output,
                            int& output_length) {
  return crypt(false, input, input_length, output, output_length);
}

}  // namespace quarlo
