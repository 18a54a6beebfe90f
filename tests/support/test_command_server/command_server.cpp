/*
 * Serves command exchanges over a TCP stream or as datagrams, and reports what was received and
 * decided as key=value lines between BEGIN and END. For a stream, serve() takes one Exchange
 * through handshake, authentication, crypto, authorization, reply and command; the order matters,
 * since later steps use the row, policy and key set by earlier ones. The handshake either resumes
 * a session from SecMan's cache or negotiates a new policy, and an authorized new session is put
 * in that cache. Datagrams find their key through a session cached before. Configured overrides
 * let a test make the answer and the reply lie.
 */
#include "tests/support/test_command_server/command_server.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "quarlo_daemon_client/command_table.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/security/ip_verify.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_platform/clock.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/config/param_lookup.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/records/compat_jovalin_print.h"
#include "quarlo_utils/strings/string_list.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo_test {

using quarlo::PermissionLevel;
using quarlo::SecMan;

namespace {

// A command number and the permission level its caller needs.
struct CommandRow {
  int command;
  PermissionLevel permission;
};

// The commands this server answers: the no-op of a few levels. Each reads
// one string and answers "echo:" and that string.
constexpr CommandRow kCommands[] = {
    {quarlo::DC_NOP, quarlo::ALLOW},
    {quarlo::STORE_CRED, quarlo::WRITE},
    {quarlo::DC_NOP_READ, quarlo::READ},
    {quarlo::DC_NOP_WRITE, quarlo::WRITE},
    {quarlo::DC_NOP_ADMINISTRATOR, quarlo::ADMINISTRATOR},
    {quarlo::DC_NOP_DAEMON, quarlo::DAEMON},
};

// The result points into the constant table, so it stays valid and nobody frees it; null means the
// command is not served.
const CommandRow* row_of(int command) {
  for (const CommandRow& row : kCommands) {
    if (row.command == command) return &row;
  }
  return nullptr;
}

// Matches the exact level, not the levels it implies: WRITE lists STORE_CRED and DC_NOP_WRITE, but
// not DC_NOP_READ.
std::string commands_of_level(PermissionLevel level) {
  std::string list;
  for (const CommandRow& row : kCommands) {
    if (row.permission != level) continue;
    if (!list.empty()) list += ",";
    list += std::to_string(row.command);
  }
  return list;
}

// A null record gives an empty string, so callers may pass a policy that is not there.
std::string string_attr(const jovalin::Jovalin* record, const char* name) {
  std::string value;
  if (record) record->ComputeAttrString(name, value);
  return value;
}

}  // namespace

// The state of one stream exchange, living on the stack of serve(). req is the number read from
// the wire, real_cmd the command to run, and auth_cmd the one whose row decides the permission
// level. The policy and key are owned here, apart from the cached session's copies.
struct CommandServer::Exchange {
  quarlo::ReliSock* sock = nullptr;
  int req = 0;
  int real_cmd = 0;
  int auth_cmd = 0;
  const CommandRow* row = nullptr;
  jovalin::Jovalin auth_info;
  std::unique_ptr<jovalin::Jovalin> policy;
  std::unique_ptr<quarlo::CryptKey> key;
  std::string sid;
  bool new_session = false;
  bool perm = false;
  quarlo::ErrorStack errors;
};

void CommandServer::line(const std::string& key, const std::string& value) {
  if (!report_) return;
  std::fprintf(report_, "%s=%s\n", key.c_str(), value.c_str());
}

// Prints the record as text and reports it attribute by attribute. With prefix "reply", a text
// line "A = 1" becomes "reply.A=1", and A joins the comma-separated "reply_names" that ends the
// group. Text lines without " = " are left out.
void CommandServer::record(const std::string& prefix, const jovalin::Jovalin& rec) {
  if (!report_) return;
  std::string text;
  quarlo::print_jovalin_all_to_string(text, rec, nullptr);
  std::string names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string one = text.substr(start, end - start);
    const size_t eq = one.find(" = ");
    if (eq != std::string::npos) {
      line(prefix + "." + one.substr(0, eq), one.substr(eq + 3));
      if (!names.empty()) names += ",";
      names += one.substr(0, eq);
    }
    start = end + 1;
  }
  line(prefix + "_names", names);
}

