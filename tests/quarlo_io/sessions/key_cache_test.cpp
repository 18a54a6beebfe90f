// The session key cache: entries, the index by address and by process, and
// the record-merge routines of the security manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quarlo_io/security/policy_record_merge.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/string_list.h"
#include "quarlo_utils/version/version_stamp.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace {

// Exercises session key cache entries, the cache's index by address and by parent process, its
// bounds on incoming sessions, and the routines that merge policy records. Small builders turn
// literals into addresses, policies and entries, and the id helpers take over the lists the cache
// returns so that tests can compare plain containers. The wall clock and the incoming bounds live
// outside the cache objects, so guard objects set them and put them back when a scope ends. The
// merge tests at the end need no cache and work on bare records.
quarlo_sockaddr address(const char* text) {
  quarlo_sockaddr a;
  EXPECT_TRUE(a.from_sinful(text)) << text;
  return a;
}

// A null argument leaves its attribute out, while ServerPid is inserted in either case, as 0 by
// default. An empty string is not null and does go in, so a test can tell an empty parent id from
// an absent one.
jovalin::Jovalin policy(const char* command_sock = nullptr, const char* parent = nullptr,
                        int pid = 0) {
  jovalin::Jovalin p;
  if (command_sock) p.InsertString("ServerCommandSock", command_sock);
  if (parent) p.InsertString("ParentUniqueID", parent);
  p.InsertInt("ServerPid", pid);
  return p;
}

KeyCacheEntry entry(const char* id, const char* peer, const jovalin::Jovalin& p,
                    int64_t expiration = 0, int lease = 0) {
  // The entry is handed a pointer to this local address, which is gone once the helper returns.
  // That works because the entry keeps a copy of its own.
  const quarlo_sockaddr a = peer ? address(peer) : quarlo_sockaddr();
  return KeyCacheEntry(id, peer ? &a : nullptr, static_cast<const CryptKey*>(nullptr), &p,
                       expiration, lease);
}

// Takes ownership of the list and frees it, so a list must not be passed twice. A null list, the
// cache's answer for a key without sessions, reads as an empty set here; checks that care about
// null compare with nullptr directly. It is a multiset because one id can be listed twice under an
// address.
std::multiset<std::string> ids_of(StringList* list) {
  std::unique_ptr<StringList> owned(list);
  std::multiset<std::string> ids;
  if (!owned) return ids;
  owned->rewind();
  while (const char* id = owned->next()) ids.insert(id);
  return ids;
}

std::string printed_command_sock(const KeyCacheEntry& e) {
  std::string text;
  e.policyAd()->ComputeAttrString("ServerCommandSock", text);
  return text;
}

// Owns and frees the list as ids_of does, but keeps the list's order for checks where the order of
// arrival matters.
std::vector<std::string> ordered_ids(StringList* list) {
  std::unique_ptr<StringList> owned(list);
  std::vector<std::string> ids;
  if (!owned) return ids;
  owned->rewind();
  while (const char* id = owned->next()) ids.emplace_back(id);
  return ids;
}

// Holds the wall clock at one second for a scope. The destructor lets it run again even when a
// failed ASSERT leaves the test early.
class ClockReset {
 public:
  explicit ClockReset(int64_t now) { quarlo_platform::fix_wall_clock(now); }
  ~ClockReset() { quarlo_platform::reset_wall_clock(); }
};

