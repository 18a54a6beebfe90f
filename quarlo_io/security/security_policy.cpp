// Policy records: building this process's record for a level, and
// reconciling a client's record with a server's into the negotiated one.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "jovalin/expressions/evaluation_bounds.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_attrs.h"
#include "quarlo_io/security/security_method_hooks.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/config/lookup/kept_settings.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/matching/peer_record_evaluations.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

constexpr int kDaemonSessionDuration = 86400;
constexpr int kToolSessionDuration = 60;
// Unlike the two durations above, this is no default: it replaces whatever the knobs gave.
constexpr int kTemporarySessionDuration = 60;
constexpr int kDefaultSessionLease = 3600;

// Moves on at every reconfiguration: a cached record built under an older
// value was built from settings that may no longer hold.
std::atomic<uint64_t> policy_generation{1};

// A feature that depends on another: b cannot be wanted more than a, and a
// that is never used switches b off. false when a is NEVER and b REQUIRED.
bool reconcile_dependency(SecRequirement& a, SecRequirement& b) {
  if (a == SEC_REQ_NEVER) {
    // Both values are still as the caller passed them when this fails, so the conflict can be
    // logged.
    if (b == SEC_REQ_REQUIRED) return false;
    b = SEC_REQ_NEVER;
  }
  // Relies on the enum rising from NEVER through OPTIONAL and PREFERRED to REQUIRED. With a
  // OPTIONAL and b REQUIRED, a becomes REQUIRED; b is not lowered here.
  if (a < b) a = b;
  return true;
}

// The session duration knob formed with the subsystem's name first, then
// the level's: SEC_TOOL_CLIENT_SESSION_DURATION.
bool subsystem_duration_knob(PermissionLevel level, int* duration) {
  std::string format = "SEC_";
  const char* subsystem = my_subsystem_name();
  for (const char* p = subsystem ? subsystem : ""; *p; ++p) {
    format += *p;
    // Doubled because fill_level_slot turns "%%" back into one '%': a name "A%B" gives
    // "SEC_A%%B_%s_SESSION_DURATION", and only the real "%s" takes the level. Without it, a "%s"
    // inside the name would take the level instead.
    if (*p == '%') format += '%';  // the name is text, never a format
  }
  format += "_%s_SESSION_DURATION";
  // *duration is written only when a knob is found, so the caller's default survives a false
  // return.
  return SecMan::securityKnobInt(format.c_str(), level, duration);
}

// A decimal text as an int, clamped to the int range; 0 for no digits.
int decimal_text_value(const std::string& text) {
  // strtoll itself stops at the long long limits, so a very long run of digits still arrives as a
  // large value and is clamped below. Text after the digits is ignored: "60s" gives 60.
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return static_cast<int>(value);
}

// How the two ends' wishes for one feature combine.
SecAction reconcile_attribute(const char* attr, const jovalin::Jovalin& client,
                              const jovalin::Jovalin& server, bool* required = nullptr) {
  // A feature fails when one side is REQUIRED and the other NEVER. Otherwise NEVER on either side
  // gives NO, two OPTIONALs give NO, and PREFERRED or REQUIRED on one side is enough for YES. For
  // example, client OPTIONAL with server PREFERRED gives YES.
  const SecRequirement c = SecMan::requirementLevelOf(client, attr);
  const SecRequirement s = SecMan::requirementLevelOf(server, attr);
  // Set before the switch, so the caller gets it even when the result is SEC_ACT_FAIL.
  if (required) *required = c == SEC_REQ_REQUIRED || s == SEC_REQ_REQUIRED;
  switch (c) {
    case SEC_REQ_NEVER: return s == SEC_REQ_REQUIRED ? SEC_ACT_FAIL : SEC_ACT_NO;
    case SEC_REQ_OPTIONAL:
      return s == SEC_REQ_PREFERRED || s == SEC_REQ_REQUIRED ? SEC_ACT_YES : SEC_ACT_NO;
    case SEC_REQ_PREFERRED: return s == SEC_REQ_NEVER ? SEC_ACT_NO : SEC_ACT_YES;
    case SEC_REQ_REQUIRED: return s == SEC_REQ_NEVER ? SEC_ACT_FAIL : SEC_ACT_YES;
    // Reached when the client's wish is missing or unreadable: there is nothing to negotiate from,
    // so the feature fails.
    default: return SEC_ACT_FAIL;
  }
}

