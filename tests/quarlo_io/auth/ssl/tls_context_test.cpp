// Host-name matching, contexts made from the settings and kept while their
// files stay the same, the peer identity of a connection without a
// certificate, and whether this process can serve SSL.
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_io/auth/ssl/auth_ssl.h"
#include "quarlo_io/auth/ssl/tls_context_cache.h"
#include "quarlo_io/security/security_method_hooks.h"
#include "tests/quarlo_io/auth/ssl/ssl_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::Quarlo_Auth_SSL;
using quarlo_test::LogCapture;
using quarlo_test::SslRun;
using quarlo_test::SslWorld;

// Rewrites the target under its existing path, so settings that name that path need no change. An
// empty source fails as well as an unopened one, because inserting a stream buffer that yields no
// characters sets the output's failbit. The assertion returns from this helper only; the calling
// test runs on.
void copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  ASSERT_TRUE(in && out) << from << " -> " << to;
}

// Names are compared label by label, ignoring case, and a "*" stands for the rest of its own
// label, possibly nothing: "f*.b.c" accepts both "foo.b.c" and "f.b.c". Two empty names match,
// while a null on either side never does.
TEST(HostNameMatchesTest, WildcardsEndALabelAndLabelsCountAlike) {
  struct Case {
    const char* certificate;
    const char* host;
    bool matches;
  };
  // These two names bracket the length limit. Each is compared with itself, so only length can
  // decide: 252 characters still match and 260 do not. The strings must outlive the table, which
  // keeps their c_str() pointers.
  const std::string long_label(250, 'a');
  const std::string too_long = long_label + ".b.example";  // 260 characters
  const std::string longest = long_label + ".b";           // 252 characters
  const Case cases[] = {
      {"a.b.c", "a.b.c", true},
      {"A.B.C", "a.b.C", true},
      {"*.b.c", "a.b.c", true},
      {"*.c", "a.b.c", false},  // label counts differ
      {"f*.b.c", "f.b.c", true},
      {"f*.b.c", "foo.b.c", true},
      {"f*.b.c", "oof.b.c", false},
      {"*o.b.c", "foo.b.c", false},  // a "*" that is not last never matches
      {"*o.b.c", "o.b.c", false},
      {"f*o.b.c", "foo.b.c", false},
      {"f*.b.c", "f*.b.c", false},  // both have "*" at the same place
      {"*.b.c", "*.b.c", false},
      {"a..b.c", "a.b.c", true},  // empty labels are skipped
      {".a.b.c.", "a.b.c", true},
      {"a.b.c", "a.b", false},
      {"", "", true},
      {"a.b.c", "", false},
      {too_long.c_str(), too_long.c_str(), false},
      {longest.c_str(), longest.c_str(), true},
      {nullptr, "a.b.c", false},
      {"a.b.c", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.matches, Quarlo_Auth_SSL::host_name_matches(c.certificate, c.host))
        << (c.certificate ? c.certificate : "<null>") << " / " << (c.host ? c.host : "<null>");
  }
}

