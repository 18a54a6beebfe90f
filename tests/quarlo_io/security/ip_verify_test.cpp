/*
 * Checks which peers IpVerify admits at a permission level, and the exact reason it reports. Most
 * tests script name lookups and ALLOW_ and DENY_ knobs in a SecurityWorld, then ask Verify() about
 * an address and a user. The knobs are read when the tables are built, so they must be set before
 * that or be followed by refreshConfig(). Decisions are cached until the refresh, while holes
 * opened by PunchHole() grant access on top of the tables and survive it.
 */
#include "quarlo_io/security/ip_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "quarlo_io/security/sec_man.h"
#include "tests/quarlo_io/security/security_world.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace {

using quarlo_test::address_of;
using quarlo_test::LogCapture;
using quarlo_test::SecurityWorld;

using Knobs = std::vector<std::pair<const char*, const char*>>;

// Loopback names as the host would answer them: 127.0.0.1 and ::1 are
// "localhost", and nothing else has a name.
void answer_loopback_names(SecurityWorld& world) {
  // Both directions are needed, because a peer's reverse name counts only if that name resolves
  // back to the peer's address.
  world.addresses.answer("localhost", {"127.0.0.1", "::1"});
  world.addresses.script.reverse["127.0.0.1"] = {0, "localhost", 0};
  world.addresses.script.reverse["::1"] = {0, "localhost", 0};
}

struct VerifyCase {
  const char* what;
  // Set before the IpVerify is created, so they are in place whenever it builds its tables.
  Knobs knobs;
  PermissionLevel level;
  const char* peer;
  // Null is a peer without a user name; an empty string is treated as "*".
  const char* user;
  int result;
  const char* reason;  // the allow reason when allowed, else the deny reason
};

