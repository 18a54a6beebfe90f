// Authenticating the peer of a wrapped command and protecting the channel
// as the session policy decides.
#include <cstdlib>
#include <string>
#include <utility>

#include "quarlo_daemon_core.V6/commands/command_exchange_observer.h"
#include "quarlo_daemon_core.V6/commands/daemon_command_protocol.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

// Takes the peer through authentication, then sets the channel's encryption and integrity as the
// session policy decided. Authenticate makes the first attempt; while the result is incomplete,
// control returns to the loop and AuthenticateContinue resumes on later wake-ups. Both pass a
// final result to AuthenticateFinish, which records it in the policy and either fails the exchange
// or moves on to EnableCrypto. The session key is shared by all these steps: authentication may
// replace it, and EnableCrypto installs whatever was left.
int DaemonCommandProtocol::Authenticate() {
  dprintf(D_DAEMONCORE, "DAEMONCORE: Authenticate()\n");
  errstack = std::make_unique<ErrorStack>();
  // A peer that closed its end fails the authentication now rather than
  // waking the loop until the deadline.
  if (nonblocking && !sock->input_ready() && !peerClosed()) {
    dprintf(D_SECURITY, "Returning to DC while we wait for socket to authenticate.\n");
    return WaitForSocketData();
  }
  std::string methods;
  // The method list must already be in the policy; without it the exchange fails before any
  // authentication message is handled.
  if (!policy->ComputeAttrString("AuthMethodsList", methods)) {
    dprintf(D_SECURITY, "DC_AUTHENTICATE: no auth methods in response ad from %s, failing!\n",
            sock->peer_text());
    return fail("authentication");
  }
  dprintf(D_SECURITY | D_VERBOSE, "DC_AUTHENTICATE: authenticating RIGHT NOW.\n");
  const int timeout =
      SecMan::authenticationTimeoutFor(static_cast<PermissionLevel>(rowPermission()));
  sock->store_auth_method_list(methods.c_str());
  sock->merge_policy_ad(*policy);
  // The key exchange may replace the session key, possibly rounds later.
  auth_key_ = key.release();
  char* method_used = nullptr;
  // A result of 2 means more messages are needed, 0 means failure, and other values count as
  // success.
  const int auth_result = sock->run_authentication(auth_key_, methods.c_str(), errstack.get(),
                                                   timeout, nonblocking, &method_used);
  // While the result is 2 the key stays in auth_key_ and key is empty. A final result moves it
  // back, replaced or not, and clears auth_key_, so it has one owner at a time.
  if (auth_result != 2) key.reset(std::exchange(auth_key_, nullptr));
  sock->copy_policy_into(*policy);
  if (auth_result == 2) {
    // The method name is freed with free on each path, and on the final one only after
    // AuthenticateFinish has read it.
    std::free(method_used);
    state = Step::kAuthenticateContinue;
    dprintf(D_SECURITY, "Will return to DC because authentication is incomplete.\n");
    return WaitForSocketData();
  }
  const int step = AuthenticateFinish(auth_result, method_used);
  std::free(method_used);
  return step;
}

// Resumes the authentication that Authenticate left incomplete. No key is passed here: the one
// handed over in the first round still sits in auth_key_, which is why that is a member and not a
// local.
int DaemonCommandProtocol::AuthenticateContinue() {
  dprintf(D_DAEMONCORE, "DAEMONCORE: AuthenticateContinue()\n");
  char* method_used = nullptr;
  const int auth_result = sock->finish_authentication(errstack.get(), true, &method_used);
  if (auth_result != 2) key.reset(std::exchange(auth_key_, nullptr));
  // The state stays kAuthenticateContinue, so this step repeats for as many rounds as the method
  // needs.
  if (auth_result == 2) {
    std::free(method_used);
    dprintf(D_SECURITY, "Will return to DC to continue authentication..\n");
    return WaitForSocketData();
  }
  const int step = AuthenticateFinish(auth_result, method_used);
  std::free(method_used);
  return step;
}

