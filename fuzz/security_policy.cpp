// What a peer controls in the security layer: the policy record a client
// sends, reconciled with this server's own, and the user name it
// authenticates as, checked against ALLOW and DENY lists (the lists, too,
// come from the input, as an administrator's typing would).
//
// Input: ALLOW text, DENY text, user name and the client record's lines,
// separated by \x01 bytes (missing parts are empty). A scripted resolver
// that knows only localhost stands in for the host's.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/daemon_records.h"
#include "fuzz/fuzz_checks.h"
#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/security/ip_verify.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_attrs.h"
#include "quarlo_platform/identity/name_resolution.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/string_list.h"

namespace {

jovalin::Jovalin* server_policy = nullptr;

bool set_up_policy_world() {
  quarlo::dprintf_install_outputs(nullptr, 0);  // messages dropped, not queued
  quarlo::dprintf_basic_categories = 0;         // and none goes to standard error
  static quarlo_platform::ResolverScript loopback;
  loopback.machine_name = "fuzzhost";
  quarlo_platform::ScriptedForward localhost;
  localhost.addresses = {"127.0.0.1", "::1"};
  loopback.forward["localhost"] = localhost;
  loopback.reverse["127.0.0.1"] = {0, "localhost", 0};
  loopback.reverse["::1"] = {0, "localhost", 0};
  quarlo_platform::install_resolver_script(&loopback);
  quarlo::replace_mySubSystem("COLLECTOR", quarlo::SUBSYSTEM_TYPE_COLLECTOR);
  quarlo::insert_config_knob("TRUST_DOMAIN", "pool.example.org");
  quarlo::insert_config_knob("SEC_DEFAULT_AUTHENTICATION_METHODS", "FS,TOKEN,KERBEROS,CLAIMTOBE");
  fuzz_support::set_up_records_as_a_daemon_does();
  server_policy = new jovalin::Jovalin();
  trap_unless(
      quarlo::SecMan::FillInSecurityPolicyAd(quarlo::WRITE, server_policy, false, false, false));
  return true;
}

std::vector<std::string> split_parts(const std::string& text, size_t count) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < count) {
    const size_t end = text.find('\x01', start);
    if (end == std::string::npos) break;
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  parts.push_back(start <= text.size() ? text.substr(start) : "");
  while (parts.size() < count) parts.emplace_back();
  return parts;
}

std::string text_of(const jovalin::Jovalin& record, const char* name) {
  std::string value;
  record.ComputeAttrString(name, value);
  return value;
}

void reconcile(const jovalin::Jovalin& client) {
  using quarlo::SecMan;
  std::unique_ptr<jovalin::Jovalin> merged(
      SecMan::ReconcileSecurityPolicyAds(client, *server_policy));
  if (!merged) return;
  for (const char* feature : {"Authentication", "Encryption", "Integrity"}) {
    const std::string action = text_of(*merged, feature);
    trap_unless(action == "YES" || action == "NO");
  }
  trap_unless(text_of(*merged, "Enact") == "YES");
  // Never longer than this server allows.
  const long long duration = std::strtoll(text_of(*merged, "SessionDuration").c_str(), nullptr, 10);
  trap_unless(duration <= 86400);
  // Only methods this server offers are agreed on.
  const int offered = SecMan::authMethodMask(text_of(*server_policy, "AuthMethods").c_str());
  const int agreed = SecMan::authMethodMask(text_of(*merged, "AuthMethodsList").c_str());
  trap_unless((agreed & ~offered) == 0);
  // The server's metadata wins.
  trap_unless(text_of(*merged, "TrustDomain") == "pool.example.org");
  quarlo::SecMan::cryptoProtocolFromList(text_of(*merged, "CryptoMethods").c_str());
  quarlo::SecMan::cryptoMethodFromList(text_of(client, "CryptoMethods").c_str());
}

// The lists as plain text: references ("$(X)", "$F(...)") belong to the
// configuration language, which has a target of its own.
std::string without_references(std::string text) {
  for (char& c : text) {
    if (c == '$') c = '_';
  }
  return text;
}

void authorize(const std::string& allow, const std::string& deny, const std::string& user) {
  quarlo::insert_config_knob("ALLOW_WRITE", without_references(allow).c_str());
  quarlo::insert_config_knob("DENY_WRITE", without_references(deny).c_str());
  quarlo::IpVerify verify;
  quarlo::quarlo_sockaddr v4, v6;
  v4.from_ip_string("127.0.0.1");
  v6.from_ip_string("::1");
  for (const quarlo::quarlo_sockaddr& peer : {v4, v6}) {
    for (quarlo::PermissionLevel level : {quarlo::WRITE, quarlo::READ}) {
      quarlo::MyString allow_reason, deny_reason;
      const int fresh = verify.Verify(level, peer, user.c_str(), &allow_reason, &deny_reason);
      trap_unless(fresh == 0 || fresh == 1);
      // A cached decision is the decision.
      trap_unless(verify.Verify(level, peer, user.c_str(), nullptr, nullptr) == fresh);
    }
  }
  const quarlo::MyString id(user.c_str());
  verify.PunchHole(quarlo::ADMINISTRATOR, id);
  if (!user.empty() && user != "*") {
    trap_unless(verify.Verify(quarlo::READ, v4, user.c_str(), nullptr, nullptr) == 1);
  }
  trap_unless(verify.FillHole(quarlo::ADMINISTRATOR, id));
  verify.printAuthorizationTable(quarlo::D_ALWAYS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool world_ready = set_up_policy_world();  // once, on the first input
  (void)world_ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> parts = split_parts(text, 4);

  // One peer's handshake shares one bound of work, as under the daemon's
  // scope of the peer's request.
  const jovalin::SharedWorkBudget budget;
  jovalin::Jovalin client;
  quarlo::parse_jovalin_text_lines(parts[3].c_str(), client);
  reconcile(client);
  quarlo::SecMan::intersectMethodLists(parts[0].c_str(), parts[1].c_str());
  quarlo::SecMan::filterAuthMethods(quarlo::CLIENT, parts[2].c_str());

  authorize(parts[0], parts[1], parts[2].c_str());
  return 0;
}
