/*
 * Answers four daemon commands: store a user credential, set or delete the pool password, fetch a
 * password, fetch a Kerberos credential. A store passes in turn through the socket checks, the
 * reading of the request, the mode, name and permission checks, and the store its type selects. It
 * ends in an immediate reply or in a poll that answers later on a copy of the connection. The two
 * fetches share one socket check and send nothing back when they fail. Secrets sit in small owning
 * structs, so an early return still wipes them.
 */
#include "quarlo_daemon_client/credentials/store_cred_handlers.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_daemon_client/credentials/credmon_completion_poll.h"
#include "quarlo_daemon_client/credentials/secret_wipe.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/secrets/credmon_interface.h"
#include "quarlo_utils/secrets/krb_credentials.h"
#include "quarlo_utils/secrets/oauth_credentials.h"
#include "quarlo_utils/secrets/password_credentials.h"
#include "quarlo_utils/secrets/store_cred_modes.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/base64.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// The largest credential a store request may announce.
constexpr int kMostCredentialBytes = 0x64000000;
// Both ends are inclusive, so 31 and 104 are refused. The range applies to the mode after the wait
// flag has been taken out.
constexpr int kFirstValidMode = 32;
constexpr int kLastValidMode = 103;
constexpr int kPoolCredReturn = 101;
constexpr int kFetchReturn = 1;

// Keeps null away from std::string constructors, strcmp and %s, where it would be undefined
// behaviour.
const char* text_or(const char* text, const char* fallback) { return text ? text : fallback; }

// Received credential bytes: wiped and freed however the handler leaves.
struct ReceivedBytes {
  // Owned and released with free, so whatever fills it must hand over malloc memory. Do not copy
  // the struct: both copies would free the same block.
  unsigned char* data = nullptr;
  int size = 0;
  ~ReceivedBytes() { reset(); }
  // Clearing data and size afterwards makes a second call harmless. The store handler relies on
  // that: it resets early and the destructor then runs again.
  void reset() {
    // A negative size counts as zero, since the cast to size_t would turn it into a huge length.
    wipe_bytes(data, static_cast<size_t>(size > 0 ? size : 0));
    free(data);
    data = nullptr;
    size = 0;
  }
};

// A received text that may be secret: wiped and freed likewise.
struct ReceivedText {
  // Owned like ReceivedBytes::data, so this struct must not be copied either.
  char* text = nullptr;
  ~ReceivedText() { wipe_and_free_text(text); }
};

// The checks every handler makes before reading anything: TCP and an
// authenticated requester. The warning names the peer; no reply is sent.
Sock* checked_request_socket(Stream* stream, const char* udp_warning, const char* auth_warning) {
  // Both warnings are format strings and must hold exactly one %s, for the peer. A null stream, or
  // one that is no Sock, makes the cast yield null and is refused without a log line.
  auto* sock = dynamic_cast<Sock*>(stream);
  if (!sock) return nullptr;
  if (sock->type() != Stream::reli_sock) {
    dprintf(D_ALWAYS, udp_warning, sock->peer_text());
    return nullptr;
  }
  if (!sock->is_user_authenticated()) {
    dprintf(D_ALWAYS, auth_warning, sock->peer_text());
    return nullptr;
  }
  return sock;
}

// The request as STORE_CRED brings it.
struct StoreRequest {
  // The destructors of the members do the wiping, so a request that was read halfway is cleaned up
  // in the same way as a whole one.
  ReceivedText user;
  ReceivedText password;
  int mode = 0;
  ReceivedBytes credential;
  jovalin::Jovalin record;
};

