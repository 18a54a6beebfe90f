// The text form of a session, out of one process and into another, and
// sessions made from it without a handshake.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/version/version_stamp.h"
#include "tests/quarlo_io/security/security_world.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace {

using quarlo_test::attr_text;
using quarlo_test::LogCapture;
using quarlo_test::SecurityWorld;
using Bytes = std::vector<unsigned char>;

// Tests how a cached session's policy is written out as bracketed text, read back into another
// policy, and used to create sessions without a handshake. Export finds its session by id in the
// process-wide cache, import adds to a policy record it is given, and
// EstablishNonNegotiatedSession combines import with key derivation, caching and the mapping of
// commands to the session. All tests but the death test start with an ExportWorld, which clears
// the shared session state and holds the clock at this second, so expirations can be compared
// exactly. Expected keys are computed apart from the session code, directly with OpenSSL.
constexpr int64_t kNow = 1700000000;

// Adds a fixed clock to the fresh security state of its base. The destructor lets the clock run
// again even when a failed ASSERT ends the test early.
class ExportWorld : public SecurityWorld {
 public:
  ExportWorld() { quarlo_platform::fix_wall_clock(kNow); }
  ~ExportWorld() { quarlo_platform::reset_wall_clock(); }
};

// Caches a session whose policy is exactly the given record.
void cache_session(const char* id, const jovalin::Jovalin& policy) {
  // The entry gets no address, key or expiration, since the export tests look at the policy alone.
  // A failed ASSERT below leaves just this helper; the calling test goes on.
  const KeyCacheEntry entry(id, nullptr, static_cast<const CryptKey*>(nullptr), &policy, 0, 0);
  ASSERT_TRUE(SecMan::sessionCache()->addSession(entry));
}

// The id x is used again on each call, and the cache refuses a taken id, so the earlier session
// has to go first. On the first call there is none, and the removal just returns false. The last
// policy stays cached as x after the call, and the append check relies on that.
std::string exported(const jovalin::Jovalin& policy) {
  SecMan::sessionCache()->removeSession("x");
  cache_session("x", policy);
  MyString out;
  EXPECT_TRUE(SecMan::ExportSecSessionInfo("x", out));
  return out.c_str();
}

// Secret shows that attributes are picked for export, not copied wholesale. A list of several
// ciphers goes out twice: one name as CryptoMethods and the whole list, joined by dots, as
// CryptoMethodsList. A single cipher needs no list, and an empty value leaves both out.
TEST(SessionExport, AttributesCipherListsAndShortVersion) {
  ExportWorld world;
  jovalin::Jovalin policy;
  policy.InsertString("CryptoMethods", "AES,BLOWFISH");
  policy.InsertString("Secret", "never exported");
  EXPECT_EQ(exported(policy), "[CryptoMethods=\"BLOWFISH\";CryptoMethodsList=\"AES.BLOWFISH\";]");

  const struct {
    const char* methods;
    // Null leaves RemoteVersion out of the policy, and then no ShortVersion is written. A text
    // that cannot be read as a stamp still gives one, with -1 for each number.
    const char* remote_version;
    const char* expected;
  } cases[] = {
      {"AES", nullptr, "[CryptoMethods=\"AES\";]"},
      {"", nullptr, "[]"},
      // No name in the list is known: the first item stands for it.
      {"FOO,BAR", nullptr, "[CryptoMethods=\"FOO\";CryptoMethodsList=\"FOO.BAR\";]"},
      {"AES", "$QuarloVersion: 10.2.3 Jan 1 2024 $",
       "[CryptoMethods=\"AES\";ShortVersion=\"10.2.3\";]"},
      {"AES", "not a stamp", "[CryptoMethods=\"AES\";ShortVersion=\"-1.-1.-1\";]"},
  };
  for (const auto& c : cases) {
    jovalin::Jovalin p;
    p.InsertString("CryptoMethods", c.methods);
    if (c.remote_version) p.InsertString("RemoteVersion", c.remote_version);
    EXPECT_EQ(exported(p), c.expected) << c.methods;
  }

  jovalin::Jovalin full;
  full.InsertString("Integrity", "YES");
  full.InsertString("Encryption", "NO");
  // Integers go out without quotes, and this one does not fit in 32 bits. The comma in
  // ValidCommands stays as it is, unlike those of the cipher list.
  full.InsertInt64("SessionExpires", 4102444800LL);
  full.InsertString("ValidCommands", "60010,60014");
  EXPECT_EQ(exported(full),
            "[Integrity=\"YES\";Encryption=\"NO\";SessionExpires=4102444800;"
            "ValidCommands=\"60010,60014\";]");

  // An export appends to what the caller has.
  MyString out("prefix:");
  ASSERT_TRUE(SecMan::ExportSecSessionInfo("x", out));
  EXPECT_EQ(std::string(out.c_str()).rfind("prefix:[Integrity=", 0), 0u);
}

