// What the password and token fuzz targets share: a process-wide world in
// a private temporary directory (a pool password in the password store, a
// named key and the pool key, a token in the token directory), and the
// check that no exchange with the fuzzer's bytes ever succeeds: the
// fuzzer knows none of the secrets, and every challenge is fresh.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/auth_peer_messages.h"
#include "fuzz/scratch_dir.h"
#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_utils/accounts/lsa_mgr.h"
#include "quarlo_utils/accounts/wide_text.h"
#include "quarlo_utils/secrets/secure_file.h"

namespace fuzz_passwd {

inline void set_up_world() {
  static const bool done = [] {
    fuzz_auth::set_up_process();
    const std::string dir = fuzz_scratch::make_dir("passwd_fuzz.");
    setenv("QUARLO_STATE_ROOT", (dir + "/state").c_str(), 1);
    quarlo::insert_config_knob("UID_DOMAIN", "fuzz.test");
    quarlo::insert_config_knob("TRUST_DOMAIN", "fuzz.test");
    quarlo::insert_config_knob("RELEASE_DIR", dir.c_str());
    quarlo::insert_config_knob("SEC_TOKEN_DIRECTORY", (dir + "/tokens").c_str());
    mkdir((dir + "/tokens.sk").c_str(), 0700);
    mkdir((dir + "/tokens").c_str(), 0700);
    char16_t* login = quarlo::to_wide_text("quarlo_pool@fuzz.test");
    char16_t* password = quarlo::to_wide_text("pool password");
    quarlo::lsa_mgr store;
    store.storePassword(login, password);
    delete[] login;
    delete[] password;
    for (const char* name : {"K1", "POOL"}) {
      const std::string key = std::string("key ") + name;
      quarlo::write_scrambled_secure_file((dir + "/tokens.sk/" + name).c_str(), key.data(),
                                          key.size());
    }
    std::string token;
    if (!quarlo::issueSignedToken("alice@fuzz.test", "K1", {"READ"}, 3600, token, 0, nullptr)) {
      fuzz_auth::wrong("no token to present");
    }
    std::ofstream(dir + "/tokens/tok") << token << "\n";
    return true;
  }();
  (void)done;
}

// Byte 0's bit 0: token mode, else password mode.
inline int mode_of(uint8_t mode_byte) {
  return (mode_byte & 1) ? quarlo::Quarlo_Auth_Passwd::kTokenMode
                         : quarlo::Quarlo_Auth_Passwd::kPasswordMode;
}

inline void check_outcome(int result, quarlo::Quarlo_Auth_Passwd& method) {
  if (result == 1) fuzz_auth::wrong("authenticated without the secret");
  if (result != 0) fuzz_auth::wrong("an exchange that should be done still waits");
  if (method.isUsable()) fuzz_auth::wrong("a session key from a failed exchange");
}

}  // namespace fuzz_passwd