// Reads user, password and mode, and for the non-legacy form also a size, that many bytes and a
// record. The order is the wire format and must match the sender. On false the request may be
// partly filled; the handler still uses its mode to choose the form of the reply.
bool receive_store_request(Sock& sock, StoreRequest& request) {
  sock.decode();
  if (!sock.get(request.user.text) || !sock.get(request.password.text) ||
      !sock.code(request.mode)) {
    dprintf(D_ALWAYS, "store_cred: did not receive user,pw,mode.\n");
    return false;
  }
  // A legacy message ends after the mode; its credential, if it has one, travels as base64 in the
  // password field.
  if (!(request.mode & STORE_CRED_LEGACY)) {
    int size = 0;
    if (!sock.code(size)) return false;
    if (size > kMostCredentialBytes) {
      dprintf(D_ALWAYS, "store_cred: ERROR cred too large (%d). possible protocol mismatch\n",
              size);
      return false;
    }
    if (size < 0) return false;
    // Size 0 is valid and leaves data null; the record still follows on the wire and has to be
    // read.
    if (size > 0) {
      // Never more than the message still holds, whatever the size claims.
      const int64_t left = sock.bytes_left_in_message();
      // A negative count sets no limit here; otherwise a claim of 5000 bytes with 200 left is
      // refused before anything is allocated.
      if (left >= 0 && left < size) return false;
      request.credential.data = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
      if (!request.credential.data) return false;
      // Set before the read, so that a read which fails midway still has the whole buffer wiped.
      request.credential.size = size;
      if (sock.code(request.credential.data, size) != size) return false;
    }
    if (!getJovalin(sock, request.record)) return false;
  }
  return sock.end_of_message() != 0;
}

// Whether the requester may store for user_name: it is that user, or
// CRED_SUPER_USERS names it (wildcards, any case).
bool requester_may_store_for(Sock& sock, const std::string& user_name) {
  StringList allowed;
  config_list_into("CRED_SUPER_USERS", allowed, false);
  allowed.append(user_name.c_str());
  const char* requester = sock.user_part();
  // A requester without a user part is refused whatever the list holds.
  if (requester && allowed.hasWildcardMatchNoCase(requester)) return true;
  dprintf(D_ALWAYS, "WARNING: store_cred() for user %s attempted by user %s, rejecting\n",
          user_name.c_str(), text_or(requester, "<unknown>"));
  return false;
}

// Runs the store the mode's type names. mode may change (a Kerberos add of
// a local service becomes OAuth).
long long store_for_request(StoreRequest& request, const std::string& full_user,
                            const std::string& user_name, int& mode,
                            jovalin::Jovalin& return_record, std::string& completion_file) {
  const int operation = mode & STORE_CRED_OP_MASK;
  // Besides the password type, the operation and legacy bits alone may be set here. This test has
  // to come before the base64 step, because for this type the password field is the password
  // itself and must not be decoded.
  if ((mode & ~(STORE_CRED_OP_MASK | STORE_CRED_LEGACY)) == STORE_CRED_USER_PWD) {
    return store_password_credential(full_user.c_str(), request.password.text, mode);
  }
  // A legacy request with an empty password field skips this block, keeps the type it came with
  // and goes on with null bytes and size 0.
  if ((mode & STORE_CRED_LEGACY) && request.password.text && request.password.text[0] != '\0') {
    // The decoder writes a new pointer and size into the struct, so an old buffer would leak
    // without this.
    request.credential.reset();
    base64_decode_to_buffer(request.password.text, &request.credential.data,
                            &request.credential.size);
    if (request.credential.size <= 0) {
      dprintf(D_ALWAYS, "Failed to decode credential!\n");
      return STORE_CRED_FAILURE;
    }
    const bool oauth = config_bool("CREDD_OAUTH_MODE", true);
    // The type sent by a legacy client is replaced by the one CREDD_OAUTH_MODE selects, OAuth when
    // the setting is absent. The bits outside the type mask stay as they were.
    mode = (mode & ~STORE_CRED_TYPE_MASK) | (oauth ? STORE_CRED_USER_OAUTH : STORE_CRED_USER_KRB);
  }
  const unsigned char* bytes = request.credential.data;
  const int size = request.credential.size;
  switch (mode & STORE_CRED_TYPE_MASK) {
    case STORE_CRED_USER_KRB: {
      dprintf(D_ALWAYS, "GOT KRB STORE CRED mode=%d\n", mode);
      bool switched = false;
      const long long result =
          store_krb_cred(user_name.c_str(), bytes, size, operation + STORE_CRED_USER_KRB,
                         return_record, completion_file, switched);
      // mode is the caller's variable: the handler judges the result and decides about the
      // credential monitor by the new type.
      if (switched) {
        mode = (mode & ~4) + STORE_CRED_USER_OAUTH;
        dprintf(D_SECURITY_VERBOSE,
                "STORE_CRED: modifed mode to STORE_CRED_USER_OAUTH.  new mode: %i\n", mode);
      }
      return result;
    }
    case STORE_CRED_USER_OAUTH:
      dprintf(D_ALWAYS, "GOT OAUTH STORE CRED mode=%d\n", mode);
      return store_oauth_cred(user_name.c_str(), bytes, size, operation + STORE_CRED_USER_OAUTH,
                              &request.record, return_record, completion_file);
    default:
      dprintf(D_ALWAYS, "unknown credential type %d\n", mode & STORE_CRED_TYPE_MASK);
      return STORE_CRED_BAD_ARGUMENTS;
  }
}