// The first step that returns false names the result and the rest are skipped. There is no early
// return, so the errors, the result and END are written however the exchange ends.
void CommandServer::serve(quarlo::ReliSock& sock) {
  Exchange x;
  x.sock = &sock;
  if (report_) std::fprintf(report_, "BEGIN\n");
  line("transport", "tcp");
  line("tcp_accepts", std::to_string(tcp_accepts_));
  std::string result = "ok";
  sock.decode();
  if (!sock.code(x.req)) {
    result = "no command";
  } else {
    line("command", std::to_string(x.req));
    if (x.req != quarlo::DC_AUTHENTICATE) {
      // A plain command: no handshake at all.
      x.real_cmd = x.auth_cmd = x.req;
      x.row = row_of(x.req);
      if (x.row) {
        runCommand(x);
      } else {
        result = "unknown command";
      }
    } else if (!readHandshake(x)) {
      result = "handshake";
    } else if (!authenticate(x)) {
      result = "authentication";
    } else if (!enableCrypto(x)) {
      // authorize() itself returns true even for a refusal, so that sendResponse() still runs and
      // can tell the client. A false from sendResponse() means a refusal or a reply that could not
      // be sent.
      result = "crypto";
    } else if (!authorize(x) || !sendResponse(x)) {
      result = "not authorized";
    } else {
      runCommand(x);
    }
  }
  // The error stack has no count here; a null subsystem marks its end.
  for (int depth = 0; x.errors.subsystemAt(depth); ++depth) {
    line("error", std::string(x.errors.subsystemAt(depth)) + ":" +
                      std::to_string(x.errors.codeAt(depth)) + ":" + x.errors.messageAt(depth));
  }
  line("result", result);
  if (report_) {
    std::fprintf(report_, "END\n");
    // Pushes the buffered report out now, as a reader may be waiting for it before the next
    // exchange starts.
    std::fflush(report_);
  }
}

bool CommandServer::readHandshake(Exchange& x) {
  quarlo::ReliSock& sock = *x.sock;
  if (!quarlo::getJovalin(sock, x.auth_info) || !sock.end_of_message()) return false;
  record("request", x.auth_info);
  const std::string version = string_attr(&x.auth_info, "RemoteVersion");
  if (!version.empty()) {
    quarlo::VersionStamp stamp(version.c_str());
    sock.store_peer_version(&stamp);
  }
  x.auth_info.ComputeAttrIntExact("Command", x.real_cmd);
  x.auth_cmd = x.real_cmd;
  // These two commands do not name the work to be authorized themselves, so AuthCommand supplies
  // the number that picks the row.
  if (x.real_cmd == quarlo::DC_AUTHENTICATE || x.real_cmd == quarlo::DC_SEC_QUERY) {
    x.auth_info.ComputeAttrIntExact("AuthCommand", x.auth_cmd);
  }
  x.row = row_of(x.auth_cmd);
  if (!x.row) return false;
  if (x.auth_info.LookupExpr("Cookie")) return false;  // this server has no cookie
  if (SecMan::featureActionOf(x.auth_info, "UseSession") == quarlo::SEC_ACT_YES) {
    return resumeSession(x);
  }
  return negotiateSession(x);
}