TEST(TlsContextTest, TheSettingsDecideWhetherAContextIsMade) {
  SslWorld world;
  LogCapture log;
  quarlo_test::AuthPair pair;
  Quarlo_Auth_SSL method(&pair.client, 0);

  // The caller owns a reference to the returned context and must free it. A non-fatal check is
  // enough here because SSL_CTX_free accepts null; the client context below needs the fatal one,
  // since its options are read.
  SSL_CTX* server = method.make_tls_context(Quarlo_Auth_SSL::Role::server);
  EXPECT_NE(nullptr, server);
  SSL_CTX_free(server);
  EXPECT_TRUE(log.has_line_containing("ALLOW_PROXY: 0"));
  // TLS 1.2 is the lowest version either end speaks.
  SSL_CTX* client = method.make_tls_context(Quarlo_Auth_SSL::Role::client);
  ASSERT_NE(nullptr, client);
  // Masking and then comparing with the whole mask requires all three of its bits; a plain
  // non-zero test would pass with just one set. Other options are ignored.
  EXPECT_EQ(uint64_t(0x16000000), SSL_CTX_get_options(client) & 0x16000000);
  SSL_CTX_free(client);

  // A client that is not asked for a certificate needs none.
  world.set("AUTH_SSL_CLIENT_CERTFILE", "");
  world.set("AUTH_SSL_CLIENT_KEYFILE", "");
  client = method.make_tls_context(Quarlo_Auth_SSL::Role::client);
  EXPECT_NE(nullptr, client);
  SSL_CTX_free(client);

  struct Case {
    const char* knob;
    const char* value;
    Quarlo_Auth_SSL::Role role;
    const char* log_line;
    // Rows that leave this out get false. The client row sets it because a client without a
    // credential is otherwise accepted, as shown just above.
    bool require_client_certificate = false;
  };
  // Each row spoils one setting of an otherwise working configuration. The client's key in the
  // server's place is a readable file that does not belong to the server's certificate, so it
  // fails while the key is loaded.
  const Case failures[] = {
      {"AUTH_SSL_SERVER_KEYFILE", "", Quarlo_Auth_SSL::Role::server,
       "in config file : 'AUTH_SSL_SERVER_CERTFILE' and 'AUTH_SSL_SERVER_KEYFILE'."},
      {"AUTH_SSL_CLIENT_KEYFILE", "", Quarlo_Auth_SSL::Role::client,
       "in config file : 'AUTH_SSL_CLIENT_CERTFILE' and 'AUTH_SSL_CLIENT_KEYFILE'.", true},
      {"AUTH_SSL_SERVER_CAFILE", "/nonexistent/ca.pem", Quarlo_Auth_SSL::Role::server,
       "SSL Auth: Error loading CA file (/nonexistent/ca.pem) and/or directory () "},
      {"AUTH_SSL_SERVER_KEYFILE", world.client.key.c_str(), Quarlo_Auth_SSL::Role::server,
       "SSL Auth: Error loading private key from file"},
      {"AUTH_SSL_SERVER_CERTFILE", "/nonexistent/cert.pem", Quarlo_Auth_SSL::Role::server,
       "SSL Auth: Error loading certificate from file"},
      {"AUTH_SSL_CIPHERLIST", "NO-SUCH-CIPHER", Quarlo_Auth_SSL::Role::server,
       "SSL Auth: Error setting cipher list (no valid ciphers)"},
  };
  for (const Case& c : failures) {
    // Without the reset, the first row's empty server key would still be set in the CA file row,
    // which could then fail for the wrong reason.
    world.reset_settings();
    world.set(c.knob, c.value);
    if (c.require_client_certificate) world.set("AUTH_SSL_REQUIRE_CLIENT_CERTIFICATE", "true");
    log.clear();
    EXPECT_EQ(nullptr, method.make_tls_context(c.role)) << c.knob;
    EXPECT_TRUE(log.has_line_containing(c.log_line)) << c.log_line;
  }
}

TEST(TlsContextTest, AConnectionWithoutAPeerCertificateHasNoIdentity) {
  SslWorld world;
  quarlo_test::AuthPair pair;
  Quarlo_Auth_SSL method(&pair.client, 0);
  SSL_CTX* context = method.make_tls_context(Quarlo_Auth_SSL::Role::client);
  ASSERT_NE(nullptr, context);
  // No handshake is run, so this connection has no peer certificate. SSL_new takes its own
  // reference to the context, which is why both objects are freed at the end.
  SSL* ssl = SSL_new(context);
  EXPECT_EQ("", Quarlo_Auth_SSL::peer_identity(ssl));
  EXPECT_EQ("", Quarlo_Auth_SSL::peer_identity(nullptr));
  // A client end insists on the server's certificate.
  EXPECT_EQ(Quarlo_Auth_SSL::kCheckRefused,
            method.post_connection_check(ssl, Quarlo_Auth_SSL::kClientRole));
  SSL_free(ssl);
  SSL_CTX_free(context);
}