// A semicolon ends an item in the exported text, so this ValidCommands could read back as a
// shorter command list plus an Encryption attribute of its own. Export refuses the whole session
// and leaves the caller's text untouched.
TEST(SessionExport, ValueWithSemicolonOrUnknownSessionFails) {
  ExportWorld world;
  LogCapture log;
  jovalin::Jovalin policy;
  policy.InsertString("ValidCommands", "60010;Encryption=\"NO\"");
  cache_session("evil", policy);
  MyString out("kept");
  EXPECT_FALSE(SecMan::ExportSecSessionInfo("evil", out));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(log.has_line_containing("evil"));
  jovalin::Jovalin list;
  // The cipher list is rewritten with dots on its way out rather than copied, so the refusal is
  // checked for it separately.
  list.InsertString("CryptoMethods", "AES,BLOW;FISH");
  cache_session("evil-list", list);
  EXPECT_FALSE(SecMan::ExportSecSessionInfo("evil-list", out));

  EXPECT_FALSE(SecMan::ExportSecSessionInfo("missing", out));
  EXPECT_TRUE(
      log.has_line_containing("SECMAN: ExportSecSessionInfo failed to find session missing"));
}

// Import adds to a policy and leaves what it does not name, such as Authentication.
// CryptoMethodsList, its dots turned into commas, takes the place of the single CryptoMethods and
// is not kept under its own name. ShortVersion becomes a full stamp in RemoteVersion, with a
// missing number read as 0: 10.2 gives 10.2.0.
TEST(SessionImport, TextsAndWhatTheyLeaveInThePolicy) {
  ExportWorld world;
  const struct {
    const char* text;
    // Null, an empty text and an empty pair of brackets succeed and add nothing. Any other text
    // needs both brackets.
    bool ok;
    const char* crypto;
    const char* encryption;
    const char* remote_version;
  } cases[] = {
      {"[CryptoMethods=\"BLOWFISH\";CryptoMethodsList=\"AES.BLOWFISH\";]", true, "AES,BLOWFISH",
       "<absent>", "<absent>"},
      {"[Encryption=\"YES\"]", true, "<absent>", "YES", "<absent>"},
      {"[;;Encryption=\"YES\";;]", true, "<absent>", "YES", "<absent>"},
      {"[ShortVersion=\"10.2\";]", true, "<absent>", "<absent>",
       "$QuarloVersion: 10.2.0 ExportedSessionInfo $"},
      {"[]", true, "<absent>", "<absent>", "<absent>"},
      {"", true, "<absent>", "<absent>", "<absent>"},
      {nullptr, true, "<absent>", "<absent>", "<absent>"},
      {"Encryption=\"YES\"", false, "<absent>", "<absent>", "<absent>"},
      {"[Encryption=\"YES\"", false, "<absent>", "<absent>", "<absent>"},
      {"[", false, "<absent>", "<absent>", "<absent>"},
      {"]", false, "<absent>", "<absent>", "<absent>"},
      // One bad item spoils the whole text: nothing before it is taken.
      {"[Encryption=\"YES\";bad item;]", false, "<absent>", "<absent>", "<absent>"},
      {"[Encryption=(;]", false, "<absent>", "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text ? c.text : "(null)";
    jovalin::Jovalin policy;
    policy.InsertString("Authentication", "NO");
    EXPECT_EQ(SecMan::ImportSecSessionInfo(c.text, policy), c.ok) << shown;
    EXPECT_EQ(attr_text(policy, "CryptoMethods"), c.crypto) << shown;
    EXPECT_EQ(attr_text(policy, "Encryption"), c.encryption) << shown;
    EXPECT_EQ(attr_text(policy, "RemoteVersion"), c.remote_version) << shown;
    EXPECT_EQ(attr_text(policy, "CryptoMethodsList"), "<absent>") << shown;
    EXPECT_EQ(attr_text(policy, "Authentication"), "NO") << shown;
    // One for Authentication, plus one for each column that does not start with the '<' of
    // <absent>. For the Blowfish row that makes 2, and for a failed import 1, so an extra
    // attribute left behind is noticed even though no column names it.
    EXPECT_EQ(policy.size(),
              1u + (c.crypto[0] != '<') + (c.encryption[0] != '<') + (c.remote_version[0] != '<'))
        << shown;
  }

  LogCapture log;
  jovalin::Jovalin policy;
  // A bad item and missing brackets are logged differently. The first message names the item that
  // failed as well as the whole text, so a=1 is not blamed.
  EXPECT_FALSE(SecMan::ImportSecSessionInfo("[a=1;b=(]", policy));
  EXPECT_TRUE(log.has_line_containing(
      "ImportSecSessionInfo: invalid imported session info: 'b=(' in [a=1;b=(]"));
  EXPECT_FALSE(SecMan::ImportSecSessionInfo("no brackets", policy));
  EXPECT_TRUE(log.has_line_containing("ImportSecSessionInfo: invalid session info: no brackets"));
}

TEST(SessionImport, HostileTexts) {
  ExportWorld world;
  // A megabyte-long value and control characters travel intact.
  std::string commands(1 << 20, '7');
  // Three more characters, a comma, a tab and the byte 1, bring the value to 1048576 + 3.
  commands += ",\t\x01";
  const std::string text = "[ValidCommands=\"" + commands + "\";]";
  jovalin::Jovalin policy;
  ASSERT_TRUE(SecMan::ImportSecSessionInfo(text.c_str(), policy));
  std::string value;
  ASSERT_TRUE(policy.ComputeAttrString("ValidCommands", value));
  EXPECT_EQ(value.size(), (1u << 20) + 3);
  EXPECT_EQ(value.substr(value.size() - 3), ",\t\x01");
  jovalin::Jovalin again;
  // Exports the imported policy and imports the result, so the long value has to come through both
  // directions unchanged.
  ASSERT_TRUE(SecMan::ImportSecSessionInfo(exported(policy).c_str(), again));
  std::string round_trip;
  ASSERT_TRUE(again.ComputeAttrString("ValidCommands", round_trip));
  // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both megabyte-long
  // strings.
  EXPECT_TRUE(round_trip == value);

  // A version that lies about its numbers is held at the int's limits and
  // never read as a real version.
  jovalin::Jovalin lied;
  ASSERT_TRUE(SecMan::ImportSecSessionInfo("[ShortVersion=\"99999999999999999999.-5.x\";]", lied));
  std::string remote;
  ASSERT_TRUE(lied.ComputeAttrString("RemoteVersion", remote));
  EXPECT_FALSE(VersionStamp(remote.c_str()).isAtLeast(6, 0, 0)) << remote;
}

// The trip does not keep everything: of the version stamp just the three numbers survive, with
// ExportedSessionInfo in place of the date and build id. The cipher list keeps its order, although
// CryptoMethods in the text names a single cipher.
TEST(SessionImport, ExportedTextReadsBackIntoAnotherPolicy) {
  ExportWorld world;
  jovalin::Jovalin policy;
  policy.InsertString("CryptoMethods", "AES,BLOWFISH,3DES");
  policy.InsertString("Integrity", "YES");
  policy.InsertInt64("SessionExpires", kNow + 100);
  policy.InsertString("ValidCommands", "1 2,3");
  policy.InsertString("RemoteVersion", "$QuarloVersion: 9.0.20 Nov 15 2023 BuildID: 1 $");
  const std::string text = exported(policy);
  jovalin::Jovalin imported;
  ASSERT_TRUE(SecMan::ImportSecSessionInfo(text.c_str(), imported));
  EXPECT_EQ(attr_text(imported, "CryptoMethods"), "AES,BLOWFISH,3DES");
  EXPECT_EQ(attr_text(imported, "Integrity"), "YES");
  EXPECT_EQ(attr_text(imported, "ValidCommands"), "1 2,3");
  EXPECT_EQ(attr_text(imported, "RemoteVersion"), "$QuarloVersion: 9.0.20 ExportedSessionInfo $");
  int64_t expires = 0;
  // The exact lookup makes sure the end time comes back as an integer rather than as text.
  EXPECT_TRUE(imported.ComputeAttrInt64Exact("SessionExpires", expires));
  EXPECT_EQ(expires, kNow + 100);
}

// ---- sessions without a handshake

Bytes hkdf(const std::string& secret, size_t n) {
  // Derives n bytes from the secret with HKDF over SHA-256. The salt and info lengths, 8 and 6,
  // leave out the terminating zero. Both texts have to match those used by the session code, or
  // each comparison with this result fails.
  Bytes out(n);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>("tolvexar"), 8);
  EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(secret.data()),
                             static_cast<int>(secret.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>("keygen"), 6);
  // Goes in as the room in the buffer, which for HKDF is also the number of bytes to derive.
  size_t length = n;
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &length), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The key expected for Blowfish and 3DES outside FIPS mode: the 16-byte digest of the secret text.
Bytes md5(const std::string& text) {
  Bytes out(16);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_md5(), nullptr);
  return out;
}