// Sends a 64-bit result, followed by the return record unless the client is a legacy one, which
// expects the number alone. A failed send is logged and changes nothing in what was stored.
void reply_to_store(Sock& sock, long long result, bool legacy,
                    const jovalin::Jovalin& return_record) {
  sock.encode();
  int64_t reply = result;
  if (!sock.code(reply) || (!legacy && !emitJovalin(sock, return_record))) {
    dprintf(D_ALWAYS, "store_cred: Failed to send result.\n");
  } else if (!sock.end_of_message()) {
    dprintf(D_ALWAYS, "store_cred: Failed to send end of message.\n");
  }
}

// Whether CREDD_HOST names this machine: its short or full host name (any
// case), or exactly its IPv4 address text.
bool credd_host_is_this_machine(const char* credd_host, std::string& own_address) {
  // Filled even when a host name matches, because the pool handler compares it with the peer's
  // address afterwards.
  own_address = local_host_address(ADDRESS_PROTOCOL_IPV4).ip_text().c_str();
  return strcasecmp(credd_host, local_host_name().c_str()) == 0 ||
         strcasecmp(credd_host, local_host_fqdn().c_str()) == 0 || own_address == credd_host;
}

// The checks of the two fetches: TCP, authenticated, and encrypted.
Sock* checked_fetch_socket(Stream* stream, const char* what) {
  // The %s for the peer is left in both texts, as checked_request_socket uses them as formats.
  const std::string udp = std::string("WARNING - ") + what + " fetch attempt via UDP from %s\n";
  const std::string auth =
      std::string("WARNING - authentication failed for ") + what + " fetch attempt from %s\n";
  Sock* sock = checked_request_socket(stream, udp.c_str(), auth.c_str());
  if (!sock) return nullptr;
  sock->set_encrypting(true);
  // Asking for encryption is not proof of having it, so the state is read back before any part of
  // the request is read.
  if (!sock->is_encrypting()) {
    dprintf(D_ALWAYS, "WARNING - %s fetch attempt without encryption from %s\n", what,
            sock->peer_text());
    return nullptr;
  }
  return sock;
}

}  // namespace