// The effective expiration is the earlier of the two times, with 0 meaning no limit rather than
// the earliest time: 1000 and 900 give 900 by lease, while 1000 and 0 give 1000 by lifetime. With
// both at 0 the reason is an empty string, not null.
TEST(KeyCacheEntry, EffectiveExpirationAndReason) {
  const struct {
    int64_t expiration;
    int64_t lease_expiration;
    int64_t effective;
    const char* reason;
  } cases[] = {
      {1000, 900, 900, "lease"},
      {1000, 1100, 1000, "lifetime"},
      {0, 0, 0, ""},
      {0, 900, 900, "lease"},
      {1000, 0, 1000, "lifetime"},
      // Past 2038: times are 64-bit.
      {4102444800LL, 0, 4102444800LL, "lifetime"},
  };
  // An entry takes a lease interval, not an end time, and counts it from the clock. For a lease
  // end of 900 the clock is held at 800 and the interval is 100. Without a lease the interval is
  // 0, and the lease end stays 0 although the clock reads 5.
  for (const auto& c : cases) {
    // The lease interval that puts the lease expiration where the case wants it.
    ClockReset clock(c.lease_expiration ? c.lease_expiration - 100 : 5);
    const jovalin::Jovalin p = policy();
    KeyCacheEntry e("s", nullptr, static_cast<const CryptKey*>(nullptr), &p, c.expiration,
                    c.lease_expiration ? 100 : 0);
    EXPECT_EQ(e.leaseExpiration(), c.lease_expiration);
    EXPECT_EQ(e.effectiveExpiration(), c.effective) << c.expiration << "/" << c.lease_expiration;
    EXPECT_STREQ(e.expirationReason(), c.reason) << c.expiration << "/" << c.lease_expiration;
  }
}

// Passing a key list hands the keys over: the caller's list is empty afterwards. Copies then have
// to duplicate what the entry points to, or two entries would share one id, address, policy and
// set of keys.
TEST(KeyCacheEntry, KeysPreferenceAndDeepCopies) {
  const unsigned char bytes[4] = {1, 2, 3, 4};
  KeyCacheEntry::KeyList keys;
  keys.emplace_back(new CryptKey(bytes, 4, CRYPT_PROTOCOL_AESGCM, 0));
  // This key takes just the first 2 of the 4 bytes, so the key length tells which key is
  // preferred: 4 for AESGCM, 2 for Blowfish.
  keys.emplace_back(new CryptKey(bytes, 2, CRYPT_PROTOCOL_BLOWFISH, 0));
  const jovalin::Jovalin p = policy("<10.0.0.1:9618>");
  const quarlo_sockaddr a = address("<127.0.0.1:4000>");
  KeyCacheEntry e("sid", &a, keys, &p, 50, 0);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(e.preferredProtocol(), CRYPT_PROTOCOL_AESGCM);
  EXPECT_EQ(e.preferredKey()->key_length(), 4);

  // A cipher without a key is refused and the old preference kept.
  EXPECT_FALSE(e.choosePreferredProtocol(CRYPT_PROTOCOL_3DES));
  EXPECT_EQ(e.preferredProtocol(), CRYPT_PROTOCOL_AESGCM);
  EXPECT_TRUE(e.choosePreferredProtocol(CRYPT_PROTOCOL_BLOWFISH));
  EXPECT_EQ(e.preferredKey()->key_length(), 2);
  // The flag and the preferred cipher are both changed from their first state before copying, so a
  // copy that fell back to defaults would show.
  e.setLingerFlag(true);

  KeyCacheEntry copy(e);
  // The assignment target starts with another id, no address, no keys and expiration 1, so a
  // member that assignment failed to replace is caught below.
  KeyCacheEntry assigned("other", nullptr, static_cast<const CryptKey*>(nullptr), &p, 1, 1);
  assigned = e;
  for (const KeyCacheEntry* c : {&copy, &assigned}) {
    EXPECT_STREQ(c->sessionId(), "sid");
    // Equal text at different pointers shows that the id was duplicated, not shared. The address
    // and the AESGCM key get the same pair of checks.
    EXPECT_NE(c->sessionId(), e.sessionId());
    EXPECT_NE(c->peerAddress(), e.peerAddress());
    EXPECT_EQ(c->peerAddress()->sinful_text(), "<127.0.0.1:4000>");
    EXPECT_NE(c->policyAd(), e.policyAd());
    EXPECT_NE(c->keyForProtocol(CRYPT_PROTOCOL_AESGCM), e.keyForProtocol(CRYPT_PROTOCOL_AESGCM));
    EXPECT_EQ(c->keyForProtocol(CRYPT_PROTOCOL_AESGCM)->key_data()[3], 4);
    EXPECT_EQ(c->preferredProtocol(), CRYPT_PROTOCOL_BLOWFISH);
    EXPECT_TRUE(c->lingerFlag());
    EXPECT_EQ(c->expiration(), 50);
  }
  // A copy outlives its source.
  std::unique_ptr<KeyCacheEntry> survivor;
  {
    // The survivor is a copy of a copy whose source is destroyed at the closing brace. Keys and
    // policy are read after that, so anything still shared with the temporary would be read after
    // it was freed.
    KeyCacheEntry temporary(e);
    survivor = std::make_unique<KeyCacheEntry>(temporary);
  }
  EXPECT_EQ(survivor->keys().size(), 2u);
  EXPECT_EQ(survivor->keyForProtocol(CRYPT_PROTOCOL_BLOWFISH)->key_data()[1], 2);
  EXPECT_EQ(printed_command_sock(*survivor), "<10.0.0.1:9618>");

  // An entry without keys has no preferred cipher.
  KeyCacheEntry keyless("k", nullptr, static_cast<const CryptKey*>(nullptr), &p, 0, 0);
  EXPECT_EQ(keyless.preferredProtocol(), CRYPT_PROTOCOL_NONE);
  EXPECT_EQ(keyless.preferredKey(), nullptr);
}