// Gives an empty result when the entry has no key for the protocol. Two missing keys therefore
// compare equal, so a check of one end against the other needs a known value beside it.
Bytes key_bytes(const KeyCacheEntry& entry, int protocol) {
  const CryptKey* key = entry.keyForProtocol(protocol);
  if (key == nullptr) return {};
  return Bytes(key->key_data(), key->key_data() + key->key_length());
}

// The entry belongs to the cache and the pointer holds just until it is removed or replaced, so
// tests look the session up again after a call that may change it. An unknown id gives null.
const KeyCacheEntry* session(const char* id) {
  KeyCacheEntry* entry = nullptr;
  return SecMan::sessionCache()->findById(id, entry) ? entry : nullptr;
}

constexpr const char kThreeCiphers[] =
    "[CryptoMethods=\"BLOWFISH\";CryptoMethodsList=\"AES.BLOWFISH.3DES\";]";

// Two named caches stand for two processes; a single cache would refuse the second session with
// the same id. Both ends get nothing but the same secret and cipher list, so equal keys mean that
// no key has to travel between them.
TEST(NonNegotiatedSession, BothEndsDeriveTheSameKeys) {
  ExportWorld world;
  const std::string secret = "shared private key text";
  Bytes aes[2];
  Bytes blowfish[2];
  const char* tags[2] = {"parent", "child"};
  LogCapture everything;
  for (int i = 0; i < 2; ++i) {
    SecMan::switchSessionCache(tags[i]);
    ASSERT_TRUE(SecMan::EstablishNonNegotiatedSession(DAEMON, "sid", secret.c_str(), kThreeCiphers,
                                                      nullptr, nullptr, nullptr, 0, nullptr));
    const KeyCacheEntry* entry = session("sid");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->keys().size(), 3u);
    EXPECT_EQ(entry->preferredProtocol(), CRYPT_PROTOCOL_AESGCM);
    aes[i] = key_bytes(*entry, CRYPT_PROTOCOL_AESGCM);
    blowfish[i] = key_bytes(*entry, CRYPT_PROTOCOL_BLOWFISH);
    EXPECT_EQ(key_bytes(*entry, CRYPT_PROTOCOL_3DES), md5(secret));
    // The session's policy holds the list under CryptoMethodsList with commas, whereas a plain
    // import leaves no attribute of that name.
    EXPECT_EQ(attr_text(*entry->policyAd(), "CryptoMethodsList"), "AES,BLOWFISH,3DES");
  }
  EXPECT_EQ(aes[0], aes[1]);
  EXPECT_EQ(blowfish[0], blowfish[1]);
  // Agreement between the ends would also hold if both derived the same wrong key or none, so each
  // key is compared with a value computed here: 32 HKDF bytes for AES, the MD5 digest for
  // Blowfish.
  EXPECT_EQ(aes[0], hkdf(secret, 32));
  EXPECT_EQ(blowfish[0], md5(secret));
  // The private key text is a secret: no log line carries it.
  EXPECT_GT(everything.lines().size(), 5u);
  // The line count checked just before keeps this from passing merely because nothing was
  // captured.
  EXPECT_FALSE(everything.has_line_containing("shared private"));

  // FIPS: the older ciphers take the first 16 of 24 derived bytes.
  world.set("FIPS", "true");
  // A third cache is needed because sid is already taken in the other two.
  SecMan::switchSessionCache("fips");
  LogCapture log;
  ASSERT_TRUE(SecMan::EstablishNonNegotiatedSession(DAEMON, "sid", secret.c_str(), kThreeCiphers,
                                                    nullptr, nullptr, nullptr, 0, nullptr));
  const Bytes derived24 = hkdf(secret, 24);
  EXPECT_EQ(key_bytes(*session("sid"), CRYPT_PROTOCOL_BLOWFISH),
            Bytes(derived24.begin(), derived24.begin() + 16));
  EXPECT_EQ(key_bytes(*session("sid"), CRYPT_PROTOCOL_AESGCM), hkdf(secret, 32));
  EXPECT_TRUE(log.has_line_containing("SECMAN: in FIPS mode, used used hkdf for key protocol 1."));
}

