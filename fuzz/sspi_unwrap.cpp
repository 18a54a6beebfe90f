// Unwrap of the SSPI method over any bytes, on a context that a real NTLM
// exchange on loopback made once for the process. Nothing may crash or
// leak; a refusal leaves no buffer, and anything opened is 16 bytes shorter
// than what came in.
#include <cstdlib>
#include <thread>

#include "fuzz/auth_peer_messages.h"
#include "fuzz/sspi_user_file.h"
#include "quarlo_io/auth/sspi/auth_sspi.h"

namespace {

// Both ends of one authenticated connection, kept for the process.
struct EstablishedPair {
  EstablishedPair() {
    if (!fuzz_auth::connect_pair(client_sock, server_sock)) abort();
    int client_result = 0;
    std::thread client_end([&] { client_result = client.authenticate(nullptr, nullptr, false); });
    const int server_result = server.authenticate(nullptr, nullptr, false);
    client_end.join();
    if (client_result != 1 || server_result != 1 || !server.isUsable()) abort();
  }
  quarlo::ReliSock client_sock;
  quarlo::ReliSock server_sock;
  quarlo::Quarlo_Auth_SSPI client{&client_sock};
  quarlo::Quarlo_Auth_SSPI server{&server_sock};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_auth::set_up_process();
  fuzz_sspi::use_user_file();
  static EstablishedPair pair;
  char* output = reinterpret_cast<char*>(1);
  int output_length = -1;
  const int result = pair.server.unwrap(reinterpret_cast<const char*>(data), static_cast<int>(size),
                                        output, output_length);
  if (result == 1) {
    if (output == nullptr || output_length != static_cast<int>(size) - 16) {
      fuzz_auth::wrong("an SSPI unwrap that opened the wrong number of bytes");
    }
    free(output);
  } else if (result != 0 || output != nullptr || output_length != 0) {
    fuzz_auth::wrong("a refused SSPI unwrap that left a buffer behind");
  }
  return 0;
}