// A session's peer version stamp is parsed from its policy once, parsed
// again when the policy's text changes, and absent without one.
TEST(KeyCacheEntry, PeerVersionFollowsThePolicyText) {
  const std::string mark = std::string("$") + "QuarloVersion: ";
  jovalin::Jovalin p = policy("<10.0.0.1:9618>");
  p.InsertString("RemoteVersion", mark + "9.1.2 Jan 1 2024 $");
  KeyCacheEntry e("sid", nullptr, static_cast<const CryptKey*>(nullptr), &p, 0, 0);
  const VersionStamp* first = e.peerVersion();
  ASSERT_NE(first, nullptr);
  // The scalar is major * 1000000 + minor * 1000 + the last number, so 9.1.2 becomes 9001002 and
  // 10.0.3 becomes 10000003.
  EXPECT_EQ(first->getScalar(), 9001002);
  EXPECT_EQ(e.peerVersion(), first) << "the same text is not parsed again";

  // The stamp behind first comes from the old text. After this edit it is not read again; the
  // entry is asked anew.
  e.policyAd()->InsertString("RemoteVersion", mark + "10.0.3 Feb 2 2025 $");
  ASSERT_NE(e.peerVersion(), nullptr);
  EXPECT_EQ(e.peerVersion()->getScalar(), 10000003);
  const KeyCacheEntry copy(e);
  ASSERT_NE(copy.peerVersion(), nullptr);
  EXPECT_NE(copy.peerVersion(), e.peerVersion());
  EXPECT_EQ(copy.peerVersion()->getScalar(), 10000003);

  // An empty version text counts as no version and gives null, not a stamp full of zeros. It is
  // checked apart from deletion because here the attribute still exists.
  e.policyAd()->InsertString("RemoteVersion", "");
  EXPECT_EQ(e.peerVersion(), nullptr);
  e.policyAd()->DeleteAttr("RemoteVersion");
  EXPECT_EQ(e.peerVersion(), nullptr);
}

