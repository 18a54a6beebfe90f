// The state of one SSL authentication attempt, shared by the units of the
// method (auth_ssl*.cpp). It lives from the start of authenticate until the
// attempt ends; the server end keeps it across would-block returns.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstring>
#include <vector>

#include "quarlo_io/auth/ssl/auth_ssl.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

// Each step of the TLS exchange goes to the security category.
inline void log_auth(const char* text) { dprintf(D_SECURITY, "SSL Auth: %s", text); }

struct Quarlo_Auth_SSL::Exchange {
  Exchange() = default;
  ~Exchange() {
    SSL_CTX_free(context);
    if (ssl) {
      SSL_free(ssl);  // owns both buffers once they are bound to it
    } else {
      BIO_free(input);
      BIO_free(output);
    }
    OPENSSL_cleanse(session_key, sizeof session_key);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  int last_error = 0;
  // One message's bytes, sized to each message as it comes and goes (at
  // most kMessageBufferSize): a whole buffer of that size, cleared for every
  // authentication, cost more than the key exchange it carried.
  std::vector<unsigned char> message;
  char error_text[500] = {};
  int last_result = 0;
  int server_status = 0;
  int client_status = 0;
  int done = 0;
  int round = 0;
  int token_length = -1;
  BIO* input = nullptr;
  BIO* output = nullptr;
  SSL* ssl = nullptr;
  SSL_CTX* context = nullptr;
  unsigned char session_key[256] = {};
  int phase = 0;
  // The server's framed token as it comes in: it may span several records.
  std::vector<unsigned char> token_bytes;
  size_t token_received = 0;
};

// The statuses exchanged in every message.
enum SslAuthStatus : int {
  kSslSetupFailed = -1,
  kSslReady = 0,
  kSslWantsWrite = 1,
  kSslWantsRead = 2,
  kSslFailed = 3,
  kSslDone = 4,
};

// Every loop gives up after this many rounds.
constexpr int kSslMaxRounds = 256;

}  // namespace quarlo