// Reports the evaluation in the same way whether or not the attribute is there; a caller should
// read out only after true.
bool string_attr(const jovalin::Jovalin& record, const char* attr, std::string& out) {
  const bool found = record.ComputeAttrString(attr, out);
  peer_attribute_evaluated(attr);
  return found;
}

}  // namespace

// Fills r in completely before checking it, so that on false the caller can still log the levels
// that clashed.
bool SecMan::resolveRequirements(PermissionLevel level, bool raw_protocol,
                                 bool force_authentication, Requirements& r) {
  // When forced, the AUTHENTICATION knob is not read at all, so even an invalid setting there goes
  // unnoticed.
  r.authentication = force_authentication
                         ? SEC_REQ_REQUIRED
                         : requirementSetting("SEC_%s_AUTHENTICATION", level, SEC_REQ_OPTIONAL);
  r.encryption = requirementSetting("SEC_%s_ENCRYPTION", level, SEC_REQ_OPTIONAL);
  r.integrity = requirementSetting("SEC_%s_INTEGRITY", level, SEC_REQ_OPTIONAL);
  r.negotiation = requirementSetting("SEC_%s_NEGOTIATION", level, SEC_REQ_PREFERRED);

  if (raw_protocol) {
    // Overrides force_authentication too. With all four at NEVER the dependency checks below pass
    // without changing anything.
    r.authentication = r.encryption = r.integrity = r.negotiation = SEC_REQ_NEVER;
  }

  // Authentication first takes on the needs of encryption and integrity, then negotiation takes on
  // the result. With encryption REQUIRED, authentication OPTIONAL and negotiation PREFERRED, both
  // of the latter end as REQUIRED. With negotiation NEVER, the last three calls switch the
  // features off, or fail if one is REQUIRED. The chain stops at the first conflict.
  return reconcile_dependency(r.authentication, r.encryption) &&
         reconcile_dependency(r.authentication, r.integrity) &&
         reconcile_dependency(r.negotiation, r.authentication) &&
         reconcile_dependency(r.negotiation, r.encryption) &&
         reconcile_dependency(r.negotiation, r.integrity);
}