bool store_cred_handler(int, Stream* stream) {
  Sock* sock = checked_request_socket(
      stream, "WARNING - credential store attempt via UDP from %s\n",
      "WARNING - authentication failed for credential store attempt from %s\n");
  if (!sock) return false;
  sock->set_encrypting(true);

  StoreRequest request;
  jovalin::Jovalin return_record;
  std::string completion_file;
  // Stays a failure unless a later step replaces it; store_for_request supplies the outcome when
  // all checks pass.
  long long result = STORE_CRED_FAILURE;
  bool wait_for_credmon = false;
  const bool received = receive_store_request(*sock, request);
  // Taken even if the read failed, because the legacy bit decides the form of the reply. It starts
  // as 0, which gives the non-legacy form.
  int mode = request.mode;
  if (!received) {
    dprintf(D_ALWAYS, "store_cred: did not recieve a valid command\n");
    result = STORE_CRED_PROTOCOL_MISMATCH;
  } else {
    // The flag is remembered apart and removed, since it would disturb the range check and the
    // exact comparison of the password type.
    wait_for_credmon = (mode & STORE_CRED_WAIT_FOR_CREDMON) != 0;
    mode &= ~STORE_CRED_WAIT_FOR_CREDMON;
    std::string full_user = text_or(request.user.text, "");
    if (mode < kFirstValidMode || mode > kLastValidMode) {
      dprintf(D_ALWAYS, "store_cred: %d is not a valid mode\n", mode);
      result = STORE_CRED_BAD_ARGUMENTS;
    } else {
      // An empty name means the authenticated user; it then passes through the same checks as a
      // name that was sent.
      if (full_user.empty()) {
        full_user = text_or(sock->full_user(), "");
        dprintf(D_SECURITY_VERBOSE, "store_cred: Storing cred for authenticated user \"%s\"\n",
                full_user.c_str());
      }
      // The search starts at index 1, so a name needs at least one character before the '@'.
      // "ann@cs" gives 3 and the user name "ann"; "@cs" gives npos and is refused.
      const size_t at = full_user.empty() ? std::string::npos : full_user.find('@', 1);
      if (at == std::string::npos) {
        dprintf(D_ALWAYS, "store_cred_handler: user \"%s\" not in user@domain format\n",
                full_user.c_str());
        result = STORE_CRED_BAD_ARGUMENTS;
      } else {
        const std::string user_name = full_user.substr(0, at);
        if (!requester_may_store_for(*sock, user_name)) {
          // A query for the pool user may pass; the other operations on it belong to
          // store_pool_cred_handler.
          result = STORE_CRED_NOT_ALLOWED;
        } else if ((mode & STORE_CRED_OP_MASK) != STORE_CRED_OP_QUERY &&
                   is_pool_user(full_user.c_str())) {
          dprintf(D_ALWAYS,
                  "ERROR: attempt to set pool password via STORE_CRED! (must use "
                  "STORE_POOL_CRED)\n");
          result = STORE_CRED_NOT_ALLOWED;
        } else {
          result = store_for_request(request, full_user, user_name, mode, return_record,
                                     completion_file);
        }
      }
    }
  }
  // The bytes are no longer needed once the store has run, so they go before any reply or wait.
  // The password text stays until the request is destroyed.
  request.credential.reset();

  // The order of these branches matters: a failure is answered at once, then the limit on waits is
  // tested, and only then is a connection copied for a new wait.
  if (store_cred_failed(result, mode)) {
    dprintf(D_SECURITY_VERBOSE, "NBSTORECRED: not signaling credmon. result=%lld, ccfile=%s\n",
            result, completion_file.empty() ? "<null>" : completion_file.c_str());
  } else if (!completion_file.empty() && credmon_handles_mode(mode) && wait_for_credmon &&
             credmon_waits_in_progress() >= kMostCredmonWaits) {
    static RepeatedLine waits_full_line(10000);
    dprintf_repeated(waits_full_line, D_ALWAYS,
                     "store_cred: %d stores already wait for the credential monitor, the limit; "
                     "%s hears at once that its credential is not processed yet.\n",
                     credmon_waits_in_progress(), sock->peer_text());
    result = STORE_CRED_NOT_PROCESSED;
  } else if (!completion_file.empty() && credmon_handles_mode(mode) && wait_for_credmon) {
    // The cast holds because checked_request_socket let through nothing but the reli_sock type.
    auto* reli = dynamic_cast<ReliSock*>(sock);
    auto* record = new CredmonPollRecord;
    record->completion_file = completion_file;
    record->retries_left = config_int("CREDD_POLLING_TIMEOUT", 20);
    // The poll needs a connection of its own, since the core closes the original after this
    // handler returns.
    record->connection = new ReliSock(*reli);
    dprintf(D_FULLDEBUG,
            "store_cred: setting timer to poll for completion file: %s, retries : %i, sock: %p\n",
            record->completion_file.c_str(), record->retries_left,
            static_cast<void*>(record->connection));
    // On true the poll has taken over the record and the duty to reply, so sending anything here
    // would answer twice. On false the record is still ours to delete.
    if (start_credmon_completion_poll(record)) return true;
    // No daemon core to wait with: the client hears now that the monitor
    // has not processed the credential yet.
    delete record;
    result = STORE_CRED_NOT_PROCESSED;
  } else if (!completion_file.empty() && result == STORE_CRED_SUCCESS) {
    result = STORE_CRED_NOT_PROCESSED;
  }
  reply_to_store(*sock, result, (mode & STORE_CRED_LEGACY) != 0, return_record);
  // Judges the final result, including a change to STORE_CRED_NOT_PROCESSED made above.
  return !store_cred_failed(result, mode);
}