// With a peer address given, each command in ValidCommands is mapped from the address and command
// number to the session id, which is how a session is found for a command. Commas and spaces both
// separate commands, so the text here holds three.
TEST(NonNegotiatedSession, PolicyIdentityAndCommandMappings) {
  ExportWorld world;
  LogCapture log;
  ASSERT_TRUE(SecMan::EstablishNonNegotiatedSession(
      DAEMON, "fam", "k", "[ValidCommands=\"60010, 60014 60017\";Encryption=\"YES\"]", "FAMILY",
      "quarlo@family", "<127.0.0.1:5555>", 0, nullptr));
  const KeyCacheEntry* entry = session("fam");
  ASSERT_NE(entry, nullptr);
  const jovalin::Jovalin& policy = *entry->policyAd();
  EXPECT_EQ(attr_text(policy, "Sid"), "fam");
  EXPECT_EQ(attr_text(policy, "UseSession"), "YES");
  EXPECT_EQ(attr_text(policy, "Enact"), "YES");
  // The method and the user are the caller's arguments, taken as given. No authentication takes
  // place, so Authentication is NO, while TriedAuthentication is true.
  EXPECT_EQ(attr_text(policy, "AuthMethods"), "FAMILY");
  EXPECT_EQ(attr_text(policy, "Authentication"), "NO");
  EXPECT_EQ(attr_text(policy, "TriedAuthentication"), "true");
  EXPECT_EQ(attr_text(policy, "User"), "quarlo@family");
  EXPECT_EQ(attr_text(policy, "Encryption"), "YES");
  EXPECT_EQ(attr_text(policy, "OutgoingNegotiation"), "REQUIRED");
  EXPECT_EQ(entry->peerAddress()->sinful_text(), "<127.0.0.1:5555>");
  // A duration of 0 means the session has no end; it is not a session that has already expired.
  // The log marks this with (inf).
  EXPECT_EQ(entry->expiration(), 0);
  for (const char* command : {"60010", "60014", "60017"}) {
    MyString key;
    key.assignFormatted("{<127.0.0.1:5555>,<%s>}", command);
    MyString value;
    ASSERT_EQ(SecMan::commandMap().findValue(key, value), 0) << command;
    EXPECT_EQ(value, "fam");
  }
  // Exactly three entries: the comma followed by a space did not produce an empty command between
  // them.
  EXPECT_EQ(SecMan::commandMap().getNumElements(), 3);
  EXPECT_TRUE(log.has_line_containing(
      "SECMAN: created non-negotiated security session fam for 0 (inf) seconds."));
  EXPECT_TRUE(
      log.has_line_containing("SECMAN: command {<127.0.0.1:5555>,<60017>} mapped to session fam."));
}