TEST(IpVerify, DecisionsAndReasons) {
  const std::vector<VerifyCase> cases = {
      {"ALLOW_WRITE=* with a resolvable denied host denies its address",
       {{"ALLOW_WRITE", "*"}, {"DENY_WRITE", "localhost"}},
       WRITE,
       "127.0.0.1",
       "alice",
       0,
       "WRITE authorization policy denies IP address 127.0.0.1"},
      {"ALLOW_WRITE=* with a denied host-name pattern denies the name",
       {{"ALLOW_WRITE", "*"}, {"DENY_WRITE", "local*"}},
       WRITE,
       "127.0.0.1",
       "alice",
       0,
       "WRITE authorization policy denies hostname localhost"},
      {"ALLOW_WRITE=* lets every other peer in",
       {{"ALLOW_WRITE", "*"}, {"DENY_WRITE", "local*"}},
       WRITE,
       "127.0.0.2",
       "alice",
       1,
       "WRITE authorization policy does not deny, so allowing; identifiers used for this remote "
       "host: 127.0.0.2"},
      {"a user in the deny list of an open level",
       {{"ALLOW_WRITE", "*/*"}, {"DENY_WRITE", "mallory@x/*"}},
       WRITE,
       "127.0.0.1",
       "mallory@x",
       0,
       "WRITE authorization policy denies IP address 127.0.0.1"},
      {"no ALLOW_NEGOTIATOR anywhere",
       {{"ALLOW_WRITE", "*"}},
       NEGOTIATOR,
       "127.0.0.1",
       "alice",
       0,
       "NEGOTIATOR authorization policy denies all access"},
      {"DENY * shuts a level",
       {{"ALLOW_DAEMON", "*"}, {"DENY_DAEMON", "*"}},
       DAEMON,
       "127.0.0.1",
       "alice",
       0,
       "DAEMON authorization policy denies all access"},
      {"ALLOW */* opens a level",
       {{"ALLOW_OWNER", "*/*"}},
       OWNER,
       "127.0.0.1",
       nullptr,
       1,
       "OWNER authorization policy allows access by anyone"},
      {"ALLOW is always allowed", {}, ALLOW, "127.0.0.1", "alice", 1, ""},
      {"READ implied by WRITE",
       {{"ALLOW_WRITE", "127.0.0.1"}},
       READ,
       "127.0.0.1",
       "alice",
       1,
       "READ is implied by WRITE; WRITE authorization policy allows IP address 127.0.0.1; "
       "identifiers used for this remote host: 127.0.0.1,localhost"},
      {"READ with nothing anywhere",
       {},
       READ,
       "127.0.0.1",
       "alice",
       0,
       "READ authorization policy contains no matching ALLOW entry for this request; identifiers "
       "used for this host: 127.0.0.1,localhost, hostname size = 1, original ip address = "
       "127.0.0.1"},
      {"allowed by host name",
       {{"ALLOW_WRITE", "local*"}},
       WRITE,
       "::1",
       "alice",
       1,
       "WRITE authorization policy allows hostname localhost; identifiers used for this remote "
       "host: ::1,localhost"},
      {"a denied name overrides an allowed address",
       {{"ALLOW_WRITE", "127.0.0.1"}, {"DENY_WRITE", "LOCAL*"}},
       WRITE,
       "127.0.0.1",
       "alice",
       0,
       "WRITE authorization policy denies hostname localhost"},
      {"IPv4-mapped peers are IPv4 peers",
       {{"ALLOW_WRITE", "127.0.0.0/8"}},
       WRITE,
       "::ffff:127.0.0.1",
       "alice",
       1,
       "WRITE authorization policy allows IP address 127.0.0.1; identifiers used for this "
       "remote host: 127.0.0.1"},
      {"the subsystem's own knob first",
       {{"ALLOW_WRITE", "127.0.0.1"}, {"ALLOW_WRITE_COLLECTOR", "10.0.0.1"}},
       WRITE,
       "127.0.0.1",
       "alice",
       0,
       "WRITE authorization policy contains no matching ALLOW entry for this request; "
       "identifiers used for this host: 127.0.0.1,localhost, hostname size = 1, original ip "
       "address = 127.0.0.1"},
      {"an empty user is *",
       {{"ALLOW_WRITE", "*/127.0.0.1"}},
       WRITE,
       "127.0.0.1",
       "",
       1,
       "WRITE authorization policy allows IP address 127.0.0.1; identifiers used for this "
       "remote host: 127.0.0.1,localhost"},
  };
  for (const VerifyCase& c : cases) {
    // A new world and a new IpVerify for each row, so no knob, table or cached decision carries
    // over.
    SecurityWorld world;
    answer_loopback_names(world);
    for (const auto& [name, value] : c.knobs) world.set(name, value);
    IpVerify verify;
    MyString allow, deny;
    EXPECT_EQ(verify.Verify(c.level, address_of(c.peer), c.user, &allow, &deny), c.result)
        << c.what;
    // Compares just the reason that belongs to the expected result, the allow text for 1 and the
    // deny text for 0.
    EXPECT_EQ(std::string((c.result ? allow : deny).c_str()), c.reason) << c.what;
  }
}

struct EntryCase {
  const char* entry;
  const char* peer;
  const char* user;
  int result;
};

