// The store handlers of the credential store protocol against a peer whose
// request is the fuzzer's, on a local pair whose server end counts as
// authenticated. Every store is rooted in a temporary directory. Nothing
// may crash, leak or wait for ever, and no handler may keep the connection.
//
// Input: byte 0 chooses: bit 0 STORE_POOL_CRED (else STORE_CRED), bit 1 the
// requester is "admin" (else "alice"). The rest is cut into messages
// (auth_peer_messages.h); the first is the request.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fuzz/auth_peer_messages.h"
#include "fuzz/scratch_dir.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/credentials/store_cred_handlers.h"
#include "quarlo_utils/accounts/uids.h"

namespace {

void set_up_stores() {
  static const bool done = [] {
    fuzz_auth::set_up_process();
    const std::string dir = fuzz_scratch::make_dir("credential-store-fuzz-");
    setenv("QUARLO_STATE_ROOT", (dir + "/state").c_str(), 1);
    mkdir((dir + "/krb").c_str(), 0700);
    mkdir((dir + "/oauth").c_str(), 0700);
    quarlo::insert_config_knob("SEC_CREDENTIAL_DIRECTORY_KRB", (dir + "/krb").c_str());
    quarlo::insert_config_knob("SEC_CREDENTIAL_DIRECTORY_OAUTH", (dir + "/oauth").c_str());
    quarlo::insert_config_knob("CRED_SUPER_USERS", "adm*");
    quarlo::allow_priv_switching();
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_stores();
  if (size < 1) return 0;
  const std::vector<fuzz_auth::Message> messages = fuzz_auth::cut_messages(data + 1, size - 1);

  quarlo::ReliSock client;
  quarlo::ReliSock server;
  if (!fuzz_auth::connect_pair(client, server)) return 0;
  server.assign_full_user((data[0] & 2) ? "admin@LAB" : "alice@LAB");
  std::thread peer([&] { fuzz_auth::send_and_go(client, messages); });
  if (data[0] & 1) {
    if (quarlo::store_pool_cred_handler(quarlo::STORE_POOL_CRED, &server) != 101) {
      fuzz_auth::wrong("the pool handler's return");
    }
  } else {
    quarlo::store_cred_handler(quarlo::STORE_CRED, &server);
  }
  peer.join();
  return 0;
}