// Adds to the record without clearing it, so the caller should pass an empty one. A false return
// can leave it partly filled: the authentication methods may already be in when the cipher check
// fails.
bool SecMan::FillInSecurityPolicyAd(PermissionLevel level, jovalin::Jovalin* record,
                                    bool raw_protocol, bool use_tmp_session,
                                    bool force_authentication) {
  if (record == nullptr) EXCEPT("SecMan::FillInSecurityPolicyAd called with NULL ad!");

  Requirements r;
  const bool resolved = resolveRequirements(level, raw_protocol, force_authentication, r);
  // References into r, because the steps below may lower these levels and the lowered values are
  // what gets written to the record. Negotiation is not changed after this point, so a copy will
  // do.
  SecRequirement& authentication = r.authentication;
  SecRequirement& encryption = r.encryption;
  SecRequirement& integrity = r.integrity;
  const SecRequirement negotiation = r.negotiation;
  if (!resolved) {
    dprintf(D_SECURITY, "SECMAN: failure! can't resolve security policy:\n");
    dprintf(D_SECURITY, "SECMAN:   SEC_NEGOTIATION=\"%s\"\n", sec_requirement_name(negotiation));
    dprintf(D_SECURITY, "SECMAN:   SEC_AUTHENTICATION=\"%s\"\n",
            sec_requirement_name(authentication));
    dprintf(D_SECURITY, "SECMAN:   SEC_ENCRYPTION=\"%s\"\n", sec_requirement_name(encryption));
    dprintf(D_SECURITY, "SECMAN:   SEC_INTEGRITY=\"%s\"\n", sec_requirement_name(integrity));
    return false;
  }

  const std::string methods = authMethodsFor(level);
  if (!methods.empty()) {
    record->InsertString(ATTR_SEC_AUTH_METHODS, methods);
    // Must follow the insertion above: it reads the method list back from the record.
    addAuthenticationMetadata(*record);
  } else if (authentication == SEC_REQ_REQUIRED) {
    // Testing authentication alone is enough: resolveRequirements has already raised it to
    // REQUIRED if encryption or integrity is REQUIRED.
    dprintf(D_SECURITY, "SECMAN: no auth methods, but a feature was required! failing...\n");
    return false;
  } else {
    dprintf(D_SECURITY,
            "SECMAN: no auth methods, disabling authentication, crypto, and integrity.\n");
    authentication = encryption = integrity = SEC_REQ_NEVER;
  }

  OwnedCString configured_ciphers(securityKnobString("SEC_%s_CRYPTO_METHODS", level));
  // The built-in list goes through the same filter as a configured one, so either can come out
  // empty.
  const std::string ciphers = filterCryptoMethods(
      configured_ciphers ? configured_ciphers.get() : defaultCryptoMethods().c_str());
  if (!ciphers.empty()) {
    record->InsertString(ATTR_SEC_CRYPTO_METHODS, ciphers);
  } else if (encryption == SEC_REQ_REQUIRED || integrity == SEC_REQ_REQUIRED) {
    dprintf(D_SECURITY, "SECMAN: no crypto methods, but it was required! failing...\n");
    return false;
  } else {
    dprintf(D_SECURITY, "SECMAN: no crypto methods, disabling crypto.\n");
    // Authentication keeps its level here; it can go on without a cipher.
    encryption = integrity = SEC_REQ_NEVER;
  }

  // Written only now, after both method checks, so the record states the levels that can really be
  // offered.
  record->InsertString(ATTR_SEC_NEGOTIATION, sec_requirement_name(negotiation));
  record->InsertString(ATTR_SEC_AUTHENTICATION, sec_requirement_name(authentication));
  record->InsertString(ATTR_SEC_ENCRYPTION, sec_requirement_name(encryption));
  record->InsertString(ATTR_SEC_INTEGRITY, sec_requirement_name(integrity));
  // Marks the record as one side's wishes; reconcilePolicies writes "YES" into the negotiated one.
  record->InsertString(ATTR_SEC_ENACT, "NO");
  if (const char* subsystem = my_subsystem_name()) {
    record->InsertString(ATTR_SEC_SUBSYSTEM, subsystem);
  }
  // KeyCache builds an index key from this id and the server pid when a session's policy holds
  // both.
  if (const char* parent = parentUniqueId()) {
    record->InsertString(ATTR_SEC_PARENT_UNIQUE_ID, parent);
  }
  record->InsertInt(ATTR_SEC_SERVER_PID,
                    static_cast<int32_t>(quarlo_platform::current_process_id()));

  const int type = my_subsystem_type();
  int duration = type == SUBSYSTEM_TYPE_TOOL || type == SUBSYSTEM_TYPE_SUBMIT
                     ? kToolSessionDuration
                     : kDaemonSessionDuration;
  // The subsystem's own knob wins over the level's. Each lookup leaves duration alone when it
  // finds nothing, so the default chosen above stands if neither is set.
  if (!subsystem_duration_knob(level, &duration)) {
    securityKnobInt("SEC_%s_SESSION_DURATION", level, &duration);
  }
  if (use_tmp_session) duration = kTemporarySessionDuration;
  // Stored as text while the lease below is an integer; reconcilePolicies reads each back in that
  // same form, so the two sides must change together.
  record->InsertString(ATTR_SEC_SESSION_DURATION, std::to_string(duration));

  int lease = kDefaultSessionLease;
  securityKnobInt("SEC_%s_SESSION_LEASE", level, &lease);
  record->InsertInt(ATTR_SEC_SESSION_LEASE, lease);
  return true;
}

