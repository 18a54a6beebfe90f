// The two ends of the password and token exchange: the client's single
// pass, the server's two steps, and the identity each end settles on.
#include "quarlo_io/auth/password/auth_passwd.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "jovalin/expressions/exprtree.h"
#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// The values server_step_ takes; authenticate_continue picks the step to run by them.
constexpr int kStepReceiveOne = 100;
constexpr int kStepReceiveTwo = 101;
// A step that finished and lets the next one run at once.
constexpr int kStepGoOn = 3;

// The revocation expression of token mode and its text: null when none is
// set, or when it does not parse (a start or a reconfiguration refuses such
// a text, check_token_revocation_setting below).
jovalin::ExprTree* read_revocation_expr(std::string& text) {
  // The second name is read only when the first yields nothing. The text stays with the caller
  // even if parsing fails, which lets the check below tell an unset expression from a broken one.
  if (!config_string_into("SEC_TOKEN_REVOCATION_EXPR", text)) {
    config_string_into("SEC_TOKEN_BLACKLIST_EXPR", text);
  }
  if (text.empty()) return nullptr;
  jovalin::ExprTree* tree = nullptr;
  return parse_expr_text(text.c_str(), tree) == 0 ? tree : nullptr;
}

// The caller owns the returned tree; the constructor stores it and the destructor deletes it.
jovalin::ExprTree* configured_revocation_expr() {
  std::string text;
  return read_revocation_expr(text);
}

// Sets the method's remote user and domain from "user@domain" (no domain
// without an '@').
void set_identity(Quarlo_Auth_Base& method, const char* identity) {
  const std::string text = identity ? identity : "";
  // Splits at the first '@': "u@d@e" gives user u and domain d@e. A null identity becomes an empty
  // user with no domain.
  const size_t at = text.find('@');
  method.setRemoteUser(text.substr(0, at).c_str());
  method.setRemoteDomain(at == std::string::npos ? nullptr : text.substr(at + 1).c_str());
}

}  // namespace

void check_token_revocation_setting() {
  std::string text;
  // The tree is parsed only to see whether it can be, and is freed on return.
  std::unique_ptr<jovalin::ExprTree> tree(read_revocation_expr(text));
  // Read as the token method reads it: a text that does not parse would
  // revoke no token at all.
  if (!text.empty() && !tree) {
    EXCEPT("it does not parse as an expression, and no token would count as revoked");
  }
}

// Any mode other than kPasswordMode is treated as token mode, for the base class's method bit and
// for mode_ alike.
Quarlo_Auth_Passwd::Quarlo_Auth_Passwd(ReliSock* sock, int mode)
    : Quarlo_Auth_Base(sock, mode == kPasswordMode ? AUTH_METHOD_PASSWORD : AUTH_METHOD_TOKEN),
      mode_(mode == kPasswordMode ? kPasswordMode : kTokenMode) {
  if (mode_ == kTokenMode) revocation_expr_ = configured_revocation_expr();
}

Quarlo_Auth_Passwd::~Quarlo_Auth_Passwd() {
  delete_cipher();
  // These are set here only if no exchange took them over; authenticate_client nulls them when it
  // hands them to keys_. They are wiped before the memory is freed.
  if (pre_ka_) OPENSSL_cleanse(pre_ka_, pre_ka_len_);
  if (pre_kb_) OPENSSL_cleanse(pre_kb_, pre_kb_len_);
  free(pre_ka_);
  free(pre_kb_);
  delete revocation_expr_;
}

// Adds to the names already held; a repeated name is kept once.
void Quarlo_Auth_Passwd::set_server_issuer_keys(const std::vector<std::string>& names) {
  server_key_names_.insert(names.begin(), names.end());
}

// Clears what an earlier attempt on the same object left, so old statuses or keys cannot count
// towards the new one.
void Quarlo_Auth_Passwd::start_attempt() {
  result_ = -1;
  client_status_ = 0;
  server_status_ = 0;
  finish_attempt();
}

// Drops messages and keys but leaves result_, the statuses and the cipher, which are needed after
// the exchange.
void Quarlo_Auth_Passwd::finish_attempt() {
  client_msg_.release();
  server_msg_.release();
  keys_.release();
}

