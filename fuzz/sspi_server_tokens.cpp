// The server end of the SSPI method, against a client whose token messages
// are the fuzzer's, on the host's NTLM mechanism with a user file of its
// own. Nothing may crash, leak or wait for ever; the server names a peer
// only after a complete exchange, and then only the file's user.
//
// Input: byte 0 chooses the mode: bit 0 lets each record announce its own
// size in its first 4 bytes (big-endian), which may lie; otherwise the
// announced size is the record's length. The rest is cut into records
// (auth_peer_messages.h), each sent as one token message: the size, then
// the bytes (no second message for an empty record).
#include <cstring>
#include <string>
#include <thread>

#include "fuzz/auth_peer_messages.h"
#include "fuzz/sspi_user_file.h"
#include "quarlo_io/auth/sspi/auth_sspi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_auth::set_up_process();
  fuzz_sspi::use_user_file();
  if (size < 1) return 0;
  const bool announced_in_record = data[0] & 1;
  const std::vector<fuzz_auth::Message> records = fuzz_auth::cut_messages(data + 1, size - 1);

  quarlo::ReliSock client;
  quarlo::ReliSock server;
  if (!fuzz_auth::connect_pair(client, server)) return 0;
  std::thread peer([&] {
    for (fuzz_auth::Message record : records) {
      unsigned int announced = static_cast<unsigned int>(record.size());
      if (announced_in_record && record.size() >= 4) {
        announced = (unsigned{record[0]} << 24) | (unsigned{record[1]} << 16) |
                    (unsigned{record[2]} << 8) | record[3];
        record.erase(record.begin(), record.begin() + 4);
      }
      client.encode();
      if (!client.code(announced) || !client.end_of_message()) break;
      if (record.empty()) continue;
      if (client.code_block_ok(record.data(), static_cast<int>(record.size())) != 1 ||
          !client.end_of_message()) {
        break;
      }
    }
    client.close_socket();
  });

  quarlo::Quarlo_Auth_SSPI method(&server);
  const int result = method.authenticate(nullptr, nullptr, false);
  peer.join();

  if (result != 0 && result != 1) fuzz_auth::wrong("the SSPI server answered neither 0 nor 1");
  if (result == 1) {
    if (!method.remoteUser() || strcmp(method.remoteUser(), "alice") != 0) {
      fuzz_auth::wrong("an SSPI success for someone the user file does not hold");
    }
  } else if (method.remoteUser() || method.authenticatedName() || method.isUsable()) {
    fuzz_auth::wrong("an identity or a context from a failed SSPI exchange");
  }
  return 0;
}