// Rebuilds from the cache what a full handshake would have produced: key, policy, user and
// authentication method. An empty or unknown session id fails the handshake and is reported as
// invalid_session.
bool CommandServer::resumeSession(Exchange& x) {
  x.sid = string_attr(&x.auth_info, "Sid");
  quarlo::KeyCacheEntry* session = nullptr;
  if (x.sid.empty() || !SecMan::sessionCache()->findById(x.sid.c_str(), session)) {
    line("invalid_session", x.sid);
    return false;
  }
  line("resumed", x.sid);
  session->extendLease();
  const std::string methods = string_attr(session->policyAd(), "CryptoMethods");
  // A comma means the session was cached with more than one method. The client's list is tried
  // first, and the session's own list decides when nothing in the client's is usable.
  if (methods.find(',') != std::string::npos) {
    const std::string asked = string_attr(&x.auth_info, "CryptoMethods");
    int protocol = SecMan::cryptoProtocolFromList(asked.c_str());
    if (protocol == quarlo::CRYPT_PROTOCOL_NONE) {
      protocol = SecMan::cryptoProtocolFromList(SecMan::cryptoMethodFromList(methods.c_str()).c_str());
    }
    session->choosePreferredProtocol(protocol);
  }
  if (const quarlo::CryptKey* key = session->preferredKey()) {
    // Copies the key, since x.key frees what it holds while the cache entry lives on. The policy
    // below is copied for the same reason, and so that changes made during this exchange do not
    // reach the cached one.
    x.key = std::make_unique<quarlo::CryptKey>(*key);
  }
  if (session->policyAd()) x.policy = std::make_unique<jovalin::Jovalin>(*session->policyAd());
  const std::string user = string_attr(x.policy.get(), "User");
  // A resumed session normally skips authentication, so the socket gets its user from the cached
  // policy; authorize() reads it from there.
  if (!user.empty()) x.sock->assign_full_user(user.c_str());
  const std::string method = string_attr(x.policy.get(), "AuthMethods");
  if (!method.empty()) x.sock->store_auth_method_used(method.c_str());
  bool tried = false;
  if (x.policy) x.policy->ComputeAttrBoolExact("TriedAuthentication", tried);
  x.sock->set_authentication_tried(tried);
  x.sock->set_session_id(x.sid);
  return true;
}

// Reconciles the client's request with this server's policy for the command's level, makes an id
// and perhaps a key for a new session, and sends the policy back if the client asked for it.
bool CommandServer::negotiateSession(Exchange& x) {
  static SecMan sec_man;
  jovalin::Jovalin* ours = nullptr;
  if (!sec_man.CachedSecurityPolicyAd(x.row->permission, ours, false, false, false)) return false;
  x.policy.reset(SecMan::ReconcileSecurityPolicyAds(x.auth_info, *ours));
  if (!x.policy) {
    line("reconcile", "failed");
    return false;
  }
  // Tells the client this server's version. cacheSession() later swaps it for the client's, which
  // is what a stored session needs.
  x.policy->InsertString("RemoteVersion", quarlo::own_version_string());

  if (SecMan::featureActionOf(x.auth_info, "NewSession") == quarlo::SEC_ACT_YES) {
    // The id is host:pid:seconds:sequence, such as "node:812:1700000000:3". The sequence number
    // keeps two sessions of the same second apart.
    x.sid = std::string(quarlo::local_host_fqdn().c_str()) + ":" + std::to_string(getpid()) +
            ":" + std::to_string(quarlo_platform::wall_clock_seconds()) + ":" +
            std::to_string(session_sequence_++);
    // The session key is passed to run_authentication(), so it is made only when authentication is
    // to happen. Without it no key exists, and the branch below removes the crypto methods from
    // the policy.
    if (SecMan::featureActionOf(*x.policy, "Authentication") == quarlo::SEC_ACT_YES) {
      const std::string methods = string_attr(x.policy.get(), "CryptoMethods");
      if (methods.empty()) return false;
      unsigned char* bytes = quarlo::crypt_random_key(32);
      if (!bytes) return false;
      const int protocol = SecMan::cryptoProtocolFromList(methods.c_str());
      // AES-GCM takes all 32 random bytes; other protocols take the first 24.
      const int length = protocol == quarlo::CRYPT_PROTOCOL_AESGCM ? 32 : 24;
      x.key = std::make_unique<quarlo::CryptKey>(bytes, length, protocol, 0);
      // Wipes the key bytes before the memory is freed; a plain memset just before a free is not
      // guaranteed to happen.
      explicit_bzero(bytes, 32);
      std::free(bytes);
      // Narrows the list to the one method chosen. The full choice is looked up later under
      // CryptoMethodsList.
      x.policy->InsertString("CryptoMethods", quarlo::crypto_protocol_name(protocol));
    } else {
      x.policy->DeleteAttr("CryptoMethods");
    }
    x.new_session = true;
    line("new_session", x.sid);
  }

  // Enact set to NO means the client waits for the reconciled policy. The overrides are written
  // into x.policy itself, so they change what the later steps of this server read as well as what
  // the client sees.
  if (SecMan::featureActionOf(x.auth_info, "Enact") == quarlo::SEC_ACT_NO) {
    for (const auto& [name, value] : answer_overrides_) x.policy->InsertString(name, value);
    record("answer", *x.policy);
    x.sock->encode();
    if (quarlo::emitJovalin(*x.sock, *x.policy) != 1 || !x.sock->end_of_message()) return false;
    // Back to reading, since the client speaks next.
    x.sock->decode();
  }
  return true;
}