// An exchange holds the session's policy, and what was read of it, for as
// long as it runs: an edit of the entry's policy meanwhile goes to a copy of
// the entry's own, which is read again; the exchange keeps what it started
// with.
TEST(KeyCacheEntry, AnEditWhileAnExchangeHoldsThePolicyLeavesTheHeldRecord) {
  jovalin::Jovalin p = policy("<10.0.0.1:9618>");
  p.InsertString("User", "first@domain");
  p.InsertString("LimitAuthorization", "READ");
  KeyCacheEntry e("sid", nullptr, static_cast<const CryptKey*>(nullptr), &p, 0, 0);
  // policyRecord just looks at the record, while policyAd hands it out for editing and may first
  // put a copy in its place. Comparing the two pointers shows whether such a copy was made.
  const jovalin::Jovalin* alone = e.policyRecord();
  EXPECT_EQ(e.policyAd(), alone) << "nobody holds it: edited in place";

  std::shared_ptr<const ResumedPolicy> held = e.resumedPolicy();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->record.get(), alone) << "held without a copy";
  EXPECT_EQ(e.resumedPolicy(), held) << "read once";
  EXPECT_EQ(held->user, "first@domain");
  EXPECT_TRUE(held->limited);
  EXPECT_EQ(held->limit_authorization, "READ");
  EXPECT_EQ(held->server_command_sock, "<10.0.0.1:9618>");

  // Because held shares the record, policyAd makes a copy before this insert. Without that, the
  // running exchange would see its user turn from first@domain into second@domain midway.
  e.policyAd()->InsertString("User", "second@domain");
  std::string user;
  ASSERT_TRUE(held->record->ComputeAttrString("User", user));
  EXPECT_EQ(user, "first@domain");
  EXPECT_EQ(held->user, "first@domain");
  EXPECT_NE(e.policyRecord(), held->record.get());
  EXPECT_EQ(e.resumedPolicy()->user, "second@domain");
  EXPECT_EQ(e.resumedPolicy()->server_command_sock, "<10.0.0.1:9618>") << "the copy keeps the rest";

  // The readings returned by the calls above were dropped at once, and the one the entry caches
  // for itself does not count as a holder, so policyAd gives back this same record.
  const jovalin::Jovalin* edited = e.policyRecord();
  held.reset();
  EXPECT_EQ(e.policyAd(), edited) << "let go: edited in place again";
  // The deletion has to lead to a fresh reading. With the cached one, a limit no longer in the
  // policy would still be reported.
  e.policyAd()->DeleteAttr("LimitAuthorization");
  EXPECT_FALSE(e.resumedPolicy()->limited);
}

