/*
 * Checks how SecMan turns written lists of authentication and crypto methods into bits, filtered
 * offers, merged lists and a final choice. A configured list goes through filterAuthMethods(),
 * which drops what cannot be used and logs why, while an override set by tag bypasses that filter.
 * Two sides' lists are then merged by intersectMethodLists(), and the crypto functions pick one
 * entry by two different rules. The overrides are reached through static calls and outlive any
 * object, so a test that sets them must clear them again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_method_hooks.h"
#include "tests/quarlo_io/security/security_world.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace auth_method_lists_test {
namespace {

using quarlo_test::LogCapture;
using quarlo_test::SecurityWorld;

// Stands in for the readiness hooks that let SSL and token methods be offered.
bool ready() { return true; }

// Names match in any case and several spellings share a bit, but the match is on the whole name:
// "KERBEROS5" and "FS " with its trailing blank give 0, as do empty and null.
TEST(AuthMethodBit, EachNameAndSpelling) {
  const struct {
    const char* name;
    int bit;
  } cases[] = {
      {"SSL", 256},       {"gsi", 32},       {"NTSSPI", 16},
      {"Password", 512},  {"TOKENS", 2048},  {"token", 2048},
      {"IDTOKENS", 2048}, {"idToken", 2048}, {"SCITOKENS", 4096},
      {"scitoken", 4096}, {"FS", 4},         {"FS_REMOTE", 8},
      {"KERBEROS", 64},   {"claimtobe", 2},  {"MUNGE", 1024},
      {"ANONYMOUS", 128}, {"", 0},           {"KERBEROS5", 0},
      {"FS ", 0},         {nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecMan::authMethodBit(c.name), c.bit) << (c.name ? c.name : "(null)");
  }
  // Commas, blanks or both separate names, and an unknown one adds nothing: 4 + 64 + 256 = 324.
  EXPECT_EQ(SecMan::authMethodMask("FS, KERBEROS,bogus  SSL"), 4 | 64 | 256);
  // Two spellings of one method set the same bit, so the mask is 2048 and not a sum.
  EXPECT_EQ(SecMan::authMethodMask("TOKEN,IDTOKENS"), 2048);
  EXPECT_EQ(SecMan::authMethodMask(""), 0);
  EXPECT_EQ(SecMan::authMethodMask(nullptr), 0);
}

struct FilterCase {
  const char* what;
  PermissionLevel level;
  // Whether the readiness hooks are installed for this row.
  bool hooks;
  const char* list;
  const char* kept;
  std::vector<std::string> lines;  // the messages, in order
};

// Each row checks the kept list and the complete log, so an extra or missing line fails too. Kept
// names are joined by bare commas in the order written. Token spellings are rewritten to TOKEN
// without removing repeats, which is how "IDTOKENS,KERBEROS,tokens" becomes
// "TOKEN,KERBEROS,TOKEN"; the other kept names retain their spelling.
TEST(FilterAuthMethods, WhatIsOfferedAndWhy) {
  const std::vector<FilterCase> cases = {
      {"unknown and unavailable methods dropped with a line",
       WRITE,
       false,
       "bogus GSI,MUNGE, SCITOKENS,scitoken KERBEROS",
       "KERBEROS",
       {"Filtering authentication methods (bogus GSI,MUNGE, SCITOKENS,scitoken KERBEROS) prior "
        "to offering them remotely.",
        "Requested configured authentication method bogus not known or supported by Quarlo.",
        "Ignoring GSI method because it is not available to this build of Quarlo.",
        "Ignoring MUNGE method because it is not available to this build of Quarlo.",
        "Ignoring SCITOKENS method because it is not available to this build of Quarlo.",
        "Ignoring SCITOKENS method because it is not available to this build of Quarlo."}},
      {"SSL from a server that is not ready",
       READ,
       false,
       "SSL,FS",
       "FS",
       {"Filtering authentication methods (SSL,FS) prior to offering them remotely.",
        "Not trying SSL auth; server is not ready."}},
      {"SSL at CLIENT needs no server",
       CLIENT,
       false,
       "ssl",
       "ssl",
       {"Filtering authentication methods (ssl) prior to offering them remotely."}},
      {"SSL from a ready server",
       WRITE,
       true,
       "ssl",
       "ssl",
       {"Filtering authentication methods (ssl) prior to offering them remotely."}},
      {"token spellings dropped silently without tokens",
       WRITE,
       false,
       "IDTOKENS,KERBEROS",
       "KERBEROS",
       {"Filtering authentication methods (IDTOKENS,KERBEROS) prior to offering them remotely."}},
      {"token spellings offered as TOKEN",
       WRITE,
       true,
       "IDTOKENS,KERBEROS,tokens",
       "TOKEN,KERBEROS,TOKEN",
       {"Filtering authentication methods (IDTOKENS,KERBEROS,tokens) prior to offering them "
        "remotely.",
        "Will try IDTOKENS auth.", "Will try IDTOKENS auth."}},
      {"other names kept as written",
       WRITE,
       false,
       "claimtobe anonymous,Password FS_REMOTE",
       "claimtobe,anonymous,Password,FS_REMOTE",
       {"Filtering authentication methods (claimtobe anonymous,Password FS_REMOTE) prior to "
        "offering them remotely."}},
  };
  const SecurityMethodHooks hooks{ready, ready, nullptr};
  for (const FilterCase& c : cases) {
    // A new world for each row: rows without hooks follow rows with them and rely on starting with
    // none installed.
    SecurityWorld world;
    if (c.hooks) install_security_method_hooks(&hooks);
    // Capture starts after the setup, so the log holds just what the filter writes.
    LogCapture log;
    EXPECT_EQ(SecMan::filterAuthMethods(c.level, c.list), c.kept) << c.what;
    EXPECT_EQ(log.lines(), c.lines) << c.what;
  }
}

// MUNGE shows the difference between the two sources: the filter removes it from the configured
// list, but it stays when it comes from an override.
TEST(AuthMethodsFor, OverridesStandUnfilteredUntilCleared) {
  SecurityWorld world;
  world.set("SEC_CLIENT_AUTHENTICATION_METHODS", "MUNGE,FS");
  EXPECT_EQ(SecMan::authMethodsFor(CLIENT), "FS");
  EXPECT_EQ(SecMan::tagAuthMethodsFor(CLIENT), "");
  SecMan::setTagAuthMethods(CLIENT, {"MUNGE", "SSL"});
  EXPECT_EQ(SecMan::tagAuthMethodsFor(CLIENT), "MUNGE,SSL");
  EXPECT_EQ(SecMan::authMethodsFor(CLIENT), "MUNGE,SSL");
  // The override for CLIENT leaves WRITE on its default list. Running the expected list through
  // the filter keeps this check independent of which methods are available.
  EXPECT_EQ(SecMan::authMethodsFor(WRITE),
            SecMan::filterAuthMethods(WRITE, "NTSSPI,TOKEN,KERBEROS,SSL"));
  // A second call replaces the earlier override; it does not add to it.
  SecMan::setTagAuthMethods(CLIENT, {"KERBEROS"});
  EXPECT_EQ(SecMan::authMethodsFor(CLIENT), "KERBEROS");
  // Clearing brings the configured list back and keeps the override from reaching later tests.
  SecMan::clearTagAuthMethods();
  EXPECT_EQ(SecMan::authMethodsFor(CLIENT), "FS");
}

// Walks every level, so a new one that should also offer CLAIMTOBE has to be added to the
// condition here.
TEST(DefaultAuthMethods, ClaimToBeOnlyForReadAndClient) {
  for (int level = 0; level < PERMISSION_LEVEL_END; ++level) {
    const bool claim = level == READ || level == CLIENT;
    EXPECT_EQ(SecMan::defaultAuthMethods(static_cast<PermissionLevel>(level)),
              claim ? "NTSSPI,TOKEN,KERBEROS,SSL,CLAIMTOBE" : "NTSSPI,TOKEN,KERBEROS,SSL");
  }
}

// The server's list sets the order and the client's sets the spelling: "ssl, Kerberos" against
// "KERBEROS,SSL" gives "Kerberos,ssl". Every matching pair adds an entry, so one server "idtokens"
// meets both client spellings and gives TOKEN twice.
TEST(IntersectMethodLists, ServerOrderWithDuplicates) {
  const struct {
    const char* client;
    const char* server;
    const char* merged;
  } cases[] = {
      {"AES,BLOWFISH", "BLOWFISH,AES", "BLOWFISH,AES"},
      {"ssl, Kerberos", "KERBEROS,SSL", "Kerberos,ssl"},
      {"IDTOKEN,TOKENS", "idtokens", "TOKEN,TOKEN"},
      {"FS", "FS,fs", "FS,FS"},
      {"FS", "KERBEROS", ""},
      {"", "FS", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecMan::intersectMethodLists(c.client, c.server), c.merged)
        << c.client << " / " << c.server;
  }
  EXPECT_EQ(SecMan::intersectMethodLists(nullptr, "FS"), "");
}

// The filter drops unknown names and repeats that differ only in case, yet keeps 3DES and
// TRIPLEDES side by side although both mean protocol 2. The protocol is the first known entry; the
// method is the first known entry other than AES, with AES taken if nothing else is known. So
// "AES,BLOWFISH" gives protocol 3 but method BLOWFISH.
TEST(CryptoMethods, FilterAndBothChoiceRules) {
  EXPECT_EQ(SecMan::defaultCryptoMethods(), "AES,BLOWFISH,3DES");
  EXPECT_EQ(SecMan::filterCryptoMethods("AES aes,3DES, TRIPLEDES,tripledes BLOWFISH,DES"),
            "AES,3DES,TRIPLEDES,BLOWFISH");
  EXPECT_EQ(SecMan::filterCryptoMethods("des"), "");

  const struct {
    const char* list;
    int protocol;
    const char* method;
  } cases[] = {
      {"AES,BLOWFISH", 3, "BLOWFISH"},
      {"AES", 3, "AES"},
      {"aes,3des", 3, "3DES"},
      {"DES", 0, ""},
      {"DES, TRIPLEDES", 2, "3DES"},
      {"blowfish,AES", 1, "BLOWFISH"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecMan::cryptoProtocolFromList(c.list), c.protocol) << c.list;
    EXPECT_EQ(SecMan::cryptoMethodFromList(c.list), c.method) << c.list;
  }
  EXPECT_EQ(SecMan::cryptoProtocolFromList(nullptr), 0);
  EXPECT_EQ(SecMan::cryptoMethodFromList(nullptr), "");
  EXPECT_STREQ(crypto_protocol_name(1), "BLOWFISH");
  EXPECT_STREQ(crypto_protocol_name(2), "3DES");
  EXPECT_STREQ(crypto_protocol_name(3), "AES");
  // Numbers outside 1 to 3 give an empty string and not null, so the result can be printed
  // directly.
  EXPECT_STREQ(crypto_protocol_name(0), "");
  EXPECT_STREQ(crypto_protocol_name(4), "");
}

// AES is logged as decided twice: once when it is met and held as the fallback, and again when the
// rest of the list, here DES, offers nothing else.
TEST(CryptoMethods, TheChoiceIsLogged) {
  LogCapture log;
  SecMan::cryptoMethodFromList("AES,DES");
  SecMan::cryptoProtocolFromList("DES");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Considering crypto protocol AES.",
                             "Decided on crypto protocol AES.",
                             "Considering crypto protocol DES.",
                             "Decided on crypto protocol AES.",
                             "Considering crypto protocol DES.",
                             "Could not decide on crypto protocol from list DES, return "
                             "QUARLO_NO_PROTOCOL.",
                         }));
}

}  // namespace
}  // namespace auth_method_lists_test
}  // namespace quarlo