// The return value is the same on all paths and says nothing about the outcome; that travels to
// the client as result.
int store_pool_cred_handler(int, Stream* stream) {
  auto* sock = dynamic_cast<Sock*>(stream);
  if (!sock || sock->type() != Stream::reli_sock) {
    dprintf(D_ALWAYS, "ERROR: pool password set attempt via UDP\n");
    return kPoolCredReturn;
  }
  char* credd_host = config_string("CREDD_HOST");
  if (credd_host) {
    std::string own_address;
    const bool this_machine = credd_host_is_this_machine(credd_host, own_address);
    free(credd_host);
    // When CREDD_HOST names this machine, the peer's address must equal the machine's own IPv4
    // text. A mismatch ends the command without a reply.
    if (this_machine && own_address != text_or(sock->peer_ip_text(), "")) {
      dprintf(D_ALWAYS, "ERROR: attempt to set pool password remotely\n");
      return kPoolCredReturn;
    }
  }
  sock->decode();
  ReceivedText domain;
  ReceivedText password;
  int result = STORE_CRED_FAILURE;
  if (!sock->get_nullstr(domain.text) || !sock->get_nullstr(password.text) ||
      !sock->end_of_message()) {
    // A request that did not arrive whole never touches the stored password.
    dprintf(D_ALWAYS, "store_pool_cred: failed to receive all parameters\n");
  } else if (!domain.text) {
    dprintf(D_ALWAYS, "store_pool_cred_handler: domain is NULL\n");
  } else {
    // The name is put together here from the fixed pool user and the domain, so the client chooses
    // the domain alone.
    const std::string user = std::string(POOL_PASSWORD_USERNAME) + "@" + domain.text;
    // A null or empty password is the request to delete, not an empty password to store.
    if (password.text && password.text[0] != '\0') {
      result = store_password_credential(user.c_str(), password.text,
                                         STORE_CRED_USER_PWD | STORE_CRED_OP_ADD);
    } else {
      result = store_password_credential(user.c_str(), nullptr,
                                         STORE_CRED_USER_PWD | STORE_CRED_OP_DELETE);
    }
  }
  // Reached after a failed read too, in which case the client is sent STORE_CRED_FAILURE. The
  // result goes out as an int, not as the 64-bit value of reply_to_store.
  sock->encode();
  if (!sock->code(result)) {
    dprintf(D_ALWAYS, "store_pool_cred: Failed to send result.\n");
  } else if (!sock->end_of_message()) {
    dprintf(D_ALWAYS, "store_pool_cred: Failed to send end of message.\n");
  }
  return kPoolCredReturn;
}