// Keeps one record, for the last combination of arguments; callers that alternate between levels
// rebuild it on each change. On success record points into this object, which still owns it, and
// the contents change at the next rebuild. On failure record is not touched.
bool SecMan::CachedSecurityPolicyAd(PermissionLevel level, jovalin::Jovalin*& record,
                                    bool raw_protocol, bool use_tmp_session,
                                    bool force_authentication) {
  // Read before the build: a reconfiguration that arrives while the record is being filled leaves
  // the older number behind, and the next call builds again.
  const uint64_t generation = policy_generation.load();
  if (level != cached_level_ || raw_protocol != cached_raw_protocol_ ||
      use_tmp_session != cached_use_tmp_session_ ||
      force_authentication != cached_force_authentication_ || generation != cached_generation_) {
    cached_generation_ = generation;
    cached_level_ = level;
    cached_raw_protocol_ = raw_protocol;
    cached_use_tmp_session_ = use_tmp_session;
    cached_force_authentication_ = force_authentication;
    // FillInSecurityPolicyAd skips attributes it has no value for, so those of the previous level
    // would otherwise remain.
    cached_policy_.RemoveAll();
    // A failure is kept as well, and is returned again until an argument or the generation
    // changes.
    cached_result_ = FillInSecurityPolicyAd(level, &cached_policy_, raw_protocol, use_tmp_session,
                                            force_authentication);
  }
  if (cached_result_) record = &cached_policy_;
  return cached_result_;
}

// Only moves the shared counter, which makes the cached record of each SecMan stale; the
// rebuilding waits for its next CachedSecurityPolicyAd call.
void SecMan::forgetCachedPolicies() { policy_generation.fetch_add(1); }

void SecMan::addAuthenticationMetadata(jovalin::Jovalin& record) {
  // Read for every new session: kept until the configuration changes.
  static KeptStringSetting trust_domain_setting("TRUST_DOMAIN");
  const std::string* trust_domain = nullptr;
  // Done before the method list is looked at, so a record without methods still gets its trust
  // domain. Only the first item of the setting is used: "alpha, beta" gives "alpha", and with no
  // separator the whole text is taken.
  if (trust_domain_setting.value(trust_domain)) {
    record.InsertString(ATTR_SEC_TRUST_DOMAIN,
                        trust_domain->substr(0, trust_domain->find_first_of(", \t")));
  }
  std::string methods;
  if (!string_attr(record, ATTR_SEC_AUTH_METHODS, methods)) return;
  StringList names(methods.c_str(), " ,");
  names.rewind();
  while (const char* name = names.next()) {
    const std::string item = name;
    // The comparison is exact, capitals included. The hook runs once for each matching name, and
    // its result is ignored: a record without the metadata is still usable.
    if (item == "TOKEN" || item == "TOKENS" || item == "IDTOKEN" || item == "IDTOKENS") {
      security_insert_preauth_metadata(record);
    }
  }
}

// Returns a new record that the caller must delete, or null when a feature cannot be agreed on or
// an evaluation was cut short.
jovalin::Jovalin* SecMan::ReconcileSecurityPolicyAds(const jovalin::Jovalin& client,
                                                     const jovalin::Jovalin& server) {
  // A policy whose evaluation ended at the evaluator's bound is no policy:
  // what it left undefined must not read as the peer's wish.
  const uint64_t cut_short_before = jovalin::EvaluationsCutShort();
  // Held by a unique_ptr so that a merged record is freed if the check below rejects it.
  std::unique_ptr<jovalin::Jovalin> merged(reconcilePolicies(client, server));
  if (jovalin::EvaluationsCutShort() != cut_short_before) return nullptr;
  return merged.release();
}

