/*
 * Adds, deletes and queries credentials, and sends credential checks to a credd. Without a target,
 * a root process works on the store directly; otherwise the request goes to a daemon over a TCP
 * command. store_cred validates its arguments and then picks the direct path, store_cred_legacy
 * for pool users, or the remote exchange. In an exchange the order matters: start the command, set
 * up encryption, check the channel to a named target, and only then send the credential and read
 * the answer.
 */
#include "quarlo_daemon_client/credentials/store_cred_client.h"

#include <cstring>
#include <memory>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/credentials/secret_wipe.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_client/handle/timed_out_waits.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/secrets/password_credentials.h"
#include "quarlo_utils/secrets/store_cred.h"
#include "quarlo_utils/secrets/store_cred_modes.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

const char* operation_name(int mode) {
  // The operation bits of mode are the index, so the order of the names has to follow the
  // operation numbers. The type bits are masked off first.
  static const char* const names[] = {"add", "delete", "query", "config"};
  return names[mode & STORE_CRED_OP_MASK];
}

bool is_legacy_password_mode(int mode) {
  // Covers the legacy password type combined with the operation values, from no operation bits set
  // to all of them. This works as a range because the operation bits are the low end of the mode.
  return mode >= STORE_CRED_LEGACY_PWD && mode <= (STORE_CRED_LEGACY_PWD | STORE_CRED_OP_MASK);
}

// A connection to a named daemon carries a credential only when it is TCP,
// went through authentication and encrypts.
bool channel_is_secure(Sock& sock) {
  return sock.type() == Stream::reli_sock && sock.was_authentication_tried() &&
         sock.is_encrypting();
}

// Seconds a store may wait for each answer: a client's default wait, and
// on top of it the CREDD_POLLING_TIMEOUT seconds the daemon may hold its
// answer while the credential monitor works.
int store_wait_seconds() {
  // If the client's default wait were 30 seconds and the polling setting 20, a store would wait
  // 50. A shorter wait could give up while the daemon is still polling for the monitor.
  return client_default_wait_seconds() + config_int("CREDD_POLLING_TIMEOUT", 20, 0, 3600);
}

// Starts cmd on the target, else on the local daemon of local_type.
std::unique_ptr<Sock> start_store_command(int cmd, Daemon* target, DaemonType local_type,
                                          classy_counted_ptr<Daemon>& local, Daemon*& used) {
  // used is a plain pointer, while local holds the counted reference to a daemon made here. The
  // caller must keep local for as long as it uses the pointer. used is set even when the command
  // can't be started, so the caller can still name the daemon in its message.
  used = target;
  if (!used) {
    local = new Daemon(local_type);
    used = local.get();
  }
  return std::unique_ptr<Sock>(used->startCommand(cmd, Stream::reli_sock, store_wait_seconds()));
}

void log_outcome(int mode, long long result) {
  const char* text = "";
  // Whether a result is a failure depends on the mode as well as the number, so store_cred_failed
  // decides and supplies the text. This function only logs; the result is not changed.
  const bool failed = store_cred_failed(result, mode, &text);
  switch (mode & STORE_CRED_OP_MASK) {
    case STORE_CRED_OP_ADD:
      if (failed) {
        dprintf(D_FULLDEBUG, "Addition failed! err=%d %s\n", static_cast<int>(result), text);
      } else {
        dprintf(D_FULLDEBUG, "Addition succeeded!\n");
      }
      break;
    case STORE_CRED_OP_DELETE:
      if (failed) {
        dprintf(D_FULLDEBUG, "Delete failed! err=%d %s\n", static_cast<int>(result), text);
      } else {
        dprintf(D_FULLDEBUG, "Delete succeeded!\n");
      }
      break;
    case STORE_CRED_OP_QUERY:
      if (!failed) {
        // For a query, success means that a credential exists. STORE_CRED_NOT_SYSTEM gets its own
        // message below because no credential is needed then.
        dprintf(D_FULLDEBUG, "We have a credential stored!\n");
      } else if (result == STORE_CRED_NOT_SYSTEM) {
        dprintf(D_FULLDEBUG, "Running in single-user mode, credential not needed\n");
      } else {
        dprintf(D_FULLDEBUG, "Query failed! err=%d %s\n", static_cast<int>(result), text);
      }
      break;
    default: break;
  }
}