// Runs the methods the policy lists and records the method, user and name in the policy. Returns
// true when authentication was skipped, or failed but was not required.
bool CommandServer::authenticate(Exchange& x) {
  bool authenticate_now =
      SecMan::featureActionOf(*x.policy, "Authentication") == quarlo::SEC_ACT_YES;
  // A resumed session does not authenticate again once the peer's version
  // is known.
  if (!x.new_session && !string_attr(x.policy.get(), "RemoteVersion").empty()) {
    authenticate_now = false;
  }
  if (!authenticate_now) {
    line("authenticated", "skipped");
    return true;
  }
  const std::string methods = string_attr(x.policy.get(), "AuthMethodsList");
  if (methods.empty()) return false;
  x.sock->store_auth_method_list(methods.c_str());
  x.sock->merge_policy_ad(*x.policy);
  // Ownership leaves x.key during the calls and returns with reset(key) below. A return added in
  // between would leak the key.
  quarlo::CryptKey* key = x.key.release();
  char* method_used = nullptr;
  int result = x.sock->run_authentication(
      key, methods.c_str(), &x.errors, SecMan::authenticationTimeoutFor(x.row->permission), false,
      &method_used);
  // A method whose server end runs in steps (the password and token method
  // always waits for its peer; KERBEROS hands the attempt back once even to
  // a blocking caller) is resumed until it is done, as the daemon core
  // resumes it when the socket is readable.
  for (int round = 0; result == 2 && round < 100; ++round) {
    result = x.sock->finish_authentication(&x.errors, false, &method_used);
  }
  x.key.reset(key);
  x.sock->copy_policy_into(*x.policy);
  line("authenticated", std::to_string(result));
  line("method", method_used ? method_used : "");
  line("user", x.sock->full_user());
  if (method_used) {
    x.policy->InsertString("AuthMethods", method_used);
    // CLAIMTOBE takes the client's word for its identity, so the session is limited to the levels
    // implied by this command's level. authorize() checks that list, and the cached policy carries
    // it into resumed sessions.
    if (strcasecmp(method_used, "CLAIMTOBE") == 0) {
      std::string limit;
      quarlo::PermissionHierarchy hierarchy(x.row->permission);
      for (const PermissionLevel* level = hierarchy.impliedLevels();
           *level != quarlo::PERMISSION_LEVEL_END; ++level) {
        if (!limit.empty()) limit += ",";
        limit += quarlo::permission_level_name(*level);
      }
      x.policy->InsertString("LimitAuthorization", limit);
    }
  }
  std::free(method_used);
  if (const char* name = x.sock->authenticated_name()) {
    x.policy->InsertString("AuthenticatedName", name);
  }
  // A missing AuthRequired counts as required. When authentication was optional the exchange goes
  // on without a key, and enableCrypto() then fails it if the policy still wants encryption or
  // integrity.
  if (result == 0) {
    bool required = true;
    if (!x.policy->ComputeAttrBoolExact("AuthRequired", required)) required = true;
    if (required) return false;
    x.key.reset();
  }
  return true;
}