// The client is finished when this returns. The server has read nothing yet: 2 asks the caller to
// go on with authenticate_continue.
int Quarlo_Auth_Passwd::authenticate(const char*, ErrorStack*, bool) {
  start_attempt();
  dprintf(D_SECURITY, "PW.\n");
  if (socket()->is_client()) return authenticate_client();
  server_step_ = kStepReceiveOne;
  return 2;
}

// Statuses steer the whole exchange: 0 is good, -1 means an end failed but the messages still go
// on so that the peer learns of it, and 1 stops the exchange with no further message.
int Quarlo_Auth_Passwd::authenticate_client() {
  dprintf(D_SECURITY, "PW: getting name.\n");
  client_msg_.a = fetchLogin();
  if (!client_msg_.a) dprintf(D_SECURITY, "PW: Failed to fetch a login name\n");
  client_msg_.token = client_token_;

  dprintf(D_SECURITY, "PW: Generating ra.\n");
  if (client_status_ == 0) {
    client_msg_.ra = crypt_random_key(kChallengeLength);
    if (!client_msg_.ra) {
      dprintf(D_SECURITY, "Malloc error in random key?\n");
      client_status_ = -1;
    }
  }

  dprintf(D_SECURITY, "PW: Client sending.\n");
  client_status_ = client_send_one(client_status_, &client_msg_);
  if (client_status_ != 1) {
    dprintf(D_SECURITY, "PW: Client receiving.\n");
    server_status_ = client_receive(&client_status_, &server_msg_);
  }
  if (client_status_ != 1) {
    // Taking over the server's failure skips the key and hash steps below, and message 3 then
    // carries -1.
    if (server_status_ == -1) {
      dprintf(D_SECURITY, "PW: Client received ERROR from server, propagating\n");
      client_status_ = -1;
    }
    if (client_status_ == 0 && server_status_ == 0) {
      // Keys derived beforehand make fetching a shared secret unnecessary. Ownership moves to
      // keys_, and the members are nulled so that the destructor does not free the same memory
      // again.
      if (pre_ka_ && pre_kb_) {
        dprintf(D_SECURITY, "PW: Client using pre-derived key of length %lu.\n", pre_ka_len_);
        keys_.ka = pre_ka_;
        keys_.ka_len = static_cast<int32_t>(pre_ka_len_);
        keys_.kb = pre_kb_;
        keys_.kb_len = static_cast<int32_t>(pre_kb_len_);
        pre_ka_ = pre_kb_ = nullptr;
        pre_ka_len_ = pre_kb_len_ = 0;
      } else {
        int length = 0;
        if (mode_ == kTokenMode) {
          dprintf(D_SECURITY, "PW: Client using pool shared key.\n");
          keys_.shared_key = reinterpret_cast<unsigned char*>(fetch_pool_key(&length));
        } else {
          dprintf(D_SECURITY, "PW: Client using pool password.\n");
          keys_.shared_key = reinterpret_cast<unsigned char*>(fetch_pool_password(&length));
        }
        // A missing secret always goes with length 0, so setup_keys never gets a null pointer with
        // a stale length.
        keys_.shared_key_len = keys_.shared_key ? length : 0;
        dprintf(D_SECURITY, "PW: Client setting keys.\n");
        if (!setup_keys(&keys_, client_token_)) client_status_ = -1;
      }
    }
    // The server must prove with its hash that it holds K before the client sends its own proof in
    // message 3.
    if (client_status_ == 0 && server_status_ == 0) {
      dprintf(D_SECURITY, "PW: Client checking T.\n");
      client_status_ = client_check_t(&client_msg_, &server_msg_, &keys_);
    }
    dprintf(D_SECURITY, "PW: CLient sending two.\n");
    // Sent after a failure too, because the server waits for a third message even then.
    client_status_ = client_send_two(client_status_, &client_msg_, &keys_);
  }

  if (client_status_ == 0 && server_status_ == 0 && set_session_key(&client_msg_, &keys_)) {
    dprintf(D_SECURITY, "PW: CLient set session key.\n");
    result_ = 1;
  } else {
    result_ = 0;
  }
  // Must come before finish_attempt, which frees the name in server_msg_.b.
  if (result_ == 1) set_identity(*this, server_msg_.b);
  finish_attempt();
  return result_;
}

