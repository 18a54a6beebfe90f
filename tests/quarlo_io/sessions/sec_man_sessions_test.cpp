// The security manager's sessions: caches per tag, lookup with expiry,
// invalidation, drops, the purge and the command map.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_platform/clock/clock.h"
#include "tests/quarlo_io/security/security_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_daemon_core.h"

namespace quarlo {
namespace {

using quarlo_test::LogCapture;
using quarlo_test::SecurityWorld;

// The wall clock stands still at kStart until a test shifts it, so a lifetime runs out at an exact
// second. The destructor resets the clock because it is shared by the whole process, and the next
// test must not inherit a shifted time.
class SessionWorld : public SecurityWorld {
 public:
  SessionWorld() { quarlo_platform::fix_wall_clock(kStart); }
  ~SessionWorld() { quarlo_platform::reset_wall_clock(); }
  static constexpr int64_t kStart = 1700000000;
};

// A session cached in the current cache the way a daemon shares one.
bool make_session(const char* id, const char* peer, int duration,
                  const char* info = "[ValidCommands=\"60010,60014\";]") {
  return SecMan::EstablishNonNegotiatedSession(DAEMON, id, "private key text", info, "FAMILY",
                                               "quarlo@family", peer, duration, nullptr);
}

// Asks the cache of the current tag only, so a test has to switch to a tag before it can check
// that tag's sessions.
bool cached(const char* id) {
  KeyCacheEntry* entry = nullptr;
  return SecMan::sessionCache()->findById(id, entry);
}

// findValue returns 0 when it finds the key. The id is compared too, so a key that leads to
// another session counts as not mapped.
bool mapped(const char* key, const char* id) {
  MyString value;
  return SecMan::commandMap().findValue(MyString(key), value) == 0 && value == id;
}

// Coming back to a tag yields the same cache object, compared by pointer, so a switch neither
// copies nor empties a cache. The token owner and the method overrides are not kept per tag: a
// change of tag clears them.
TEST(SecManSessions, TagsKeepTheirOwnCachesAndForgetOwnerOnlyOnChange) {
  SessionWorld world;
  ASSERT_TRUE(make_session("default-1", nullptr, 0));
  KeyCache* default_cache = SecMan::sessionCache();

  SecMan::switchSessionCache("alice");
  EXPECT_NE(SecMan::sessionCache(), default_cache);
  EXPECT_FALSE(cached("default-1"));
  ASSERT_TRUE(make_session("alice-1", nullptr, 0));
  KeyCache* alice = SecMan::sessionCache();

  // Setting the same tag keeps the owner and the overrides.
  SecMan::setTokenOwner("alice");
  // Owner and overrides have to be set after the switch to their tag, since the switch itself
  // would clear them.
  SecMan::setTagAuthMethods(CLIENT, {"TOKEN"});
  SecMan::switchSessionCache("alice");
  EXPECT_EQ(SecMan::tokenOwner(), "alice");
  EXPECT_EQ(SecMan::tagAuthMethodsFor(CLIENT), "TOKEN");

  // A real change of tag: the owner reads as empty, the overrides are gone, and alice's session
  // can't be seen from here.
  SecMan::switchSessionCache("bob");
  EXPECT_EQ(SecMan::tokenOwner(), "");
  EXPECT_EQ(SecMan::tagAuthMethodsFor(CLIENT), "");
  EXPECT_FALSE(cached("alice-1"));

  SecMan::switchSessionCache("alice");
  EXPECT_EQ(SecMan::sessionCache(), alice);
  EXPECT_TRUE(cached("alice-1"));
  SecMan::switchSessionCache("");
  EXPECT_EQ(SecMan::sessionCache(), default_cache);
  EXPECT_TRUE(cached("default-1"));
  EXPECT_EQ(SecMan::sessionTag(), "");
}

// An expired session stays in the cache until something looks at it; the lookup itself then
// removes it and reports a miss.
TEST(SecManSessions, LookupExpiresLazily) {
  SessionWorld world;
  ASSERT_TRUE(make_session("short", nullptr, 60));
  ASSERT_TRUE(make_session("forever", nullptr, 0));
  KeyCacheEntry* entry = nullptr;
  // 59 of the 60 seconds have passed, so the session is still good.
  quarlo_platform::shift_wall_clock(59);
  ASSERT_TRUE(SecMan::lookupNonExpiredSession("short", entry));
  EXPECT_STREQ(entry->sessionId(), "short");

  // 59 + 2 = 61 seconds, one past the lifetime of "short". The session of duration 0 is not
  // touched by the shift.
  quarlo_platform::shift_wall_clock(2);
  LogCapture log;
  EXPECT_FALSE(SecMan::lookupNonExpiredSession("short", entry));
  // entry still pointed at the earlier hit, so this shows that a failed lookup sets it to null and
  // leaves no pointer to a removed session.
  EXPECT_EQ(entry, nullptr);
  EXPECT_FALSE(cached("short"));
  EXPECT_TRUE(log.has_line_containing("KEYCACHE: Session short lifetime expired at "));
  EXPECT_TRUE(log.has_line_containing("KEYCACHE: Removed short from key cache."));
  EXPECT_TRUE(SecMan::lookupNonExpiredSession("forever", entry));
  EXPECT_FALSE(SecMan::lookupNonExpiredSession("unknown", entry));
}

// The purge runs while tag "t" is current, yet it must also reach the default cache. Each cache
// holds one session that has ended and one that has not, so both removing and keeping are checked
// in both.
TEST(SecManSessions, PurgeSweepsTheDefaultAndEveryTaggedCache) {
  SessionWorld world;
  ASSERT_TRUE(make_session("d-short", "<127.0.0.1:9001>", 10));
  ASSERT_TRUE(make_session("d-long", "<127.0.0.1:9002>", 1000));
  SecMan::switchSessionCache("t");
  ASSERT_TRUE(make_session("t-short", "<127.0.0.1:9003>", 10));
  ASSERT_TRUE(make_session("t-long", "<127.0.0.1:9004>", 1000));
  // One second past the 10-second lifetimes; the 1000-second sessions have 989 seconds left.
  quarlo_platform::shift_wall_clock(11);

  LogCapture log;
  SecMan::purgeExpiredSessions();
  EXPECT_FALSE(cached("t-short"));
  EXPECT_TRUE(cached("t-long"));
  EXPECT_TRUE(
      log.has_line_containing("DC_INVALIDATE_KEY: security session t-short lifetime expired."));
  EXPECT_TRUE(log.has_line_containing("DC_INVALIDATE_KEY: removed key id d-short."));
  // cached() sees only the current tag, so the default cache can be checked only after switching
  // back.
  SecMan::switchSessionCache("");
  EXPECT_FALSE(cached("d-short"));
  EXPECT_TRUE(cached("d-long"));
  // Its command keys went with it.
  EXPECT_FALSE(mapped("{<127.0.0.1:9001>,<60010>}", "d-short"));
  EXPECT_TRUE(mapped("{<127.0.0.1:9002>,<60010>}", "d-long"));
}

// Both drops compare attributes of the session's policy: the host drop uses ServerCommandSock, the
// process drop uses ParentUniqueID together with ServerPid.
TEST(SecManSessions, DropsByHostAndByProcess) {
  SessionWorld world;
  jovalin::Jovalin server;
  server.InsertString("ServerCommandSock", "<127.0.0.2:9618>");
  server.InsertString("ParentUniqueID", "parent:1:2");
  server.InsertInt("ServerPid", 4242);
  for (const char* id : {"h1", "h2"}) {
    // No peer is passed here, so the host drop can find h1 and h2 only through the
    // ServerCommandSock in the policy given as last argument.
    ASSERT_TRUE(SecMan::EstablishNonNegotiatedSession(DAEMON, id, "k", nullptr, nullptr, nullptr,
                                                      nullptr, 0, &server));
  }
  ASSERT_TRUE(make_session("other", "<127.0.0.3:1>", 0));

  LogCapture log;
  SecMan::dropSessionsOfHost("<127.0.0.2:9618>");
  EXPECT_FALSE(cached("h1"));
  EXPECT_FALSE(cached("h2"));
  EXPECT_TRUE(cached("other"));
  EXPECT_TRUE(log.has_line_containing("KEYCACHE: removing session h1 for <127.0.0.2:9618>"));
  SecMan::dropSessionsOfHost("<127.0.0.9:1>");  // nobody's
  // Neither an address without sessions nor an empty one may remove anything; the count of 1 at
  // the end confirms that "other" survived both calls.
  SecMan::dropSessionsOfHost("");

  // A policy made here names this process as the server: the sessions of
  // a child are cached as a handshake would leave them.
  for (const char* id : {"p1", "p2"}) {
    // These are added after the host drop because they carry the same ServerCommandSock as h1 and
    // h2. The entry is local to the loop body, yet the session is still found later, so the cache
    // does not depend on it.
    const KeyCacheEntry child(id, nullptr, static_cast<const CryptKey*>(nullptr), &server, 0, 0);
    ASSERT_TRUE(SecMan::sessionCache()->addSession(child));
  }
  // The unique id matches but the pid is one off, so nothing is dropped: both have to agree.
  SecMan::dropSessionsOfProcess("parent:1:2", 4243);
  EXPECT_TRUE(cached("p1"));
  SecMan::dropSessionsOfProcess("parent:1:2", 4242);
  EXPECT_FALSE(cached("p1"));
  EXPECT_FALSE(cached("p2"));
  EXPECT_TRUE(log.has_line_containing("KEYCACHE: removing session p2 for parent:1:2 pid 4242"));
  // Only "other" is left: h1 and h2 went by host, p1 and p2 by process.
  EXPECT_EQ(SecMan::sessionCache()->sessionCount(), 1);
}

TEST(SecManSessions, FamilySessionKeepsItselfButLosesItsCommandKeys) {
  SessionWorld world;
  quarlo_test::TestDaemonCore core;
  // The daemon core names the family session, and invalidateSession compares the id with this one.
  core.familySessionId = "family:abc";
  ASSERT_TRUE(make_session("family:abc", "<127.0.0.1:7000>", 0));
  ASSERT_TRUE(mapped("{<127.0.0.1:7000>,<60014>}", "family:abc"));

  LogCapture log;
  // The result is true although the session stays, so callers can't take true to mean that it was
  // removed. Its command keys do go, for both commands in the info.
  EXPECT_TRUE(SecMan::invalidateSession("family:abc"));
  EXPECT_TRUE(cached("family:abc"));
  EXPECT_FALSE(mapped("{<127.0.0.1:7000>,<60010>}", "family:abc"));
  EXPECT_FALSE(mapped("{<127.0.0.1:7000>,<60014>}", "family:abc"));
  EXPECT_TRUE(log.has_line_containing(
      "DC_INVALIDATE_KEY: ignoring request to invalidate family security key."));

  // Any other session goes.
  ASSERT_TRUE(make_session("plain", nullptr, 0));
  EXPECT_TRUE(SecMan::invalidateSession("plain"));
  EXPECT_FALSE(cached("plain"));
  // Invalidating an id that is already gone is true as well and shows only in the log.
  EXPECT_TRUE(SecMan::invalidateSession("plain"));
  EXPECT_TRUE(
      log.has_line_containing("DC_INVALIDATE_KEY: security session plain not found in cache."));
  EXPECT_TRUE(log.has_line_containing(
      "DC_INVALIDATE_KEY: ignoring request to invalidate non-existant key plain."));
}

TEST(SecManSessions, CommandKeysFromANameOrATagOutliveInvalidation) {
  SessionWorld world;
  world.addresses.answer("localhost", {"127.0.0.1"});
  // Mapped with the peer text as given: a host name ...
  ASSERT_TRUE(make_session("named", "<localhost:7001>", 0));
  ASSERT_TRUE(mapped("{<localhost:7001>,<60010>}", "named"));
  // ... and with a tag.
  SecMan::switchSessionCache("carol");
  ASSERT_TRUE(make_session("tagged", "<127.0.0.1:7002>", 0));
  ASSERT_TRUE(mapped("{carol,<127.0.0.1:7002>,<60010>}", "tagged"));

  // Removal forms "{<ip:port>,<command>}" only: these keys stay until a
  // lookup finds their session gone.
  EXPECT_TRUE(SecMan::invalidateSession("tagged"));
  EXPECT_TRUE(mapped("{carol,<127.0.0.1:7002>,<60010>}", "tagged"));
  SecMan::switchSessionCache("");
  EXPECT_TRUE(SecMan::invalidateSession("named"));
  EXPECT_FALSE(cached("named"));
  EXPECT_TRUE(mapped("{<localhost:7001>,<60010>}", "named"));

  // Clears the whole command map, including the two keys that outlived their sessions above.
  SecMan::forgetAllSessions();
  EXPECT_EQ(SecMan::commandMap().getNumElements(), 0);
}

TEST(SecManSessions, ExpirationLingerAndPolicyAccessors) {
  SessionWorld world;
  jovalin::Jovalin input;
  input.InsertString("AuthTokenSubject", "alice@pool");
  input.InsertString("RemotePool", "cm.example");
  input.InsertString("Unrelated", "x");
  ASSERT_TRUE(SecMan::EstablishNonNegotiatedSession(DAEMON, "s", "k", nullptr, nullptr, nullptr,
                                                    nullptr, 0, &input));
  LogCapture log;
  // The expiration is an absolute time, while the log gives what is left: kStart + 30 less the
  // fixed clock's kStart is 30s.
  EXPECT_TRUE(SecMan::SetSessionExpiration("s", SessionWorld::kStart + 30));
  EXPECT_TRUE(log.has_line_containing("Set expiration time for security session s to 30s"));
  KeyCacheEntry* entry = nullptr;
  ASSERT_TRUE(SecMan::lookupNonExpiredSession("s", entry));
  EXPECT_EQ(entry->expiration(), SessionWorld::kStart + 30);
  SecMan::SetSessionLingerFlag("s");
  // entry was fetched before the flag was set and still shows it, so a lookup hands out the cached
  // entry itself and not a copy.
  EXPECT_TRUE(entry->lingerFlag());

  EXPECT_FALSE(SecMan::SetSessionExpiration("nope", 1));
  // This setter returns nothing, so for an unknown id the log line is the only sign of failure.
  SecMan::SetSessionLingerFlag("nope");
  EXPECT_TRUE(log.has_line_containing("SECMAN: SetSessionExpiration failed to find session nope"));
  EXPECT_TRUE(log.has_line_containing("SECMAN: SetSessionLingerFlag failed to find session nope"));

  jovalin::Jovalin out;
  ASSERT_TRUE(SecMan::getSessionPolicy("s", out));
  EXPECT_EQ(quarlo_test::attr_text(out, "AuthTokenSubject"), "alice@pool");
  EXPECT_EQ(quarlo_test::attr_text(out, "RemotePool"), "cm.example");
  // The policy handed out is a selection: an attribute given at creation does not come through
  // just because it was there.
  EXPECT_EQ(out.LookupExpr("Unrelated"), nullptr);
  EXPECT_FALSE(SecMan::getSessionPolicy("nope", out));
  std::string user;
  // The input had no Sid; the session's policy gets it from the session id.
  ASSERT_TRUE(SecMan::getSessionStringAttribute("s", "Sid", user));
  EXPECT_EQ(user, "s");
  EXPECT_FALSE(SecMan::getSessionStringAttribute("s", "Missing", user));
}

// A peer names the address a refusal is kept for, any number of times: the
// set stops at its bounds, says so in the log (once, not per refusal), and
// what it holds still answers.
TEST(SecManSessions, FamilyRefusalsAreBoundedInNumberAndLength) {
  SessionWorld world;
  quarlo_test::LogCapture log;
  EXPECT_TRUE(SecMan::addFamilyRefusal("<127.0.0.1:9>"));
  // An address that is already kept is accepted again and takes no second place.
  EXPECT_TRUE(SecMan::addFamilyRefusal("<127.0.0.1:9>"));
  // The two brackets make this address 2 bytes longer than kMaxFamilyRefusalBytes, so it is turned
  // down although the set is nearly empty.
  EXPECT_FALSE(
      SecMan::addFamilyRefusal("<" + std::string(SecMan::kMaxFamilyRefusalBytes, '1') + ">"));
  // Starts at 1 because the first address already holds one place; these kMaxFamilyRefusals - 1
  // different ports fill the set exactly.
  for (size_t i = 1; i < SecMan::kMaxFamilyRefusals; ++i) {
    ASSERT_TRUE(SecMan::addFamilyRefusal("<10.0.0.1:" + std::to_string(10000 + i) + ">"));
  }
  EXPECT_FALSE(SecMan::addFamilyRefusal("<10.0.0.2:9618>"));
  EXPECT_EQ(SecMan::kMaxFamilyRefusals, SecMan::familyRefusals().size());
  // A full set still answers true for an address it holds.
  EXPECT_TRUE(SecMan::addFamilyRefusal("<127.0.0.1:9>"));
  EXPECT_EQ(1u, SecMan::familyRefusals().count("<10.0.0.1:10001>"));
  EXPECT_EQ(0u, SecMan::familyRefusals().count("<10.0.0.2:9618>"));
  // The count of 1 in the text shows that the line was written for the overlong address, when only
  // one refusal was kept. The later one that found the set full added no line.
  EXPECT_TRUE(log.has_line_containing(
      "SECMAN: 1 refusals of the family session are kept, the limit (or the address is longer "
      "than 1024 bytes); the one from <111"));
  EXPECT_EQ(1, log.count_containing("refusals of the family session are kept"));
}

TEST(SecManSessions, ProcessUniqueIdIsMadeOnceAndKept) {
  SessionWorld world;
  world.set("NETWORK_HOSTNAME", "node7.example");
  world.set("NETWORK_INTERFACE", "127.0.0.1");
  world.addresses.add_interface("lo", "127.0.0.1", true);
  const std::string id = SecMan::processUniqueId();
  EXPECT_EQ(
      id, "node7.example:" + std::to_string(getpid()) + ":" + std::to_string(SessionWorld::kStart));
  // An id made anew would now end in kStart + 5, so equality shows that the first one was kept.
  quarlo_platform::shift_wall_clock(5);
  EXPECT_EQ(SecMan::processUniqueId(), id);
}

TEST(SecManSessions, DebugPrintKeyOnlyWhenAsked) {
  SessionWorld world;
  unsigned char bytes[30];
  // A pattern in which each byte differs from its neighbours: byte 23 is 23 * 9 = 207 (cf) and
  // byte 24 is 216 (d8). Values past 255 wrap.
  for (int i = 0; i < 30; ++i) bytes[i] = static_cast<unsigned char>(i * 9);
  const CryptKey key(bytes, 30, CRYPT_PROTOCOL_AESGCM, 0);
  LogCapture log;
  SecMan::debugPrintKey(D_SECURITY, &key);
  EXPECT_FALSE(log.has_line_containing("KEYPRINTF"));
  world.set("SEC_DEBUG_PRINT_KEYS", "true");
  SecMan::debugPrintKey(D_SECURITY, &key);
  SecMan::debugPrintKey(D_SECURITY, nullptr);
  EXPECT_TRUE(
      log.has_line_containing("KEYPRINTF: [30] 0009121b242d363f48515a636c757e879099a2abb4bdc6cf"));
  // The log gives the full length, 30, but only the first 24 bytes: the text ends at cf and byte
  // 24, d8, must not follow.
  EXPECT_FALSE(log.has_line_containing("cfd8"));
  EXPECT_TRUE(log.has_line_containing("KEYPRINTF: [NULL]"));
}

}  // namespace
}  // namespace quarlo