TEST(IpVerify, EntryForms) {
  const std::vector<EntryCase> cases = {
      // host: every user from it
      {"127.0.0.1", "127.0.0.1", "anyone@x", 1},
      {"localhost", "::1", "anyone@x", 1},  // resolved while building
      {"127.0.0.1", "127.0.0.2", "anyone@x", 0},
      // user@domain: that user from any host
      {"alice@example.org", "127.0.0.2", "alice@example.org", 1},
      {"alice@example.org", "127.0.0.2", "bob@example.org", 0},
      // networks, for every user
      {"127.0.0.0/8", "127.1.2.3", "bob", 1},
      {"127.0.0.1/255.0.0.0", "127.1.2.3", "bob", 1},
      {"127.*", "127.1.2.3", "bob", 1},
      {"127.0.0.0/8", "::1", "bob", 0},
      // user/host, user@domain/host, */host, user/net/bits
      {"alice/localhost", "127.0.0.1", "ALICE", 1},
      {"alice/localhost", "127.0.0.1", "bob", 0},
      {"alice@example.org/127.0.0.1", "127.0.0.1", "alice@example.org", 1},
      {"*@example.org/127.0.0.1", "127.0.0.1", "carol@EXAMPLE.org", 1},
      {"*@example.org/127.0.0.1", "127.0.0.1", "carol@example.com", 0},
      {"*/local*", "127.0.0.1", "anyone", 1},
      {"bob/127.0.0.0/8", "127.9.9.9", "bob", 1},
      {"bob/127.0.0.0/8", "127.9.9.9", "alice", 0},
      // a contact text is never resolved, so it matches no address
      {"<127.0.0.1:9618>", "127.0.0.1", "bob", 0},
      // several entries, blanks and commas
      {" ,10.0.0.1,, alice/127.0.0.1  bob/127.0.0.1", "127.0.0.1", "bob", 1},
  };
  for (const EntryCase& c : cases) {
    SecurityWorld world;
    answer_loopback_names(world);
    world.set("ALLOW_WRITE", c.entry);
    IpVerify verify;
    // Null reason pointers are allowed when the caller wants just the decision.
    EXPECT_EQ(verify.Verify(WRITE, address_of(c.peer), c.user, nullptr, nullptr), c.result)
        << c.entry << " for " << c.user << " at " << c.peer;
  }
}

