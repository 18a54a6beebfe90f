/*
 * Runs one authentication attempt on a socket and reports how it ended. authenticateForKey notes
 * the key slot and hands over to authenticateWithTimeout, which sets the time-out and deadline,
 * clears the state of an earlier attempt and calls continueAuthentication. That loop turns on
 * auth_status_, where 0 means not authenticated, and ends with an error pushed when the deadline
 * has passed or no method is left.
 */
#include "quarlo_io/authentication.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_io/reli_sock.h"
#include "quarlo_platform/clock.h"
#include "quarlo_utils/config/param_lookup.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {
constexpr size_t kLongestUserAtDomain = 255;
constexpr uint32_t D_SECURITY_VERBOSE = D_SECURITY | D_VERBOSE;

void push_error(ErrorStack* errors, int code, const char* message) {
  if (errors) errors->pushEntry("AUTHENTICATE", code, message);
}
}  // namespace

Authentication::Authentication(ReliSock* sock) : sock_(sock) {}

// The text that usedMethodName hands out belongs to this object, so it ends here or when a new
// attempt starts.
Authentication::~Authentication() { free(method_used_); }

int Authentication::authenticateForKey(const char* remote_address, CryptKey** key_slot,
                                       const char* methods, ErrorStack* errors, int timeout,
                                       bool non_blocking) {
  key_slot_ = key_slot;
  return authenticateWithTimeout(remote_address, methods, errors, timeout, non_blocking);
}

int Authentication::authenticateWithTimeout(const char* remote_address, const char* methods,
                                            ErrorStack* errors, int timeout, bool non_blocking) {
  // A negative time-out leaves the socket alone, and the test on timeout at the end then skips
  // putting anything back.
  const int previous_timeout = timeout >= 0 ? sock_->set_io_timeout(timeout) : 0;

  remote_address_ = remote_address ? remote_address : "(unknown)";
  deadline_ = 0;
  if (timeout > 0) {
    dprintf(D_SECURITY, "AUTHENTICATE: setting timeout for %s to %d.\n", remote_address_.c_str(),
            timeout);
    // An attempt begun at 1000 with a time-out of 20 expires at 1020. A time-out of 0 still
    // reaches the socket but leaves deadline_ at 0, which means no deadline.
    deadline_ = quarlo_platform::wall_clock_seconds() + timeout;
  }
  methods_to_try_ = methods ? methods : "";
  // Null was turned into "(unknown)" above, so this branch is taken for an empty address text.
  if (remote_address_.empty()) {
    dprintf(D_SECURITY_VERBOSE, "AUTHENTICATE: in authenticate( addr == NULL, methods == '%s')\n",
            methods_to_try_.c_str());
  } else {
    dprintf(D_SECURITY_VERBOSE, "AUTHENTICATE: in authenticate( addr == '%s', methods == '%s')\n",
            remote_address_.c_str(), methods_to_try_.c_str());
  }
  handshake_pending_ = false;
  method_pending_ = false;
  auth_status_ = 0;
  free(method_used_);
  // Nulled after the free, since the destructor frees it again.
  method_used_ = nullptr;

  const int result = continueAuthentication(errors, non_blocking);
  if (timeout >= 0 && previous_timeout >= 0) sock_->set_io_timeout(previous_timeout);
  return result;
}

int Authentication::continueAuthentication(ErrorStack* errors, bool) {
  while (auth_status_ == 0) {
    // The deadline second itself already counts as expired. auth_status_ is still 0 here, so
    // finishAuthentication answers 0.
    if (deadline_ && quarlo_platform::wall_clock_seconds() >= deadline_) {
      dprintf(D_SECURITY, "AUTHENTICATE: exceeded deadline %ld\n", static_cast<long>(deadline_));
      if (errors) {
        errors->pushEntryf("AUTHENTICATE", 1006, "exceeded %ld deadline during authentication",
                           static_cast<long>(deadline_));
      }
      return finishAuthentication(errors);
    }
    dprintf(D_SECURITY_VERBOSE, "AUTHENTICATE: can still try these methods: %s\n",
            methods_to_try_.c_str());
    // No method object can be made here, so the negotiation leaves none.
    method_bit_in_use_ = 0;
    dprintf(D_SECURITY_VERBOSE, "AUTHENTICATE: no available authentication methods succeeded!\n");
    push_error(errors, 1003, "Failed to authenticate with any method");
    if (sock_->is_client()) client_out_of_methods_ = true;
    return 0;
  }
  return finishAuthentication(errors);
}

int Authentication::finishAuthentication(ErrorStack*) {
  dprintf(D_SECURITY_VERBOSE, "AUTHENTICATE: auth_status == %i (%s)\n", auth_status_,
          method_used_ ? method_used_ : "?!?");
  dprintf(D_SECURITY, "Authentication was a %s.\n", isAuthenticated() ? "Success" : "FAILURE");
  sock_->permit_empty_message_once();
  // Any non-zero status becomes 1, so a status of 512 is reported as 1.
  return isAuthenticated() ? 1 : 0;
}

const char* Authentication::authenticatedName() const { return nullptr; }

const char* Authentication::userAtDomain() const { return nullptr; }

void Authentication::splitUserDomain(const char* text, char** user, char** domain) {
  // At most 255 bytes are looked at, so an "@" beyond them is not found. Null is treated as empty
  // text.
  const std::string whole(text ? text : "", text ? strnlen(text, kLongestUserAtDomain) : 0);
  const size_t at = whole.find('@');
  // Only the first "@" splits: "a@b@c" gives "a" and "b@c", and "@b" gives an empty user.
  if (at != std::string::npos) {
    *user = strdup(whole.substr(0, at).c_str());
    *domain = strdup(whole.substr(at + 1).c_str());
    return;
  }
  *user = strdup(whole.c_str());
  // The configured text is handed to the caller as it is, without a copy, so it must not be freed
  // here.
  char* uid_domain = config_string("UID_DOMAIN");
  if (uid_domain) {
    *domain = uid_domain;
  } else {
    *domain = strdup("");
    dprintf(D_SECURITY, "AUTHENTICATION: UID_DOMAIN not defined.\n");
  }
}

}  // namespace quarlo
