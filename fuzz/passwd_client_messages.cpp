// The client end of the password and token exchange, against a server whose
// message 2 is the fuzzer's. Nothing may crash, leak or wait for ever, and
// nothing the fuzzer sends may authenticate.
//
// Input: byte 0 chooses the mode: bit 0 token mode (else password mode).
// The rest is cut into messages (auth_peer_messages.h); the first is
// message 2.
#include <thread>

#include "fuzz/passwd_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_passwd::set_up_world();
  if (size < 1) return 0;
  const std::vector<fuzz_auth::Message> messages = fuzz_auth::cut_messages(data + 1, size - 1);

  quarlo::ReliSock client;
  quarlo::ReliSock server;
  if (!fuzz_auth::connect_pair(client, server)) return 0;
  // The server reads message 1 before it answers, as a real one does.
  std::thread peer([&] {
    server.decode();
    char byte = 0;
    while (!server.message_consumed() && server.get_bytes(&byte, 1) == 1) {
    }
    server.end_of_message();
    fuzz_auth::send_and_go(server, messages);
  });

  quarlo::Quarlo_Auth_Passwd method(&client, fuzz_passwd::mode_of(data[0]));
  const int result = method.authenticate("127.0.0.1", nullptr, false);
  peer.join();
  fuzz_passwd::check_outcome(result, method);
  if (method.remoteUser() != nullptr) fuzz_auth::wrong("an identity from a failed exchange");
  return 0;
}