// Sends the store request: the user, the password field (the credential
// in the legacy forms), the mode, then for the others the credential's
// bytes and the request record.
bool send_store_request(Sock& sock, const char* user_text, int mode,
                        const std::string& credential_text, const unsigned char* bytes, int length,
                        const jovalin::Jovalin* request) {
  const bool legacy = (mode & STORE_CRED_LEGACY) != 0;
  sock.encode();
  char* user_field = const_cast<char*>(user_text);
  // The password field is sent in both forms to keep the field order the same. In the non-legacy
  // forms it is empty, and the credential follows as counted bytes instead.
  char* password_field = const_cast<char*>(legacy ? credential_text.c_str() : "");
  int mode_field = mode;
  if (!sock.code(user_field) || !sock.code(password_field) || !sock.code(mode_field)) {
    dprintf(D_ALWAYS, "store_cred: Failed to send command payload\n");
    dprintf(D_ALWAYS, "store_cred: sending of command mode=%d failed.\n", mode);
    return false;
  }
  bool sent = true;
  if (!legacy) {
    int size = length;
    jovalin::Jovalin empty;
    // The size goes first so that the receiver knows how many bytes follow. With length 0 no bytes
    // are sent and the record comes right after the size. A null request is sent as an empty
    // record, so the message has the same shape with or without one.
    sent = sock.code(size) &&
           (size <= 0 || sock.code(const_cast<unsigned char*>(bytes), size) == size) &&
           emitJovalin(sock, request ? *request : empty);
  }
  if (!sent || !sock.end_of_message()) {
    dprintf(D_ALWAYS, "store_cred: Failed to send EOM.\n");
    dprintf(D_ALWAYS, "store_cred: sending of command mode=%d failed.\n", mode);
    return false;
  }
  return true;
}

// The store's answer: its result, and for the non-legacy forms the reply
// record.
long long read_store_reply(Sock& sock, int mode, jovalin::Jovalin& return_record) {
  const bool legacy = (mode & STORE_CRED_LEGACY) != 0;
  long long result = STORE_CRED_FAILURE;
  sock.decode();
  int64_t reply = 0;
  const char* failure = nullptr;
  // The result is read before anything else because the record follows it only in the non-legacy
  // forms. Expecting a record from a legacy answer would make a good answer look like a protocol
  // mismatch.
  if (!sock.code(reply)) {
    result = STORE_CRED_FAILURE;
    failure = "failed to recieve and answer";
  } else {
    result = reply;
    if (!legacy && !getJovalin(sock, return_record)) {
      // Replaces the result already received: an answer that can't be read to its end isn't
      // reported as a success, whatever number it began with.
      result = STORE_CRED_PROTOCOL_MISMATCH;
      failure = "possibly protocol mismatch - remote store_cred did not return a jovalin";
    } else if (!sock.end_of_message()) {
      result = STORE_CRED_PROTOCOL_MISMATCH;
      failure = "possibly protocol mismatch - end_of_message failed";
    }
  }
  if (failure) {
    dprintf(D_ALWAYS, "store_cred: mode=%d %s\n", mode, failure);
    note_timed_out_wait(nullptr, sock, "the answer to STORE_CRED");
    // The socket isn't closed here; it goes when the caller's unique_ptr does.
    return result;
  }
  log_outcome(mode, result);
  sock.close_socket();
  return result;
}

// A store through the schedd or credd: the local one, or the target.
long long store_cred_remotely(const char* user_text, int mode, const unsigned char* bytes,
                              int length, const std::string& credential_text,
                              const jovalin::Jovalin* request, jovalin::Jovalin& return_record,
                              Daemon* target) {
  // Declared before the socket, so it is destroyed after it and a daemon made here outlives its
  // connection.
  classy_counted_ptr<Daemon> local;
  Daemon* daemon = nullptr;
  if (target) {
    dprintf(D_FULLDEBUG, "Starting a command on a REMOTE schedd or credd\n");
  } else {
    dprintf(D_FULLDEBUG, "Storing credential to local schedd\n");
  }
  std::unique_ptr<Sock> sock = start_store_command(STORE_CRED, target, DT_SCHEDD, local, daemon);
  if (!sock) {
    dprintf(D_ALWAYS, "STORE_CRED: Failed to start STORE_CRED command. Unable to contact %s\n",
            daemon->describe());
    return STORE_CRED_FAILURE;
  }
  // Has to come before the channel check, which asks whether the socket encrypts, and before the
  // credential is sent.
  sock->set_encrypting(true);
  // Only a daemon named by the caller is held to this check; the local schedd is not.
  if (target && !channel_is_secure(*sock)) {
    dprintf(D_ALWAYS, "STORE_CRED: blocking attempt to update over insecure channel\n");
    sock->close_socket();
    return STORE_CRED_NOT_SECURE;
  }

  if (!send_store_request(*sock, user_text, mode, credential_text, bytes, length, request)) {
    return STORE_CRED_FAILURE;
  }
  return read_store_reply(*sock, mode, return_record);
}

}  // namespace

