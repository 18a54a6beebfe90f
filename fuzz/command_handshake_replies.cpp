// The client end of the command handshake reading what a server sends: the
// answer to its request and the record after authentication, from a peer
// whose messages are the fuzzer's. Nothing may crash, leak or wait for
// ever; a command may succeed only with a whole session behind it.
//
// Input: byte 0 chooses the client: bit 0 clear asks for nothing (every
// feature OPTIONAL, so an answer without authentication goes straight on
// to the final record), bit 0 set prefers CLAIMTOBE authentication with
// encryption. The rest is cut into messages (auth_peer_messages.h).
#include <thread>

#include "fuzz/auth_peer_messages.h"
#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_utils/errors/error_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_auth::set_up_process();
  static const bool configured = [] {
    quarlo::insert_config_knob("ALLOW_CLIENT", "*");
    quarlo::insert_config_knob("SEC_CLIENT_CRYPTO_METHODS", "AES,BLOWFISH");
    return true;
  }();
  (void)configured;
  if (size < 1) return 0;
  const bool authenticate = data[0] & 1;
  for (const char* feature : {"AUTHENTICATION", "ENCRYPTION", "INTEGRITY"}) {
    const std::string knob = std::string("SEC_CLIENT_") + feature;
    quarlo::insert_config_knob(knob.c_str(), authenticate ? "PREFERRED" : "OPTIONAL");
  }
  quarlo::insert_config_knob("SEC_CLIENT_AUTHENTICATION_METHODS", "CLAIMTOBE");
  quarlo::SecMan::forgetAllSessions();

  const std::vector<fuzz_auth::Message> messages = fuzz_auth::cut_messages(data + 1, size - 1);
  quarlo::ReliSock client;
  quarlo::ReliSock server;
  if (!fuzz_auth::connect_pair(client, server)) return 0;
  // The peer drains the request before it answers, as a server would.
  std::thread peer([&] {
    server.decode();
    int command = 0;
    server.code(command);
    server.end_of_message();
    fuzz_auth::send_and_go(server, messages);
  });

  quarlo::ErrorStack errors;
  quarlo::StartCommandRequest req;
  req.m_cmd = 60021;
  req.m_sock = &client;
  req.m_errstack = &errors;
  quarlo::SecMan sec_man;
  const quarlo::StartCommandResult result = sec_man.startCommand(req);
  client.close_socket();
  peer.join();

  if (result != quarlo::StartCommandSucceeded && result != quarlo::StartCommandFailed) {
    fuzz_auth::wrong("a blocking handshake answered neither success nor failure");
  }
  if (result == quarlo::StartCommandFailed && errors.isEmpty()) {
    fuzz_auth::wrong("a failed handshake said nothing about why");
  }
  if (result == quarlo::StartCommandSucceeded && !client.get_session_id().empty()) {
    quarlo::KeyCacheEntry* entry = nullptr;
    if (!quarlo::SecMan::sessionCache()->findById(client.get_session_id().c_str(), entry)) {
      fuzz_auth::wrong("a new session was not cached");
    }
  }
  return 0;
}