int Quarlo_Auth_Passwd::authenticate_continue(ErrorStack*, bool non_blocking) {
  dprintf(D_SECURITY, "PASSWORD: entered authenticate_continue, state==%i\n", server_step_);
  int result = 0;
  // A finished first step returns 3 and the second runs in the same call. If message 3 is not
  // there yet, the result is 2 with server_step_ at 101, and the next call resumes at that step.
  do {
    switch (server_step_) {
      case kStepReceiveOne: result = doServerRec1(non_blocking); break;
      case kStepReceiveTwo: result = doServerRec2(non_blocking); break;
      default: result = 0; break;
    }
  } while (result == kStepGoOn);
  dprintf(D_SECURITY, "PASSWORD: leaving authenticate_continue, state==%i, return=%i\n",
          server_step_, result);
  return result;
}

int Quarlo_Auth_Passwd::doServerRec1(bool non_blocking) {
  ReliSock* sock = socket();
  // Tested before anything is read or changed, so the step can simply be run again from its start.
  if (non_blocking && !sock->input_ready()) {
    dprintf(D_NETWORK, "Returning to DC as read would block in PW::doServerRec1\n");
    return 2;
  }
  dprintf(D_SECURITY, "PW: Server receiving 1.\n");
  client_status_ = server_receive_one(&server_status_, &client_msg_);
  // Status 1 on either side ends the attempt without sending message 2.
  if (client_status_ == 1 || server_status_ == 1) {
    result_ = 0;
    finish_attempt();
    return 0;
  }

  if (client_status_ == 0 && server_status_ == 0) {
    server_msg_.b = fetchLogin();
    dprintf(D_SECURITY, "PW: Server fetching password.\n");
    int length = 0;
    char* secret = nullptr;
    // A presented token decides which key is fetched. Token mode without a token goes on with the
    // pool key here, but server_identity_matches refuses it at the end.
    if (!client_msg_.token.empty()) {
      secret = fetch_named_key(client_msg_.token, &length);
    } else if (mode_ == kTokenMode) {
      secret = fetch_pool_key(&length);
    } else {
      secret = fetch_pool_password(&length);
    }
    keys_.shared_key = reinterpret_cast<unsigned char*>(secret);
    keys_.shared_key_len = secret ? length : 0;
    if (!setup_keys(&keys_, client_msg_.token)) {
      server_status_ = -1;
    } else {
      dprintf(D_SECURITY, "PW: Server generating rb.\n");
      server_msg_.rb = crypt_random_key(kChallengeLength);
      // Message 2 repeats the client's name and challenge, so server_msg_ gets its own copies;
      // each message frees its own buffers.
      server_msg_.a = client_msg_.a ? strdup(client_msg_.a) : nullptr;
      if (client_msg_.ra) {
        server_msg_.ra = static_cast<unsigned char*>(malloc(kChallengeLength));
        if (server_msg_.ra) memcpy(server_msg_.ra, client_msg_.ra, kChallengeLength);
      }
      // Also catches a name or challenge the client did not supply, since nothing was copied then.
      if (!server_msg_.rb || !server_msg_.a || !server_msg_.ra) {
        dprintf(D_SECURITY, "Malloc error 1.\n");
        server_status_ = -1;
      }
    }
  }
  // The client's failure becomes the server's, so message 2 goes out with -1.
  if (client_status_ == -1) {
    dprintf(D_SECURITY, "PW: Server received ERROR from client, propagating\n");
    server_status_ = -1;
  }

  dprintf(D_SECURITY, "PW: Server sending.\n");
  server_status_ = server_send(server_status_, &server_msg_, &keys_);
  if (server_status_ == 1) {
    result_ = 0;
    finish_attempt();
    return 0;
  }

  // What message 3 must repeat: the name the server saw and its rb.
  free(client_msg_.a);
  client_msg_.a = server_msg_.a ? strdup(server_msg_.a) : nullptr;
  if (client_msg_.rb) OPENSSL_cleanse(client_msg_.rb, kChallengeLength);
  free(client_msg_.rb);
  client_msg_.rb = nullptr;
  // Only status 0 guarantees that server_msg_.rb exists; after a failed setup_keys it is still
  // null.
  if (server_status_ == 0) {
    client_msg_.rb = static_cast<unsigned char*>(malloc(kChallengeLength));
    if (client_msg_.rb) {
      memcpy(client_msg_.rb, server_msg_.rb, kChallengeLength);
    } else {
      dprintf(D_SECURITY, "Malloc_error.\n");
      server_status_ = -1;
    }
  }
  // Set after a -1 as well: the client still answers with message 3, and step two reads it and
  // ends with result 0.
  server_step_ = kStepReceiveTwo;
  return kStepGoOn;
}

