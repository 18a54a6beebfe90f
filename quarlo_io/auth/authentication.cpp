// The attempt: method loop, fallback, host check and the finish step.
#include "quarlo_io/auth/authentication.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/auth/auth_method_base.h"
#include "quarlo_io/auth/auth_method_registry.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// A null stack is allowed: the caller then gets only the result code and the log lines.
void push_error(ErrorStack* errors, int code, const char* message) {
  if (errors) errors->pushEntry("AUTHENTICATE", code, message);
}

// Passing a null pointer to a %s conversion is undefined, so texts that may be missing go through
// here before they are logged.
const char* or_null_text(const char* text) { return text ? text : "(null)"; }

// The list without the names whose bit is failed_bit, joined by ",".
std::string without_method(const std::string& methods, int failed_bit) {
  // Names may be parted by blanks, commas or both. If "B" has the failed bit, "A, B C" comes back
  // as "A,C".
  StringList names(methods.c_str(), " ,");
  std::string kept;
  names.rewind();
  while (const char* name = names.next()) {
    // Comparing bits rather than spellings removes every name that stands for the failed method,
    // so the next offer cannot bring it back under another name.
    if (SecMan::authMethodBit(name) == failed_bit) continue;
    if (!kept.empty()) kept += ',';
    kept += name;
  }
  return kept;
}

}  // namespace

// The socket is borrowed: the destructor leaves it alone, and it must outlive this object.
Authentication::Authentication(ReliSock* sock) : sock_(sock) {}

// chosen_ and pending_ never point to the same object, because accept_method clears pending_ when
// it moves the method over; deleting both is therefore correct. method_used_ comes from strdup and
// needs free.
Authentication::~Authentication() {
  delete chosen_;
  delete pending_;
  free(method_used_);
}

int Authentication::authenticateForKey(const char* remote_address, CryptKey** key_slot,
                                       const char* methods, ErrorStack* errors, int timeout,
                                       bool non_blocking) {
  // The address is kept, not just used for this call: after a result of 2 the key is exchanged in
  // a later continueAuthentication, so the caller's slot must stay valid until the attempt ends.
  key_slot_ = key_slot;
  return authenticateWithTimeout(remote_address, methods, errors, timeout, non_blocking);
}

int Authentication::authenticateWithTimeout(const char* remote_address, const char* methods,
                                            ErrorStack* errors, int timeout, bool non_blocking) {
  // The 0 for a negative time-out is only a filler; the restore below tests the time-out again and
  // does not use it then.
  const int previous_timeout = timeout >= 0 ? sock_->set_io_timeout(timeout) : 0;

  remote_address_ = remote_address ? remote_address : "(unknown)";
  deadline_ = 0;
  if (timeout > 0) {
    dprintf(D_SECURITY, "AUTHENTICATE: setting timeout for %s to %d.\n", remote_address_.c_str(),
            timeout);
    // An absolute time, so it keeps counting across would-block returns. Starting at second 1000
    // with a time-out of 20 gives 1020. With a time-out of 0 the deadline stays 0, which means
    // none.
    deadline_ = quarlo_platform::wall_clock_seconds() + timeout;
  }
  methods_to_try_ = methods ? methods : "";
  if (remote_address_.empty()) {
    dprintf(D_SECURITY_VERBOSE, "AUTHENTICATE: in authenticate( addr == NULL, methods == '%s')\n",
            methods_to_try_.c_str());
  } else {
    dprintf(D_SECURITY_VERBOSE, "AUTHENTICATE: in authenticate( addr == '%s', methods == '%s')\n",
            remote_address_.c_str(), methods_to_try_.c_str());
  }
  // Whatever an earlier attempt left half done must go before the loop starts, or
  // continueAuthentication would take these flags for a wait to resume. chosen_ is kept until a
  // new method is accepted.
  handshake_pending_ = false;
  method_pending_ = false;
  auth_status_ = 0;
  free(method_used_);
  method_used_ = nullptr;
  delete pending_;
  pending_ = nullptr;

  const int result = continueAuthentication(errors, non_blocking);
  // Also done when the result is 2, so a resumed attempt runs under the socket's former time-out,
  // while deadline_ still bounds it.
  if (timeout >= 0 && previous_timeout >= 0) sock_->set_io_timeout(previous_timeout);
  return result;
}