// Reads user and domain, then sends the password. On a failure the handler returns without an
// error code on the wire, so the reason is found in this daemon's log.
int get_passwd_handler(int, Stream* stream) {
  Sock* sock = checked_fetch_socket(stream, "password");
  if (!sock) return kFetchReturn;
  sock->decode();
  ReceivedText user;
  ReceivedText domain;
  if (!sock->get(user.text)) {
    dprintf(D_ALWAYS, "get_passwd_handler: Failed to recv user.\n");
    return kFetchReturn;
  }
  if (!sock->get(domain.text)) {
    dprintf(D_ALWAYS, "get_passwd_handler: Failed to recv domain.\n");
    return kFetchReturn;
  }
  if (!sock->end_of_message()) {
    dprintf(D_ALWAYS, "get_passwd_handler: Failed to recv eom.\n");
    return kFetchReturn;
  }
  const char* requester_user = text_or(sock->user_part(), "");
  const char* requester_domain = text_or(sock->domain_part(), "");
  const char* requester_address = text_or(sock->peer_ip_text(), "");
  // The pool user's password is not given out by this command, whatever domain is asked for.
  if (strcmp(user.text, POOL_PASSWORD_USERNAME) == 0) {
    dprintf(D_ALWAYS, "Refusing to fetch password for %s@%s requested by %s@%s at %s\n", user.text,
            domain.text, requester_user, requester_domain, requester_address);
    return kFetchReturn;
  }
  // The wrapper wipes the fetched password on all the returns below, including those after a
  // failed send.
  ReceivedText password;
  password.text = getStoredPassword(user.text, domain.text);
  if (!password.text) {
    dprintf(D_ALWAYS, "Failed to fetch password for %s@%s requested by %s@%s at %s\n", user.text,
            domain.text, requester_user, requester_domain, requester_address);
    return kFetchReturn;
  }
  sock->encode();
  if (!sock->code(password.text)) {
    dprintf(D_ALWAYS, "get_passwd_handler: Failed to send password.\n");
    return kFetchReturn;
  }
  if (!sock->end_of_message()) {
    dprintf(D_ALWAYS, "get_passwd_handler: Failed to send eom.\n");
    return kFetchReturn;
  }
  dprintf(D_ALWAYS, "Fetched user %s@%s password requested by %s@%s at %s\n", user.text,
          domain.text, requester_user, requester_domain, requester_address);
  return kFetchReturn;
}

// Works like get_passwd_handler, but also reads a mode, which get_krb_cred receives as it came,
// and replies with a length followed by raw bytes.
int get_cred_handler(int, Stream* stream) {
  Sock* sock = checked_fetch_socket(stream, "credential");
  if (!sock) return kFetchReturn;
  sock->decode();
  ReceivedText user;
  ReceivedText domain;
  int mode = 0;
  if (!sock->get(user.text)) {
    dprintf(D_ALWAYS, "get_cred_handler: Failed to recv user.\n");
    return kFetchReturn;
  }
  if (!sock->get(domain.text)) {
    dprintf(D_ALWAYS, "get_cred_handler: Failed to recv domain.\n");
    return kFetchReturn;
  }
  if (!sock->code(mode)) {
    dprintf(D_ALWAYS, "get_cred_handler: Failed to recv mode.\n");
    return kFetchReturn;
  }
  if (!sock->end_of_message()) {
    dprintf(D_ALWAYS, "get_cred_handler: Failed to recv eom.\n");
    return kFetchReturn;
  }
  const char* requester_user = text_or(sock->user_part(), "");
  const char* requester_domain = text_or(sock->domain_part(), "");
  const char* requester_address = text_or(sock->peer_ip_text(), "");
  size_t length = 0;
  ReceivedBytes credential;
  credential.data = get_krb_cred(mode, user.text, domain.text, length);
  if (!credential.data) {
    dprintf(D_ALWAYS, "Failed to fetch cred mode %d for %s@%s requested by %s@%s at %s\n", mode,
            user.text, domain.text, requester_user, requester_domain, requester_address);
    return kFetchReturn;
  }
  // Must be set before any return below: with size still 0 the destructor would free the bytes
  // without wiping them.
  credential.size = static_cast<int>(length);
  sock->encode();
  // A separate variable goes to the socket, so credential.size keeps the length that the wipe
  // needs.
  int size = credential.size;
  if (!sock->code(size) || sock->code(credential.data, size) != size) {
    dprintf(D_ALWAYS, "get_cred_handler: Failed to send credential size.\n");
    return kFetchReturn;
  }
  if (!sock->end_of_message()) {
    dprintf(D_ALWAYS, "get_cred_handler: Failed to send eom.\n");
    return kFetchReturn;
  }
  dprintf(D_ALWAYS, "Fetched user %s@%s credential requested by %s@%s at %s\n", user.text,
          domain.text, requester_user, requester_domain, requester_address);
  return kFetchReturn;
}

}  // namespace quarlo
