// One end of the SSL method against a peer whose messages are the
// fuzzer's, framed as the method's status and data messages. The end under
// test has a real certificate, key and authority, so its TLS engine runs on
// whatever bytes arrive. Nothing may crash, leak or wait for ever, and no
// attempt may succeed: the peer cannot complete a TLS handshake with keys
// it does not have.
//
// Input: byte 0 chooses the mode: bit 0 the end under test (0 client, 1
// server), bit 1 SciTokens mode. The rest is cut into records
// (auth_peer_messages.h); each record is one message:
//   [0] kind: even a status message, odd a data message
//   [1..4] the status, big-endian
//   data messages only: with kind bit 1 the next 4 bytes are the declared
//   length (which may lie); then the body.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <thread>

#include "fuzz/auth_peer_messages.h"
#include "fuzz/scratch_dir.h"
#include "quarlo_io/auth/ssl/auth_ssl.h"

namespace {

int32_t big_endian(const unsigned char* bytes) {
  return static_cast<int32_t>((uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                              (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]});
}

void send_messages(quarlo::ReliSock& peer, const std::vector<fuzz_auth::Message>& messages) {
  for (const fuzz_auth::Message& message : messages) {
    if (message.size() < 5) continue;
    int status = big_endian(message.data() + 1);
    peer.encode();
    bool sent = peer.code(status);
    if (message[0] & 1) {
      size_t body = 5;
      int length = static_cast<int>(message.size() - body);
      if ((message[0] & 2) && message.size() >= 9) {
        length = big_endian(message.data() + 5);
        body = 9;
      }
      sent = sent && peer.code(length);
      std::vector<unsigned char> bytes(message.begin() + static_cast<long>(body), message.end());
      if (!bytes.empty()) sent = sent && peer.code_block_ok(bytes.data(), int(bytes.size())) == 1;
    }
    if (!sent || !peer.end_of_message()) break;
  }
  peer.close_socket();
}

// A self-signed certificate and its key in a private directory, made once;
// it is the authority, the server's and the client's credential at once.
void write_credential() {
  const std::string directory = fuzz_scratch::make_dir("ssl_auth_peer.");
  const std::string cert = directory + "/cert.pem";
  const std::string key = directory + "/key.pem";
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  X509* x509 = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x509), 3600L * 24 * 365);
  X509_set_pubkey(x509, pkey);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz.example"), -1, -1, 0);
  X509_set_issuer_name(x509, name);
  X509_sign(x509, pkey, EVP_sha256());
  FILE* out = fopen(cert.c_str(), "w");
  PEM_write_X509(out, x509);
  fclose(out);
  out = fopen(key.c_str(), "w");
  PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(out);
  X509_free(x509);
  EVP_PKEY_free(pkey);
  for (const char* knob : {"AUTH_SSL_SERVER_CERTFILE", "AUTH_SSL_CLIENT_CERTFILE"}) {
    quarlo::insert_config_knob(knob, cert.c_str());
  }
  for (const char* knob : {"AUTH_SSL_SERVER_KEYFILE", "AUTH_SSL_CLIENT_KEYFILE"}) {
    quarlo::insert_config_knob(knob, key.c_str());
  }
  for (const char* knob : {"AUTH_SSL_SERVER_CAFILE", "AUTH_SSL_CLIENT_CAFILE"}) {
    quarlo::insert_config_knob(knob, cert.c_str());
  }
  // The client's token, for SciTokens mode.
  const std::string token = directory + "/token";
  out = fopen(token.c_str(), "w");
  fputs("# a token\nfuzz-token\n", out);
  fclose(out);
  quarlo::insert_config_knob("SCITOKENS_FILE", token.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_auth::set_up_process();
  static const bool credential = (write_credential(), true);
  (void)credential;
  if (size < 1) return 0;
  const bool test_server = data[0] & 1;
  const bool scitokens = data[0] & 2;
  const std::vector<fuzz_auth::Message> messages = fuzz_auth::cut_messages(data + 1, size - 1);

  quarlo::ReliSock client;
  quarlo::ReliSock server;
  if (!fuzz_auth::connect_pair(client, server)) return 0;
  quarlo::ReliSock& tested = test_server ? server : client;
  quarlo::ReliSock& peer = test_server ? client : server;
  std::thread peer_thread([&] { send_messages(peer, messages); });

  int result;
  {
    quarlo::Quarlo_Auth_SSL method(&tested, 0, scitokens);
    result = method.authenticate(nullptr, nullptr, test_server);
    for (int round = 0; result == 2 && round < 400; ++round) {
      pollfd item = {tested.get_file_desc(), POLLIN, 0};
      poll(&item, 1, 20);
      result = method.authenticate_continue(nullptr, true);
    }
    if (result == 1 || method.isUsable())
      fuzz_auth::wrong("an end authenticated a peer without TLS");
  }
  peer_thread.join();
  if (result != 0) fuzz_auth::wrong("an end that should be done still waits");
  return 0;
}