long long store_cred(const char* user, int mode, const unsigned char* bytes, int length,
                     const jovalin::Jovalin* request, jovalin::Jovalin& return_record,
                     Daemon* target) {
  const char* user_text = user ? user : "";
  dprintf(D_ALWAYS, "STORE_CRED: In mode %d '%s', user is \"%s\"\n", mode, operation_name(mode),
          user_text);
  // The legacy message has no place for a request record, so a filled one is refused rather than
  // silently dropped. A null or empty record passes.
  if ((mode & STORE_CRED_LEGACY) && request && request->size() > 0) {
    dprintf(D_ALWAYS, "STORE_CRED: ERROR Jovalin argument cannot be used with legacy mode %d\n",
            mode);
    return STORE_CRED_BAD_ARGUMENTS;
  }
  // Deleting and querying need no credential, so null bytes are fine there as long as the length
  // isn't positive. Adding always needs bytes.
  if (!bytes && (length > 0 || (mode & STORE_CRED_OP_MASK) == STORE_CRED_OP_ADD)) {
    return STORE_CRED_FAILURE;
  }
  // Must precede the assign below, where a negative length would turn into a huge unsigned size.
  if (length < 0) return STORE_CRED_FAILURE;
  // The legacy forms carry the credential as a text.
  std::string credential_text;
  if (bytes) credential_text.assign(reinterpret_cast<const char*>(bytes), length);
  // Declared after credential_text and therefore destroyed before it: the bytes are overwritten
  // while the string still owns them, on every return from here on.
  struct WipeText {
    std::string& text;
    ~WipeText() { wipe_bytes(text.data(), text.size()); }
  } wipe_credential_text{credential_text};

  // No daemon is involved on this path, so return_record stays as the caller passed it.
  if (is_root() && !target) {
    long long result = STORE_CRED_FAILURE;
    if (is_legacy_password_mode(mode)) {
      result = store_password_credential(user_text, credential_text.c_str(), mode);
    } else {
      std::string completion_file;
      result = store_cred_local(user_text, mode, bytes, length, request, completion_file);
    }
    log_outcome(mode, result);
    return result;
  }
  if (is_pool_user(user_text)) {
    // Dropping the operation bits leaves the credential type. A pool user can have only a
    // password, in its current or legacy form.
    const int type = mode & ~STORE_CRED_OP_MASK;
    if (type != STORE_CRED_USER_PWD && type != STORE_CRED_LEGACY_PWD) {
      return STORE_CRED_BAD_ARGUMENTS;
    }
    return store_cred_legacy(user_text, credential_text.c_str(), mode, target, false);
  }
  // The search starts at the second character, so "@lab" is refused for lacking a user part while
  // "ann@lab" passes. An empty user skips the test and is sent on as it is.
  if (user_text[0] != '\0' && !strchr(user_text + 1, '@')) {
    dprintf(D_ALWAYS, "store_cred: FAILED. user \"%s\" not in user@domain format\n", user_text);
    return STORE_CRED_FAILURE;
  }

  return store_cred_remotely(user_text, mode, bytes, length, credential_text, request,
                             return_record, target);
}

