// The server end of an authentication, against a client whose messages are
// the fuzzer's: the method negotiation and the claim-to-be and anonymous
// exchanges. Nothing may crash, leak or wait for ever; an identity is
// taken only from a method that succeeded.
//
// Input: byte 0 chooses the mode: bits 0-1 the server's method list, bit 2
// a non-blocking server resumed until it is done, bit 3 claims that include
// a domain, bit 4 a UID_DOMAIN to complete them. The rest is cut into
// messages (auth_peer_messages.h).
#include <poll.h>

#include <cstring>
#include <thread>

#include "fuzz/auth_peer_messages.h"

namespace {

const char* const kServerMethods[] = {
    "CLAIMTOBE",
    "ANONYMOUS,CLAIMTOBE",
    "GSI,MUNGE,SCITOKENS,CLAIMTOBE",
    "KERBEROS,FS,TOKEN,SSL,ANONYMOUS",
};

bool is_lower_case(const char* text) {
  for (; *text; ++text) {
    if (*text >= 'A' && *text <= 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_auth::set_up_process();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const bool non_blocking = mode & 4;
  quarlo::insert_config_knob("SEC_CLAIMTOBE_INCLUDE_DOMAIN", (mode & 8) ? "true" : "false");
  quarlo::config_put_knob("UID_DOMAIN", (mode & 16) ? "Uid.Example" : nullptr);
  const std::vector<fuzz_auth::Message> messages = fuzz_auth::cut_messages(data + 1, size - 1);

  quarlo::ReliSock client;
  quarlo::ReliSock server;
  if (!fuzz_auth::connect_pair(client, server)) return 0;
  std::thread peer([&] { fuzz_auth::send_and_go(client, messages); });

  char* method = nullptr;
  int result =
      server.run_authentication(kServerMethods[mode & 3], nullptr, -1, non_blocking, &method);
  for (int round = 0; result == 2 && round < 200; ++round) {
    pollfd item = {server.get_file_desc(), POLLIN, 0};
    poll(&item, 1, 20);
    result = server.finish_authentication(nullptr, true, &method);
  }
  peer.join();

  if (result != 0 && result != 1) fuzz_auth::wrong("a server that should be done still waits");
  if (result == 1) {
    if (method == nullptr ||
        (strcmp(method, "CLAIMTOBE") != 0 && strcmp(method, "ANONYMOUS") != 0)) {
      fuzz_auth::wrong("success without a method that can run");
    }
    if (strcmp(method, "ANONYMOUS") == 0 &&
        strcmp(server.full_user(), "QUARLO_ANONYMOUS_USER") != 0) {
      fuzz_auth::wrong("an anonymous success under another name");
    }
    // A claim that included its domain gives it in lower case (unless the
    // name was too long to split where it was joined).
    if ((mode & 8) && strcmp(method, "CLAIMTOBE") == 0 && strlen(server.full_user()) < 255 &&
        !is_lower_case(server.domain_part())) {
      fuzz_auth::wrong("a domain kept in upper case");
    }
  } else if (server.is_user_authenticated()) {
    fuzz_auth::wrong("an identity from a failed attempt");
  }
  free(method);
  return 0;
}
