// The SSL method between two real ends over loopback: the client blocking,
// the server non-blocking and resumed. Certificates come from test
// authorities made for each test; the refusals are the cases a hostile or
// misconfigured peer brings.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/auth/ssl/auth_ssl.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/quarlo_io/auth/ssl/ssl_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ssl_auth_test {
namespace {

using quarlo::Quarlo_Auth_SSL;
using quarlo_test::kClientIdentity;
using quarlo_test::kServerIdentity;
using quarlo_test::LogCapture;
using quarlo_test::run_ssl_ends;
using quarlo_test::SslConnection;
using quarlo_test::SslResults;
using quarlo_test::SslRun;
using quarlo_test::SslWorld;
using quarlo_test::TempDir;
using quarlo_test::TestCertificateAuthority;

// A std::string cannot be built from a null pointer, so a null name becomes "<null>" and a failed
// comparison prints it instead of crashing the test.
std::string text_or_null(const char* text) { return text ? text : "<null>"; }

// A socket with no policy record and a record without this string attribute both give "<absent>",
// so callers can compare the result without a null check first.
std::string policy_attribute(const quarlo::ReliSock& sock, const char* name) {
  std::string value;
  if (!sock.policy() || !sock.policy()->ComputeAttrString(name, value)) return "<absent>";
  return value;
}

// Each test gets its own fixture, so settings, captured log lines and files do not carry over
// between tests. Within one test they do, which is why the tests that loop over cases clear the
// log each round.
class SslAuthTest : public testing::Test {
 protected:
  SslWorld world_;
  LogCapture log_;
  TempDir dir_;
};

TEST_F(SslAuthTest, TheEndsAuthenticateEachOtherAndShareTheKey) {
  SslRun run("alias=host.b.example");
  ASSERT_EQ(1, run.results.client);
  ASSERT_EQ(1, run.results.server);
  // At least one resume shows that the server really had to wait for the client and was continued,
  // not that it finished in its first call.
  EXPECT_GT(run.results.resumes, 0);

  // With no map in use, every SSL peer is user "ssl" in domain "unmapped"; only the authenticated
  // name tells peers apart. Each end reports the other's identity, so the client holds the
  // server's name and the server holds the client's.
  EXPECT_STREQ("ssl", run.client.remoteUser());
  EXPECT_STREQ("unmapped", run.client.remoteDomain());
  EXPECT_STREQ(kServerIdentity, run.client.authenticatedName());
  EXPECT_STREQ("ssl", run.server.remoteUser());
  EXPECT_STREQ("unmapped", run.server.remoteDomain());
  EXPECT_STREQ(kClientIdentity, run.server.authenticatedName());
  EXPECT_EQ(1, run.client.isUsable());
  EXPECT_EQ(1, run.server.isUsable());

  // The server's certificate is all the client's policy record holds.
  ASSERT_NE(nullptr, run.connection.client.policy());
  EXPECT_EQ(1u, run.connection.client.policy()->size());
  // rfind with position 0 can match only at the very start, so a result of 0 means the value
  // begins with the PEM header. An "<absent>" value would give npos and fail.
  EXPECT_EQ(0u, policy_attribute(run.connection.client, "ServerPublicCert")
                    .rfind("-----BEGIN CERTIFICATE-----\n", 0));
  EXPECT_TRUE(log_.has_line_containing(
      "SSL host check: host alias host.b.example matches certificate SAN host.b.example."));

  // Both ends hold the same key, and every call starts the stream afresh.
  const std::string key(200, 'k');
  char* first = nullptr;
  char* second = nullptr;
  int first_length = 0, second_length = 0;
  ASSERT_EQ(1, run.server.wrap(key.data(), int(key.size()), first, first_length));
  ASSERT_EQ(1, run.server.wrap(key.data(), int(key.size()), second, second_length));
  // Wrapped bytes may include zeros, so the copies are made by length, not up to a terminator.
  const std::string wrapped(first, size_t(first_length));
  EXPECT_EQ(wrapped, std::string(second, size_t(second_length)));
  EXPECT_NE(key, wrapped);
  // The server wrapped these bytes and the client opens them, so getting the 200 k's back needs
  // the same key at both ends.
  ASSERT_EQ(1, run.client.unwrap(first, first_length, second, second_length));
  EXPECT_EQ(key, std::string(second, size_t(second_length)));
  // Nothing to protect is a failure, and the out slot is emptied.
  EXPECT_EQ(0, run.client.wrap(key.data(), 0, second, second_length));
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(0, second_length);
  free(first);
}

// Here the sockets drive the authentication, not the SSL class directly: the server starts with a
// session key, the client with none, and the client must end up with the same 32 bytes.
TEST_F(SslAuthTest, TheDriverCarriesTheSessionKeyUnderTheSslKey) {
  SslConnection connection("alias=HOST.B.EXAMPLE");
  quarlo::ErrorStack client_errors, server_errors;
  // Starts null and is set by the client's run_authentication. The test owns both keys and deletes
  // them at the end.
  quarlo::CryptKey* client_key = nullptr;
  // The session key the server hands out, as its security manager would
  // make one for AES: 32 bytes.
  const unsigned char session[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                     12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                     23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  quarlo::CryptKey* server_key =
      new quarlo::CryptKey(session, sizeof session, quarlo::CRYPT_PROTOCOL_AESGCM, 0);
  int resumes = 0;
  // The client's call blocks until its side is over, while the server's may return early to be
  // resumed. Neither can complete without the other's messages, so both are handed to run_ends
  // together.
  const quarlo_test::EndResults results = quarlo_test::run_ends(
      [&] {
        return connection.client.run_authentication(client_key, "SSL", &client_errors, -1, false,
                                                    nullptr);
      },
      [&] {
        quarlo::ReliSock& sock = *connection.server;
        // The first result may mean "not finished yet"; resume_until_done takes it and calls
        // finish_authentication until there is a final one, counting the rounds in resumes.
        const int first =
            sock.run_authentication(server_key, "SSL", &server_errors, -1, true, nullptr);
        return quarlo_test::resume_until_done(sock, first, resumes, [&] {
          return sock.finish_authentication(&server_errors, true, nullptr);
        });
      });
  ASSERT_EQ(1, results.client) << client_errors.fullText();
  ASSERT_EQ(1, results.server) << server_errors.fullText();
  ASSERT_NE(nullptr, client_key);
  ASSERT_NE(nullptr, server_key);
  // The length is asserted before the bytes are compared, so memcmp cannot read past the end of a
  // shorter key.
  ASSERT_EQ(int(sizeof session), client_key->key_length());
  EXPECT_EQ(0, memcmp(session, client_key->key_data(), sizeof session));
  EXPECT_EQ(quarlo::CRYPT_PROTOCOL_AESGCM, client_key->protocol());
  EXPECT_STREQ("SSL", connection.server->auth_method_used());
  EXPECT_STREQ("ssl@unmapped", connection.server->full_user());
  EXPECT_STREQ(kClientIdentity, connection.server->authenticated_name());
  delete client_key;
  delete server_key;
}

// The decisions of the certificate checks, each between two real ends.
TEST_F(SslAuthTest, TheCertificateChecksDecideBothEnds) {
  // A second authority, apart from the one in world_. Its certificate has the right usage for a
  // client, so the issuer is what gets it refused.
  TestCertificateAuthority stranger;
  const TestCertificateAuthority::Issued untrusted = stranger.issue(
      "untrusted-client", "/O=Elsewhere/CN=mallory", "extendedKeyUsage=clientAuth\n");
  // Issued by the trusted authority and carrying the SAN that the alias asks for, so the expiry
  // date is the one thing wrong with it.
  const TestCertificateAuthority::Issued expired =
      world_.ca.issue_expired("expired-server", "/O=Quarlo/CN=named.example",
                              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:host.b.example\n");
  const std::string map_file = dir_.file("certificate.map");
  // The map names somebody-else, while the client's certificate is for alice, so looking her up
  // finds nothing.
  quarlo_test::write_file(map_file, "SSL \"/O=Quarlo/CN=somebody-else\" bob\n");

  struct Case {
    const char* name;
    std::function<void()> configure;
    const char* params;
    int expected;  // both ends
    // Every refusal ends in 0 at both ends, so this line is what shows that the intended check
    // made the decision.
    const char* log_line;
    // Must be set whenever expected is 1, because the loop builds a std::string from it; refused
    // cases leave it null.
    const char* server_identity;  // when accepted
  };
  // The host cases turn on the alias: f.wild.example fits the SAN *.wild.example, Named.Example
  // fits the CN named.example whatever the letter case, and other.example fits neither and is
  // refused.
  const Case cases[] = {
      {"an untrusted client certificate", [&] { world_.use_client_credential(untrusted); },
       "alias=host.b.example", 0, "-Error with certificate at depth: 0", nullptr},
      {"an expired server certificate", [&] { world_.use_server_credential(expired); },
       "alias=host.b.example", 0, "certificate has expired", nullptr},
      {"an alias in neither the SAN nor the CN", [] {}, "alias=other.example", 0,
       "Certificate common name (CN), named.example, does not match host other.example.", nullptr},
      {"the alias in the CN only", [] {}, "alias=Named.Example", 1,
       "Common Name: 'named.example'; host: 'Named.Example'", kClientIdentity},
      {"a wildcard SAN", [] {}, "alias=f.wild.example", 1, "matches certificate SAN *.wild.example",
       kClientIdentity},
      {"no alias", [] {}, "", 0, "No SSL host name specified.", nullptr},
      {"an anonymous client where a certificate is required",
       [&] {
         // The last case sets the token owner without this setting and is accepted as
         // "unauthenticated", so the requirement alone turns the anonymous client away.
         world_.set("AUTH_SSL_REQUIRE_CLIENT_CERTIFICATE", "true");
         quarlo::SecMan::setTokenOwner("someone");
       },
       "alias=host.b.example", 0, "SSL Auth: Anonymous client is not allowed.", nullptr},
      {"a required mapping the map does not give",
       [&] {
         // Without this requirement an unmapped client is accepted as ssl@unmapped; with it, a
         // missing map entry is a refusal.
         world_.set("AUTH_SSL_REQUIRE_CLIENT_MAPPING", "true");
         world_.set("CERTIFICATE_MAPFILE", map_file.c_str());
       },
       "alias=host.b.example", 0,
       "Failed to map SSL authenticated identity '/O=Quarlo/CN=alice', failing", nullptr},
      {"the host check skipped", [&] { world_.set("SSL_SKIP_HOST_CHECK", "true"); }, "", 1,
       "Server checks out; returning SSL_get_verify_result.", kClientIdentity},
      {"an anonymous client allowed", [] { quarlo::SecMan::setTokenOwner("someone"); },
       "alias=host.b.example", 1, "SSL Auth: Anonymous client is allowed; not checking.",
       "unauthenticated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: reset first, so nothing from the previous case remains, then configure,
    // then clear the log, so an earlier case's line cannot satisfy this one's check.
    world_.reset_settings();
    c.configure();
    log_.clear();

    SslRun run(c.params);
    EXPECT_EQ(c.expected, run.results.client);
    EXPECT_EQ(c.expected, run.results.server);
    EXPECT_TRUE(log_.has_line_containing(c.log_line)) << c.log_line;
    if (c.expected == 1) {
      EXPECT_EQ(c.server_identity, text_or_null(run.server.authenticatedName()));
      EXPECT_EQ(std::string(c.server_identity) == "unauthenticated" ? "unauthenticated" : "ssl",
                text_or_null(run.server.remoteUser()));
    }
    // The case is picked by its name, so renaming it in the table would silently drop this check.
    // With the host check skipped, the client records no server certificate.
    if (std::string(c.name) == "the host check skipped") {
      EXPECT_EQ("<absent>", policy_attribute(run.connection.client, "ServerPublicCert"));
    }
  }
}

// An empty key file name makes the server's setup fail. The ends exchange their statuses before
// TLS, so the client, itself ready with 0, sees the server's -1 and stops too.
TEST_F(SslAuthTest, AServerThatCannotSetUpEndsBothEndsBeforeAnyTls) {
  world_.set("AUTH_SSL_SERVER_KEYFILE", "");
  SslRun run("alias=host.b.example");
  EXPECT_EQ(0, run.results.client);
  EXPECT_EQ(0, run.results.server);
  EXPECT_TRUE(log_.has_line_containing("Error initializing server security context"));
  EXPECT_TRUE(log_.has_line_containing("SSL Authentication fails, terminating"));
  EXPECT_TRUE(log_.has_line_containing(
      "SSL Authentication fails; client status is 0; server status is -1; terminating"));
  EXPECT_FALSE(log_.has_line_containing("Trying to connect."));
  EXPECT_FALSE(log_.has_line_containing("Trying to accept."));
  // The failed attempt leaves nothing to resume.
  EXPECT_EQ(0, run.server.authenticate_continue(nullptr, true));
  EXPECT_TRUE(log_.has_line_containing("Trying to ontinue authentication after failure!"));
}

TEST_F(SslAuthTest, AProxyChainIsKnownByItsEndEntity) {
  // The proxy is issued from the client's own certificate, so the server must look past it to
  // alice, the end entity, for the identity.
  const TestCertificateAuthority::Issued proxy =
      world_.ca.issue_proxy("client-proxy", world_.client);
  world_.use_client_credential(proxy);
  world_.set("AUTH_SSL_ALLOW_CLIENT_PROXY", "true");
  SslRun run("alias=host.b.example");
  ASSERT_EQ(1, run.results.server);
  EXPECT_EQ(1, run.results.client);
  EXPECT_STREQ(kClientIdentity, run.server.authenticatedName());
  EXPECT_TRUE(log_.has_line_containing(
      "AUTHENTICATE: Peer's certificate is a proxy. Using identity '/O=Quarlo/CN=alice'"));
}

// SciTokens mode: the client sends the first useful line of its token file;
// the server, which cannot validate tokens here, refuses every one.
TEST_F(SslAuthTest, InSciTokensModeTheServerRefusesTheToken) {
  struct Case {
    const char* name;
    std::string file_text;
    const char* peeked;
    bool read;  // whether the server read the token itself
  };
  // In the first case the comment and the blank line are skipped and the spaces trimmed, leaving
  // token-abc, 9 bytes; "second" is not sent. A file of comments alone still sends a token, of 0
  // bytes.
  const Case cases[] = {
      {"a token after comments", "# issued for tests\n\n   token-abc \nsecond\n",
       "Peeked at the sent token; 9 bytes long", true},
      {"comments only", "# nothing here\n   \n#token\n", "Peeked at the sent token; 0 bytes long",
       true},
      // A length above the bearer-token limit is refused before anything is
      // sized from it.
      {"an over-long token", std::string(20000, 't') + "\n",
       "Peeked at the sent token; 20000 bytes long", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token_file = dir_.file("token");
    quarlo_test::write_file(token_file, c.file_text);
    world_.set("SCITOKENS_FILE", token_file.c_str());
    log_.clear();

    SslRun run("alias=host.b.example", true);
    EXPECT_EQ(0, run.results.client);
    EXPECT_EQ(0, run.results.server);
    EXPECT_EQ(token_file, run.client.scitokens_file());
    EXPECT_TRUE(log_.has_line_containing(c.peeked));
    // Both lines follow the case's read flag: a token that was read goes on to validation, which
    // fails for want of the library, while the over-long one is refused before either step.
    EXPECT_EQ(c.read, log_.has_line_containing("SciToken SSL read is successful."));
    EXPECT_EQ(c.read, log_.has_line_containing("SCITOKENS:1:Failed to open SciTokens library."));
    EXPECT_TRUE(log_.has_line_containing("Server has rejected our token!"));
    EXPECT_TRUE(log_.has_line_containing("SciToken Authentication failed at token exchange."));
  }
}

TEST_F(SslAuthTest, InSciTokensModeAClientWithoutATokenGivesUpAtTheStart) {
  world_.set("SCITOKENS_FILE", dir_.file("missing-token").c_str());
  SslRun run("alias=host.b.example", true);
  EXPECT_EQ(0, run.results.client);
  EXPECT_EQ(0, run.results.server);
  // Error 2 is ENOENT, no such file. The match stops at the bracket, so the system's wording of
  // the error does not matter.
  EXPECT_TRUE(log_.has_line_containing("Failed to open scitoken file '" +
                                       dir_.file("missing-token") + "': 2 ("));
  // The reverse of the server setup failure above: here the client reports -1 and the server,
  // ready with 0, gives up with it.
  EXPECT_TRUE(log_.has_line_containing("client status is -1; server status is 0"));
}

}  // namespace

}  // namespace ssl_auth_test