// Applies the policy's encryption and integrity choices to the socket before anything further is
// exchanged. Either one set to YES without a key ends the exchange.
bool CommandServer::enableCrypto(Exchange& x) {
  const bool encrypt = SecMan::featureActionOf(*x.policy, "Encryption") == quarlo::SEC_ACT_YES;
  const bool mac = SecMan::featureActionOf(*x.policy, "Integrity") == quarlo::SEC_ACT_YES;
  line("encryption", encrypt ? "YES" : "NO");
  line("integrity", mac ? "YES" : "NO");
  x.sock->decode();
  if (encrypt && !x.key) return false;
  // The call is made without encryption too, but its failure counts only when encryption was
  // wanted.
  if (!x.sock->configure_crypto(encrypt, x.key.get(), nullptr) && encrypt) return false;
  if (mac && !x.key) return false;
  // AES-GCM already authenticates what it encrypts, so no separate MAC is switched on. The key is
  // known to exist whenever mac is true, thanks to the check above.
  const bool mac_on = mac && x.key->protocol() != quarlo::CRYPT_PROTOCOL_AESGCM;
  x.sock->configure_mac(mac_on, x.key.get(), nullptr);
  return true;
}

// Leaves the decision in x.perm. A level outside LimitAuthorization is refused before the address
// and user are checked, so no "authorized" line is reported then; ALLOW commands are exempt from
// the limit.
bool CommandServer::authorize(Exchange& x) {
  const std::string user = x.sock->full_user();
  // A limited authorization (a claimed identity) admits only its levels.
  const std::string limit = string_attr(x.policy.get(), "LimitAuthorization");
  if (!limit.empty() && x.row->permission != quarlo::ALLOW) {
    quarlo::StringList levels(limit.c_str(), " ,");
    if (!levels.hasString(quarlo::permission_level_name(x.row->permission))) {
      x.perm = false;
      return true;
    }
  }
  quarlo::MyString deny_reason;
  x.perm = SecMan::ipVerifyInstance()->Verify(x.row->permission, x.sock->peer_address(),
                                              user.c_str(), nullptr, &deny_reason) == 1;
  line("authorized", x.perm ? "1" : "0");
  return true;
}

