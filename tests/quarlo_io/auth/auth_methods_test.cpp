// The method base and the claim-to-be and anonymous methods, run as method
// objects on both ends of a real loopback connection.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_io/auth/auth_claim.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_platform/identity/identity.h"
#include "tests/quarlo_io/auth/authentication_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::Quarlo_Auth_Anonymous;
using quarlo::Quarlo_Auth_Claim;
using quarlo_test::AuthPair;
using quarlo_test::AuthWorld;
using quarlo_test::EndResults;
using quarlo_test::LogCapture;
using quarlo_test::run_ends;

std::string text_or_null(const char* text) { return text ? text : "<null>"; }

TEST(AuthMethodBaseTest, UserAtDomainIsBuiltFromUserAndDomain) {
  struct Case {
    const char* user;
    const char* domain;
    const char* expected;
  };
  const Case cases[] = {
      {"alice", nullptr, "alice"},
      {nullptr, "example.org", "<null>"},
      {"alice", "Example.ORG", "alice@example.org"},
      {"", nullptr, "<null>"},
      {"", "example.org", "@example.org"},
  };
  AuthWorld world;
  AuthPair pair;
  for (const Case& c : cases) {
    Quarlo_Auth_Claim method(&pair.server);
    method.setRemoteUser(c.user);
    method.setRemoteDomain(c.domain);
    EXPECT_EQ(c.expected, text_or_null(method.userAtDomain()))
        << text_or_null(c.user) << " " << text_or_null(c.domain);
  }
}

TEST(AuthMethodBaseTest, ChangesOfUserOrDomainDropTheBuiltText) {
  AuthWorld world;
  world.set("UID_DOMAIN", "Local.Example");
  AuthPair pair;
  Quarlo_Auth_Claim method(&pair.server);
  EXPECT_EQ(quarlo::AUTH_METHOD_CLAIMTOBE, method.mode());
  EXPECT_FALSE(method.runningAsRoot());
  EXPECT_EQ(0, method.status());
  EXPECT_STREQ("127.0.0.1", method.remoteHost());
  EXPECT_STREQ("Local.Example", method.localDomain());
  EXPECT_EQ(nullptr, method.userAtDomain());

  method.setRemoteUser("alice");
  method.setRemoteDomain("one.example");
  EXPECT_STREQ("alice@one.example", method.userAtDomain());
  method.setRemoteDomain("Two.EXAMPLE");
  EXPECT_STREQ("two.example", method.remoteDomain());
  EXPECT_STREQ("alice@two.example", method.userAtDomain());
  method.setRemoteUser("bob");
  EXPECT_STREQ("bob@two.example", method.userAtDomain());

  method.setAuthenticatedName("CN=alice");
  // Setting the stored text itself keeps it.
  method.setAuthenticatedName(method.authenticatedName());
  EXPECT_STREQ("CN=alice", method.authenticatedName());
  method.setAuthenticatedName(nullptr);
  EXPECT_EQ(nullptr, method.authenticatedName());
  EXPECT_EQ(-1, method.credentialEndTime());
  EXPECT_EQ(-1, method.authenticate_continue(nullptr, false));
  EXPECT_EQ(1, method.isUsable());

  char* out = nullptr;
  int out_length = -1;
  ASSERT_EQ(1, method.unwrap("\0ab", 3, out, out_length));
  EXPECT_EQ(std::string("\0ab", 3), std::string(out, out_length));
  free(out);
}

class ClaimTest : public testing::Test {
 protected:
  EndResults claim(Quarlo_Auth_Claim& client, Quarlo_Auth_Claim& server) {
    return run_ends([&] { return client.authenticate(nullptr, nullptr, false); },
                    [&] { return server.authenticate(nullptr, nullptr, false); });
  }
  AuthWorld world_;
  LogCapture log_;
};