TEST(NonNegotiatedSession, ExpiryFromDurationOrExportedText) {
  ExportWorld world;
  LogCapture log;
  ASSERT_TRUE(SecMan::EstablishNonNegotiatedSession(DAEMON, "timed", "k", nullptr, nullptr, nullptr,
                                                    nullptr, 300, nullptr));
  // 1700000000 + 300 is 1700000300. The entry and its policy must agree on it, since export writes
  // the policy's value; the '#' in the next check is how attr_text marks an integer.
  EXPECT_EQ(session("timed")->expiration(), kNow + 300);
  EXPECT_EQ(attr_text(*session("timed")->policyAd(), "SessionExpires"), "#1700000300");
  EXPECT_TRUE(log.has_line_containing(
      "SECMAN: created non-negotiated security session timed for 300 seconds."));

  // The exported end time wins over the duration given.
  ASSERT_TRUE(SecMan::EstablishNonNegotiatedSession(DAEMON, "inherited", "k",
                                                    "[SessionExpires=1700000100;]", nullptr,
                                                    nullptr, nullptr, 5000, nullptr));
  // The 5000 seconds given are ignored: the end time in the text is 1700000100, 100 seconds after
  // the fixed clock, and the log reports that remaining time.
  EXPECT_EQ(session("inherited")->expiration(), kNow + 100);
  EXPECT_TRUE(log.has_line_containing("session inherited for 100 seconds."));

  // This end time is 10 seconds before the fixed clock, which gives a duration of -10. The session
  // is refused although the caller asked for 60 seconds.
  EXPECT_FALSE(SecMan::EstablishNonNegotiatedSession(
      DAEMON, "late", "k", "[SessionExpires=1699999990;]", nullptr, nullptr, nullptr, 60, nullptr));
  EXPECT_EQ(session("late"), nullptr);
  EXPECT_TRUE(log.has_line_containing(
      "SECMAN: failed to create non-negotiated security session late because duration = -10"));

  // An end time of 0 in the text means no end, and it too wins over the duration given, so the
  // entry's expiration is 0 rather than 60 seconds from now.
  ASSERT_TRUE(SecMan::EstablishNonNegotiatedSession(DAEMON, "open", "k", "[SessionExpires=0;]",
                                                    nullptr, nullptr, nullptr, 60, nullptr));
  EXPECT_EQ(session("open")->expiration(), 0);
  EXPECT_TRUE(log.has_line_containing("session open for 60 (inf) seconds."));
}