int store_cred_legacy(const char* user, const char* password, int mode, Daemon* target,
                      bool force) {
  // Only the type bits are compared, so the operation can be any of them.
  if ((mode & STORE_CRED_TYPE_MASK) != STORE_CRED_USER_PWD) {
    dprintf(D_ALWAYS | D_BACKTRACE, "STORE_CRED: Unsupported mode %d\n", mode);
    return STORE_CRED_BAD_ARGUMENTS;
  }
  const char* user_text = user ? user : "";
  const char* password_text = password ? password : "";
  dprintf(D_ALWAYS, "STORE_CRED: (old) In mode %d '%s', user is \"%s\"\n", mode,
          operation_name(mode), user_text);
  const int operation = mode & STORE_CRED_OP_MASK;
  int result = STORE_CRED_FAILURE;
  if (is_root() && !target) {
    // Hands on the password as given, null included, whereas the message to a daemon sends an
    // empty text for null.
    result = store_password_credential(user_text, password, mode);
  } else {
    // A query for a pool user isn't a pool command: it goes to the schedd as an ordinary
    // STORE_CRED. Adding and deleting go to the master.
    const bool pool = is_pool_user(user_text) && operation != STORE_CRED_OP_QUERY;
    const int cmd = pool ? STORE_POOL_CRED : STORE_CRED;
    const char* at = strchr(user_text, '@');
    // Both sides of the network path rely on this: the pool message sends only what follows the
    // '@'. A name that starts with '@' is refused too.
    if (!at || at == user_text) {
      dprintf(D_ALWAYS, "store_cred: user \"%s\" not in user@domain format\n", user_text);
      return STORE_CRED_BAD_ARGUMENTS;
    }
    if (target) {
      dprintf(D_FULLDEBUG, "Starting a command on %s\n", target->describe());
    } else if (pool) {
      dprintf(D_FULLDEBUG, "Storing credential to local master\n");
    } else {
      dprintf(D_FULLDEBUG, "Storing credential to local schedd\n");
    }
    classy_counted_ptr<Daemon> local;
    Daemon* daemon = nullptr;
    std::unique_ptr<Sock> sock =
        start_store_command(cmd, target, pool ? DT_MASTER : DT_SCHEDD, local, daemon);
    if (!sock) {
      dprintf(D_ALWAYS, "STORE_CRED: Failed to start command.\n");
      dprintf(D_ALWAYS, "STORE_CRED: Unable to contact the REMOTE schedd.\n");
      return STORE_CRED_FAILURE;
    }
    // Nothing is switched on for STORE_POOL_CRED, so a named target passes the check below only if
    // its connection already encrypts, unless force is set.
    if (!pool) sock->set_encrypting(true);
    if (!force && target && !channel_is_secure(*sock)) {
      dprintf(D_ALWAYS, "STORE_CRED: blocking attempt to update over insecure channel\n");
      sock->close_socket();
      return STORE_CRED_NOT_SECURE;
    }
    sock->encode();
    char* password_field = const_cast<char*>(password_text);
    if (pool) {
      // The pool message carries just the domain and the password, without user or mode: for
      // "ann@lab" the domain field is "lab".
      char* domain_field = const_cast<char*>(at + 1);
      if (!sock->code(domain_field) || !sock->code(password_field) || !sock->end_of_message()) {
        dprintf(D_ALWAYS, "store_cred: failed to send STORE_POOL_CRED message\n");
        return STORE_CRED_FAILURE;
      }
    } else {
      char* user_field = const_cast<char*>(user_text);
      // Built from the operation alone, so a delete is sent as the legacy password type plus the
      // delete operation, whatever other bits mode had.
      int legacy_mode = operation + STORE_CRED_LEGACY_PWD;
      if (!sock->code(user_field) || !sock->code(password_field) || !sock->code(legacy_mode) ||
          !sock->end_of_message()) {
        dprintf(D_ALWAYS, "store_cred: failed to send STORE_CRED (legacy) message\n");
        return STORE_CRED_FAILURE;
      }
    }
    sock->decode();
    // The answer here is a plain int with no record after it, unlike the one read_store_reply
    // takes.
    if (!sock->code(result)) {
      dprintf(D_ALWAYS, "store_cred: failed to recv answer.\n");
      note_timed_out_wait(nullptr, *sock, "the answer to STORE_CRED");
      return STORE_CRED_FAILURE;
    }
    if (!sock->end_of_message()) {
      dprintf(D_ALWAYS, "store_cred: failed to recv eom.\n");
      note_timed_out_wait(nullptr, *sock, "the answer to STORE_CRED");
      // The constant is returned rather than result, which may already hold a success from the
      // incomplete answer.
      return STORE_CRED_FAILURE;
    }
  }
  switch (operation) {
    case STORE_CRED_OP_ADD:
      dprintf(D_FULLDEBUG,
              result == STORE_CRED_SUCCESS ? "Addition succeeded!\n" : "Addition failed!\n");
      break;
    case STORE_CRED_OP_DELETE:
      dprintf(D_FULLDEBUG,
              result == STORE_CRED_SUCCESS ? "Delete succeeded!\n" : "Delete failed!\n");
      break;
    case STORE_CRED_OP_QUERY:
      dprintf(D_FULLDEBUG,
              result == STORE_CRED_SUCCESS ? "We have a credential stored!\n" : "Query failed!\n");
      break;
    default: break;
  }
  return result;
}

