#include "quarlo_io/auth/auth_claim.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/config/lookup/kept_settings.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

constexpr const char* kAnonymousUser = "QUARLO_ANONYMOUS_USER";

// The steps named in a protocol-failure line.
enum ClaimStep {
  kClientNoName = 1,
  kClientNoDomain = 2,
  kClientClaim = 3,
  kClientReply = 4,
  kServerFlag = 5,
  kServerRefusedFlag = 6,
  kServerName = 7,
  kServerReply = 8,
};

int protocol_failure(int step) {
  dprintf(D_SECURITY, "Protocol failure at %s, %d!\n", "Quarlo_Auth_Claim :: authenticate", step);
  return 0;
}

// The name this process claims, malloc'd, or null.
char* claimed_name() {
  const priv_state previous = set_priv(PRIV_QUARLO, __FILE__, __LINE__, 1);
  char* name = config_string("SEC_CLAIMTOBE_USER");
  if (name) {
    dprintf(D_ALWAYS, "SEC_CLAIMTOBE_USER to %s!\n", name);
  } else {
    name = current_user_name();
  }
  set_priv(previous, __FILE__, __LINE__, 1);
  return name;
}

// Read for every claim: kept until the configuration changes.
bool include_domain() {
  static KeptBoolSetting setting("SEC_CLAIMTOBE_INCLUDE_DOMAIN", false);
  return setting.value();
}

}  // namespace

Quarlo_Auth_Claim::Quarlo_Auth_Claim(ReliSock* sock)
    : Quarlo_Auth_Base(sock, AUTH_METHOD_CLAIMTOBE) {}

int Quarlo_Auth_Claim::authenticate(const char*, ErrorStack*, bool non_blocking) {
  return socket()->is_client() ? authenticate_client() : serve_when_whole(non_blocking);
}

int Quarlo_Auth_Claim::authenticate_continue(ErrorStack*, bool non_blocking) {
  // Only a server end that answered 2 has anything to continue.
  if (!waiting_for_claim_) return -1;
  return serve_when_whole(non_blocking);
}

int Quarlo_Auth_Claim::serve_when_whole(bool non_blocking) {
  // A peer that sent its pick's answer only in part may not hold the loop:
  // the claim is read once it has all arrived (or the peer has gone).
  if (non_blocking && !socket()->input_ready()) {
    dprintf(D_NETWORK, "Returning to DC as read would block in %s\n",
            "Quarlo_Auth_Claim :: authenticate");
    waiting_for_claim_ = true;
    return 2;
  }
  waiting_for_claim_ = false;
  return authenticate_server();
}

int Quarlo_Auth_Claim::authenticate_client() {
  ReliSock* sock = socket();
  OwnedCString name_text(claimed_name());
  int flag = 0;
  if (!name_text) {
    sock->encode();
    if (!sock->code(flag) || !sock->end_of_message()) return protocol_failure(kClientNoName);
    return 0;
  }

  std::string name = name_text.get();
  if (include_domain()) {
    const char* domain = configuredUidDomain();
    if (!domain) {
      sock->encode();
      if (!sock->code(flag) || !sock->end_of_message()) return protocol_failure(kClientNoDomain);
      return 0;
    }
    name += '@';
    name += domain;
  }

  sock->encode();
  flag = 1;
  if (!sock->code(flag) || !sock->code(name) || !sock->end_of_message()) {
    return protocol_failure(kClientClaim);
  }

  sock->decode();
  int reply = 0;
  if (!sock->code(reply) || !sock->end_of_message()) return protocol_failure(kClientReply);
  return reply == 1 ? 1 : 0;
}

int Quarlo_Auth_Claim::authenticate_server() {
  ReliSock* sock = socket();
  sock->decode();
  int flag = 0;
  if (!sock->code(flag)) return protocol_failure(kServerFlag);
  if (flag != 1) {
    if (!sock->end_of_message()) return protocol_failure(kServerRefusedFlag);
    return 0;
  }
  std::string name;
  if (!sock->code(name) || !sock->end_of_message()) return protocol_failure(kServerName);

  if (include_domain()) {
    const size_t at = name.find('@');
    const std::string user = name.substr(0, at);
    std::string domain = at == std::string::npos ? std::string() : name.substr(at + 1);
    if (domain.empty()) {
      const char* uid_domain = configuredUidDomain();
      if (!uid_domain) {
        // No domain to give the name: refuse it rather than invent one.
        static RepeatedLine claim_without_domain{1000, kPeerLineBurst};
        dprintf_repeated(claim_without_domain, D_ALWAYS,
                         "CLAIMTOBE: the claimed name '%s' has no domain and UID_DOMAIN is not "
                         "defined; refusing the claim.\n",
                         name.c_str());
        return refuse_claim();
      }
      domain = uid_domain;
    }
    setRemoteDomain(domain.c_str());
    setRemoteUser(user.c_str());
    setAuthenticatedName((user + "@" + domain).c_str());
  } else {
    setRemoteUser(name.c_str());
    setAuthenticatedName(name.c_str());
  }

  sock->encode();
  int reply = 1;
  if (!sock->code(reply) || !sock->end_of_message()) return protocol_failure(kServerReply);
  return 1;
}

int Quarlo_Auth_Claim::refuse_claim() {
  ReliSock* sock = socket();
  sock->encode();
  int reply = 0;
  if (!sock->code(reply) || !sock->end_of_message()) return protocol_failure(kServerReply);
  return 0;
}

Quarlo_Auth_Anonymous::Quarlo_Auth_Anonymous(ReliSock* sock) : Quarlo_Auth_Claim(sock) {}

int Quarlo_Auth_Anonymous::authenticate(const char*, ErrorStack*, bool) {
  ReliSock* sock = socket();
  if (!sock->is_client()) {
    setRemoteUser(kAnonymousUser);
    setAuthenticatedName(kAnonymousUser);
    sock->encode();
    int reply = 1;
    if (!sock->code(reply)) {
      dprintf(D_SECURITY, "QuarloAuthAnonymous::authenicate cannot send retval to client\n");
    }
    sock->end_of_message();
    return 1;
  }
  sock->decode();
  int reply = 0;
  if (!sock->code(reply)) {
    dprintf(D_SECURITY, "QuarloAuthAnonymous::authenicate cannot get retval from server\n");
    reply = 0;
  }
  sock->end_of_message();
  return reply == 1 ? 1 : 0;
}

}  // namespace quarlo