// Tells the client the outcome of a new session and caches the session if it was authorized. An
// exchange without a new session gets no reply: the decision is just passed back.
bool CommandServer::sendResponse(Exchange& x) {
  if (!x.new_session) return x.perm;
  x.sock->decode();
  // Finishes the incoming message before the socket turns to sending.
  x.sock->end_of_message();
  jovalin::Jovalin reply;
  reply.InsertString("User", x.sock->full_user());
  if (x.sock->was_authentication_tried()) {
    reply.PutBool("TriedAuthentication", true);
    // Stored in the policy as well, because resumeSession() reads it back from the cached copy.
    x.policy->PutBool("TriedAuthentication", true);
  }
  reply.InsertString("Sid", x.sid);
  std::string valid = commands_of_level(x.row->permission);
  // Takes out one number per round: "5,6,7" without 6 becomes "5,7". The printed text is allocated
  // by the call and freed here; null becomes an empty list.
  for (int command : not_valid_) {
    quarlo::StringList listed(valid.c_str(), ",");
    listed.removeEqual(std::to_string(command).c_str());
    char* text = listed.print_to_comma_string();
    valid = text ? text : "";
    std::free(text);
  }
  // Replaces the real list with made-up numbers: a count of 2 gives "100001,100002", and 0 gives
  // an empty list. A negative count leaves the real list alone.
  if (valid_count_ >= 0) {
    valid.clear();
    for (int command = 1; command <= valid_count_; ++command) {
      if (!valid.empty()) valid += ",";
      valid += std::to_string(100000 + command);
    }
  }
  reply.InsertString("ValidCommands", valid);
  reply.InsertString("ReturnCode", x.perm ? "AUTHORIZED" : "DENIED");
  // Applied last, so an override wins over the real value. It does not touch x.perm, so a forged
  // ReturnCode changes what the client is told, not whether the session is cached.
  for (const auto& [name, value] : reply_overrides_) reply.InsertString(name, value);
  jovalin::Jovalin reported(reply);
  // Shortens only the report, not the reply sent. Thirty made-up commands take 30 * 7 - 1 = 209
  // characters and are reported as "209 characters".
  if (valid.size() > 200) reported.InsertString("ValidCommands", std::to_string(valid.size()) + " characters");
  record("reply", reported);
  x.sock->encode();
  if (quarlo::emitJovalin(*x.sock, reply) != 1 || !x.sock->end_of_message()) return false;
  if (!x.perm) return false;
  cacheSession(x, reply);
  return true;
}

// Completes the policy with facts from the request and the reply, then stores it with the keys
// under the session id, where resumeSession() and serveDatagram() find it.
void CommandServer::cacheSession(Exchange& x, const jovalin::Jovalin& reply) {
  for (const char* name : {"Subsystem", "ServerCommandSock", "ParentUniqueID", "ServerPid"}) {
    SecMan::copyPolicyAttribute(*x.policy, x.auth_info, name);
  }
  // Removed first, so that this server's own version is not kept as the client's.
  x.policy->DeleteAttr("RemoteVersion");
  SecMan::copyPolicyAttribute(*x.policy, x.auth_info, "RemoteVersion");
  // Taken from the reply as sent, overrides included, so the cached session agrees with what the
  // client was told.
  for (const char* name : {"User", "Sid", "ValidCommands"}) {
    SecMan::copyPolicyAttribute(*x.policy, reply, name);
  }
  x.sock->set_session_id(x.sid);
  const int slop = quarlo::config_int("SEC_SESSION_DURATION_SLOP", 20);
  // The server keeps the session a little longer than the agreed duration: 60 seconds with a slop
  // of 20 are kept for 80. A lease of 0 stays 0 and does not become 20.
  const int duration = std::atoi(string_attr(x.policy.get(), "SessionDuration").c_str()) + slop;
  int lease = 0;
  x.policy->ComputeAttrIntExact("SessionLease", lease);
  if (lease) lease += slop;

  quarlo::KeyCacheEntry::KeyList keys;
  if (x.key) {
    keys.push_back(std::make_unique<quarlo::CryptKey>(*x.key));
    // An AES-GCM session gets a second key for datagrams, made from the first 24 bytes of the same
    // key data. It is added only if the negotiated list names the fallback: 3DES with FIPS set,
    // BLOWFISH otherwise.
    if (x.key->protocol() == quarlo::CRYPT_PROTOCOL_AESGCM) {
      const bool fips = quarlo::config_bool("FIPS", false);
      quarlo::StringList list(string_attr(x.policy.get(), "CryptoMethodsList").c_str(), " ,");
      if (list.hasStringNoCase(fips ? "3DES" : "BLOWFISH")) {
        keys.push_back(std::make_unique<quarlo::CryptKey>(
            x.key->key_data(), 24,
            fips ? quarlo::CRYPT_PROTOCOL_3DES : quarlo::CRYPT_PROTOCOL_BLOWFISH, 0));
      }
    }
  }
  quarlo::KeyCacheEntry entry(x.sid.c_str(), nullptr, keys, x.policy.get(),
                              quarlo_platform::wall_clock_seconds() + duration, lease);
  SecMan::sessionCache()->addSession(entry);
}

