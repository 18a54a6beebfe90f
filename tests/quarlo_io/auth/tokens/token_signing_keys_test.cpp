// Signing keys on a temporary key directory: which file a key id names,
// what a key file yields, the cached list of key names, and the
// collector's pool key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/quarlo_io/auth/tokens/token_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;
using quarlo_test::read_file;
using quarlo_test::write_file;

using TokenSigningKeys = quarlo_test::TokenWorld;

// Runs scramble_bytes over bytes that are already scrambled. The pool key test relies on the
// second pass undoing the first, which gives the key as it was before it was stored.
std::string unscrambled(const std::string& bytes) {
  std::string out(bytes.size(), '\0');
  scramble_bytes(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST_F(TokenSigningKeys, KeyIdsNameThePoolFileOrOnePlainFileOfTheKeyDirectory) {
  // The @ makes the difference between the pool key and a plain name: quarlo_pool@dom means the
  // POOL file, while quarlo_pool is a file of its own. Ids with a slash or backslash and the two
  // dot names are refused, since they could lead out of the key directory.
  struct Case {
    const char* id;
    const char* file;  // null: refused
    bool pool;
  } cases[] = {
      {"POOL", "POOL", true},
      {"", "POOL", true},
      {"quarlo_pool@dom", "POOL", true},
      {"quarlo_pool", "quarlo_pool", false},
      {"K1", "K1", false},
      {"../x", nullptr, false},
      {"a/b", nullptr, false},
      {"a\\b", nullptr, false},
      {".", nullptr, false},
      {"..", nullptr, false},
      {"/etc/shadow", nullptr, false},
  };
  for (const Case& c : cases) {
    ErrorStack errors;
    // Both outputs start with the wrong value, so a call that forgets to set one is noticed. A
    // refusal has to clear the path as well.
    std::string path = "stale";
    bool pool = !c.pool;
    const bool ok = token_signing_key_path(c.id, path, &errors, &pool);
    if (!c.file) {
      EXPECT_FALSE(ok) << c.id;
      EXPECT_TRUE(path.empty()) << c.id;
      ASSERT_FALSE(errors.isEmpty()) << c.id;
      EXPECT_STREQ(errors.subsystemAt(0), "TOKEN");
      EXPECT_EQ(errors.codeAt(0), 1);
      // Nor can the key be read through such an id.
      std::string key;
      // The error stack may be null when the caller does not want the reason.
      EXPECT_FALSE(getTokenSigningKey(c.id, key, nullptr)) << c.id;
      continue;
    }
    EXPECT_TRUE(ok) << c.id;
    EXPECT_EQ(path, key_path(c.file)) << c.id;
    EXPECT_EQ(pool, c.pool) << c.id;
    EXPECT_TRUE(errors.isEmpty()) << c.id;
  }
}

TEST_F(TokenSigningKeys, AKeyIdWithANulNamesNoFile) {
  // K1 exists and is readable, so an id cut off at its NUL would find it and the calls below would
  // succeed.
  write_key("K1", "k1");
  std::string path, key;
  // The length is given because a string built from the bare literal would end at the NUL. The
  // eight bytes are K, 1, NUL and the five characters of /../x.
  EXPECT_FALSE(token_signing_key_path(std::string("K1\0/../x", 8), path, nullptr));
  EXPECT_FALSE(getTokenSigningKey(std::string("K1\0", 3), key, nullptr));
}

TEST_F(TokenSigningKeys, ANamedKeyNeedsTheKeyDirectorySetting) {
  // RELEASE_DIR supplies a default key directory. The empty value overrides it and is reported as
  // undefined.
  insert_config_knob("SEC_PASSWORD_DIRECTORY", "");
  ErrorStack errors;
  std::string path;
  EXPECT_FALSE(token_signing_key_path("K1", path, &errors));
  EXPECT_EQ(errors.fullText(), "TOKEN:1:SEC_PASSWORD_DIRECTORY is undefined");
}

TEST_F(TokenSigningKeys, ThePoolKeyIsItsStoredBytesTwiceANamedKeyAsStored) {
  // The 37 stored bytes become a pool key of 74 bytes and stay 37 for K1, although both files are
  // written from the same data.
  const std::string stored = quarlo_test::patterned_bytes(37, 5);
  write_key("POOL", stored);
  write_key("K1", stored);
  std::string key;
  ASSERT_TRUE(getTokenSigningKey("POOL", key, nullptr));
  EXPECT_EQ(key, stored + stored);
  ASSERT_TRUE(getTokenSigningKey("quarlo_pool@dom", key, nullptr));
  EXPECT_EQ(key, stored + stored);
  ASSERT_TRUE(getTokenSigningKey("K1", key, nullptr));
  EXPECT_EQ(key, stored);
}

TEST_F(TokenSigningKeys, APasswordCompatiblePoolKeyEndsAtItsFirstNul) {
  quarlo_test::LogCapture log;
  // The cut comes before the doubling: nine stored bytes are shortened to abcde, and the key is
  // those five bytes twice. Doubling first would leave abcde once.
  write_key("POOL", std::string("abcde\0xyz", 9));
  insert_config_knob("SEC_TOKEN_POOL_SIGNING_KEY_IS_PASSWORD", "true");
  std::string key;
  ASSERT_TRUE(getTokenSigningKey("POOL", key, nullptr));
  EXPECT_EQ(key, "abcdeabcde");
  EXPECT_TRUE(log.has_line_containing(
      "WARNING: pool signing key truncated from 9 to 5 bytes because of internal NUL"));
  // The setting is the pool key's alone.
  write_key("K1", std::string("abcde\0xyz", 9));
  // K1 holds the same nine bytes and keeps its NUL, so code that reads a key must go by its length
  // and not stop at a zero byte.
  ASSERT_TRUE(getTokenSigningKey("K1", key, nullptr));
  EXPECT_EQ(key, std::string("abcde\0xyz", 9));
}

TEST_F(TokenSigningKeys, AnEmptyOrMissingKeyIsRefused) {
  write_key("POOL", "");
  write_key("K1", "");
  // With the password rule off, the refusal of POOL comes from the empty file itself and not from
  // a cut at a NUL.
  insert_config_knob("SEC_TOKEN_POOL_SIGNING_KEY_IS_PASSWORD", "false");
  for (const char* id : {"POOL", "K1"}) {
    ErrorStack errors;
    // A failed read must also wipe whatever key the caller's string held before.
    std::string key = "stale";
    EXPECT_FALSE(getTokenSigningKey(id, key, &errors)) << id;
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(errors.fullText(), "TOKEN:1:Token signing key file " + key_path(id) + " is empty.");
  }
  // A password-compatible key that begins with a NUL is empty too.
  write_key("POOL", std::string("\0abc", 4));
  // The cut at the first NUL leaves none of the four stored bytes, so the check for emptiness has
  // to come after the cut.
  insert_config_knob("SEC_TOKEN_POOL_SIGNING_KEY_IS_PASSWORD", "true");
  std::string key;
  EXPECT_FALSE(getTokenSigningKey("POOL", key, nullptr));

  ErrorStack errors;
  // A file that does not exist gets a different message from an empty one, so the two can be told
  // apart.
  EXPECT_FALSE(getTokenSigningKey("K2", key, &errors));
  EXPECT_EQ(errors.fullText(), "TOKEN:1:Failed to read file " + key_path("K2") + " securely.");
}

TEST_F(TokenSigningKeys, TheListingNamesReadableKeyFilesInOrder) {
  // One stack serves the whole test. That it is still empty after several scans shows that
  // excluded files and the directory are not treated as errors.
  ErrorStack errors;
  EXPECT_EQ(list_token_signing_keys(&errors).names, "");
  write_key("POOL", "pool-key");
  // No refresh time is set in this test, and the listing still picks up files written since the
  // call before.
  EXPECT_EQ(list_token_signing_keys(&errors).names, "POOL");
  write_key("K1", "k1");
  write_key(".hidden", "h");  // excluded by the default pattern
  write_key("backup~", "b");
  mkdir(key_path("subdir").c_str(), 0700);
  EXPECT_EQ(list_token_signing_keys(&errors).names, "K1, POOL");
  EXPECT_TRUE(errors.isEmpty()) << errors.fullText();

  // Without an exclusion pattern nothing is left out but directories.
  insert_config_knob("LOCAL_CONFIG_DIR_EXCLUDE_REGEXP", "");
  // The order is by bytes: the dot comes first, then the capitals K and P, then the lower-case b.
  // The subdirectory stays out even without a pattern.
  EXPECT_EQ(list_token_signing_keys(&errors).names, ".hidden, K1, POOL, backup~");
}

TEST_F(TokenSigningKeys, ABadExclusionPatternKeepsTheCacheAndSaysWhy) {
  write_key("POOL", "pool-key");
  ErrorStack errors;
  // This good scan fills the cache. K1 is added afterwards, so a list of POOL alone shows that the
  // old list was kept and not scanned again.
  EXPECT_EQ(list_token_signing_keys(&errors).names, "POOL");
  write_key("K1", "k1");
  insert_config_knob("LOCAL_CONFIG_DIR_EXCLUDE_REGEXP", "(unclosed");
  EXPECT_EQ(list_token_signing_keys(&errors).names, "POOL");
  ASSERT_FALSE(errors.isEmpty());
  // The end of the message is the regex library's own text, so only the beginning is compared.
  // Searching backwards from position 0 can match nowhere else, and 0 means the message starts
  // that way.
  EXPECT_EQ(std::string(errors.messageAt(0))
                .rfind("LOCAL_CONFIG_DIR_EXCLUDE_REGEXP config parameter is not a valid regular "
                       "expression.  Value: (unclosed,  Error: ",
                       0),
            0u);
}

TEST_F(TokenSigningKeys, AnUnreadableKeyDirectoryIsReported) {
  // The directory was never created, so opening it fails. The listing is empty, and the reason is
  // filed under CRED and not TOKEN.
  insert_config_knob("SEC_PASSWORD_DIRECTORY", (dir / "missing").c_str());
  ErrorStack errors;
  EXPECT_EQ(list_token_signing_keys(&errors).names, "");
  EXPECT_EQ(errors.fullText(),
            "CRED:1:Cannot open " + (dir / "missing") + ": No such file or directory (errno=2)");
}

TEST_F(TokenSigningKeys, TheRefreshTimeKeepsTheListAndAResetRescans) {
  // With a fixed clock the age of the list is exact: the scan happens at 1000000 and the refresh
  // time is 60 seconds.
  quarlo_platform::fix_wall_clock(1000000);
  insert_config_knob("SEC_TOKEN_POOL_SIGNING_DIR_REFRESH_TIME", "60");
  write_key("POOL", "pool-key");
  EXPECT_EQ(list_token_signing_keys(nullptr).names, "POOL");
  // The second call is answered from the cache and reports when the scan was made.
  EXPECT_EQ(list_token_signing_keys(nullptr).last_refresh, 1000000);
  write_key("K1", "k1");
  quarlo_platform::shift_wall_clock(59);
  // At an age of 59 seconds the list still holds, without K1. One second later the age equals the
  // refresh time, which is enough for a new scan.
  EXPECT_EQ(list_token_signing_keys(nullptr).names, "POOL");
  quarlo_platform::shift_wall_clock(1);
  EXPECT_EQ(list_token_signing_keys(nullptr).names, "K1, POOL");

  write_key("K2", "k2");
  // The clock has not moved since the last scan, so K2 stays unseen until the cache is reset.
  EXPECT_EQ(list_token_signing_keys(nullptr).names, "K1, POOL");
  reset_signing_key_cache();
  EXPECT_EQ(list_token_signing_keys(nullptr).names, "K1, K2, POOL");
}

TEST_F(TokenSigningKeys, AKeyExistsWhenListedOrWhenItsFileIsReadable) {
  write_key("K1", "k1");
  // Nothing listed yet: the file decides.
  EXPECT_TRUE(has_token_signing_key("K1", nullptr));
  EXPECT_FALSE(has_token_signing_key("POOL", nullptr));
  // As a path this leads back to the K1 file that exists, so the refusal comes from the form of
  // the id and not from a missing file.
  EXPECT_FALSE(has_token_signing_key("../tokens.sk/K1", nullptr));

  // The long refresh time keeps the list made below in force after the K2 file is removed.
  insert_config_knob("SEC_TOKEN_POOL_SIGNING_DIR_REFRESH_TIME", "3600");
  write_key("K2", "k2");
  EXPECT_EQ(list_token_signing_keys(nullptr).names, "K1, K2");
  ASSERT_EQ(unlink(key_path("K2").c_str()), 0);
  EXPECT_TRUE(has_token_signing_key("K2", nullptr));  // the list answers, not the file
  // K occurs inside the listed text K1, K2, so a plain substring search would wrongly find it.
  EXPECT_FALSE(has_token_signing_key("K", nullptr));  // whole names only
}

TEST_F(TokenSigningKeys, OnlyACollectorCreatesThePoolKey) {
  // Before the identity is changed to a collector, the call returns without creating a file.
  ensurePoolSigningKey();
  EXPECT_FALSE(quarlo_test::file_exists(key_path("POOL")));

  // The identity is shared by the whole program; TokenWorld::TearDown sets it back to a tool.
  replace_mySubSystem("COLLECTOR", SUBSYSTEM_TYPE_COLLECTOR);
  quarlo_test::LogCapture log;
  ensurePoolSigningKey();
  struct stat status {};
  ASSERT_EQ(stat(key_path("POOL").c_str(), &status), 0);
  // The mask keeps the permission bits alone. The file holds a secret, so its owner may read and
  // write it and nobody else may.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::string stored = read_file(key_path("POOL"));
  ASSERT_EQ(stored.size(), 64u);
  std::string key;
  ASSERT_TRUE(getTokenSigningKey("POOL", key, nullptr));
  // The file holds 64 scrambled bytes and the signing key is their plain form twice, 128 bytes in
  // all.
  EXPECT_EQ(key, unscrambled(stored) + unscrambled(stored));
  // Makes sure that scrambling changes the bytes; otherwise the comparison above would also pass
  // for a key stored in the clear.
  EXPECT_NE(stored, unscrambled(stored));
  EXPECT_TRUE(
      log.has_line_containing("Created a POOL token signing key in file " + key_path("POOL")));

  // Never rewritten once it has bytes, and no temporary file is left.
  ensurePoolSigningKey();
  EXPECT_EQ(read_file(key_path("POOL")), stored);
  EXPECT_EQ(list_token_signing_keys(nullptr).names, "POOL");
  // The default pattern could hide a leftover temporary file, so it is switched off. The reset
  // then forces a fresh scan that would show such a file.
  insert_config_knob("LOCAL_CONFIG_DIR_EXCLUDE_REGEXP", "");
  reset_signing_key_cache();
  EXPECT_EQ(list_token_signing_keys(nullptr).names, "POOL");
}

TEST_F(TokenSigningKeys, AnEmptyPoolKeyFileCountsAsMissing) {
  replace_mySubSystem("COLLECTOR", SUBSYSTEM_TYPE_COLLECTOR);
  // Reading a key refuses an empty file, so if the mere presence of the file counted, the
  // collector would be left without a usable pool key.
  write_file(key_path("POOL"), "");
  ensurePoolSigningKey();
  EXPECT_EQ(read_file(key_path("POOL")).size(), 64u);
  std::string key;
  EXPECT_TRUE(getTokenSigningKey("POOL", key, nullptr));
}

}  // namespace