// The deadline second itself counts as passed: with a deadline of 1020, second 1019 goes on and
// 1020 fails.
bool Authentication::deadline_passed(ErrorStack* errors) const {
  if (deadline_ == 0 || quarlo_platform::wall_clock_seconds() < deadline_) return false;
  dprintf(D_SECURITY, "AUTHENTICATE: exceeded deadline %ld\n", static_cast<long>(deadline_));
  if (errors) {
    errors->pushEntryf("AUTHENTICATE", 1006, "exceeded %ld deadline during authentication",
                       static_cast<long>(deadline_));
  }
  return true;
}

// Enters in one of three states: fresh, waiting for the client's mask, or waiting inside a method.
// At most one pending flag is set, since a method starts only after its handshake is done. The
// wait is settled first and its outcome is fed into the loop, so a resumed attempt follows the
// same path as one that never waited.
int Authentication::continueAuthentication(ErrorStack* errors, bool non_blocking) {
  bool have_pick = false;
  int picked = 0;
  if (handshake_pending_) {
    // Calls the server half directly, because only that end answers -2. The pick may also be 0 or
    // -1; the loop below deals with those as with a fresh one.
    picked = handshakeAsServer(methods_to_try_, non_blocking);
    if (picked == -2) {
      dprintf(D_SECURITY, "AUTHENTICATE: handshake would still block\n");
      return 2;
    }
    handshake_pending_ = false;
    have_pick = true;
  }

  // Set when a resumed method has finished: the loop's first turn then skips negotiation and
  // judges that result.
  bool have_result = false;
  int method_result = 0;
  if (method_pending_) {
    method_result = pending_->authenticate_continue(errors, non_blocking);
    if (method_result == 2) {
      dprintf(D_SECURITY, "AUTHENTICATE: auth would still block\n");
      return 2;
    }
    method_pending_ = false;
    have_result = true;
  }

  // Each turn negotiates one method and runs it. The loop ends when accept_method sets a status,
  // or by a break on a passed deadline or failed handshake; those go on to the finish step. A
  // wait, an empty choice or an unsupported pick returns directly.
  while (auth_status_ == 0) {
    if (!have_result) {
      if (deadline_passed(errors)) break;
      dprintf(D_SECURITY_VERBOSE, "AUTHENTICATE: can still try these methods: %s\n",
              methods_to_try_.c_str());
      const int bit = have_pick ? picked : handshake(methods_to_try_, non_blocking);
      // The resumed pick is good for one turn only; after a failed method both ends must negotiate
      // again.
      have_pick = false;
      if (bit == -2) {
        dprintf(D_SECURITY, "AUTHENTICATE: handshake would block\n");
        // The next call repeats the handshake from its start, which is possible because nothing
        // has been read or sent when -2 comes back.
        handshake_pending_ = true;
        return 2;
      }
      if (bit < 0) {
        static RepeatedLine handshake_failed{1000, kPeerLineBurst};
        dprintf_repeated(handshake_failed, D_ALWAYS, "AUTHENTICATE: handshake failed!\n");
        push_error(errors, 1002, "Failure performing handshake");
        break;
      }
      method_bit_in_use_ = bit;
      method_being_tried_.clear();
      // 0 is an orderly end that both sides see, not a broken exchange: no common method is left.
      // Only the client records that it ran out.
      if (bit == 0) {
        dprintf(D_SECURITY_VERBOSE,
                "AUTHENTICATE: no available authentication methods succeeded!\n");
        push_error(errors, 1003, "Failed to authenticate with any method");
        if (sock_->is_client()) client_out_of_methods_ = true;
        return 0;
      }
      // A picked bit without a registry entry ends the whole attempt; no other method is tried.
      if (!create_method(bit, errors)) return 0;
      dprintf(D_SECURITY_VERBOSE, "AUTHENTICATE: will try to use %d (%s)\n", bit,
              method_being_tried_.c_str());
    }

    // Checked again because the handshake may have used up the time, and because a resumed method
    // skipped the check above. A result that arrives too late is not accepted, even if the method
    // succeeded.
    if (deadline_passed(errors)) break;
    int result = method_result;
    if (have_result) {
      have_result = false;
    } else {
      dprintf(D_SECURITY_VERBOSE, "AUTHENTICATE: do_authenticate is %i.\n", 1);
      result = pending_->authenticate(remote_address_.c_str(), errors, non_blocking);
      if (result == 2) {
        // pending_ stays alive with its half-finished exchange, and the next call resumes it
        // through authenticate_continue.
        method_pending_ = true;
        return 2;
      }
    }
    // A method that succeeded but fails the host check is treated like one that failed: it is
    // dropped and the loop negotiates again.
    if (result == 0 || !accept_method(errors)) drop_failed_method(errors);
  }
  return finishAuthentication(errors);
}

