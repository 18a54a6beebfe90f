/*
 * Covers the small conversions and the process-wide state behind the security manager: requirement
 * and action names, knob lookup along a level's fallback chain, the parent id, and the
 * authorization tables. SecurityWorld is created first in the tests that touch settings or process
 * state, because they expect to start with no tables, no stored parent id and no knobs but their
 * own. The first SecMan creates the tables, and later ones share them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarlo_io/security/ip_verify.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/config/lookup/setting_gate.h"
#include "quarlo_utils/strings/MyString.h"
#include "tests/quarlo_io/security/security_world.h"
#include "tests/support/death_text.h"

namespace quarlo {
namespace {

// A format of the test's own, read as a setting: a row without a type.
[[maybe_unused]] const bool test_rows_added =
    (quarlo::add_untyped_setting_rows_for_tests({"A%B_CLIENT_%s"}), true);

using quarlo_test::address_of;
using quarlo_test::SecurityWorld;

TEST(SecRequirementNames, FixedRowsAndFirstLetters) {
  // Rows are fixed at 10 bytes: the longest names, such as "UNDEFINED", have 9 letters plus the
  // terminator.
  EXPECT_EQ(sizeof sec_requirement_names[0], 10u);
  EXPECT_EQ(sizeof sec_action_names[0], 10u);
  const char* const requirements[] = {"UNDEFINED", "INVALID",   "NEVER",
                                      "OPTIONAL",  "PREFERRED", "REQUIRED"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(sec_requirement_name(i), requirements[i]);
  const char* const actions[] = {"UNDEFINED", "INVALID", "FAIL", "YES", "NO"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(sec_action_name(i), actions[i]);
  // An index outside the table gives "INVALID" on either side instead of reading beyond the rows.
  EXPECT_STREQ(sec_requirement_name(6), "INVALID");
  EXPECT_STREQ(sec_action_name(-1), "INVALID");

  // One text can mean different things to the two parsers: "True" is a REQUIRED requirement but no
  // valid action, while "false" is NEVER and FAIL. Case is ignored and "pref" is enough for
  // PREFERRED. Null means UNDEFINED, whereas an empty or unknown text is INVALID.
  const struct {
    const char* text;
    SecRequirement requirement;
    SecAction action;
  } cases[] = {
      {"false", SEC_REQ_NEVER, SEC_ACT_FAIL},
      {"no", SEC_REQ_NEVER, SEC_ACT_NO},
      {"Optional", SEC_REQ_OPTIONAL, SEC_ACT_INVALID},
      {"pref", SEC_REQ_PREFERRED, SEC_ACT_INVALID},
      {"required", SEC_REQ_REQUIRED, SEC_ACT_INVALID},
      {"True", SEC_REQ_REQUIRED, SEC_ACT_INVALID},
      {"yes", SEC_REQ_REQUIRED, SEC_ACT_YES},
      {"", SEC_REQ_INVALID, SEC_ACT_INVALID},
      {"maybe", SEC_REQ_INVALID, SEC_ACT_INVALID},
      {"\x01", SEC_REQ_INVALID, SEC_ACT_INVALID},
      {"\xff", SEC_REQ_INVALID, SEC_ACT_INVALID},
      {nullptr, SEC_REQ_UNDEFINED, SEC_ACT_UNDEFINED},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text ? c.text : "(null)";
    EXPECT_EQ(sec_requirement_from_text(c.text), c.requirement) << shown;
    EXPECT_EQ(sec_action_from_text(c.text), c.action) << shown;
  }
}

TEST(SecRequirementNames, RecordReadsAndNegotiation) {
  jovalin::Jovalin record;
  record.InsertString("Encryption", "Yes");
  // An integer attribute is not converted to text, so it reads as UNDEFINED, just like a missing
  // one.
  record.InsertInt("Integrity", 5);
  EXPECT_EQ(SecMan::requirementLevelOf(record, "Encryption"), SEC_REQ_REQUIRED);
  EXPECT_EQ(SecMan::featureActionOf(record, "Encryption"), SEC_ACT_YES);
  EXPECT_EQ(SecMan::requirementLevelOf(record, "Integrity"), SEC_REQ_UNDEFINED);
  EXPECT_EQ(SecMan::featureActionOf(record, "Missing"), SEC_ACT_UNDEFINED);
  // Indexed by requirement, from UNDEFINED at 0 to REQUIRED at 5: PREFERRED and REQUIRED ask for
  // negotiation, the rest do not.
  const SecAction negotiated[] = {SEC_ACT_NO, SEC_ACT_NO,  SEC_ACT_NO,
                                  SEC_ACT_NO, SEC_ACT_YES, SEC_ACT_YES};
  // The two firm positions, NEVER at 2 and REQUIRED at 5, leave nothing to negotiate.
  const bool negotiable[] = {true, true, false, true, true, false};
  for (int r = 0; r < 6; ++r) {
    EXPECT_EQ(SecMan::negotiationAction(static_cast<SecRequirement>(r)), negotiated[r]) << r;
    EXPECT_EQ(SecMan::isNegotiable(static_cast<SecRequirement>(r)), negotiable[r]) << r;
  }
}

TEST(SecurityKnobs, ChainOrderSuffixAndFoundNames) {
  SecurityWorld world;
  world.set("ALLOW_DEFAULT", "d");
  world.set("ALLOW_DAEMON_STARTD", "ds");
  // Starts non-empty to show that the found name is appended after a comma. The lookup tries the
  // names for ADVERTISE_STARTD, which are unset, then ALLOW_DAEMON_STARTD, and stops there before
  // reaching ALLOW_DEFAULT.
  MyString found("earlier");
  OwnedCString value(SecMan::securityKnobString("ALLOW_%s", ADVERTISE_STARTD, &found, "STARTD"));
  EXPECT_STREQ(value.get(), "ds");
  EXPECT_EQ(found, "earlier,ALLOW_DAEMON_STARTD");

  // Without the suffix the subsystem-specific knob is never consulted.
  MyString plain;
  OwnedCString fallback(SecMan::securityKnobString("ALLOW_%s", ADVERTISE_STARTD, &plain));
  EXPECT_STREQ(fallback.get(), "d");
  EXPECT_EQ(plain, "ALLOW_DEFAULT");

  // Per chain level, the suffixed name comes before the plain one, and
  // both before the next level.
  world.set("ALLOW_ADVERTISE_STARTD", "plain");
  OwnedCString first(SecMan::securityKnobString("ALLOW_%s", ADVERTISE_STARTD, nullptr, "STARTD"));
  EXPECT_STREQ(first.get(), "plain");
  world.set("ALLOW_ADVERTISE_STARTD_STARTD", "suffixed");
  OwnedCString best(SecMan::securityKnobString("ALLOW_%s", ADVERTISE_STARTD, nullptr, "STARTD"));
  EXPECT_STREQ(best.get(), "suffixed");

  // When no level in the chain has a value, the result is null and the list of found names stays
  // as it was.
  MyString none;
  EXPECT_EQ(SecMan::securityKnobString("DENY_%s", WRITE, &none), nullptr);
  EXPECT_EQ(none, "");

  // A failed lookup leaves the caller's number alone, so a default can be put there beforehand.
  // Later SEC_WRITE_SESSION_LEASE is still unset and the chain ends at SEC_DEFAULT_SESSION_LEASE,
  // giving 77.
  int number = -5;
  EXPECT_FALSE(SecMan::securityKnobInt("SEC_%s_SESSION_LEASE", WRITE, &number));
  EXPECT_EQ(number, -5);
  world.set("SEC_DEFAULT_SESSION_LEASE", "77");
  EXPECT_TRUE(SecMan::securityKnobInt("SEC_%s_SESSION_LEASE", WRITE, &number));
  EXPECT_EQ(number, 77);

  // "%%" is a literal percent sign, and only the first "%s" is the level.
  world.set("A%B_CLIENT_%s", "odd");
  // The name looked up is "A%B_CLIENT_%s": the second "%s" stays as text. It matches the row
  // registered at the top of the file.
  OwnedCString odd(SecMan::securityKnobString("A%%B_%s_%s", CLIENT));
  EXPECT_STREQ(odd.get(), "odd");
}

TEST(SecurityKnobs, AuthenticationTimeoutAlongTheChain) {
  SecurityWorld world;
  // With no knob along the chain the answer is -1, not 0.
  EXPECT_EQ(SecMan::authenticationTimeoutFor(WRITE), -1);
  world.set("SEC_DEFAULT_AUTHENTICATION_TIMEOUT", "20");
  EXPECT_EQ(SecMan::authenticationTimeoutFor(WRITE), 20);
  world.set("SEC_WRITE_AUTHENTICATION_TIMEOUT", "5");
  EXPECT_EQ(SecMan::authenticationTimeoutFor(WRITE), 5);
  // READ does not fall back to WRITE, so it skips the 5 and takes the 20 from DEFAULT.
  EXPECT_EQ(SecMan::authenticationTimeoutFor(READ), 20);
}

TEST(ParentUniqueId, ReadOnceFromTheEnvironmentThenStored) {
  SecurityWorld world;
  SetEnv("QUARLO_PARENT_ID", "host:1:2");
  EXPECT_STREQ(SecMan::parentUniqueId(), "host:1:2");
  SetEnv("QUARLO_PARENT_ID", "changed");
  EXPECT_STREQ(SecMan::parentUniqueId(), "host:1:2");
  // A stored id replaces the one read from the environment.
  EXPECT_TRUE(SecMan::storeParentUniqueId("stored"));
  EXPECT_STREQ(SecMan::parentUniqueId(), "stored");
  // Storing an empty or null id clears the old one and returns false. The environment still holds
  // "changed" here, yet it is not read again, so the id stays null.
  EXPECT_FALSE(SecMan::storeParentUniqueId(""));
  EXPECT_EQ(SecMan::parentUniqueId(), nullptr);
  EXPECT_FALSE(SecMan::storeParentUniqueId(nullptr));
  EXPECT_EQ(SecMan::parentUniqueId(), nullptr);
}

TEST(ParentUniqueId, AnEmptyVariableGivesNone) {
  SecurityWorld world;
  SetEnv("QUARLO_PARENT_ID", "");
  EXPECT_EQ(SecMan::parentUniqueId(), nullptr);
  SetEnv("QUARLO_PARENT_ID", "late");
  EXPECT_EQ(SecMan::parentUniqueId(), nullptr);  // the environment is read once only
  UnsetEnv("QUARLO_PARENT_ID");
}

TEST(SecManProcessState, FirstSecManMakesTheTablesAndTheResumeSet) {
  SecurityWorld world;
  EXPECT_EQ(SecMan::ipVerifyInstance(), nullptr);
  EXPECT_TRUE(SecMan::resumeAttributes().empty());
  // Constructing the first SecMan is what creates the tables and fills the resume set; the second
  // must find the same tables, not replace them.
  SecMan first;
  IpVerify* tables = SecMan::ipVerifyInstance();
  ASSERT_NE(tables, nullptr);
  SecMan second;
  EXPECT_EQ(SecMan::ipVerifyInstance(), tables);
  const jovalin::NameSet expected = {
      "UseSession",        "Sid",           "Command", "AuthCommand",
      "ServerCommandSock", "ConnectSinful", "Cookie",  "CryptoMethods"};
  EXPECT_EQ(SecMan::resumeAttributes(), expected);
  // The set compares names without regard to case.
  EXPECT_EQ(SecMan::resumeAttributes().count("cryptomethods"), 1u);
}

TEST(SecManProcessState, CheckAuthorizationAsksTheProcessTables) {
  SecurityWorld world;
  world.set("ALLOW_WRITE", "127.0.0.1");
  SecMan secman;
  MyString allow, deny;
  // Returns 1 for allowed and 0 for denied, with the reason written to the matching string.
  // NEGOTIATOR is denied below because its chain is NEGOTIATOR then DEFAULT, so ALLOW_WRITE does
  // not apply to it.
  EXPECT_EQ(secman.checkAuthorization(WRITE, address_of("127.0.0.1"), "alice", &allow, &deny), 1);
  EXPECT_EQ(allow,
            "WRITE authorization policy allows IP address 127.0.0.1; identifiers used "
            "for this remote host: 127.0.0.1");
  EXPECT_EQ(secman.checkAuthorization(NEGOTIATOR, address_of("127.0.0.1"), "alice", &allow, &deny),
            0);
  EXPECT_EQ(deny, "NEGOTIATOR authorization policy denies all access");
}

// The tables have to be dropped after the SecMan is built, since its constructor makes them. The
// block runs in a child process, so the reset and the exit do not touch the other tests. The
// expected text is quoted because its parentheses would otherwise be regex operators.
TEST(SecManProcessStateDeathTest, CheckAuthorizationWithoutTables) {
  EXPECT_EXIT(
      {
        SecurityWorld world;
        SecMan secman;
        SecMan::resetIpVerifyForTests();
        secman.checkAuthorization(WRITE, address_of("127.0.0.1"), "alice", nullptr, nullptr);
      },
      ::testing::ExitedWithCode(4), quarlo_test::regex_quoted("Assertion ERROR on (ipverify)"));
}

}  // namespace
}  // namespace quarlo