TEST(NonNegotiatedSession, AnExistingIdIsKeptUnlessItLingers) {
  ExportWorld world;
  ASSERT_TRUE(SecMan::EstablishNonNegotiatedSession(DAEMON, "s", "first", nullptr, nullptr, nullptr,
                                                    nullptr, 100, nullptr));
  // Kept as a copy of the bytes, not as a pointer to the entry, because that entry is replaced
  // further down.
  const Bytes first = key_bytes(*session("s"), CRYPT_PROTOCOL_AESGCM);
  LogCapture log;
  EXPECT_FALSE(SecMan::EstablishNonNegotiatedSession(DAEMON, "s", "second", nullptr, nullptr,
                                                     nullptr, nullptr, 100, nullptr));
  EXPECT_EQ(key_bytes(*session("s"), CRYPT_PROTOCOL_AESGCM), first);
  EXPECT_TRUE(
      log.has_line_containing("SECMAN: not creating new session, found existing session s"));

  // Lingering gives up the session's claim to its id. The same call that was refused above now
  // replaces the session, and the new one has keys from its own secret and does not inherit the
  // flag.
  SecMan::SetSessionLingerFlag("s");
  ASSERT_TRUE(SecMan::EstablishNonNegotiatedSession(DAEMON, "s", "second", nullptr, nullptr,
                                                    nullptr, nullptr, 100, nullptr));
  EXPECT_NE(key_bytes(*session("s"), CRYPT_PROTOCOL_AESGCM), first);
  EXPECT_FALSE(session("s")->lingerFlag());
  EXPECT_TRUE(log.has_line_containing(
      "SECMAN: removing lingering non-negotiated security session s because it conflicts"));

  // An expired holder of the id gives way too.
  quarlo_platform::shift_wall_clock(101);
  ASSERT_TRUE(SecMan::EstablishNonNegotiatedSession(DAEMON, "s", "third", nullptr, nullptr, nullptr,
                                                    nullptr, 100, nullptr));
  // The second session ended at kNow + 100, so moving the clock by 101 seconds puts it in the
  // past. The new 100 seconds count from the moved clock, which gives kNow + 201.
  EXPECT_EQ(session("s")->expiration(), kNow + 101 + 100);
}