bool Authentication::create_method(int bit, ErrorStack* errors) {
  const AuthMethodEntry* entry = find_auth_method(bit);
  if (entry == nullptr) {
    static RepeatedLine unsupported_method{1000, kPeerLineBurst};
    dprintf_repeated(unsupported_method, D_ALWAYS,
                     "AUTHENTICATE: unsupported method: %i, failing.\n", bit);
    if (errors) errors->pushEntryf("AUTHENTICATE", 1003, "Failure.  Unsupported method: %i", bit);
    return false;
  }
  // Only one method object is pending at a time, so a leftover is released before its pointer is
  // overwritten.
  delete pending_;
  pending_ = entry->create(sock_);
  method_being_tried_ = entry->name ? entry->name : "";
  // Must come before the method is run, so that it starts with the issuer data at hand.
  if (bit == AUTH_METHOD_TOKEN) pass_server_issuer(*pending_, bit);
  return true;
}

void Authentication::pass_server_issuer(Quarlo_Auth_Base& method, int bit) const {
  const jovalin::Jovalin* policy = sock_->policy();
  const AuthMethodEntry* entry = find_auth_method(bit);
  if (policy == nullptr || entry == nullptr) return;
  std::string issuer;
  // The two attributes are independent: either may be absent, and a registry entry without the
  // matching hook simply ignores the value.
  if (policy->ComputeAttrString("TrustDomain", issuer)) {
    dprintf(D_SECURITY_VERBOSE, "Will use issuer %s for remote server.\n", issuer.c_str());
    if (entry->use_server_issuer) entry->use_server_issuer(method, issuer.c_str());
  }
  std::string key_list;
  if (policy->ComputeAttrString("IssuerKeys", key_list)) {
    std::vector<std::string> keys;
    // "k1, k2" is handed over as the two keys "k1" and "k2".
    StringList names(key_list.c_str(), " ,");
    names.rewind();
    while (const char* name = names.next()) keys.emplace_back(name);
    if (entry->use_server_issuer_keys) entry->use_server_issuer_keys(method, keys);
  }
}

// On success pending_ becomes chosen_; on a mismatch it stays in place for drop_failed_method to
// delete.
bool Authentication::accept_method(ErrorStack* errors) {
  const char* connection_host = sock_->peer_ip_text();
  const char* method_host = pending_->remoteHost();
  if (connection_host && method_host && strcmp(connection_host, method_host) != 0 &&
      !config_bool("DISABLE_AUTHENTICATION_IP_CHECK", false)) {
    if (errors) {
      errors->pushEntryf("AUTHENTICATE", 1004,
                         "authenticated remote host does not match connection address (%s vs %s)",
                         method_host, connection_host);
    }
    static RepeatedLine host_mismatch{1000, kPeerLineBurst};
    dprintf_repeated(
        host_mismatch, D_ALWAYS,
        "AUTHENTICATE: ERROR: authenticated remot ehost does not match connection address "
        "(%s vs %s); configure DISABLE_AUTHENTICATION_IP_CHECK=TRUE if this check should be "
        "skipped\n",
        method_host, connection_host);
    return false;
  }
  delete chosen_;
  // Ownership moves here; without the null below, both pointers would lead to the same object and
  // it would be deleted twice.
  chosen_ = pending_;
  pending_ = nullptr;
  auth_status_ = chosen_->mode();
  free(method_used_);
  method_used_ = method_being_tried_.empty() ? nullptr : strdup(method_being_tried_.c_str());
  return true;
}

// Serves both a failed method and a refused host, so a host mismatch leaves two 1004 entries on
// the stack.
void Authentication::drop_failed_method(ErrorStack* errors) {
  delete pending_;
  pending_ = nullptr;
  if (errors) {
    errors->pushEntryf("AUTHENTICATE", 1004, "Failed to authenticate using %s",
                       method_being_tried_.c_str());
  }
  // The server keeps its full list: the client's next mask lacks the failed bit, so the server
  // cannot pick it again.
  if (sock_->is_client()) methods_to_try_ = without_method(methods_to_try_, method_bit_in_use_);
  dprintf(D_SECURITY, "AUTHENTICATE: method %d (%s) failed.\n", method_bit_in_use_,
          method_being_tried_.empty() ? "?!?" : method_being_tried_.c_str());
}

