// The server end of the password and token exchange, against a client whose
// messages 1 and 3 are the fuzzer's. Nothing may crash, leak or wait for
// ever, and nothing the fuzzer sends may authenticate.
//
// Input: byte 0 chooses the mode: bit 0 token mode (else password mode),
// bit 1 a non-blocking server resumed until it is done. The rest is cut
// into messages (auth_peer_messages.h).
#include <poll.h>

#include <thread>

#include "fuzz/passwd_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_passwd::set_up_world();
  if (size < 1) return 0;
  const bool non_blocking = data[0] & 2;
  const std::vector<fuzz_auth::Message> messages = fuzz_auth::cut_messages(data + 1, size - 1);

  quarlo::ReliSock client;
  quarlo::ReliSock server;
  if (!fuzz_auth::connect_pair(client, server)) return 0;
  std::thread peer([&] { fuzz_auth::send_and_go(client, messages); });

  quarlo::Quarlo_Auth_Passwd method(&server, fuzz_passwd::mode_of(data[0]));
  int result = method.authenticate("127.0.0.1", nullptr, non_blocking);
  if (result != 2) fuzz_auth::wrong("the server end did not wait for the client");
  for (int round = 0; result == 2 && round < 200; ++round) {
    if (round > 0) {
      pollfd item = {server.get_file_desc(), POLLIN, 0};
      poll(&item, 1, 20);
    }
    result = method.authenticate_continue(nullptr, non_blocking);
  }
  peer.join();
  fuzz_passwd::check_outcome(result, method);
  if (method.remoteUser() != nullptr) fuzz_auth::wrong("an identity from a failed exchange");
  return 0;
}
