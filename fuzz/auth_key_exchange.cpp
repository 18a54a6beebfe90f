// The client end of an authentication that asks for a session key, against
// a server whose messages are the fuzzer's. Nothing may crash, leak or wait
// for ever; a key taken must fit what was received.
//
// Input: byte 0 chooses the mode: bit 0 clear puts the server's pick of
// CLAIMTOBE and its claim reply in front of the fuzzer's messages, so that
// most inputs reach the key exchange; bit 1 offers ANONYMOUS as well. The
// rest is cut into messages (auth_peer_messages.h).
#include <thread>

#include "fuzz/auth_peer_messages.h"
#include "quarlo_io/crypto/crypt_key.h"

namespace {

fuzz_auth::Message int_message(int value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  const unsigned char pad = value < 0 ? 0xFF : 0x00;
  return {pad,
          pad,
          pad,
          pad,
          static_cast<unsigned char>(bits >> 24),
          static_cast<unsigned char>(bits >> 16),
          static_cast<unsigned char>(bits >> 8),
          static_cast<unsigned char>(bits)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_auth::set_up_process();
  if (size < 1) return 0;
  std::vector<fuzz_auth::Message> messages;
  if ((data[0] & 1) == 0) {
    messages.push_back(int_message(2));
    messages.push_back(int_message(1));
  }
  for (fuzz_auth::Message& message : fuzz_auth::cut_messages(data + 1, size - 1)) {
    messages.push_back(std::move(message));
  }

  quarlo::ReliSock client;
  quarlo::ReliSock server;
  if (!fuzz_auth::connect_pair(client, server)) return 0;
  std::thread peer([&] { fuzz_auth::send_and_go(server, messages); });

  quarlo::CryptKey placeholder;
  quarlo::CryptKey* key = &placeholder;
  const char* methods = (data[0] & 2) ? "ANONYMOUS,CLAIMTOBE" : "CLAIMTOBE";
  const int result = client.run_authentication(key, methods, nullptr, -1, false, nullptr);
  peer.join();

  if (result != 0 && result != 1) fuzz_auth::wrong("a blocking client answered neither 0 nor 1");
  if (result == 1 && key == &placeholder) fuzz_auth::wrong("a key exchange left the slot alone");
  if (key != nullptr && key != &placeholder) {
    if (result != 1) fuzz_auth::wrong("a failed exchange handed out a key");
    if (key->key_length() < 1 || key->key_length() > quarlo::ReliSock::kMaxBody) {
      fuzz_auth::wrong("a key of impossible length");
    }
    delete key;
  }
  return 0;
}
