#include "quarlo_io/auth/auth_method_registry.h"

#include <map>

#include "quarlo_io/auth/auth_claim.h"
#include "quarlo_io/auth/kerberos/auth_kerberos.h"
#include "quarlo_io/auth/password/auth_passwd_entries.h"
#include "quarlo_io/auth/ssl/auth_ssl.h"
#include "quarlo_io/auth/sspi/auth_sspi.h"
#include "quarlo_io/security/sec_man.h"

namespace quarlo {

namespace {

bool always_ready() { return true; }

Quarlo_Auth_Base* make_claim(ReliSock* sock) { return new Quarlo_Auth_Claim(sock); }
Quarlo_Auth_Base* make_anonymous(ReliSock* sock) { return new Quarlo_Auth_Anonymous(sock); }
Quarlo_Auth_Base* make_kerberos(ReliSock* sock) { return new Quarlo_Auth_Kerberos(sock); }
Quarlo_Auth_Base* make_sspi(ReliSock* sock) { return new Quarlo_Auth_SSPI(sock); }

std::map<int, AuthMethodEntry> built_in_methods() {
  std::map<int, AuthMethodEntry> methods;
  methods[AUTH_METHOD_CLAIMTOBE] = {"CLAIMTOBE", always_ready, make_claim};
  methods[AUTH_METHOD_ANONYMOUS] = {"ANONYMOUS", always_ready, make_anonymous};
  methods[AUTH_METHOD_PASSWORD] = password_auth_method_entry();
  methods[AUTH_METHOD_TOKEN] = token_auth_method_entry();
  methods[AUTH_METHOD_KERBEROS] = {"KERBEROS", Quarlo_Auth_Kerberos::Initialize, make_kerberos};
  methods[AUTH_METHOD_SSL] = {"SSL", Quarlo_Auth_SSL::Initialize, Quarlo_Auth_SSL::create};
  methods[AUTH_METHOD_NTSSPI] = {"NTSSPI", always_ready, make_sspi};
  return methods;
}

std::map<int, AuthMethodEntry>& methods() {
  static std::map<int, AuthMethodEntry> table = built_in_methods();
  return table;
}

}  // namespace

const AuthMethodEntry* find_auth_method(int bit) {
  const auto found = methods().find(bit);
  return found == methods().end() ? nullptr : &found->second;
}

bool auth_method_available(int bit) {
  const AuthMethodEntry* entry = find_auth_method(bit);
  return entry && (entry->initialize == nullptr || entry->initialize());
}

void register_auth_method(int bit, const AuthMethodEntry& entry) {
  if (entry.create == nullptr) {
    methods().erase(bit);
  } else {
    methods()[bit] = entry;
  }
}

void reset_auth_methods_for_tests() { methods() = built_in_methods(); }

}  // namespace quarlo