TEST(KeyCache, IndexByAddressCommandSocketAndProcess) {
  KeyCache cache;
  ASSERT_TRUE(cache.addSession(entry("a", "<10.0.0.1:100>", policy("<10.0.0.9:9618>", "P", 7))));
  ASSERT_TRUE(cache.addSession(entry("b", "<10.0.0.2:200>", policy("<10.0.0.9:9618>", "P", 8))));
  // Peer address equal to the command address: listed twice under it.
  ASSERT_TRUE(cache.addSession(entry("c", "<10.0.0.3:300>", policy("<10.0.0.3:300>"))));
  // No process key for pid 0 or an empty parent id.
  ASSERT_TRUE(cache.addSession(entry("d", nullptr, policy(nullptr, "P", 0))));
  ASSERT_TRUE(cache.addSession(entry("e", nullptr, policy(nullptr, "", 9))));
  EXPECT_EQ(cache.sessionCount(), 5);

  // Sessions of one key are listed in the order they came.
  EXPECT_EQ(ordered_ids(cache.sessionIdsForAddress("<10.0.0.9:9618>")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids_of(cache.sessionIdsForAddress("<10.0.0.1:100>")),
            (std::multiset<std::string>{"a"}));
  EXPECT_EQ(ids_of(cache.sessionIdsForAddress("<10.0.0.3:300>")),
            (std::multiset<std::string>{"c", "c"}));
  EXPECT_EQ(ids_of(cache.sessionIdsForProcess("P", 7)), (std::multiset<std::string>{"a"}));
  EXPECT_EQ(cache.sessionIdsForProcess("P", 0), nullptr);
  EXPECT_EQ(cache.sessionIdsForProcess("", 9), nullptr);
  // Entry e has an empty parent id and pid 9. It must not be reachable through a parent id spelled
  // like the two run together.
  EXPECT_EQ(cache.sessionIdsForProcess(".9", 0), nullptr);
  // An empty or null address is answered like an unknown one, with null. Callers have to test for
  // null before walking the list.
  EXPECT_EQ(cache.sessionIdsForAddress(""), nullptr);
  EXPECT_EQ(cache.sessionIdsForAddress(nullptr), nullptr);
  EXPECT_EQ(cache.sessionIdsForAddress("<10.0.0.4:1>"), nullptr);

  // Removing one of two sessions of a command address leaves the other.
  EXPECT_TRUE(cache.removeSession("a"));
  EXPECT_EQ(ids_of(cache.sessionIdsForAddress("<10.0.0.9:9618>")),
            (std::multiset<std::string>{"b"}));
  EXPECT_EQ(cache.sessionIdsForAddress("<10.0.0.1:100>"), nullptr);
  EXPECT_EQ(cache.sessionIdsForProcess("P", 7), nullptr);
  // The doubly listed entry goes from both places under its key.
  EXPECT_TRUE(cache.removeSession("c"));
  EXPECT_EQ(cache.sessionIdsForAddress("<10.0.0.3:300>"), nullptr);
  // Removing an id that is already gone returns false and changes nothing: five sessions less a
  // and c leave 3.
  EXPECT_FALSE(cache.removeSession("c"));
  EXPECT_EQ(cache.sessionCount(), 3);
}

// addSession refuses a taken id instead of replacing the entry, so callers have to look at its
// result. The two entries differ in expiration, peer and command address, so the values found tell
// which one stayed.
TEST(KeyCache, DuplicateIdKeepsTheFirstEntry) {
  KeyCache cache;
  ASSERT_TRUE(cache.addSession(entry("s", "<10.0.0.1:1>", policy("<10.0.0.5:5>"), 100)));
  EXPECT_FALSE(cache.addSession(entry("s", "<10.0.0.2:2>", policy("<10.0.0.6:6>"), 200)));
  KeyCacheEntry* found = nullptr;
  ASSERT_TRUE(cache.findById("s", found));
  EXPECT_EQ(found->expiration(), 100);
  EXPECT_EQ(found->peerAddress()->sinful_text(), "<10.0.0.1:1>");
  // The refused copy left nothing in the index.
  EXPECT_EQ(cache.sessionIdsForAddress("<10.0.0.6:6>"), nullptr);
  EXPECT_EQ(cache.sessionIdsForAddress("<10.0.0.2:2>"), nullptr);
  EXPECT_FALSE(cache.findById("t", found));
}

// The source is cleared before the checks, so a copy that shared its entries or index would come
// up empty or read freed memory. The target starts with a session of its own, which assignment
// must drop rather than merge.
TEST(KeyCache, CopiesAreDeepAndAssignmentReplaces) {
  KeyCache source;
  source.addSession(entry("x", "<10.0.0.1:1>", policy("<10.0.0.5:5>", "P", 3)));
  KeyCache target;
  target.addSession(entry("old", "<10.0.0.2:2>", policy()));
  target = source;
  KeyCache copy(source);
  source.clear();
  EXPECT_EQ(source.sessionCount(), 0);
  for (KeyCache* c : {&target, &copy}) {
    EXPECT_EQ(c->sessionCount(), 1);
    KeyCacheEntry* found = nullptr;
    EXPECT_FALSE(c->findById("old", found));
    ASSERT_TRUE(c->findById("x", found));
    EXPECT_EQ(ids_of(c->sessionIdsForProcess("P", 3)), (std::multiset<std::string>{"x"}));
    EXPECT_EQ(ids_of(c->sessionIdsForAddress("<10.0.0.5:5>")), (std::multiset<std::string>{"x"}));
  }
}

// The incoming-session bounds for one test, the defaults again afterwards.
class IncomingLimits {
 public:
  // All knobs are cleared first, so other knobs a test needs must be inserted after this object is
  // made. configureIncomingLimits has to follow the knob changes, here and in the destructor, or
  // the bounds in force would not match the configuration.
  IncomingLimits(const char* in_all, const char* per_peer) {
    clear_config_knobs();
    insert_config_knob("SEC_MAX_INCOMING_SESSIONS", in_all);
    insert_config_knob("SEC_MAX_INCOMING_SESSIONS_PER_PEER", per_peer);
    KeyCache::configureIncomingLimits();
  }
  ~IncomingLimits() {
    clear_config_knobs();
    KeyCache::configureIncomingLimits();
  }
};

// Walks the cache without looking sessions up by id, because findById counts as a use and would
// change which session gives way next.
std::set<std::string> cached_ids(const KeyCache& cache) {
  std::set<std::string> ids;
  cache.forEachSession([&](const KeyCacheEntry& e) { ids.insert(e.sessionId()); });
  return ids;
}

// Past a bound the least recently used incoming session gives way: the
// peer's own past its bound, else the cache's. Sessions that did not come
// in by a handshake are neither counted nor given up.
TEST(KeyCache, IncomingSessionsGiveWayLeastRecentlyUsedFirst) {
  // The bounds are 4 in all and 3 per peer. The session own goes in through addSession and is
  // outside both counts, so the cache can hold five sessions.
  const IncomingLimits limits("4", "3");
  quarlo_test::LogCapture log;
  KeyCache cache;
  ASSERT_TRUE(cache.addSession(entry("own", "<10.0.0.1:1>", policy())));
  for (const char* id : {"a1", "a2", "a3"}) {
    ASSERT_TRUE(cache.addIncomingSession(entry(id, nullptr, policy()), "10.0.0.1"));
  }
  KeyCacheEntry* found = nullptr;
  ASSERT_TRUE(cache.findById("a1", found));  // a1 is used: a2 is the oldest unused

  // The peer already holds 3, so a2 gives way although the cache's total of 3 is still below 4.
  ASSERT_TRUE(cache.addIncomingSession(entry("a4", nullptr, policy()), "10.0.0.1"));
  EXPECT_EQ(cached_ids(cache), (std::set<std::string>{"own", "a1", "a3", "a4"}));
  EXPECT_TRUE(
      log.has_line_containing("KEYCACHE: 10.0.0.1 holds 3 incoming sessions, the limit per peer "
                              "(SEC_MAX_INCOMING_SESSIONS_PER_PEER)"));

  // b1 is the fourth incoming session and fits; b2 would be the fifth. The order of use is then
  // a3, a1, a4, b1, since a1 was looked up after a3 came in, so a3 goes even though another peer's
  // session needs the place.
  ASSERT_TRUE(cache.addIncomingSession(entry("b1", nullptr, policy()), "10.0.0.2"));
  ASSERT_TRUE(cache.addIncomingSession(entry("b2", nullptr, policy()), "10.0.0.2"));
  EXPECT_EQ(cached_ids(cache), (std::set<std::string>{"own", "a1", "a4", "b1", "b2"}));
  EXPECT_EQ(4, cache.incomingSessionCount());
  EXPECT_TRUE(log.has_line_containing(
      "KEYCACHE: 4 incoming sessions, the limit (SEC_MAX_INCOMING_SESSIONS)"));

  // A taken id gives nothing way; a removed session frees its place.
  EXPECT_FALSE(cache.addIncomingSession(entry("a1", nullptr, policy()), "10.0.0.1"));
  EXPECT_EQ(5, cache.sessionCount());
  ASSERT_TRUE(cache.removeSession("b1"));
  EXPECT_EQ(3, cache.incomingSessionCount());

  // A copy keeps which sessions came in, in their order of use.
  KeyCache copy(cache);
  EXPECT_EQ(3, copy.incomingSessionCount());
  // The copy starts with a1, a4, b2 in order of use. c1 fills the fourth place and c2 pushes out
  // a1; a copy that lost the order could give up another session.
  ASSERT_TRUE(copy.addIncomingSession(entry("c1", nullptr, policy()), "10.0.0.3"));
  ASSERT_TRUE(copy.addIncomingSession(entry("c2", nullptr, policy()), "10.0.0.3"));
  EXPECT_EQ(cached_ids(copy), (std::set<std::string>{"own", "a4", "b2", "c1", "c2"}));
  // Clearing must reset the incoming count along with the entries, or later arrivals would push
  // sessions out too early.
  cache.clear();
  EXPECT_EQ(0, cache.incomingSessionCount());
}

TEST(KeyCache, ExpiredIdsAndExpireSessionLog) {
  ::setenv("TZ", "UTC", 1);
  // The log line expected at the end prints a local time, so the zone has to be UTC before
  // anything is logged: 1060 seconds are 17 minutes and 40 seconds past midnight.
  quarlo_platform::refresh_time_zone();
  ClockReset clock(1000);
  KeyCache cache;
  cache.addSession(entry("never", nullptr, policy()));
  cache.addSession(entry("past", nullptr, policy(), 999));
  cache.addSession(entry("now", nullptr, policy(), 1000));
  cache.addSession(entry("future", nullptr, policy(), 1001));
  cache.addSession(entry("leased", nullptr, policy(), 0, 60));
  // A session counts as expired from the very second of its expiration: at 1000, the times 999 and
  // 1000 are listed and 1001 is not. An expiration of 0 without a lease is not listed at either
  // time.
  EXPECT_EQ(ids_of(cache.expiredSessionIds()), (std::multiset<std::string>{"past", "now"}));
  // The 60 second lease began at 1000, so it ends exactly at this new time.
  quarlo_platform::fix_wall_clock(1060);
  EXPECT_EQ(ids_of(cache.expiredSessionIds()),
            (std::multiset<std::string>{"past", "now", "future", "leased"}));

  quarlo_test::LogCapture log;
  KeyCacheEntry* found = nullptr;
  ASSERT_TRUE(cache.findById("leased", found));
  // This removes the entry found points to, so found must not be read again until another lookup
  // sets it.
  cache.expireSession(found);
  EXPECT_FALSE(cache.findById("leased", found));
  EXPECT_TRUE(log.has_line_containing(
      "KEYCACHE: Session leased lease expired at Thu Jan  1 00:17:40 1970"));
  EXPECT_TRUE(log.has_line_containing("KEYCACHE: Removed leased from key cache."));
}

// A null policy breaks a precondition and is not refused with a return value: the process prints
// the failed condition and exits with code 4. The block runs in a child process, as gtest death
// tests do, so the test program itself goes on.
TEST(KeyCacheDeathTest, EntryWithoutPolicyIsAnInternalError) {
  EXPECT_EXIT(
      {
        KeyCache cache;
        cache.addSession(
            KeyCacheEntry("p", nullptr, static_cast<const CryptKey*>(nullptr), nullptr, 0, 0));
      },
      ::testing::ExitedWithCode(4), "Assertion ERROR on \\(policy\\)");
}

// ---- record merges

std::string printed(const jovalin::Jovalin& record, const char* name) {
  // The string reading is tried first and integers get a leading '#', so the string 2 and the
  // number 2 print differently.
  std::string text;
  if (record.ComputeAttrString(name, text)) return text;
  int32_t n = 0;
  if (record.ComputeAttrInt(name, n)) return "#" + std::to_string(n);
  return record.LookupExpr(name) ? "<other>" : "<absent>";
}

// Four names cover the cases: Inherited is known to the target through its parent alone, Own
// differs between the records, Same is equal in both, and New is missing from the target.
TEST(PolicyRecordMerge, OverwriteChainedParentsSkipEqualAndDirtySwitch) {
  jovalin::Jovalin parent;
  parent.InsertString("Inherited", "parent");
  jovalin::Jovalin target;
  target.SetChainParent(&parent);
  target.InsertString("Own", "target");
  target.InsertInt("Same", 1);
  jovalin::Jovalin source;
  source.InsertString("Inherited", "source");
  source.InsertString("Own", "source");
  source.InsertInt("Same", 1);
  source.InsertString("New", "source");

  // Without overwrite, names the target resolves (its parent's too) stay.
  mergeRecordAttributes(&target, &source, false, false, false);
  EXPECT_EQ(printed(target, "Inherited"), "parent");
  // LookupOwnExpr leaves the parent out, so null shows that the merge wrote no Inherited into the
  // target itself.
  EXPECT_EQ(target.LookupOwnExpr("Inherited"), nullptr);
  EXPECT_EQ(printed(target, "Own"), "target");
  EXPECT_EQ(printed(target, "New"), "source");
  EXPECT_FALSE(target.DirtyTracking());

  // With skip-equal, equal printed lines are not inserted (and not dirtied).
  target.SetDirtyTracking(false);
  // Clears earlier marks so that the checks below see just those of updateRecord. New was copied
  // by the first merge and is now equal on both sides, so it is skipped like Same.
  target.ClearDirtyNames();
  updateRecord(&target, &source);
  EXPECT_EQ(printed(target, "Inherited"), "source");
  EXPECT_EQ(printed(target, "Own"), "source");
  // Tracking was off when updateRecord was called, yet the changed names are marked: it switches
  // tracking on for its own run.
  EXPECT_TRUE(target.IsNameDirty("Own"));
  EXPECT_TRUE(target.IsNameDirty("Inherited"));
  EXPECT_FALSE(target.IsNameDirty("Same"));
  EXPECT_FALSE(target.IsNameDirty("New"));
  EXPECT_FALSE(target.DirtyTracking()) << "the previous switch is restored";

  // Overwrite without skip-equal inserts every name; the switch came in on
  // and stays on.
  target.SetDirtyTracking(true);
  target.ClearDirtyNames();
  mergeRecordAttributes(&target, &source, true, false, false);
  EXPECT_TRUE(target.DirtyTracking());
  EXPECT_FALSE(target.IsNameDirty("Same"));

  // Either record may be null; the check is simply that both calls return.
  mergeRecordAttributes(nullptr, &source, true, true, true);
  mergeRecordAttributes(&target, nullptr, true, true, true);
}

// The result counts the attributes copied: three in the source less Secret make 2. An existing
// value such as Keep is overwritten, and a null record on either side gives 0.
TEST(PolicyRecordMerge, CopyExceptLeavesOutNamesIgnoringCase) {
  jovalin::Jovalin source;
  source.InsertString("Keep", "k");
  source.InsertString("Secret", "s");
  source.InsertInt("Other", 2);
  jovalin::Jovalin target;
  target.InsertString("Keep", "old");
  EXPECT_EQ(copyRecordAttributesExcept(&target, &source, jovalin::NameSet{"SECRET"}, true), 2);
  EXPECT_EQ(printed(target, "Keep"), "k");
  EXPECT_EQ(printed(target, "Secret"), "<absent>");
  EXPECT_EQ(printed(target, "Other"), "#2");
  EXPECT_TRUE(target.IsNameDirty("Keep"));
  EXPECT_FALSE(target.DirtyTracking());
  EXPECT_EQ(copyRecordAttributesExcept(nullptr, &source, {}, false), 0);
  EXPECT_EQ(copyRecordAttributesExcept(&target, nullptr, {}, false), 0);
}

}  // namespace
}  // namespace quarlo