jovalin::Jovalin* SecMan::reconcilePolicies(const jovalin::Jovalin& client,
                                            const jovalin::Jovalin& server) {
  bool auth_required = false;
  const SecAction authentication =
      reconcile_attribute(ATTR_SEC_AUTHENTICATION, client, server, &auth_required);
  const SecAction encryption = reconcile_attribute(ATTR_SEC_ENCRYPTION, client, server);
  const SecAction integrity = reconcile_attribute(ATTR_SEC_INTEGRITY, client, server);
  // Checked before anything is allocated, so one failed feature ends the negotiation with nothing
  // to free.
  if (authentication == SEC_ACT_FAIL || encryption == SEC_ACT_FAIL || integrity == SEC_ACT_FAIL) {
    return nullptr;
  }

  auto* merged = new jovalin::Jovalin();
  merged->InsertString(ATTR_SEC_AUTHENTICATION, sec_action_name(authentication));
  merged->InsertString(ATTR_SEC_ENCRYPTION, sec_action_name(encryption));
  merged->InsertString(ATTR_SEC_INTEGRITY, sec_action_name(integrity));
  // Written only when authentication was agreed on without either side insisting; in the other
  // cases the attribute is simply absent.
  if (authentication == SEC_ACT_YES && !auth_required) {
    merged->PutBool(ATTR_SEC_AUTH_REQUIRED, false);
  }

  std::string client_list, server_list;
  if (string_attr(client, ATTR_SEC_AUTH_METHODS, client_list) &&
      string_attr(server, ATTR_SEC_AUTH_METHODS, server_list)) {
    const std::string methods = intersectMethodLists(client_list.c_str(), server_list.c_str());
    // The whole common list goes here, and its first name alone goes under ATTR_SEC_AUTH_METHODS.
    // With nothing in common the list is empty and the single name is left out.
    merged->InsertString(ATTR_SEC_AUTH_METHODS_LIST, methods);
    StringList names(methods.c_str(), " ,");
    names.rewind();
    if (const char* first = names.next()) merged->InsertString(ATTR_SEC_AUTH_METHODS, first);
  }

  if (string_attr(client, ATTR_SEC_CRYPTO_METHODS, client_list) &&
      string_attr(server, ATTR_SEC_CRYPTO_METHODS, server_list)) {
    const std::string ciphers = intersectMethodLists(client_list.c_str(), server_list.c_str());
    // Unlike the authentication methods, both cipher attributes hold the whole common list.
    merged->InsertString(ATTR_SEC_CRYPTO_METHODS, ciphers);
    merged->InsertString(ATTR_SEC_CRYPTO_METHODS_LIST, ciphers);
    // AES-GCM always both encrypts and authenticates.
    if (authentication == SEC_ACT_YES && ciphers.substr(0, ciphers.find(',')) == "AES") {
      // Replaces the answers written above, even a NO. Only the first common cipher counts:
      // "AES,X" triggers this and "X,AES" does not.
      merged->InsertString(ATTR_SEC_ENCRYPTION, sec_action_name(SEC_ACT_YES));
      merged->InsertString(ATTR_SEC_INTEGRITY, sec_action_name(SEC_ACT_YES));
    }
  }

  std::string text;
  const int client_duration =
      string_attr(client, ATTR_SEC_SESSION_DURATION, text) ? decimal_text_value(text) : 0;
  const int server_duration =
      string_attr(server, ATTR_SEC_SESSION_DURATION, text) ? decimal_text_value(text) : 0;
  // The shorter wish wins: 86400 against 60 gives "60". A side without the attribute counts as 0.
  merged->InsertString(ATTR_SEC_SESSION_DURATION,
                       std::to_string(std::min(client_duration, server_duration)));

  int client_lease = 0, server_lease = 0;
  const bool client_has_lease = client.ComputeAttrInt(ATTR_SEC_SESSION_LEASE, client_lease);
  peer_attribute_evaluated(ATTR_SEC_SESSION_LEASE);
  if (client_has_lease && server.ComputeAttrInt(ATTR_SEC_SESSION_LEASE, server_lease)) {
    // A lease of 0 gives way to the other side's value, so 0 and 3600 give 3600 rather than the
    // minimum, 0. Two zeros stay 0.
    if (client_lease == 0) client_lease = server_lease;
    if (server_lease == 0) server_lease = client_lease;
    merged->InsertInt(ATTR_SEC_SESSION_LEASE, std::min(client_lease, server_lease));
  }

  merged->InsertString(ATTR_SEC_ENACT, "YES");
  // Comes after the chosen method is inserted, which it reads, and before the server's values
  // below, which must replace what this process's own settings put in.
  addAuthenticationMetadata(*merged);
  if (string_attr(server, ATTR_SEC_TRUST_DOMAIN, text)) {
    merged->InsertString(ATTR_SEC_TRUST_DOMAIN, text);
  }
  if (string_attr(server, ATTR_SEC_ISSUER_KEYS, text)) {
    merged->InsertString(ATTR_SEC_ISSUER_KEYS, text);
  }
  return merged;
}

}  // namespace quarlo
