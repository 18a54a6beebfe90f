/*
 * Checks the life of a security policy record: built from settings for a level, cached inside a
 * SecMan, and merged from a client's and a server's record into one agreed record. Most tests are
 * tables whose rows give the input and the attributes to compare, with "<absent>" for one that
 * must be missing and a leading "#" for an integer. Building reads the settings and method hooks
 * at that moment, so a test sets up its SecurityWorld first and calls the builder last. Merging
 * returns null when the two ends cannot agree, and the caller owns the record it returns.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_attrs.h"
#include "quarlo_io/security/security_method_hooks.h"
#include "quarlo_platform/processes/processes.h"
#include "tests/quarlo_io/security/security_world.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace security_policy_test {
namespace {

using quarlo_test::attr_text;
using quarlo_test::LogCapture;
using quarlo_test::SecurityWorld;

using Knobs = std::vector<std::pair<const char*, const char*>>;
using Attrs = std::map<std::string, std::string>;

bool ready() { return true; }
bool insert_keys(jovalin::Jovalin& record) { return record.InsertString("IssuerKeys", "POOL, k2"); }
// With these hooks installed the default method list grows: at WRITE it goes from
// "NTSSPI,KERBEROS" to "NTSSPI,TOKEN,KERBEROS,SSL", and the issuer keys are added to the record.
const SecurityMethodHooks kAllMethods{ready, ready, insert_keys};

struct PolicyCase {
  const char* what;
  PermissionLevel level;
  Knobs knobs;
  // True installs kAllMethods before the build; false leaves the world without method hooks.
  bool hooks;
  // A temporary session lasts 60 seconds whatever the duration knobs say.
  bool temporary;
  // Raw protocol outranks the knobs: even an integrity setting of REQUIRED ends as NEVER.
  bool raw;
  // Only the attributes named here are compared. The "#" also pins the type: the lease is the
  // integer "#3600", while the duration is the text "86400".
  Attrs expected;  // "<absent>" for attributes that must be missing
};

// Requirements affect one another in both directions. Encryption REQUIRED raises authentication
// from OPTIONAL and negotiation from PREFERRED to REQUIRED, but leaves integrity OPTIONAL.
// Downwards, a cipher list with no usable name sets encryption and integrity to NEVER, and a
// method list with no usable name sets authentication to NEVER as well; negotiation stays
// PREFERRED in that case.
TEST(FillInSecurityPolicyAd, RecordsForTheSettings) {
  // The duration rows fix an order of lookup: the subsystem's knobs along the whole chain, then
  // the plain knobs along the chain, then the built-in 86400. So
  // SEC_COLLECTOR_DEFAULT_SESSION_DURATION at 9 wins over SEC_CLIENT_SESSION_DURATION at 100,
  // although CLIENT is the closer level.
  const std::vector<PolicyCase> cases = {
      {"encryption required forces authentication and negotiation",
       CLIENT,
       {{"SEC_CLIENT_ENCRYPTION", "REQUIRED"}},
       false,
       false,
       false,
       {{"Authentication", "REQUIRED"},
        {"Encryption", "REQUIRED"},
        {"OutgoingNegotiation", "REQUIRED"},
        {"Integrity", "OPTIONAL"}}},
      {"defaults at WRITE without hooks",
       WRITE,
       {},
       false,
       false,
       false,
       {{"AuthMethods", "NTSSPI,KERBEROS"},
        {"CryptoMethods", "AES,BLOWFISH,3DES"},
        {"OutgoingNegotiation", "PREFERRED"},
        {"Authentication", "OPTIONAL"},
        {"Encryption", "OPTIONAL"},
        {"Integrity", "OPTIONAL"},
        {"Enact", "NO"},
        {"Subsystem", "COLLECTOR"},
        {"SessionDuration", "86400"},
        {"SessionLease", "#3600"},
        {"TrustDomain", "<absent>"},
        {"IssuerKeys", "<absent>"},
        {"ParentUniqueID", "<absent>"}}},
      {"defaults at CLIENT without hooks",
       CLIENT,
       {},
       false,
       false,
       false,
       {{"AuthMethods", "NTSSPI,KERBEROS,SSL,CLAIMTOBE"}}},
      {"defaults at WRITE with the methods ready",
       WRITE,
       {},
       true,
       false,
       false,
       {{"AuthMethods", "NTSSPI,TOKEN,KERBEROS,SSL"}, {"IssuerKeys", "POOL, k2"}}},
      {"defaults at CLIENT with the methods ready",
       CLIENT,
       {},
       true,
       false,
       false,
       {{"AuthMethods", "NTSSPI,TOKEN,KERBEROS,SSL,CLAIMTOBE"}}},
      {"the cipher filter is case-sensitive",
       CLIENT,
       {{"SEC_DEFAULT_CRYPTO_METHODS", "aes, BLOWFISH"}},
       false,
       false,
       false,
       {{"CryptoMethods", "BLOWFISH"}}},
      {"no usable cipher switches crypto off",
       CLIENT,
       {{"SEC_DEFAULT_CRYPTO_METHODS", "DES"}},
       false,
       false,
       false,
       {{"CryptoMethods", "<absent>"},
        {"Encryption", "NEVER"},
        {"Integrity", "NEVER"},
        {"Authentication", "OPTIONAL"}}},
      {"no usable method switches everything but negotiation off",
       READ,
       {{"SEC_READ_AUTHENTICATION_METHODS", "MUNGE, GSI"}},
       false,
       false,
       false,
       {{"AuthMethods", "<absent>"},
        {"Authentication", "NEVER"},
        {"Encryption", "NEVER"},
        {"Integrity", "NEVER"},
        {"OutgoingNegotiation", "PREFERRED"}}},
      {"the level's own knob before DEFAULT",
       WRITE,
       {{"SEC_WRITE_AUTHENTICATION_METHODS", "FS"}, {"SEC_DEFAULT_AUTHENTICATION_METHODS", "SSL"}},
       false,
       false,
       false,
       {{"AuthMethods", "FS"}}},
      {"false reads as NEVER, yes as REQUIRED",
       CLIENT,
       {{"SEC_DEFAULT_AUTHENTICATION", "false"}, {"SEC_CLIENT_NEGOTIATION", "yes"}},
       false,
       false,
       false,
       {{"Authentication", "NEVER"},
        {"OutgoingNegotiation", "REQUIRED"},
        {"Encryption", "NEVER"},
        {"Integrity", "NEVER"}}},
      {"raw protocol turns all four off",
       CLIENT,
       {{"SEC_CLIENT_INTEGRITY", "REQUIRED"}},
       false,
       false,
       true,
       {{"Authentication", "NEVER"},
        {"OutgoingNegotiation", "NEVER"},
        {"Encryption", "NEVER"},
        {"Integrity", "NEVER"}}},
      {"the trust domain's first item",
       CLIENT,
       {{"TRUST_DOMAIN", "pool.example.org, other"}},
       false,
       false,
       false,
       {{"TrustDomain", "pool.example.org"}}},
      {"subsystem duration before the level's",
       CLIENT,
       {{"SEC_COLLECTOR_CLIENT_SESSION_DURATION", "7"}, {"SEC_CLIENT_SESSION_DURATION", "100"}},
       false,
       false,
       false,
       {{"SessionDuration", "7"}}},
      {"the subsystem's whole chain before the plain one",
       CLIENT,
       {{"SEC_COLLECTOR_DEFAULT_SESSION_DURATION", "9"}, {"SEC_CLIENT_SESSION_DURATION", "100"}},
       false,
       false,
       false,
       {{"SessionDuration", "9"}}},
      {"plain duration along the chain",
       CLIENT,
       {{"SEC_DEFAULT_SESSION_DURATION", "100"}},
       false,
       false,
       false,
       {{"SessionDuration", "100"}}},
      {"a temporary session lasts 60 seconds",
       CLIENT,
       {{"SEC_CLIENT_SESSION_DURATION", "100"}},
       false,
       true,
       false,
       {{"SessionDuration", "60"}}},
      {"the lease knob",
       WRITE,
       {{"SEC_DEFAULT_SESSION_LEASE", "10"}},
       false,
       false,
       false,
       {{"SessionLease", "#10"}}},
  };
  for (const PolicyCase& c : cases) {
    // A new world per row keeps settings from leaking: the 7 from
    // SEC_COLLECTOR_CLIENT_SESSION_DURATION would otherwise hide the 9 expected in the next row.
    SecurityWorld world;
    for (const auto& [name, value] : c.knobs) world.set(name, value);
    if (c.hooks) install_security_method_hooks(&kAllMethods);
    jovalin::Jovalin record;
    // Stops the test on failure, since the attribute checks below mean nothing for a record that
    // was not fully built.
    ASSERT_TRUE(SecMan::FillInSecurityPolicyAd(c.level, &record, c.raw, c.temporary, false))
        << c.what;
    for (const auto& [name, value] : c.expected) {
      EXPECT_EQ(attr_text(record, name.c_str()), value) << c.what << ": " << name;
    }
    // Not in the table because the value changes with every run; it is checked for each row as an
    // integer.
    EXPECT_EQ(attr_text(record, "ServerPid"),
              "#" + std::to_string(quarlo_platform::current_process_id()));
  }
}

// These two subsystem types replace the built-in duration of 86400 with 60, but only as a default:
// a configured 5 still wins.
TEST(FillInSecurityPolicyAd, ToolsAndSubmittersKeepSessionsForAMinute) {
  for (const auto& [name, type] :
       {std::pair{"TOOL", SUBSYSTEM_TYPE_TOOL}, std::pair{"SUBMIT", SUBSYSTEM_TYPE_SUBMIT}}) {
    SecurityWorld world(name, type);
    jovalin::Jovalin record;
    ASSERT_TRUE(SecMan::FillInSecurityPolicyAd(CLIENT, &record, false, false, false));
    EXPECT_EQ(attr_text(record, "SessionDuration"), "60") << name;
    EXPECT_EQ(attr_text(record, "Subsystem"), name);
    world.set("SEC_DEFAULT_SESSION_DURATION", "5");
    // A second, empty record, so the "5" cannot be confused with a value left from the first
    // build.
    jovalin::Jovalin configured;
    ASSERT_TRUE(SecMan::FillInSecurityPolicyAd(CLIENT, &configured, false, false, false));
    EXPECT_EQ(attr_text(configured, "SessionDuration"), "5") << name;
  }
}

TEST(FillInSecurityPolicyAd, ForcedAuthenticationReadsNoKnob) {
  SecurityWorld world;
  world.set("SEC_DEFAULT_AUTHENTICATION", "maybe");  // would end the process if read
  jovalin::Jovalin record;
  ASSERT_TRUE(SecMan::FillInSecurityPolicyAd(WRITE, &record, false, false, true));
  EXPECT_EQ(attr_text(record, "Authentication"), "REQUIRED");
  // No knob asks for this: negotiation would be PREFERRED by default and is raised because
  // authentication became REQUIRED.
  EXPECT_EQ(attr_text(record, "OutgoingNegotiation"), "REQUIRED");
}

// The builder adds to the record it is given and does not empty it first, so a caller may put its
// own attributes in beforehand.
TEST(FillInSecurityPolicyAd, KeepsOtherAttributesAndTheParentId) {
  SecurityWorld world;
  // Has to be set before the build, because the parent id is taken from the environment once and
  // then kept.
  SetEnv("QUARLO_PARENT_ID", "parent:1234:5678");
  jovalin::Jovalin record;
  record.InsertString("Command", "kept");
  ASSERT_TRUE(SecMan::FillInSecurityPolicyAd(READ, &record, false, false, false));
  EXPECT_EQ(attr_text(record, "Command"), "kept");
  EXPECT_EQ(attr_text(record, "ParentUniqueID"), "parent:1234:5678");
}

struct FailureCase {
  const char* what;
  Knobs knobs;
  // The complete SECMAN lines in the order they are logged, not a selection.
  std::vector<std::string> lines;
};

TEST(FillInSecurityPolicyAd, UnresolvablePoliciesFailWithTheirReasons) {
  // The logged values are those after requirements have been raised, not the raw settings. In the
  // first row nobody sets authentication, yet the log shows REQUIRED because integrity asks for
  // it, and that clashes with negotiation NEVER. In the last row "aes" is lost to the
  // case-sensitive cipher filter, so required encryption has nothing to use.
  const std::vector<FailureCase> cases = {
      {"negotiation never with integrity required",
       {{"SEC_DEFAULT_NEGOTIATION", "NEVER"}, {"SEC_DEFAULT_INTEGRITY", "REQUIRED"}},
       {"SECMAN: failure! can't resolve security policy:", "SECMAN:   SEC_NEGOTIATION=\"NEVER\"",
        "SECMAN:   SEC_AUTHENTICATION=\"REQUIRED\"", "SECMAN:   SEC_ENCRYPTION=\"OPTIONAL\"",
        "SECMAN:   SEC_INTEGRITY=\"REQUIRED\""}},
      {"authentication never with encryption required",
       {{"SEC_CLIENT_AUTHENTICATION", "NEVER"}, {"SEC_CLIENT_ENCRYPTION", "REQUIRED"}},
       {"SECMAN: failure! can't resolve security policy:",
        "SECMAN:   SEC_NEGOTIATION=\"PREFERRED\"", "SECMAN:   SEC_AUTHENTICATION=\"NEVER\"",
        "SECMAN:   SEC_ENCRYPTION=\"REQUIRED\"", "SECMAN:   SEC_INTEGRITY=\"OPTIONAL\""}},
      {"authentication required without methods",
       {{"SEC_DEFAULT_AUTHENTICATION", "REQUIRED"},
        {"SEC_DEFAULT_AUTHENTICATION_METHODS", "NOSUCH"}},
       {"SECMAN: no auth methods, but a feature was required! failing..."}},
      {"encryption required without ciphers",
       {{"SEC_DEFAULT_ENCRYPTION", "REQUIRED"}, {"SEC_DEFAULT_CRYPTO_METHODS", "aes"}},
       {"SECMAN: no crypto methods, but it was required! failing..."}},
  };
  for (const FailureCase& c : cases) {
    SecurityWorld world;
    for (const auto& [name, value] : c.knobs) world.set(name, value);
    // Must exist before the build to catch its lines; the world and the settings come earlier and
    // stay out of the capture.
    LogCapture log;
    jovalin::Jovalin record;
    EXPECT_FALSE(SecMan::FillInSecurityPolicyAd(CLIENT, &record, false, false, false)) << c.what;
    std::vector<std::string> secman_lines;
    for (const std::string& line : log.lines()) {
      // rfind with position 0 tests for a prefix, so lines from other parts of the program are
      // ignored.
      if (line.rfind("SECMAN:", 0) == 0) secman_lines.push_back(line);
    }
    EXPECT_EQ(secman_lines, c.lines) << c.what;
  }
}

// A value that cannot be read as a requirement ends the process instead of falling back to a
// default. The message names the knob that supplied the value: SEC_DEFAULT_AUTHENTICATION,
// although the level asked for was CLIENT.
TEST(FillInSecurityPolicyAdDeathTest, AnInvalidRequirementEndsTheProcess) {
  EXPECT_EXIT(
      {
        SecurityWorld world;
        world.set("SEC_DEFAULT_AUTHENTICATION", "maybe");
        jovalin::Jovalin record;
        SecMan::FillInSecurityPolicyAd(CLIENT, &record, false, false, false);
      },
      ::testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("SECMAN: SEC_DEFAULT_AUTHENTICATION=maybe is invalid!"));
  // Calls the reader directly: the default of OPTIONAL is for a missing knob and does not cover up
  // an invalid one.
  EXPECT_EXIT(
      {
        SecurityWorld world;
        world.set("SEC_CLIENT_INTEGRITY", "xyz");
        SecMan::requirementSetting("SEC_%s_INTEGRITY", CLIENT, SEC_REQ_OPTIONAL);
      },
      ::testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("SECMAN: SEC_CLIENT_INTEGRITY=xyz is invalid!"));
  // A null record is a programming error and exits with the same code 4, not with a false result.
  EXPECT_EXIT(SecMan::FillInSecurityPolicyAd(CLIENT, nullptr, false, false, false),
              ::testing::ExitedWithCode(4), "SecMan::FillInSecurityPolicyAd called with NULL ad!");
}

// The cache compares the call's arguments only, so a settings change alone goes unnoticed until
// one of them differs. The record belongs to the SecMan: callers get a pointer to it and must not
// delete it.
TEST(CachedSecurityPolicyAd, RebuildsOnlyWhenAnArgumentChanges) {
  SecurityWorld world;
  SecMan secman;
  world.set("SEC_DEFAULT_SESSION_LEASE", "10");
  jovalin::Jovalin* record = nullptr;
  ASSERT_TRUE(secman.CachedSecurityPolicyAd(WRITE, record, false, false, false));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(attr_text(*record, "SessionLease"), "#10");

  // A changed setting is not seen while the arguments stay.
  world.set("SEC_DEFAULT_SESSION_LEASE", "20");
  jovalin::Jovalin* again = nullptr;
  ASSERT_TRUE(secman.CachedSecurityPolicyAd(WRITE, again, false, false, false));
  // The same pointer comes back, which shows that nothing was rebuilt.
  EXPECT_EQ(again, record);
  EXPECT_EQ(attr_text(*again, "SessionLease"), "#10");

  // Any changed argument rebuilds.
  ASSERT_TRUE(secman.CachedSecurityPolicyAd(WRITE, again, false, true, false));
  EXPECT_EQ(attr_text(*again, "SessionLease"), "#20");
  EXPECT_EQ(attr_text(*again, "SessionDuration"), "60");
  world.set("SEC_DEFAULT_SESSION_LEASE", "30");
  // Only the level differs from the previous call, and that is enough to pick up the new lease of
  // 30.
  ASSERT_TRUE(secman.CachedSecurityPolicyAd(READ, again, false, true, false));
  EXPECT_EQ(attr_text(*again, "SessionLease"), "#30");

  // A failed build is cached too and leaves the pointer alone.
  world.set("SEC_DEFAULT_NEGOTIATION", "NEVER");
  world.set("SEC_DEFAULT_INTEGRITY", "REQUIRED");
  jovalin::Jovalin* untouched = nullptr;
  // The temporary flag went from true to false, so this call rebuilds and runs into the
  // contradictory settings.
  EXPECT_FALSE(secman.CachedSecurityPolicyAd(READ, untouched, false, false, false));
  EXPECT_EQ(untouched, nullptr);
  world.set("SEC_DEFAULT_NEGOTIATION", "PREFERRED");
  // The settings could be resolved again, but the arguments are those of the failed build, so the
  // stored failure is returned.
  EXPECT_FALSE(secman.CachedSecurityPolicyAd(READ, untouched, false, false, false));

  // A copy is independent.
  SecMan copy(secman);
  // Forcing authentication is a changed argument, so the copy rebuilds and succeeds with the
  // repaired settings. The original keeps its own stored failure, as the next call shows.
  EXPECT_TRUE(copy.CachedSecurityPolicyAd(READ, untouched, false, false, true));
  EXPECT_FALSE(secman.CachedSecurityPolicyAd(READ, untouched, false, false, false));
}

// ---- reconciliation

const char* const kLevels[] = {"NEVER", "OPTIONAL", "PREFERRED", "REQUIRED", "bogus", nullptr};

// Sets all three features to NEVER and then changes the one under test, so a result of "FAIL" or
// "YES" comes from that feature. A null value removes the attribute. The extra attributes are
// applied last and can override anything set before them.
std::unique_ptr<jovalin::Jovalin> record_with(const char* attr, const char* value,
                                              const Attrs& more = {}) {
  auto record = std::make_unique<jovalin::Jovalin>();
  for (const char* name : {"Authentication", "Encryption", "Integrity"}) {
    record->InsertString(name, "NEVER");
  }
  if (value) {
    record->InsertString(attr, value);
  } else {
    record->DeleteAttr(attr);
  }
  for (const auto& [name, text] : more) {
    // Reads the same notation that attr_text prints: "#300" becomes the integer 300 and "300"
    // stays text. What follows the "#" must be a number, or std::stoi throws.
    if (!text.empty() && text[0] == '#') {
      record->InsertInt(name, std::stoi(text.substr(1)));
    } else {
      record->InsertString(name, text);
    }
  }
  return record;
}

// Two valid levels fail only as NEVER against REQUIRED; otherwise the answer is YES when at least
// one end is PREFERRED or REQUIRED and neither is NEVER. Bad values are not treated alike: a bogus
// or missing client value fails against any server, while a bogus or missing server value leaves
// the decision to the client, so OPTIONAL gives NO and PREFERRED gives YES.
TEST(ReconcileSecurityPolicyAds, TheFullMatrixForEachFeature) {
  // Rows: client; columns: server; "FAIL" means no negotiated record.
  const char* const expected[6][6] = {
      {"NO", "NO", "NO", "FAIL", "NO", "NO"},
      {"NO", "NO", "YES", "YES", "NO", "NO"},
      {"NO", "YES", "YES", "YES", "YES", "YES"},
      {"FAIL", "YES", "YES", "YES", "YES", "YES"},
      {"FAIL", "FAIL", "FAIL", "FAIL", "FAIL", "FAIL"},
      {"FAIL", "FAIL", "FAIL", "FAIL", "FAIL", "FAIL"},
  };
  SecurityWorld world;
  for (const char* attr : {"Authentication", "Encryption", "Integrity"}) {
    for (int c = 0; c < 6; ++c) {
      for (int s = 0; s < 6; ++s) {
        const auto client = record_with(attr, kLevels[c]);
        const auto server = record_with(attr, kLevels[s]);
        // The unique_ptr takes ownership of the merged record; null means that no policy suits
        // both ends.
        std::unique_ptr<jovalin::Jovalin> merged(
            SecMan::ReconcileSecurityPolicyAds(*client, *server));
        const std::string got = merged ? attr_text(*merged, attr) : "FAIL";
        EXPECT_EQ(got, expected[c][s]) << attr << " client " << (kLevels[c] ? kLevels[c] : "-")
                                       << " server " << (kLevels[s] ? kLevels[s] : "-");
        // A record built from settings says "NO" here; the merged one says "YES".
        if (merged) {
          EXPECT_EQ(attr_text(*merged, "Enact"), "YES");
        }
      }
    }
  }
}

// The attribute is written as false only when authentication is agreed on as a preference. It is
// left out if either end required it, and also if authentication comes out as NO.
TEST(ReconcileSecurityPolicyAds, AuthRequiredOnlyWhenNeitherEndRequiredIt) {
  SecurityWorld world;
  const struct {
    const char* client;
    const char* server;
    const char* auth_required;
  } cases[] = {
      {"OPTIONAL", "PREFERRED", "false"},
      {"PREFERRED", "REQUIRED", "<absent>"},
      {"REQUIRED", "OPTIONAL", "<absent>"},
      {"OPTIONAL", "OPTIONAL", "<absent>"},  // authentication NO
  };
  for (const auto& c : cases) {
    // The two temporary records live until the end of this full expression, which covers the call;
    // the merged record is used after they are gone.
    std::unique_ptr<jovalin::Jovalin> merged(SecMan::ReconcileSecurityPolicyAds(
        *record_with("Authentication", c.client), *record_with("Authentication", c.server)));
    ASSERT_TRUE(merged);
    EXPECT_EQ(attr_text(*merged, "AuthRequired"), c.auth_required) << c.client << "/" << c.server;
  }
}

struct ListCase {
  const char* what;
  Attrs client;
  Attrs server;
  // An empty text and "<absent>" differ. If both ends name methods but share none, AuthMethodsList
  // is present and empty; if one end names none, the list is missing altogether.
  Attrs expected;
};

// For leases, 0 gives way to the other end's value, so 0 and 300 make 300; otherwise the smaller
// wins, and a lease on one end only is dropped. Durations are texts, and the smaller wins there
// too, but an absent or integer duration counts as 0 and therefore becomes the result.
TEST(ReconcileSecurityPolicyAds, ListsLeasesDurationsAndServerMetadata) {
  // PREFERRED on both ends makes authentication YES, and OPTIONAL on both makes encryption and
  // integrity NO, so a YES for those two must come from the cipher rule.
  const Attrs auth_yes = {
      {"Authentication", "PREFERRED"}, {"Encryption", "OPTIONAL"}, {"Integrity", "OPTIONAL"}};
  // Lays a row's own attributes over the common ones; a name given in both takes the row's value.
  auto with = [&auth_yes](Attrs more) {
    Attrs all = auth_yes;
    for (const auto& [k, v] : more) all[k] = v;
    return all;
  };
  // Common entries follow the server's order. With AES first, encryption and integrity become YES,
  // provided authentication is on. For methods, the server's "TOKEN,CLAIMTOBE,KERBEROS,SSL" is
  // walked: TOKEN matches the client's "idtokens", CLAIMTOBE matches, KERBEROS matches both client
  // spellings, and SSL has no partner. That gives "TOKEN,CLAIMTOBE,KERBEROS,kerberos", and its
  // first entry becomes AuthMethods.
  const std::vector<ListCase> cases = {
      {"server's cipher order, no AES first",
       with({{"CryptoMethods", "AES,BLOWFISH"}}),
       with({{"CryptoMethods", "BLOWFISH,AES"}}),
       {{"CryptoMethods", "BLOWFISH,AES"},
        {"CryptoMethodsList", "BLOWFISH,AES"},
        {"Encryption", "NO"},
        {"Integrity", "NO"}}},
      {"AES first forces encryption and integrity",
       with({{"CryptoMethods", "AES,BLOWFISH"}}),
       with({{"CryptoMethods", "AES,BLOWFISH"}}),
       {{"CryptoMethods", "AES,BLOWFISH"}, {"Encryption", "YES"}, {"Integrity", "YES"}}},
      {"AES first without authentication changes nothing",
       {{"Authentication", "NEVER"},
        {"Encryption", "OPTIONAL"},
        {"Integrity", "OPTIONAL"},
        {"CryptoMethods", "AES"}},
       with({{"CryptoMethods", "AES"}}),
       {{"Authentication", "NO"}, {"Encryption", "NO"}, {"Integrity", "NO"}}},
      {"methods in the server's order, token spellings as TOKEN, duplicates kept",
       with({{"AuthMethods", "KERBEROS, idtokens,CLAIMTOBE,kerberos"}}),
       with({{"AuthMethods", "TOKEN,CLAIMTOBE,KERBEROS,SSL"}}),
       {{"AuthMethodsList", "TOKEN,CLAIMTOBE,KERBEROS,kerberos"}, {"AuthMethods", "TOKEN"}}},
      {"no common method",
       with({{"AuthMethods", "SSL"}}),
       with({{"AuthMethods", "KERBEROS"}}),
       {{"AuthMethodsList", ""}, {"AuthMethods", "<absent>"}}},
      {"methods only on one side",
       with({{"AuthMethods", "SSL"}}),
       with({}),
       {{"AuthMethodsList", "<absent>"},
        {"AuthMethods", "<absent>"},
        {"CryptoMethods", "<absent>"}}},
      {"leases 0 and 300",
       with({{"SessionLease", "#0"}}),
       with({{"SessionLease", "#300"}}),
       {{"SessionLease", "#300"}}},
      {"leases 600 and 300",
       with({{"SessionLease", "#600"}}),
       with({{"SessionLease", "#300"}}),
       {{"SessionLease", "#300"}}},
      {"a lease on one end only",
       with({{"SessionLease", "#600"}}),
       with({}),
       {{"SessionLease", "<absent>"}}},
      {"the shorter duration",
       with({{"SessionDuration", "86400"}}),
       with({{"SessionDuration", "60"}}),
       {{"SessionDuration", "60"}}},
      {"an absent duration counts as 0",
       with({}),
       with({{"SessionDuration", "60"}}),
       {{"SessionDuration", "0"}}},
      {"an absurd duration is clamped, not wrapped",
       with({{"SessionDuration", "99999999999999999999"}}),
       with({{"SessionDuration", "60"}}),
       {{"SessionDuration", "60"}}},
      {"an integer duration is not a text",
       with({{"SessionDuration", "#5"}}),
       with({{"SessionDuration", "60"}}),
       {{"SessionDuration", "0"}}},
      {"trust domain and issuer keys from the server",
       with({{"TrustDomain", "client.example"}, {"IssuerKeys", "C"}}),
       with({{"TrustDomain", "server.example"}, {"IssuerKeys", "POOL"}}),
       {{"TrustDomain", "server.example"}, {"IssuerKeys", "POOL"}}},
      {"nothing from the client's metadata",
       with({{"TrustDomain", "client.example"}}),
       with({}),
       {{"TrustDomain", "<absent>"}, {"IssuerKeys", "<absent>"}}},
  };
  for (const ListCase& c : cases) {
    SecurityWorld world;
    const auto client = record_with("Authentication", "NEVER", c.client);
    const auto server = record_with("Authentication", "NEVER", c.server);
    std::unique_ptr<jovalin::Jovalin> merged(SecMan::ReconcileSecurityPolicyAds(*client, *server));
    // Every row here must lead to an agreement, even the one without a common method.
    ASSERT_TRUE(merged) << c.what;
    for (const auto& [name, value] : c.expected) {
      EXPECT_EQ(attr_text(*merged, name.c_str()), value) << c.what << ": " << name;
    }
  }
}

// Neither record carries a trust domain or issuer keys at first, so both values come from the
// merging process itself: its TRUST_DOMAIN setting and the installed hook. A value in the server's
// record then takes precedence over the local one.
TEST(ReconcileSecurityPolicyAds, MetadataOfTheAgreedMethodThenTheServersValues) {
  SecurityWorld world;
  install_security_method_hooks(&kAllMethods);
  world.set("TRUST_DOMAIN", "local.example");
  auto client = record_with("Authentication", "REQUIRED", {{"AuthMethods", "TOKEN"}});
  // "IDTOKENS" counts as TOKEN, so the two ends agree on it despite the different spelling.
  auto server = record_with("Authentication", "REQUIRED", {{"AuthMethods", "IDTOKENS,SSL"}});
  std::unique_ptr<jovalin::Jovalin> merged(SecMan::ReconcileSecurityPolicyAds(*client, *server));
  ASSERT_TRUE(merged);
  EXPECT_EQ(attr_text(*merged, "AuthMethods"), "TOKEN");
  EXPECT_EQ(attr_text(*merged, "TrustDomain"), "local.example");
  EXPECT_EQ(attr_text(*merged, "IssuerKeys"), "POOL, k2");
  server->InsertString("TrustDomain", "pool.example");
  // Deletes the first merged record and takes over the new one.
  merged.reset(SecMan::ReconcileSecurityPolicyAds(*client, *server));
  EXPECT_EQ(attr_text(*merged, "TrustDomain"), "pool.example");
}

}  // namespace
}  // namespace security_policy_test
}  // namespace quarlo