int Quarlo_Auth_Passwd::doServerRec2(bool non_blocking) {
  if (non_blocking && !socket()->input_ready()) return 2;
  dprintf(D_SECURITY, "PW: Server receiving 2.\n");
  client_status_ = server_receive_two(&server_status_, &client_msg_);
  if (client_status_ == 0 && server_status_ == 0) {
    dprintf(D_SECURITY, "PW: Server checking hk.\n");
    server_status_ = server_check_hk(&client_msg_, &server_msg_, &keys_);
  }
  // The session key is derived only when both statuses are still 0 after the hash check; a failure
  // to set it also makes the result 0.
  if (client_status_ == 0 && server_status_ == 0 && set_session_key(&server_msg_, &keys_)) {
    dprintf(D_SECURITY, "PW: Server set session key.\n");
    result_ = 1;
  } else {
    result_ = 0;
  }
  // Has to run before finish_attempt, because it reads the client's name and token from
  // client_msg_.
  if (!server_identity_matches()) result_ = 0;
  finish_attempt();
  return result_ == 1 ? 1 : 0;
}

bool Quarlo_Auth_Passwd::server_identity_matches() {
  const char* client_id = client_msg_.a;
  dprintf(D_SECURITY_VERBOSE, "PW: client in mode %i and ID %s.\n", mode(),
          client_id ? client_id : "(null)");
  // mode() is compared with the method bits, while mode_ holds 1 or 2; the two are not
  // interchangeable.
  if (mode() != AUTH_METHOD_PASSWORD && mode() != AUTH_METHOD_TOKEN) {
    static RepeatedLine unknown_mode{1000, kPeerLineBurst};
    dprintf_repeated(unknown_mode, D_ALWAYS, "PW: ERROR: in ServerRec2 in unknown mode %i.\n",
                     mode());
    return false;
  }
  std::string expected;
  // "quarlo_pool@" is 12 characters, the length compared below, so the domain part does not affect
  // the match.
  if (mode_ == kPasswordMode) {
    expected = std::string("quarlo_pool@") + (localDomain() ? localDomain() : "");
  }
  // In this branch the expected identity comes from the token's claims, and the name the client
  // sent must equal it in full.
  if (result_ == 1 && !client_msg_.token.empty()) {
    if (!record_token_identity(expected)) return false;
  } else if (result_ == 1 && mode_ == kTokenMode) {
    static RepeatedLine no_token{1000, kPeerLineBurst};
    dprintf_repeated(no_token, D_ALWAYS, "PW: ERROR: There was no token present!\n");
    return false;
  }
  // A failed exchange leaves here, before an identity could be set.
  if (result_ == 0) return false;

  // Password mode: the client's name need only begin with the pool user's
  // "quarlo_pool@"; the server's own domain is what it is given.
  const bool matches = client_id != nullptr &&
                       (mode_ == kPasswordMode ? strncmp(client_id, expected.c_str(), 12) == 0
                                               : expected == client_id);
  if (!matches) {
    // Being static, the limiter is shared by all objects of the class, so repeats are counted
    // across connections.
    static RepeatedLine id_mismatch{1000, kPeerLineBurst};
    dprintf_repeated(id_mismatch, D_ALWAYS,
                     "PW: WARNING: client ID (%s) and expected ID (%s) do not match.  Failing.\n",
                     client_id ? client_id : "(null)", expected.c_str());
    return false;
  }
  const size_t at = expected.find('@');
  const std::string user = expected.substr(0, at);
  const std::string domain = at == std::string::npos ? "" : expected.substr(at + 1);
  dprintf(D_SECURITY_VERBOSE, "PW: setting authenticated user (%s) and domain (%s)\n", user.c_str(),
          at == std::string::npos ? "NULL" : domain.c_str());
  // Sets the identity the server worked out, not the text the client sent. The user and domain
  // split above serve only the log line.
  set_identity(*this, expected.c_str());
  return true;
}

}  // namespace quarlo