TEST_F(ClaimTest, TheServerTakesTheClaimedName) {
  struct Case {
    const char* claimed_user;
    bool include_domain;
    const char* uid_domain;
    int result;
    const char* remote_user;
    const char* remote_domain;
    const char* authenticated_name;
    const char* user_at_domain;
  };
  const Case cases[] = {
      {"alice", true, "Example.ORG", 1, "alice", "example.org", "alice@Example.ORG",
       "alice@example.org"},
      {"bob@Site.Org", false, nullptr, 1, "bob@Site.Org", nullptr, "bob@Site.Org", "bob@Site.Org"},
      {"carol", false, "example.org", 1, "carol", nullptr, "carol", "carol"},
      // A client that includes its domain and has none sends nothing to claim.
      {"dave", true, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claimed_user);
    world_.set("SEC_CLAIMTOBE_USER", c.claimed_user);
    world_.set("SEC_CLAIMTOBE_INCLUDE_DOMAIN", c.include_domain ? "true" : "false");
    if (c.uid_domain) {
      world_.set("UID_DOMAIN", c.uid_domain);
    } else {
      quarlo::config_put_knob("UID_DOMAIN", nullptr);
    }
    AuthPair pair;
    Quarlo_Auth_Claim client(&pair.client);
    Quarlo_Auth_Claim server(&pair.server);
    const EndResults results = claim(client, server);
    EXPECT_EQ(c.result, results.client);
    EXPECT_EQ(c.result, results.server);
    EXPECT_EQ(text_or_null(c.remote_user), text_or_null(server.remoteUser()));
    EXPECT_EQ(text_or_null(c.remote_domain), text_or_null(server.remoteDomain()));
    EXPECT_EQ(text_or_null(c.authenticated_name), text_or_null(server.authenticatedName()));
    EXPECT_EQ(text_or_null(c.user_at_domain), text_or_null(server.userAtDomain()));
    EXPECT_EQ(nullptr, client.remoteUser());
    EXPECT_STREQ("127.0.0.1", server.remoteHost());
  }
  EXPECT_EQ(4, log_.count_containing("SEC_CLAIMTOBE_USER to "));
}

// The client thread acts as a user id that the host does not know. No log
// is captured: that identity could not write it.
TEST(ClaimUnknownUserTest, AClientWithoutAKnownUserClaimsNothing) {
  AuthWorld world;
  constexpr uint32_t kUnknownUid = 54321;
  quarlo_platform::UserAccount account;
  if (quarlo_platform::process_real_uid() != 0 ||
      quarlo_platform::user_by_id(kUnknownUid, &account)) {
    GTEST_SKIP() << "needs root and a user id the host does not know";
  }
  AuthPair pair;
  Quarlo_Auth_Claim client(&pair.client);
  Quarlo_Auth_Claim server(&pair.server);
  int client_result = -1;
  std::thread client_thread([&] {
    // Only this thread changes identity (raw system call, not the C
    // library's process-wide wrapper); the saved id lets it come back.
    syscall(SYS_setresuid, -1, kUnknownUid, -1);
    client_result = client.authenticate(nullptr, nullptr, false);
    syscall(SYS_setresuid, -1, 0, -1);
  });
  const int server_result = server.authenticate(nullptr, nullptr, false);
  client_thread.join();
  EXPECT_EQ(0, client_result);
  EXPECT_EQ(0, server_result);
  EXPECT_EQ(nullptr, server.remoteUser());
}

// A client that sends what it likes; the server's reply comes back.
TEST_F(ClaimTest, AServerIncludingDomainsRefusesANameItCannotComplete) {
  world_.set("SEC_CLAIMTOBE_INCLUDE_DOMAIN", "true");
  struct Case {
    const char* name;
    int result;
  };
  for (const Case c : {Case{"alice", 0}, Case{"alice@", 0}, Case{"alice@Home.Example", 1}}) {
    SCOPED_TRACE(c.name);
    AuthPair pair;
    Quarlo_Auth_Claim server(&pair.server);
    int reply = -1;
    const EndResults results = run_ends(
        [&] {
          pair.client.encode();
          int flag = 1;
          std::string name = c.name;
          if (!pair.client.code(flag) || !pair.client.code(name) || !pair.client.end_of_message()) {
            return 0;
          }
          pair.client.decode();
          return pair.client.code(reply) && pair.client.end_of_message() ? 1 : 0;
        },
        [&] { return server.authenticate(nullptr, nullptr, false); });
    EXPECT_EQ(1, results.client);
    EXPECT_EQ(c.result, results.server);
    EXPECT_EQ(c.result, reply);
    EXPECT_EQ(c.result ? "alice@home.example" : "<null>", text_or_null(server.userAtDomain()));
  }
  EXPECT_EQ(2, log_.count_containing("has no domain and UID_DOMAIN is not defined"));
}

TEST_F(ClaimTest, AServerWhoseClientWentFails) {
  AuthPair pair;
  pair.client.close_socket();
  Quarlo_Auth_Claim server(&pair.server);
  EXPECT_EQ(0, server.authenticate(nullptr, nullptr, false));
  EXPECT_TRUE(
      log_.has_line_containing("Protocol failure at Quarlo_Auth_Claim :: authenticate, 5!"));
}

