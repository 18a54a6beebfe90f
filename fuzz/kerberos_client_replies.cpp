// The client end of the Kerberos method, holding a service ticket from its
// credential cache, against a server whose replies are the fuzzer's.
// Nothing may crash, leak or wait for ever; no reply may be taken as the
// server's proof without the session key; the client never keeps its
// credentials after the exchange.
//
// Input: byte 0 chooses the mode: bit 1 the rest is one AP-REP, sent framed
// after the code 3 and followed by a final code of (byte 0 >> 2) - 1;
// otherwise the rest is cut into messages (auth_peer_messages.h). The
// scripted server first reads the client's readiness and request.
#include <thread>

#include "fuzz/auth_peer_messages.h"
#include "fuzz/kerberos_realm.h"
#include "quarlo_io/auth/kerberos/auth_kerberos.h"

namespace {

// Reads the client's readiness and, when it is ready, its request.
void read_client_request(quarlo::ReliSock& peer) {
  peer.decode();
  int ready = 0;
  if (!peer.code(ready) || !peer.end_of_message() || ready != 4) return;
  int tag = 0;
  unsigned int length = 0;
  if (!peer.code(tag) || !peer.code(length) || length > 65536) return;
  std::vector<char> request(length ? length : 1);
  peer.get_bytes(request.data(), static_cast<int>(length));
  peer.end_of_message();
}

void send_framed_reply(quarlo::ReliSock& peer, const uint8_t* data, size_t size, int final_code) {
  int mutual = 3, tag = 4;
  unsigned int length = static_cast<unsigned int>(size);
  peer.encode();
  if (peer.code(mutual) && peer.end_of_message() && peer.code(tag) && peer.code(length) &&
      peer.emit_bytes(data, static_cast<int>(size)) == static_cast<int>(size) &&
      peer.end_of_message()) {
    peer.code(final_code);
    peer.end_of_message();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_auth::set_up_process();
  fuzz_krb::set_up_realm();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::vector<fuzz_auth::Message> messages = fuzz_auth::cut_messages(data + 1, size - 1);

  quarlo::ReliSock client;
  quarlo::ReliSock server;
  if (!fuzz_auth::connect_pair(client, server)) return 0;
  std::thread peer([&] {
    read_client_request(server);
    if (mode & 2) {
      send_framed_reply(server, data + 1, size - 1, (mode >> 2) - 1);
      server.close_socket();
    } else {
      fuzz_auth::send_and_go(server, messages);
    }
  });

  quarlo::Quarlo_Auth_Kerberos method(&client);
  const int result = method.authenticate(nullptr, nullptr, false);
  peer.join();

  if (result != 0 && result != 1) fuzz_auth::wrong("a client end that waits");
  if (result == 1) fuzz_auth::wrong("a reply taken as proof without the session key");
  if (method.credentialEndTime() != -1) fuzz_auth::wrong("credentials kept after the exchange");
  return 0;
}
