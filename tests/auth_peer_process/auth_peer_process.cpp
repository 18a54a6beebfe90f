// One end of an authentication over loopback, in a process of its own, for
// tests whose two ends need their own environment (credentials, provider
// configuration).
//
//   auth_peer_process server METHODS TIMEOUT   listens on 127.0.0.1, prints
//                                      "port N", authenticates the first
//                                      connection, sending a session key
//   auth_peer_process client PORT METHODS TIMEOUT
//                                      connects to 127.0.0.1:PORT and
//                                      authenticates, taking the key
//
// TIMEOUT is the socket's time-out in seconds. Either end then prints
// "result R", "method M", and the server "user U", "domain D", "name N";
// both print "key HEX" when a key arrived or was sent. The log goes to
// standard error. SEC_CLAIMTOBE_USER in the environment is the name claimed
// when the ends fall back to CLAIMTOBE.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace {

const char* or_none(const char* text) { return text ? text : "(none)"; }

std::string hex(const quarlo::CryptKey* key) {
  std::string text;
  if (!key) return "(none)";
  char pair[3];
  for (int i = 0; i < key->key_length(); ++i) {
    snprintf(pair, sizeof pair, "%02x", key->key_data()[i]);
    text += pair;
  }
  return text;
}

int usage() {
  fprintf(stderr,
          "usage: auth_peer_process server METHODS TIMEOUT | client PORT METHODS TIMEOUT\n");
  return 2;
}

void report(quarlo::ReliSock& sock, int result, const quarlo::CryptKey* key, bool server) {
  printf("result %d\n", result);
  printf("method %s\n", or_none(sock.auth_method_used()));
  if (server) {
    printf("user %s\n", or_none(sock.user_part()));
    printf("domain %s\n", or_none(sock.domain_part()));
    printf("name %s\n", or_none(sock.authenticated_name()));
  }
  printf("key %s\n", hex(key).c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  quarlo::DebugOutputConfig log;
  log.path = "2>";
  log.categories = ~0u;
  log.verbose_categories = ~0u;
  quarlo::dprintf_install_outputs(&log, 1);
  quarlo::insert_config_knob("NETWORK_INTERFACE", "127.0.0.1");
  quarlo::insert_config_knob("IPV4_ADDRESS", "127.0.0.1");
  if (const char* claimed = getenv("SEC_CLAIMTOBE_USER")) {
    quarlo::insert_config_knob("SEC_CLAIMTOBE_USER", claimed);
  }

  if (argc == 4 && std::string(argv[1]) == "server") {
    const int timeout = atoi(argv[3]);
    quarlo::ReliSock listener;
    if (!listener.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true) || !listener.listen()) {
      return 1;
    }
    printf("port %d\n", listener.local_port());
    fflush(stdout);
    // The client may be slow to start on a busy host: the short time-out is
    // for the exchange, not for the wait for the connection.
    listener.set_timeout_raw(60);
    quarlo::ReliSock sock;
    if (!listener.accept(&sock)) return 1;
    sock.set_timeout_raw(timeout);
    const unsigned char bytes[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    quarlo::CryptKey* key = new quarlo::CryptKey(bytes, 32, quarlo::CRYPT_PROTOCOL_AESGCM, 60);
    const int result = sock.run_authentication(key, argv[2], nullptr, -1, false, nullptr);
    report(sock, result, key, true);
    delete key;
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "client") {
    quarlo::ReliSock sock;
    sock.set_timeout_raw(atoi(argv[4]));
    if (!sock.connect("127.0.0.1", atoi(argv[2]), false, nullptr)) return 1;
    quarlo::CryptKey* key = nullptr;
    const int result = sock.run_authentication(key, argv[3], nullptr, -1, false, nullptr);
    report(sock, result, key, false);
    delete key;
    return 0;
  }
  return usage();
}
