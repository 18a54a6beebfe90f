// The method negotiation: the client offers a mask, the server picks one
// bit of it in the server's own order of preference.
#include <string>

#include "quarlo_io/auth/auth_method_registry.h"
#include "quarlo_io/auth/authentication.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/string_list.h"
#include "quarlo_utils/x509/proxy_utilities.h"
#include "quarlo_utils/x509/x509_error.h"

namespace quarlo {

namespace {

constexpr const char* kInitializationFailed = "Initialization failed";

// Methods that never run in this system, with the name their exclusion
// line gives them.
struct NeverRuns {
  int bit;
  const char* name;
};
constexpr NeverRuns kNeverRuns[] = {
    {AUTH_METHOD_SCITOKENS, "SciTokens"},
    {AUTH_METHOD_MUNGE, "Munge"},
};

void log_exclusion(const char* name, const char* reason) {
  dprintf(D_SECURITY, "HANDSHAKE: excluding %s: %s\n", name, reason);
}

// GSI activation always fails here; its reason is the X.509 last error.
const char* gsi_failure_text() {
  activate_gsi();
  return x509_last_error_text();
}

// The name of a bit in exclusion lines: the registered name, else the
// method table's.
const char* bit_name(int bit) {
  if (const AuthMethodEntry* entry = find_auth_method(bit)) {
    if (entry->name) return entry->name;
  }
  switch (bit) {
    case AUTH_METHOD_CLAIMTOBE: return "CLAIMTOBE";
    case AUTH_METHOD_FS: return "FS";
    case AUTH_METHOD_FS_REMOTE: return "FS_REMOTE";
    case AUTH_METHOD_NTSSPI: return "NTSSPI";
    case AUTH_METHOD_KERBEROS: return "KERBEROS";
    case AUTH_METHOD_ANONYMOUS: return "ANONYMOUS";
    case AUTH_METHOD_SSL: return "SSL";
    case AUTH_METHOD_PASSWORD: return "PASSWORD";
    case AUTH_METHOD_TOKEN: return "IDTOKENS";
    default: return "?!?";
  }
}

// Exactly one bit, and that bit offered.
bool picks_one_offered_bit(int pick, int offered) {
  return pick > 0 && (pick & (pick - 1)) == 0 && (pick & offered) == pick;
}

}  // namespace

int Authentication::selectMethod(const std::string& methods, int peer_mask) {
  StringList names(methods.c_str(), " ,");
  names.rewind();
  while (const char* name = names.next()) {
    const int bit = SecMan::authMethodBit(name);
    if (bit & peer_mask) return bit;
  }
  return 0;
}

int Authentication::offered_mask(const std::string& methods) const {
  int mask = SecMan::authMethodMask(methods.c_str());
  // The order of the exclusion lines is fixed: the methods whose library
  // may fail to start, then those that never run, then any bit without a
  // registered method.
  for (const int bit : {AUTH_METHOD_KERBEROS, AUTH_METHOD_SSL}) {
    if ((mask & bit) && !auth_method_available(bit)) {
      log_exclusion(bit_name(bit), kInitializationFailed);
      mask &= ~bit;
    }
  }
  if (mask & AUTH_METHOD_GSI) {
    log_exclusion("GSI", gsi_failure_text());
    mask &= ~AUTH_METHOD_GSI;
  }
  for (const NeverRuns& method : kNeverRuns) {
    if (mask & method.bit) {
      log_exclusion(method.name, kInitializationFailed);
      mask &= ~method.bit;
    }
  }
  for (int bit = 1; bit > 0 && bit <= mask; bit <<= 1) {
    if ((mask & bit) && !auth_method_available(bit)) {
      log_exclusion(bit_name(bit), kInitializationFailed);
      mask &= ~bit;
    }
  }
  return mask;
}

bool Authentication::excluded_on_server(int bit) {
  if (bit == AUTH_METHOD_GSI) {
    log_exclusion("GSI", gsi_failure_text());
    return true;
  }
  for (const NeverRuns& method : kNeverRuns) {
    if (bit == method.bit) {
      log_exclusion(method.name, kInitializationFailed);
      return true;
    }
  }
  if (!auth_method_available(bit)) {
    log_exclusion(bit_name(bit), kInitializationFailed);
    return true;
  }
  return false;
}

int Authentication::handshake(const std::string& methods, bool non_blocking) {
  dprintf(D_SECURITY, "HANDSHAKE: in handshake(my_methods = '%s')\n", methods.c_str());
  if (!sock_->is_client()) return handshakeAsServer(methods, non_blocking);

  dprintf(D_SECURITY, "HANDSHAKE: handshake() - i am the client\n");
  sock_->encode();
  int mask = offered_mask(methods);
  dprintf(D_SECURITY, "HANDSHAKE: sending (methods == %i) to server\n", mask);
  if (!sock_->code(mask) || !sock_->end_of_message()) return -1;

  sock_->decode();
  int pick = 0;
  if (!sock_->code(pick) || !sock_->end_of_message()) return -1;
  dprintf(D_SECURITY, "HANDSHAKE: server replied (method = %i)\n", pick);
  // The server only chooses among what was offered: a pick that is not one
  // bit of this mask would have the client run a method (and take a key
  // through it) that it never agreed to. A negative pick is no method either;
  // passed on, it would read as a failure of this end or as a wait that only
  // a server can resume. 0 is the honest "nothing left".
  if (pick != 0 && !picks_one_offered_bit(pick, mask)) {
    dprintf(D_ALWAYS,
            "HANDSHAKE: server replied with method %i, which is not one of the offered %i\n", pick,
            mask);
    return -1;
  }
  return pick;
}

int Authentication::handshakeAsServer(const std::string& methods, bool non_blocking) {
  if (non_blocking && !sock_->input_ready()) return -2;

  dprintf(D_SECURITY, "HANDSHAKE: handshake() - i am the server\n");
  sock_->decode();
  int client_mask = 0;
  if (!sock_->code(client_mask) || !sock_->end_of_message()) return -1;
  dprintf(D_SECURITY, "HANDSHAKE: client sent (methods == %i)\n", client_mask);

  int pick = 0;
  while ((pick = selectMethod(methods, client_mask)) != 0 && excluded_on_server(pick)) {
    client_mask &= ~pick;
  }

  dprintf(D_SECURITY, "HANDSHAKE: i picked (method == %i)\n", pick);
  sock_->encode();
  if (!sock_->code(pick) || !sock_->end_of_message()) return -1;
  dprintf(D_SECURITY, "HANDSHAKE: client received (method == %i)\n", pick);
  return pick;
}

}  // namespace quarlo