// Sends count requests and puts the credd's text answer in out. Returns the length of that text,
// or a negative number for the stage that failed: -1 for a negative count, -2 for locating the
// daemon, -3 for starting the command, -4 for the exchange. With count 0 it returns 0 without
// contacting anything and leaves out alone.
int check_credd_oauth_creds(const jovalin::Jovalin* const* requests, int count, std::string& out,
                            Daemon* credd) {
  if (count < 0) return -1;
  if (count == 0) return 0;
  classy_counted_ptr<Daemon> local;
  Daemon* daemon = credd;
  if (daemon) {
    if (!daemon->locate()) {
      dprintf(D_ALWAYS, "could not locate %s\n", daemon->describe());
      return -2;
    }
  } else {
    local = new Daemon(DT_CREDD);
    daemon = local.get();
    if (!daemon->locate()) {
      dprintf(D_ALWAYS, "could not find local CredD\n");
      return -2;
    }
  }
  constexpr int kCheckCredsTimeoutSeconds = 20;
  std::unique_ptr<Sock> sock(
      daemon->startCommand(CREDD_CHECK_CREDS, Stream::reli_sock, kCheckCredsTimeoutSeconds));
  if (!sock) {
    dprintf(D_ALWAYS, "startCommand(CREDD_CHECK_CREDS) failed to %s\n", daemon->describe());
    return -3;
  }
  sock->encode();
  int count_field = count;
  bool ok = sock->code(count_field);
  // The first failed send ends the loop, and ok then also skips the end of the message and the
  // read.
  for (int i = 0; ok && i < count; ++i) {
    // Works on a copy so that the caller's requests stay unchanged. A null request becomes a
    // record with just the three attributes below.
    jovalin::Jovalin copy;
    if (requests[i]) copy = *requests[i];
    for (const char* name : {"Handle", "Scopes", "Audience"}) {
      jovalin::Value value;
      // Fills in attributes that are absent or evaluate to undefined. A request with only Handle
      // set gets empty Scopes and Audience, so the credd finds all three in every record.
      if (!copy.LookupExpr(name) || (copy.ComputeAttr(name, value) && value.IsUndefinedValue())) {
        copy.InsertString(name, "");
      }
    }
    ok = emitJovalin(*sock, copy) != 0;
  }
  ok = ok && sock->end_of_message();
  if (ok) {
    sock->decode();
    ok = sock->code(out) && sock->end_of_message();
    if (!ok) note_timed_out_wait(nullptr, *sock, "the answer to CREDD_CHECK_CREDS");
  }
  // Closed before the outcome is tested, so both the failure and the success return leave it
  // closed.
  sock->close_socket();
  if (!ok) {
    dprintf(D_ALWAYS, "Failed to query OAuth from the CredD\n");
    return -4;
  }
  // An empty answer also gives 0, the same as having nothing to check.
  return static_cast<int>(out.size());
}

bool stash_credential_locally(const char* user, const char* domain, const char* password) {
  // "ann" and "lab" become "ann@lab". A null user gives "@lab", which store_cred_legacy refuses
  // unless the process is root.
  std::string full_user = std::string(user ? user : "") + "@" + (domain ? domain : "");
  // With no target this goes to the store directly as root and to the local daemon otherwise. The
  // specific failure code is reduced to false.
  return store_cred_legacy(full_user.c_str(), password, STORE_CRED_USER_PWD | STORE_CRED_OP_ADD,
                           nullptr, false) == STORE_CRED_SUCCESS;
}

}  // namespace quarlo