// The warning about alice/localhost is only a notice: EntryForms shows that such an entry still
// admits alice from that host.
TEST(IpVerify, EntryWarningsAndResolutionWhileBuilding) {
  SecurityWorld world;
  answer_loopback_names(world);
  world.set("ALLOW_WRITE", "alice/localhost <127.0.0.1:9618> local* 127.0.0.0/8 localhost");
  LogCapture log;
  IpVerify verify;
  // Builds the tables without asking about a peer, so the lookups counted below come from the
  // build alone.
  verify.initializeTables();
  const std::vector<std::string> lines = log.lines();
  // Compares whole lines, so a message with extra text before or after it does not count.
  auto logged = [&lines](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_TRUE(logged("IPVERIFY: warning, strange entry alice/localhost"));
  EXPECT_TRUE(logged(
      "WARNING: Not attempting to resolve '<127.0.0.1:9618>' from the security list: it looks "
      "like a Sinful string.  A Sinful string specifies how to contact a daemon, but not which "
      "address it uses when contacting others.  Use the bare hostname of the trusted machine, "
      "or an IP address (if known and unique)."));
  EXPECT_TRUE(
      logged("IPVERIFY: allow WRITE: alice/localhost <127.0.0.1:9618> local* "
             "127.0.0.0/8 localhost (from config value ALLOW_WRITE)"));
  // "localhost" twice (alone and under alice): one forward lookup each, and
  // none for the wildcard, the network or the contact text.
  EXPECT_EQ(world.addresses.script.forward_calls, 2u);
  // A slash followed by a mask length is an ordinary network and must not draw the warning.
  EXPECT_FALSE(logged("IPVERIFY: warning, strange entry 127.0.0.0/8"));
}

TEST(IpVerify, NamesResolveOnlyWhileBuilding) {
  SecurityWorld world;
  answer_loopback_names(world);
  // ghost.example has no address at build time, so it can match only as a name.
  world.set("ALLOW_WRITE", "localhost, ghost.example");
  IpVerify verify;
  verify.initializeTables();
  // Resolution changes after the build: localhost moves, ghost appears.
  world.addresses.answer("localhost", {"127.0.0.5"});
  // The new name needs a forward answer as well as the reverse one below, or the peer would not be
  // credited with it.
  world.addresses.answer("ghost.example", {"127.0.0.9"});
  world.addresses.script.reverse["127.0.0.9"] = {0, "ghost.example", 0};
  MyString allow;
  EXPECT_EQ(verify.Verify(WRITE, address_of("127.0.0.1"), "alice", &allow, nullptr), 1);
  EXPECT_EQ(allow,
            "WRITE authorization policy allows IP address 127.0.0.1; identifiers used "
            "for this remote host: 127.0.0.1");
  // A name that did not resolve still matches peers that carry it.
  EXPECT_EQ(verify.Verify(WRITE, address_of("127.0.0.9"), "alice", &allow, nullptr), 1);
  EXPECT_EQ(allow,
            "WRITE authorization policy allows hostname ghost.example; identifiers used "
            "for this remote host: 127.0.0.9,ghost.example");
  verify.refreshConfig();
  EXPECT_EQ(verify.Verify(WRITE, address_of("127.0.0.1"), "alice", nullptr, nullptr), 0);
  EXPECT_EQ(verify.Verify(WRITE, address_of("127.0.0.5"), "alice", nullptr, nullptr), 1);
}

TEST(IpVerify, AReverseNameThatDoesNotResolveBackIsNotBelieved) {
  SecurityWorld world;
  world.addresses.answer("trusted.example", {"10.0.0.9"});
  world.addresses.script.reverse["127.0.0.1"] = {0, "trusted.example", 0};
  world.set("ALLOW_WRITE", "trusted.example, *.example");
  IpVerify verify;
  MyString deny;
  EXPECT_EQ(verify.Verify(WRITE, address_of("127.0.0.1"), "alice", nullptr, &deny), 0);
  EXPECT_EQ(deny,
            "WRITE authorization policy contains no matching ALLOW entry for this "
            "request; identifiers used for this host: 127.0.0.1, hostname size = 0, "
            "original ip address = 127.0.0.1");
  // The real address is allowed without any reverse name, because the entry was resolved to it
  // while building.
  EXPECT_EQ(verify.Verify(WRITE, address_of("10.0.0.9"), "alice", nullptr, nullptr), 1);
}

// Odd input must neither match nor disturb the rest: the last check shows that the ordinary entry
// still works next to names of 100000 characters.
TEST(IpVerify, HostileUserNamesAndAbsurdEntries) {
  SecurityWorld world;
  answer_loopback_names(world);
  const std::string huge(100000, 'h');
  world.set("ALLOW_WRITE", ("alice/127.0.0.1 " + huge + " */" + huge + ".example").c_str());
  IpVerify verify;
  const auto peer = address_of("127.0.0.1");
  // Wildcards in a peer's name are text, not patterns.
  EXPECT_EQ(verify.Verify(WRITE, peer, "*", nullptr, nullptr), 0);
  // Read as a pattern, this would match alice.
  EXPECT_EQ(verify.Verify(WRITE, peer, "al*", nullptr, nullptr), 0);
  // The whole name has to match; beginning with "alice" is not enough.
  EXPECT_EQ(verify.Verify(WRITE, peer, "alice\n\x1b[0m", nullptr, nullptr), 0);
  EXPECT_EQ(verify.Verify(WRITE, peer, huge.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(verify.Verify(WRITE, peer, "alice", nullptr, nullptr), 1);
}

// A hole at ADMINISTRATOR also opens WRITE and READ, but not DAEMON, and filling it closes the
// same three. No ALLOW knob is set, so every grant here comes from the hole.
TEST(IpVerify, HolesOpenImpliedLevelsWithCounts) {
  SecurityWorld world;
  answer_loopback_names(world);
  IpVerify verify;
  const auto peer = address_of("127.0.0.1");
  LogCapture log;
  ASSERT_TRUE(verify.PunchHole(ADMINISTRATOR, MyString("127.0.0.1")));
  for (PermissionLevel level : {ADMINISTRATOR, WRITE, READ}) {
    MyString allow;
    EXPECT_EQ(verify.Verify(level, peer, "alice", &allow, nullptr), 1);
    EXPECT_EQ(allow, std::string(permission_level_name(level)) +
                         " authorization has been made automatic for 127.0.0.1");
  }
  EXPECT_EQ(verify.Verify(DAEMON, peer, "alice", nullptr, nullptr), 0);
  EXPECT_TRUE(verify.FillHole(ADMINISTRATOR, MyString("127.0.0.1")));
  // Each level answered 1 a moment ago, so a grant from a hole must not linger as a cached
  // decision.
  for (PermissionLevel level : {ADMINISTRATOR, WRITE, READ}) {
    EXPECT_EQ(verify.Verify(level, peer, "alice", nullptr, nullptr), 0);
  }
  // The count is back at zero, so there is nothing left to remove and the call returns false, as
  // it does for an id that never had a hole.
  EXPECT_FALSE(verify.FillHole(ADMINISTRATOR, MyString("127.0.0.1")));
  EXPECT_FALSE(verify.FillHole(OWNER, MyString("never-opened")));
  const std::vector<std::string> expected_lines = {
      "IpVerify::PunchHole: opened ADMINISTRATOR level to 127.0.0.1",
      "IpVerify::PunchHole: opened WRITE level to 127.0.0.1",
      "IpVerify::PunchHole: opened READ level to 127.0.0.1",
      "IpVerify::FillHole: removed ADMINISTRATOR-level opening for 127.0.0.1",
      "IpVerify::FillHole: removed WRITE-level opening for 127.0.0.1",
      "IpVerify::FillHole: removed READ-level opening for 127.0.0.1",
  };
  std::vector<std::string> hole_lines;
  // Verify() logs as well, so keep just the lines that start with the class name; rfind with
  // position 0 tests for a prefix.
  for (const std::string& line : log.lines()) {
    if (line.rfind("IpVerify::", 0) == 0) hole_lines.push_back(line);
  }
  // The named level comes first and the implied ones follow. The two failed fills add no line
  // here.
  EXPECT_EQ(hole_lines, expected_lines);
}

// An id may be a user, a user at an address, or an address alone. Holes are counted, so each
// PunchHole() needs its own FillHole().
TEST(IpVerify, HoleCountsAndTheThreeIdForms) {
  SecurityWorld world;
  answer_loopback_names(world);
  IpVerify verify;
  const auto peer = address_of("127.0.0.1");
  verify.PunchHole(WRITE, MyString("alice"));
  verify.PunchHole(WRITE, MyString("alice"));
  // Two holes less one leaves one, so alice still gets in below.
  EXPECT_TRUE(verify.FillHole(WRITE, MyString("alice")));
  MyString allow;
  EXPECT_EQ(verify.Verify(WRITE, peer, "alice", &allow, nullptr), 1);
  EXPECT_EQ(allow, "WRITE authorization has been made automatic for alice");
  EXPECT_EQ(verify.Verify(READ, peer, "alice", nullptr, nullptr), 1);
  EXPECT_EQ(verify.Verify(WRITE, peer, "bob", nullptr, nullptr), 0);
  EXPECT_TRUE(verify.FillHole(WRITE, MyString("alice")));
  // READ was opened twice and closed twice together with WRITE, so its count is already zero.
  EXPECT_FALSE(verify.FillHole(READ, MyString("alice")));

  verify.PunchHole(OWNER, MyString("bob/127.0.0.1"));
  EXPECT_EQ(verify.Verify(OWNER, peer, "bob", &allow, nullptr), 1);
  EXPECT_EQ(allow, "OWNER authorization has been made automatic for bob/127.0.0.1");
  // A user/address hole needs both parts to match: bob from another address stays out.
  EXPECT_EQ(verify.Verify(OWNER, address_of("127.0.0.2"), "bob", nullptr, nullptr), 0);
  // An anonymous peer matches only an address hole.
  EXPECT_EQ(verify.Verify(OWNER, peer, nullptr, nullptr, nullptr), 0);
  verify.PunchHole(OWNER, MyString("127.0.0.1"));
  // This hole names no user, so it covers anyone at the address, including the peer without a name
  // and carol below.
  EXPECT_EQ(verify.Verify(OWNER, peer, nullptr, nullptr, nullptr), 1);
  // Holes survive a rebuild of the tables.
  verify.refreshConfig();
  EXPECT_EQ(verify.Verify(OWNER, peer, "carol", nullptr, nullptr), 1);
}

// A decision is remembered for a user at an address, and repeats replace the full reason with a
// short pointer to the first one. Denials are cached as well as grants.
TEST(IpVerify, CachedDecisionsAnswerUntilRefresh) {
  SecurityWorld world;
  answer_loopback_names(world);
  world.set("ALLOW_WRITE", "10.0.0.1");
  IpVerify verify;
  const auto peer = address_of("127.0.0.1");
  MyString deny;
  EXPECT_EQ(verify.Verify(READ, peer, "alice", nullptr, &deny), 0);
  EXPECT_NE(deny.indexOf("contains no matching ALLOW entry"), -1);
  // Taken after the first decision, so unchanged counters later prove that the repeat made no
  // lookups.
  const uint64_t reverse_calls = world.addresses.script.reverse_calls;
  const uint64_t forward_calls = world.addresses.script.forward_calls;

  world.set("ALLOW_READ", "127.0.0.1");  // not seen until the tables are rebuilt
  LogCapture log;
  EXPECT_EQ(verify.Verify(READ, peer, "alice", nullptr, &deny), 0);
  EXPECT_EQ(deny, "cached result for READ; see first case for the full reason");
  EXPECT_EQ(world.addresses.script.reverse_calls, reverse_calls);
  EXPECT_EQ(world.addresses.script.forward_calls, forward_calls);
  // A repeat must not run the matching again, so no line about a match may appear.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("IPVERIFY: matched"), std::string::npos) << line;
  }
  // Another user at the same address is decided afresh.
  EXPECT_EQ(verify.Verify(READ, peer, "bob", nullptr, nullptr), 0);
  EXPECT_GT(world.addresses.script.reverse_calls, reverse_calls);

  // The refresh both picks up ALLOW_READ and forgets the old denial, so the next call is decided
  // afresh with its full reason and the one after it comes from the cache.
  verify.refreshConfig();
  MyString allow;
  EXPECT_EQ(verify.Verify(READ, peer, "alice", &allow, nullptr), 1);
  EXPECT_EQ(allow,
            "READ authorization policy allows IP address 127.0.0.1; identifiers used "
            "for this remote host: 127.0.0.1,localhost");
  EXPECT_EQ(verify.Verify(READ, peer, "alice", &allow, nullptr), 1);
  EXPECT_EQ(allow, "cached result for READ; see first case for the full reason");
}

// With a tool as the subsystem, just the CLIENT level gets a table. WRITE is refused even though
// ALLOW_WRITE is "*", and the log shows a single allow line, taken from ALLOW_DEFAULT.
TEST(IpVerify, ToolsBuildOnlyTheClientLevel) {
  SecurityWorld world("TOOL", SUBSYSTEM_TYPE_TOOL);
  answer_loopback_names(world);
  world.set("ALLOW_DEFAULT", "*");
  world.set("ALLOW_WRITE", "*");
  LogCapture log;
  IpVerify verify;
  const auto peer = address_of("127.0.0.1");
  MyString allow, deny;
  EXPECT_EQ(verify.Verify(CLIENT, peer, "alice", &allow, &deny), 1);
  EXPECT_EQ(allow, "CLIENT authorization policy allows access by anyone");
  EXPECT_EQ(verify.Verify(DAEMON, peer, "alice", &allow, &deny), 0);
  EXPECT_EQ(deny, "DAEMON authorization policy denies all access");
  EXPECT_EQ(verify.Verify(WRITE, peer, "alice", &allow, &deny), 0);
  std::vector<std::string> allow_lines;
  for (const std::string& line : log.lines()) {
    if (line.rfind("IPVERIFY: allow ", 0) == 0) allow_lines.push_back(line);
  }
  EXPECT_EQ(
      allow_lines,
      (std::vector<std::string>{"IPVERIFY: allow CLIENT: * (from config value ALLOW_DEFAULT)"}));
}

TEST(IpVerify, PrintedAuthorizationTable) {
  SecurityWorld world;
  answer_loopback_names(world);
  world.set("ALLOW_WRITE", "bob/127.0.0.1, alice/local*");
  world.set("DENY_WRITE", "10.0.0.0/8");
  world.set("ALLOW_CONFIG", "::1");
  IpVerify verify;
  EXPECT_EQ(verify.Verify(READ, address_of("::ffff:127.0.0.1"), "bob", nullptr, nullptr), 1);
  EXPECT_EQ(verify.Verify(WRITE, address_of("127.0.0.1"), "eve", nullptr, nullptr), 0);
  // Started after the two decisions, so their own log lines stay out of the comparison.
  LogCapture log;
  verify.printAuthorizationTable(D_ALWAYS);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "bob/127.0.0.1: READ,WRITE",
                             "eve/127.0.0.1: DENY_WRITE",
                             "Authorizations yet to be resolved:",
                             "allow WRITE:  bob/127.0.0.1 alice/local*",
                             "deny WRITE:  */10.0.0.0/8",
                             "allow CONFIG:  */::1",
                         }));
}