// Turns a final result into the next step. It must not be given 2, which would pass for success.
// method_used may be null.
int DaemonCommandProtocol::AuthenticateFinish(int auth_result, const char* method_used) {
  dprintf(D_DAEMONCORE, "DAEMONCORE: AuthenticateFinish(%i, %s)\n", auth_result,
          method_used ? method_used : "(no authentication)");
  if (method_used) {
    policy->InsertString("AuthMethods", method_used);
    if (stricmp_ascii(method_used, "CLAIMTOBE") == 0) {
      // A claimed identity is trusted only for the command's own level and
      // the levels it implies.
      std::string limit;
      const PermissionHierarchy hierarchy(static_cast<PermissionLevel>(rowPermission()));
      // The implied levels end with the PERMISSION_LEVEL_END marker. If they were WRITE and READ,
      // the limit would read "WRITE,READ"; limitAdmits later holds the command against it.
      for (const PermissionLevel* level = hierarchy.impliedLevels(); *level != PERMISSION_LEVEL_END;
           ++level) {
        if (!limit.empty()) limit += ",";
        limit += permission_level_name(*level);
      }
      policy->InsertString("LimitAuthorization", limit);
    }
  }
  if (const char* name = sock->authenticated_name()) {
    policy->InsertString("AuthenticatedName", name);
  }
  if (CommandExchangeObserver* watcher = observer()) {
    watcher->authenticated(this, false, auth_result, method_used, sock->full_user());
  }
  // A failure is audited even when the policy lets the exchange go on without authentication;
  // AuthorizeCommand audits its own decision separately.
  if (auth_result == 0) host_->auditAuthorization(authCmd, sock, true);

  const std::string reasons = errstack ? errstack->fullText(true) : std::string();
  // A command that forces authentication needs a mapped identity whatever the result was, so an
  // optional authentication that failed does not help it past this point.
  if (!rowForcesAuthentication() || sock->identity_is_mapped()) {
    if (auth_result != 0) {
      dprintf(D_SECURITY, "DC_AUTHENTICATE: authentication of %s complete.\n", peerIp("(unknown)"));
      sock->copy_policy_into(*policy);
    } else {
      // A policy without a readable AuthRequired counts as requiring authentication.
      bool required = true;
      if (!policy->ComputeAttrBoolExact("AuthRequired", required)) required = true;
      if (required) {
        static RepeatedLine authentication_failed{1000, kPeerLineBurst};
        dprintf_repeated(authentication_failed, D_ALWAYS,
                         "DC_AUTHENTICATE: required authentication of %s failed: %s\n",
                         peerIp("(unknown)"), reasons.c_str());
        return fail("authentication");
      }
      dprintf(D_SECURITY | D_VERBOSE,
              "DC_SECURITY: authentication of %s failed but was not required, so continuing.\n",
              peerIp("(unknown)"));
      // An unauthenticated peer goes on without a key, so EnableCrypto fails the exchange if the
      // policy still wants encryption or integrity.
      key.reset();
    }
    state = Step::kEnableCrypto;
    return kContinue;
  }
  static RepeatedLine not_mapped{1000, kPeerLineBurst};
  dprintf_repeated(
      not_mapped, D_ALWAYS,
      "DC_AUTHENTICATE: authentication of %s did not result in a valid mapped user name, "
      "which is required for this command (%d %s), so aborting.\n",
      sock->peer_text(), authCmd, commandDescription());
  if (auth_result == 0) {
    static RepeatedLine failure_reasons{1000, kPeerLineBurst};
    dprintf_repeated(failure_reasons, D_ALWAYS,
                     "DC_AUTHENTICATE: reason for authentication failure: %s\n", reasons.c_str());
  }
  return fail("authentication");
}

// Sets encryption first, then integrity. Either one, when wanted, fails the exchange without a
// key; when not wanted, it is switched off explicitly.
int DaemonCommandProtocol::EnableCrypto() {
  dprintf(D_DAEMONCORE, "DAEMONCORE: EnableCrypto()\n");
  // A key id travels only with a key.
  const char* key_id = has_sid_ && key ? sid.c_str() : nullptr;
  if (wantEncryption == SEC_ACT_YES) {
    if (!key) {
      return fail("crypto");
    }
    sock->decode();
    if (!sock->configure_crypto(true, key.get(), key_id)) {
      static RepeatedLine encryption_failed{1000, kPeerLineBurst};
      dprintf_repeated(encryption_failed, D_ALWAYS,
                       "DC_AUTHENTICATE: unable to turn on encryption, failing request from %s.\n",
                       sock->peer_text());
      return fail("crypto");
    }
    dprintf(D_SECURITY, "DC_AUTHENTICATE: encryption enabled for session %s\n",
            key_id ? key_id : "(null)");
  } else {
    sock->configure_crypto(false, key.get(), key_id);
  }

  bool mac_on = false;
  if (wantIntegrity != SEC_ACT_YES) {
    sock->configure_mac(false, key.get(), key_id);
  } else {
    if (!key) {
      return fail("crypto");
    }
    sock->decode();
    mac_on = true;
    if (key->protocol() == CRYPT_PROTOCOL_AESGCM) {
      // The cipher authenticates every message itself.
      dprintf(D_SECURITY | D_VERBOSE, "SECMAN: because protocal is AES, not using other MAC.\n");
      mac_on = false;
    }
    // Called even when mac_on was cleared for AES-GCM, so the separate authenticator is set to off
    // and not left as it was.
    if (!sock->configure_mac(mac_on, key.get(), key_id)) {
      static RepeatedLine mac_failed{1000, kPeerLineBurst};
      dprintf_repeated(
          mac_failed, D_ALWAYS,
          "DC_AUTHENTICATE: unable to turn on message authenticator, failing request from "
          "%s.\n",
          sock->peer_text());
      return fail("crypto");
    }
    dprintf(D_SECURITY, "DC_AUTHENTICATE: message authenticator enabled with key id %s.\n",
            key_id ? key_id : "(null)");
    SecMan::debugPrintKey(D_SECURITY, key.get());
  }
  if (CommandExchangeObserver* watcher = observer()) {
    // Reports what the policy asked for, not mac_on: with AES-GCM, integrity is reported as true
    // although no separate authenticator runs.
    watcher->channelProtected(this, wantEncryption == SEC_ACT_YES, wantIntegrity == SEC_ACT_YES);
  }
  state = Step::kVerifyCommand;
  return kContinue;
}

}  // namespace quarlo