// Both ends keep their contexts from one authentication to the next, and
// build one again when a file it was made from changes: rewritten in place,
// the client's certificate and key then name another identity, which the
// next handshake presents.
TEST(TlsContextCacheTest, ContextsAreKeptUntilTheirFilesChange) {
  SslWorld world;
  // The cache outlives a single test, and the build counts below are absolute, so contexts left by
  // earlier tests must go first.
  quarlo::TlsContextCache::clear();
  // The alias matches a DNS name in the server's certificate, although the connection goes to
  // 127.0.0.1. Each run creates new method objects, so a reused context can only come from the
  // cache. Each end's authenticated name is the other end's identity.
  auto authenticate_as = [](const char* identity) {
    SslRun run("alias=host.b.example");
    ASSERT_EQ(1, run.results.client);
    ASSERT_EQ(1, run.results.server);
    EXPECT_STREQ(identity, run.server.authenticatedName());
    EXPECT_STREQ(quarlo_test::kServerIdentity, run.client.authenticatedName());
  };
  authenticate_as(quarlo_test::kClientIdentity);
  EXPECT_EQ(2, quarlo::TlsContextCache::builds()) << "one context for each end";
  authenticate_as(quarlo_test::kClientIdentity);
  EXPECT_EQ(2, quarlo::TlsContextCache::builds()) << "the second authentication reuses them";

  // The same authority issues this certificate, so the server still accepts it. Certificate and
  // key are both replaced because a mixed pair would not load. The server's files stay untouched,
  // hence 2 + 1 = 3 builds.
  const auto bob = world.ca.issue("ssl-bob", "/O=Quarlo/CN=bob", "extendedKeyUsage=clientAuth\n");
  copy_file(bob.cert, world.client.cert);
  copy_file(bob.key, world.client.key);
  authenticate_as("/O=Quarlo/CN=bob");
  EXPECT_EQ(3, quarlo::TlsContextCache::builds()) << "only the client's context is built again";

  // A file that can no longer be read is never served from what was kept.
  ASSERT_EQ(0, unlink(world.client.key.c_str()));
  quarlo_test::AuthPair pair;
  Quarlo_Auth_SSL method(&pair.client, 0);
  LogCapture log;
  // The certificate is still in place and a context for this path was built moments ago, yet the
  // missing key alone makes the call fail.
  EXPECT_EQ(nullptr, method.make_tls_context(Quarlo_Auth_SSL::Role::client));
  EXPECT_TRUE(log.has_line_containing("SSL Auth: Error loading private key from file"));
  quarlo::TlsContextCache::clear();
}

// The answer is worked out once per process: a configuration fixed later
// does not change it.
TEST(ServerReadyForSslTest, TheFirstAnswerHoldsForTheProcess) {
  SslWorld world;
  LogCapture log;
  world.set("AUTH_SSL_SERVER_KEYFILE", "");
  EXPECT_FALSE(quarlo::security_server_ready_for_ssl());
  EXPECT_TRUE(log.has_line_containing(
      "Not trying SSL auth because server key parameter (AUTH_SSL_SERVER_KEYFILE) is not set."));
  // The setting is valid again, but the remembered false still holds, and it is shared by the hook
  // called above and the method called directly here. Only the reset below lets the files be
  // looked at again, and the answer becomes true.
  world.set("AUTH_SSL_SERVER_KEYFILE", world.server.key.c_str());
  EXPECT_FALSE(Quarlo_Auth_SSL::server_ready_for_ssl());

  Quarlo_Auth_SSL::reset_server_ready_for_tests();
  EXPECT_TRUE(Quarlo_Auth_SSL::server_ready_for_ssl());
}

TEST(ServerReadyForSslTest, EachMissingOrUnreadableFileIsNamed) {
  SslWorld world;
  LogCapture log;
  struct Case {
    const char* knob;
    const char* value;
    const char* log_line;
  };
  const Case cases[] = {
      {"AUTH_SSL_SERVER_CERTFILE", "",
       "Not trying SSL auth because server certificate parameter (AUTH_SSL_SERVER_CERTFILE) is "
       "not set."},
      {"AUTH_SSL_SERVER_CERTFILE", "/nonexistent/cert.pem",
       "Not trying SSL auth because server certificate (/nonexistent/cert.pem) is not readable "
       "by Quarlo: No such file or directory."},
      {"AUTH_SSL_SERVER_KEYFILE", "/nonexistent/key.pem",
       "Not trying SSL auth because server key (/nonexistent/key.pem) is not readable by "
       "Quarlo: No such file or directory."},
  };
  for (const Case& c : cases) {
    // Besides restoring the settings, this forgets the remembered answer. Otherwise the first
    // row's false would be returned for the later rows without their files being checked.
    world.reset_settings();
    world.set(c.knob, c.value);
    log.clear();
    EXPECT_FALSE(Quarlo_Auth_SSL::server_ready_for_ssl()) << c.knob;
    EXPECT_TRUE(log.has_line_containing(c.log_line)) << c.log_line;
  }
}

}  // namespace
