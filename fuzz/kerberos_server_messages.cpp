// The server end of the Kerberos method against a client whose messages
// are the fuzzer's. Nothing may crash, leak or wait for ever, no request
// may be accepted without the service's key, and a server that did not
// succeed has no key to unwrap with.
//
// Input: byte 0 chooses the mode: bit 0 a non-blocking server resumed
// until it is done; bit 1 the rest is one AP-REQ, sent framed after the
// client's readiness and followed by its success code; otherwise the rest
// is cut into messages (auth_peer_messages.h).
#include <poll.h>

#include <thread>

#include "fuzz/auth_peer_messages.h"
#include "fuzz/kerberos_realm.h"
#include "quarlo_io/auth/kerberos/auth_kerberos.h"

namespace {

void send_framed_request(quarlo::ReliSock& peer, const uint8_t* data, size_t size) {
  int ready = 4, tag = 4, success = 1;
  unsigned int length = static_cast<unsigned int>(size);
  peer.encode();
  if (peer.code(ready) && peer.end_of_message() && peer.code(tag) && peer.code(length) &&
      peer.emit_bytes(data, static_cast<int>(size)) == static_cast<int>(size) &&
      peer.end_of_message()) {
    peer.code(success);
    peer.end_of_message();
  }
  peer.close_socket();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_auth::set_up_process();
  fuzz_krb::set_up_realm();
  quarlo::insert_config_knob("KERBEROS_SERVER_PRINCIPAL", fuzz_krb::kService);
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const bool non_blocking = mode & 1;
  const std::vector<fuzz_auth::Message> messages = fuzz_auth::cut_messages(data + 1, size - 1);

  quarlo::ReliSock client;
  quarlo::ReliSock server;
  if (!fuzz_auth::connect_pair(client, server)) return 0;
  std::thread peer([&] {
    if (mode & 2) {
      send_framed_request(client, data + 1, size - 1);
    } else {
      fuzz_auth::send_and_go(client, messages);
    }
  });

  quarlo::Quarlo_Auth_Kerberos method(&server);
  int result = method.authenticate(nullptr, nullptr, non_blocking);
  for (int round = 0; result == 2 && round < 200; ++round) {
    pollfd item = {server.get_file_desc(), POLLIN, 0};
    poll(&item, 1, 20);
    result = method.authenticate_continue(nullptr, non_blocking);
  }
  peer.join();

  if (result != 0 && result != 1) fuzz_auth::wrong("a server that should be done still waits");
  if (result == 1) fuzz_auth::wrong("a request accepted without the service's key");
  char* out = nullptr;
  int out_length = 0;
  if (method.unwrap(reinterpret_cast<const char*>(data), static_cast<int>(size), out, out_length)) {
    fuzz_auth::wrong("a failed server unwrapped");
  }
  if (method.credentialEndTime() != -1) fuzz_auth::wrong("a server holding credentials");
  return 0;
}