// Reports one datagram: it finds the key by the id the packet carries, decodes the command and
// reads its payload. The command is not run and nothing is sent back.
void CommandServer::serveDatagram(quarlo::SafeSock& sock) {
  if (report_) std::fprintf(report_, "BEGIN\n");
  line("transport", "udp");
  line("tcp_accepts", std::to_string(tcp_accepts_));
  std::string result = "ok";
  sock.decode();
  const char* enc_id = sock.incoming_encryption_key_id();
  const char* mac_id = sock.incoming_mac_key_id();
  const std::string key_id = enc_id ? enc_id : "";
  line("key_id", key_id);
  line("mac_key_id", mac_id ? mac_id : "");
  std::unique_ptr<quarlo::CryptKey> key;
  if (!key_id.empty()) {
    // The session id is the part before the first comma; an id without a comma is used whole.
    const std::string sid = key_id.substr(0, key_id.find(','));
    quarlo::KeyCacheEntry* session = nullptr;
    if (SecMan::sessionCache()->findById(sid.c_str(), session)) {
      // AES-GCM cannot carry datagrams: the session's fallback key does.
      const quarlo::CryptKey* chosen = session->keyForProtocol(quarlo::CRYPT_PROTOCOL_BLOWFISH);
      if (!chosen) chosen = session->keyForProtocol(quarlo::CRYPT_PROTOCOL_3DES);
      if (!chosen) chosen = session->preferredKey();
      if (chosen) key = std::make_unique<quarlo::CryptKey>(*chosen);
    }
    line("udp_key", key ? quarlo::crypto_protocol_name(key->protocol()) : "(none)");
  }
  // Must come before the first read, as the command number itself may be encrypted. Without a key,
  // decryption is turned off.
  sock.configure_crypto(key != nullptr, key.get(), nullptr);
  int command = 0;
  if (!sock.code(command)) {
    result = "no command";
  } else {
    line("command", std::to_string(command));
    int real_cmd = command;
    // The real command is then inside a request record, ahead of the payload.
    if (command == quarlo::DC_AUTHENTICATE) {
      jovalin::Jovalin request;
      if (!quarlo::getJovalin(sock, request)) {
        result = "handshake";
      } else {
        record("request", request);
        request.ComputeAttrIntExact("Command", real_cmd);
      }
    }
    std::string payload;
    if (result == "ok") {
      if (!row_of(real_cmd)) {
        result = "unknown command";
      } else if (!sock.get(payload)) {
        // A missing payload is reported but does not change the result.
        line("payload", "(none)");
      } else {
        line("payload", payload);
      }
    }
  }
  sock.end_of_message();
  // Drops this datagram's key so that it is not applied to the next one on the same socket.
  sock.configure_crypto(false, nullptr, nullptr);
  line("result", result);
  if (report_) {
    std::fprintf(report_, "END\n");
    std::fflush(report_);
  }
}

// Reads one string and echoes it: "hi" is answered with "echo:hi". Failures here show up in the
// payload and answer lines, while the result in serve() stays "ok".
void CommandServer::runCommand(Exchange& x) {
  // The client wanted a session and no command, so no payload follows and waiting for one would
  // stall.
  if (x.real_cmd == quarlo::DC_AUTHENTICATE) {
    line("payload", "(session only)");
    return;
  }
  quarlo::ReliSock& sock = *x.sock;
  std::string payload;
  sock.decode();
  if (!sock.get(payload) || !sock.end_of_message()) {
    line("payload", "(none)");
    return;
  }
  line("payload", payload);
  sock.encode();
  std::string answer = "echo:" + payload;
  if (!sock.code(answer) || !sock.end_of_message()) line("answer", "failed");
}

}  // namespace quarlo_test