// The claim's bytes as the wire carries them: one message of a client end.
std::string claim_message_bytes(const char* name) {
  AuthPair maker;
  maker.client.encode();
  int flag = 1;
  std::string text = name;
  EXPECT_TRUE(maker.client.code(flag) && maker.client.code(text) && maker.client.end_of_message());
  std::string bytes(4096, '\0');
  const ssize_t got = recv(maker.server.get_file_desc(), bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

// On a non-blocking server the claim is read only once it is whole: every
// cut of the message answers 2 at once, and the whole message completes it.
TEST_F(ClaimTest, ANonBlockingServerWaitsForTheWholeClaim) {
  world_.set("SEC_CLAIMTOBE_INCLUDE_DOMAIN", "false");
  const std::string bytes = claim_message_bytes("alice");
  ASSERT_GT(bytes.size(), 8u);
  AuthPair pair;
  Quarlo_Auth_Claim server(&pair.server);
  EXPECT_EQ(2, server.authenticate(nullptr, nullptr, true));
  const int fd = pair.client.get_file_desc();
  // Inside the packet header, then inside the body.
  size_t sent = 0;
  for (const size_t cut : {size_t{3}, bytes.size() - 2}) {
    ASSERT_EQ(static_cast<ssize_t>(cut - sent), send(fd, bytes.data() + sent, cut - sent, 0));
    sent = cut;
    EXPECT_EQ(2, server.authenticate_continue(nullptr, true)) << "cut at " << cut;
  }
  ASSERT_EQ(2, send(fd, bytes.data() + bytes.size() - 2, 2, 0));
  EXPECT_EQ(1, server.authenticate_continue(nullptr, true));
  EXPECT_STREQ("alice", server.remoteUser());
  int reply = 0;
  pair.client.decode();
  EXPECT_TRUE(pair.client.code(reply) && pair.client.end_of_message());
  EXPECT_EQ(1, reply);
  // Nothing is left to continue.
  EXPECT_EQ(-1, server.authenticate_continue(nullptr, true));
}

TEST_F(ClaimTest, AnonymousGivesTheFixedIdentityUnderTheClaimBit) {
  AuthPair pair;
  Quarlo_Auth_Anonymous client(&pair.client);
  Quarlo_Auth_Anonymous server(&pair.server);
  const EndResults results = claim(client, server);
  EXPECT_EQ(1, results.client);
  EXPECT_EQ(1, results.server);
  EXPECT_EQ(quarlo::AUTH_METHOD_CLAIMTOBE, server.mode());
  EXPECT_STREQ("QUARLO_ANONYMOUS_USER", server.remoteUser());
  EXPECT_STREQ("QUARLO_ANONYMOUS_USER", server.authenticatedName());
  EXPECT_EQ(nullptr, client.remoteUser());

  // Its server reports success whether or not the reply reached anyone;
  // a client that hears nothing fails.
  AuthPair gone;
  gone.client.close_socket();
  Quarlo_Auth_Anonymous lonely_server(&gone.server);
  EXPECT_EQ(1, lonely_server.authenticate(nullptr, nullptr, false));
  AuthPair silent;
  silent.server.close_socket();
  Quarlo_Auth_Anonymous lonely_client(&silent.client);
  EXPECT_EQ(0, lonely_client.authenticate(nullptr, nullptr, false));
  EXPECT_TRUE(log_.has_line_containing("cannot get retval from server"));
}

TEST_F(ClaimTest, AnonymousThroughTheDriverIsStatusTwoNamedAnonymous) {
  AuthPair pair;
  quarlo::Authentication on_client(&pair.client);
  quarlo::Authentication on_server(&pair.server);
  const EndResults results = run_ends(
      [&] { return on_client.authenticateWithTimeout(nullptr, "ANONYMOUS", nullptr, -1, false); },
      [&] { return on_server.authenticateWithTimeout(nullptr, "ANONYMOUS", nullptr, -1, false); });
  EXPECT_EQ(1, results.client);
  EXPECT_EQ(1, results.server);
  EXPECT_EQ(2, on_server.authStatus());
  EXPECT_EQ(2, on_client.authStatus());
  EXPECT_STREQ("ANONYMOUS", on_server.usedMethodName());
  EXPECT_STREQ("ANONYMOUS", on_client.usedMethodName());
  EXPECT_STREQ("QUARLO_ANONYMOUS_USER", on_server.owner());
}

}  // namespace
