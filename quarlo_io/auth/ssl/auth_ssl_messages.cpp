// The SSL method's messages: statuses and data messages on the typed codec,
// and the relays that carry TLS records between the memory buffers and the
// connection.
#include <openssl/err.h>

#include <algorithm>

#include "quarlo_io/auth/ssl/auth_ssl.h"
#include "quarlo_io/auth/ssl/auth_ssl_exchange.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

constexpr const char* kStatusError = "Error communicating status\n";
constexpr const char* kPeerError = "Error communicating with peer.\n";

}  // namespace

int Quarlo_Auth_SSL::send_status(int status) {
  ReliSock* sock = socket();
  sock->encode();
  if (!sock->code(status) || !sock->end_of_message()) {
    log_auth(kStatusError);
    return -1;
  }
  return 1;
}

int Quarlo_Auth_SSL::receive_status(int& status, bool non_blocking) {
  ReliSock* sock = socket();
  if (non_blocking && !sock->input_ready()) return 2;
  sock->decode();
  if (!sock->code(status) || !sock->end_of_message()) {
    log_auth(kStatusError);
    return 0;
  }
  return 1;
}

int Quarlo_Auth_SSL::send_data(int status, const unsigned char* data, int length) {
  ReliSock* sock = socket();
  sock->encode();
  if (!sock->code(status) || !sock->code(length) ||
      (length > 0 && sock->code(const_cast<unsigned char*>(data), length) != length) ||
      !sock->end_of_message()) {
    log_auth(kPeerError);
    return -1;
  }
  dprintf(D_SECURITY, "Send message (%d).\n", status);
  return 1;
}

int Quarlo_Auth_SSL::receive_data(int& status, int& length, bool non_blocking) {
  ReliSock* sock = socket();
  if (non_blocking && !sock->input_ready()) {
    log_auth("Would block when trying to receive message\n");
    return 2;
  }
  sock->decode();
  length = 0;
  // A length outside the buffer is refused before anything is read into it.
  bool ok = sock->code(status) && sock->code(length) && length >= 0 && length <= kMessageBufferSize;
  if (ok) exchange_->message.resize(static_cast<size_t>(length));
  ok = ok && (length == 0 || sock->code(exchange_->message.data(), length) == length) &&
       sock->end_of_message();
  if (!ok) {
    length = 0;
    log_auth(kPeerError);
    return 0;
  }
  dprintf(D_SECURITY, "Received message (%d).\n", status);
  return 1;
}

int Quarlo_Auth_SSL::relay_out(int status) {
  // What the TLS side has written, up to one message's worth.
  const size_t pending = BIO_ctrl_pending(exchange_->output);
  const int wanted = static_cast<int>(std::min<size_t>(pending, kMessageBufferSize));
  exchange_->message.resize(static_cast<size_t>(wanted));
  int count = wanted > 0 ? BIO_read(exchange_->output, exchange_->message.data(), wanted) : 0;
  if (count < 0) count = 0;
  return send_data(status, exchange_->message.data(), count);
}

int Quarlo_Auth_SSL::relay_in(int& peer_status, bool non_blocking) {
  int length = 0;
  const int received = receive_data(peer_status, length, non_blocking);
  if (received != 1) return received;
  // A round in which the peer's TLS had nothing to say carries no body;
  // only bytes the buffer does not take are a failure.
  if (length > 0 && BIO_write(exchange_->input, exchange_->message.data(), length) <= 0) {
    log_auth("Couldn't write connection data into bio\n");
    return -1;
  }
  return 1;
}

void Quarlo_Auth_SSL::log_tls_error(int code) {
  switch (code) {
    case SSL_ERROR_SSL: {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      dprintf(D_SECURITY, "SSL: library failure: %s\n", text);
      break;
    }
    case SSL_ERROR_WANT_READ: log_auth("SSL: trying to continue reading.\n"); break;
    case SSL_ERROR_WANT_WRITE: log_auth("SSL: trying to continue writing.\n"); break;
    case SSL_ERROR_WANT_X509_LOOKUP: log_auth("SSL: X509_LOOKUP: callback incomplete.\n"); break;
    case SSL_ERROR_SYSCALL: log_auth("SSL: Syscall.\n"); break;
    case SSL_ERROR_ZERO_RETURN: log_auth("SSL: connection has been closed.\n"); break;
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT: log_auth("SSL: error want connect/accept.\n"); break;
    default: log_auth("SSL: unknown error?\n"); break;
  }
}

}  // namespace quarlo