// The inputs fail at different stages: the address does not parse, the session text has no
// brackets, and a null secret yields no keys. The counts at the end show that none of them left a
// session or a command mapping behind.
TEST(NonNegotiatedSession, BadInputsFailWithoutCaching) {
  ExportWorld world;
  LogCapture log;
  EXPECT_FALSE(SecMan::EstablishNonNegotiatedSession(DAEMON, "a", "k", nullptr, nullptr, nullptr,
                                                     "<not an address", 0, nullptr));
  EXPECT_TRUE(
      log.has_line_containing("SECMAN: failed to create non-negotiated security session a because "
                              "sock_sockaddr::from_sinful(<not an address) failed"));
  EXPECT_FALSE(SecMan::EstablishNonNegotiatedSession(DAEMON, "b", "k", "Encryption=\"YES\"",
                                                     nullptr, nullptr, nullptr, 0, nullptr));
  // The cipher list is valid here, so there are keys to make and the null secret is what fails.
  EXPECT_FALSE(SecMan::EstablishNonNegotiatedSession(DAEMON, "c", nullptr, kThreeCiphers, nullptr,
                                                     nullptr, nullptr, 0, nullptr));
  EXPECT_TRUE(log.has_line_containing(
      "SECMAN: failed to create non-negotiated security session c because key generation "
      "failed."));
  EXPECT_EQ(SecMan::sessionCache()->sessionCount(), 0);
  EXPECT_EQ(SecMan::commandMap().getNumElements(), 0);
}

// A null id breaks a precondition and ends the process with exit code 4, for creating and
// exporting alike. That differs from an id the cache does not know, for which export returns
// false.
TEST(NonNegotiatedSessionDeathTest, NullIdIsAnInternalError) {
  EXPECT_EXIT(SecMan::EstablishNonNegotiatedSession(DAEMON, nullptr, "k", nullptr, nullptr, nullptr,
                                                    nullptr, 0, nullptr),
              ::testing::ExitedWithCode(4), "Assertion ERROR on \\(sesid\\)");
  MyString out;
  EXPECT_EXIT(SecMan::ExportSecSessionInfo(nullptr, out), ::testing::ExitedWithCode(4),
              "Assertion ERROR on \\(session_id\\)");
}

}  // namespace
}  // namespace quarlo