// Peers choose their addresses: keys that share one value under h = 33h + b
// (a byte pair 1, 0 against 0, 33) spread under the keyed hash.
TEST(IpVerify, AddressKeyHash) {
  // Under h = 33h + b the pair 1, 0 adds 33 * 1 + 0 = 33 and the pair 0, 33 adds 33 * 0 + 33 = 33,
  // so all 256 keys would collide there. Here each must give a different hash.
  std::set<uint64_t> hashes;
  for (int pattern = 0; pattern < 256; ++pattern) {
    AuthorizationAddressKey key{};
    for (int pair = 0; pair < 8; ++pair) {
      // Each of the eight bits of pattern picks one of the two forms for its byte pair, filling
      // bytes 0 to 15.
      const bool one = (pattern >> pair) & 1;
      key.bytes[2 * pair] = one ? 1 : 0;
      key.bytes[2 * pair + 1] = one ? 0 : 33;
    }
    // Equal keys must hash alike within a run, or cached decisions could not be found again.
    AuthorizationAddressKey same = key;
    EXPECT_EQ(hash_authorization_address(same), hash_authorization_address(key));
    hashes.insert(hash_authorization_address(key));
  }
  EXPECT_EQ(hashes.size(), 256u);
  // A level's allow and deny bits are neighbours in one mask: 5 and 6 for WRITE.
  EXPECT_EQ(IpVerify::allowBit(WRITE), 1u << 5);
  EXPECT_EQ(IpVerify::denyBit(WRITE), 1u << 6);
  EXPECT_EQ(IpVerify::denyBit(ADVERTISE_MASTER), uint64_t{1} << 28);
}

TEST(IpVerifyDeathTest, UnknownLevelIsAProgrammingError) {
  // The statement runs in a child process, so its exit does not end the test run; the exit code
  // and the error text are then both checked.
  EXPECT_EXIT(
      {
        SecurityWorld world;
        IpVerify verify;
        verify.Verify(static_cast<PermissionLevel>(14), address_of("127.0.0.1"), "alice", nullptr,
                      nullptr);
      },
      ::testing::ExitedWithCode(4), "IpVerify::Verify: called with unknown permission 14");
}

}  // namespace
}  // namespace quarlo