int Authentication::finishAuthentication(ErrorStack* errors) {
  dprintf(D_SECURITY_VERBOSE, "AUTHENTICATE: auth_status == %i (%s)\n", auth_status_,
          method_used_ ? method_used_ : "?!?");
  dprintf(D_SECURITY, "Authentication was a %s.\n", isAuthenticated() ? "Success" : "FAILURE");

  if (chosen_) {
    dprintf(D_SECURITY, "AUTHENTICATION: setting default map to %s\n",
            or_null_text(chosen_->userAtDomain()));
  }
  // Mapping needs an accepted method and a configured map file; otherwise the user and domain the
  // method set itself stand.
  if (isAuthenticated() && chosen_ && config_is_defined("CERTIFICATE_MAPFILE")) {
    const char* name = chosen_->authenticatedName();
    if (name == nullptr) {
      dprintf(D_SECURITY, "AUTHENTICATION: name to map is null, not mapping.\n");
    } else {
      dprintf(D_SECURITY, "AUTHENTICATION: name to map is '%s'\n", name);
      dprintf(D_SECURITY_VERBOSE, "AUTHENTICATION: pre-map: current user is '%s'\n",
              or_null_text(chosen_->remoteUser()));
      dprintf(D_SECURITY_VERBOSE, "AUTHENTICATION: pre-map: current domain is '%s'\n",
              or_null_text(chosen_->remoteDomain()));
      // The method may replace the name it gave while it is mapped.
      const std::string copy = name;
      mapAuthenticatedName(auth_status_, method_used_, copy.c_str());
    }
  }
  if (chosen_) {
    dprintf(D_SECURITY, "AUTHENTICATION: post-map: current user is '%s'\n",
            or_null_text(chosen_->remoteUser()));
    dprintf(D_SECURITY, "AUTHENTICATION: post-map: current domain is '%s'\n",
            or_null_text(chosen_->remoteDomain()));
    dprintf(D_SECURITY, "AUTHENTICATION: post-map: current FQU is '%s'\n",
            or_null_text(chosen_->userAtDomain()));
  }

  // The permit is withdrawn for the key exchange and given again after it, so each way out of this
  // method leaves it in force.
  sock_->permit_empty_message_once();
  if (!isAuthenticated() || key_slot_ == nullptr) return isAuthenticated() ? 1 : 0;

  sock_->withdraw_empty_message_permit();
  // When a key was asked for, success depends on this too: a proven peer with a failed exchange
  // still yields 0.
  const bool exchanged = exchangeKey(key_slot_);
  if (!exchanged) push_error(errors, 1005, "Failed to securely exchange session key");
  dprintf(D_SECURITY, "AUTHENTICATE: Result of end of authenticate is %d.\n", exchanged ? 1 : 0);
  sock_->permit_empty_message_once();
  return exchanged ? 1 : 0;
}

// ---- results ------------------------------------------------------------------------

const char* Authentication::authenticatedName() const {
  return chosen_ ? chosen_->authenticatedName() : nullptr;
}

const char* Authentication::remoteDomain() const {
  return chosen_ ? chosen_->remoteDomain() : nullptr;
}

const char* Authentication::userAtDomain() const {
  return chosen_ ? chosen_->userAtDomain() : nullptr;
}

const char* Authentication::remoteHost() const { return chosen_ ? chosen_->remoteHost() : nullptr; }

int Authentication::credentialEndTime() const { return chosen_ ? chosen_->credentialEndTime() : 0; }

bool Authentication::isUsable() const { return chosen_ && chosen_->isUsable() != 0; }

const char* Authentication::owner() const {
  const char* user = chosen_ ? chosen_->remoteUser() : nullptr;
  // Null is a normal answer before authentication; afterwards it would leave the caller acting for
  // nobody, so the process stops.
  if (user == nullptr && isAuthenticated()) EXCEPT("Socket is authenticated, but has no owner!!");
  return user;
}

// Without a chosen method the answer is 0 and the output arguments are left untouched.
int Authentication::wrap(const char* input, int input_length, char*& output, int& output_length) {
  return chosen_ ? chosen_->wrap(input, input_length, output, output_length) : 0;
}

int Authentication::unwrap(const char* input, int input_length, char*& output, int& output_length) {
  return chosen_ ? chosen_->unwrap(input, input_length, output, output_length) : 0;
}

int Authentication::setRemoteUser(const char* name) {
  if (chosen_ == nullptr) return 0;
  chosen_->setRemoteUser(name);
  return 1;
}

// After this wrap and unwrap return 0, since the method that protected the data is gone. A pending
// method and the list still to try are not touched.
void Authentication::resetAuthentication() {
  auth_status_ = 0;
  delete chosen_;
  chosen_ = nullptr;
  free(method_used_);
  method_used_ = nullptr;
}

}  // namespace quarlo
