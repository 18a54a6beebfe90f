// The SSPI method on the host's GSS-API library and its NTLM mechanism:
// both ends on one real loopback connection, the server on a thread, the
// user and its password in an NTLM user file of the test's own.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/auth/sspi/auth_sspi.h"
#include "quarlo_io/auth/sspi/sspi_provider.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sockets/socket_library.h"
#include "tests/quarlo_io/auth/authentication_test_support.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo::Quarlo_Auth_SSPI;
using quarlo::SecurityFunctionTable;
using quarlo_test::AuthPair;
using quarlo_test::AuthWorld;
using quarlo_test::EndResults;
using quarlo_test::run_ends;

// Sets an environment variable for the test's life and puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) previous_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, previous_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string previous_;
  bool had_ = false;
};

class SspiTest : public testing::Test {
 protected:
  SspiTest() { quarlo_test::write_file(dir_ / "ntlm_users", "TESTDOM:alice:Secret-1\n"); }
  ~SspiTest() override { SecurityFunctionTable::reload_for_tests(nullptr); }

  // Both method objects, run at once.
  EndResults authenticate(Quarlo_Auth_SSPI& client, Quarlo_Auth_SSPI& server) {
    return run_ends([&] { return client.authenticate(nullptr, nullptr, false); },
                    [&] { return server.authenticate(nullptr, nullptr, false); });
  }

  // Sends the client's side as the test scripts it: each entry is one
  // token message (announced size, then the bytes).
  int serve_scripted_client(AuthPair& pair, Quarlo_Auth_SSPI& server,
                            const std::vector<std::pair<unsigned, std::string>>& tokens) {
    const EndResults results = run_ends(
        [&] {
          pair.client.encode();
          for (auto [size, bytes] : tokens) {
            if (!pair.client.code(size) || !pair.client.end_of_message()) return 0;
            if (bytes.empty()) continue;
            if (!pair.client.code_block_ok(bytes.data(), static_cast<int>(bytes.size())) ||
                !pair.client.end_of_message()) {
              return 0;
            }
          }
          return 1;
        },
        [&] { return server.authenticate(nullptr, nullptr, false); });
    return results.server;
  }

  // The driver on both ends, offering NTSSPI then CLAIMTOBE, ends with the
  // claimed name: NTSSPI failed on both ends together.
  void expect_claim_to_be_after_sspi() {
    world_.set("SEC_CLAIMTOBE_USER", "bob");
    AuthPair pair;
    const EndResults results = run_ends(
        [&] {
          return pair.client.run_authentication("NTSSPI,CLAIMTOBE", nullptr, -1, false, nullptr);
        },
        [&] {
          return pair.server.run_authentication("NTSSPI,CLAIMTOBE", nullptr, -1, false, nullptr);
        });
    EXPECT_EQ(1, results.client);
    EXPECT_EQ(1, results.server);
    EXPECT_STREQ("CLAIMTOBE", pair.server.auth_method_used());
    EXPECT_STREQ("bob", pair.server.user_part());
  }

  AuthWorld world_;
  quarlo_test::TempDir dir_;
  ScopedEnv users_{"NTLM_USER_FILE", dir_ / "ntlm_users"};
  ScopedEnv user_{"NTLMUSER", "alice"};
  quarlo_test::LogCapture log_;
};

TEST_F(SspiTest, TheServerLearnsTheClientsUserAndDomain) {
  AuthPair pair;
  Quarlo_Auth_SSPI client(&pair.client);
  Quarlo_Auth_SSPI server(&pair.server);
  EXPECT_EQ(0, client.isUsable());
  const EndResults results = authenticate(client, server);
  EXPECT_EQ(1, results.client);
  EXPECT_EQ(1, results.server);
  EXPECT_EQ(quarlo::AUTH_METHOD_NTSSPI, server.mode());
  EXPECT_STREQ("alice", server.remoteUser());
  EXPECT_STREQ("testdom", server.remoteDomain());
  EXPECT_STREQ("alice@TESTDOM", server.authenticatedName());
  EXPECT_STREQ("alice@testdom", server.userAtDomain());
  EXPECT_EQ(nullptr, client.remoteUser());
  EXPECT_NE(0, client.isUsable());
  EXPECT_NE(0, server.isUsable());
  // Three tokens: the server loops once, the client once.
  EXPECT_EQ(1, log_.count_containing("sspi_server_auth() looping"));
  EXPECT_EQ(1, log_.count_containing("sspi_client_auth() looping"));
  EXPECT_TRUE(log_.has_line_containing("sspi_server_auth(): user name is: \"alice\""));
  EXPECT_TRUE(log_.has_line_containing("sspi_server_auth(): domain name is: \"TESTDOM\""));
}

// Carries the bytes of one connection between the client's end and the
// server's, and holds back what the client sends once the server has
// answered, until the test lets it go: the client's last token can then
// never come before the server has looked for it. After five seconds of
// holding it goes on by itself, so a server that blocks for the token still
// ends (and the test sees it never waited).
class LastTokenHolder {
 public:
  LastTokenHolder(int client_side, int server_side)
      : client_side_(client_side), server_side_(server_side), thread_([this] { carry(); }) {}
  ~LastTokenHolder() {
    stop_ = true;
    thread_.join();
  }
  bool server_answered() const { return server_answered_; }
  void release() { released_ = true; }

 private:
  void carry() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point hold_until = Clock::time_point::max();
    while (!stop_) {
      const bool hold = server_answered_ && !released_ && Clock::now() < hold_until;
      pollfd ends[2] = {{server_side_, POLLIN, 0}, {hold ? -1 : client_side_, POLLIN, 0}};
      if (::poll(ends, 2, 20) <= 0) continue;
      if (ends[0].revents != 0) {
        if (!pass(server_side_, client_side_)) return;
        if (!server_answered_) hold_until = Clock::now() + std::chrono::seconds(5);
        server_answered_ = true;
      }
      if (ends[1].revents != 0 && !pass(client_side_, server_side_)) return;
    }
  }
  // One read's worth from one end to the other; false at the end of either.
  static bool pass(int from, int to) {
    char buffer[4096];
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got <= 0) return got < 0 && (errno == EAGAIN || errno == EINTR);
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t put = ::write(to, buffer + sent, static_cast<size_t>(got - sent));
      if (put < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (put < 0) {
        pollfd writable{to, POLLOUT, 0};
        ::poll(&writable, 1, 100);
        continue;
      }
      sent += put;
    }
    return true;
  }

  const int client_side_;
  const int server_side_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> server_answered_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

// On a non-blocking socket the server end answers 2 while the client's next
// token has not all come (before the client starts, and once it has sent
// its challenge) and completes through authenticate_continue, as the
// daemon's loop drives it.
TEST_F(SspiTest, ANonBlockingServerWaitsOnTheLoopForEachToken) {
  AuthPair client_link;  // client -> holder
  AuthPair server_link;  // holder -> server
  LastTokenHolder holder(client_link.server.get_file_desc(), server_link.client.get_file_desc());
  Quarlo_Auth_SSPI client(&client_link.client);
  Quarlo_Auth_SSPI server(&server_link.server);
  EXPECT_EQ(-1, server.authenticate_continue(nullptr, true)) << "nothing to continue yet";
  ASSERT_EQ(2, server.authenticate(nullptr, nullptr, true)) << "the first token is waited for";
  int client_result = -1;
  std::thread client_end([&] { client_result = client.authenticate(nullptr, nullptr, false); });
  int waits_after_challenge = 0;
  int result = 2;
  for (int turn = 0; result == 2 && turn < 400; ++turn) {
    pollfd ready{server_link.server.get_file_desc(), POLLIN, 0};
    ::poll(&ready, 1, 50);
    result = server.authenticate_continue(nullptr, true);
    if (result == 2 && holder.server_answered()) {
      ++waits_after_challenge;
      holder.release();
    }
  }
  client_end.join();
  EXPECT_EQ(1, result);
  EXPECT_EQ(1, client_result);
  EXPECT_STREQ("alice@TESTDOM", server.authenticatedName());
  EXPECT_GE(waits_after_challenge, 1) << "the last token is waited for on the loop";
  EXPECT_EQ(-1, server.authenticate_continue(nullptr, true)) << "done: nothing to continue";
}

// Sealed data travels as data || 16-byte trailer, in either direction, and
// only whole, unaltered and long enough inputs open.
TEST_F(SspiTest, WrapAddsTheTrailerAndUnwrapOnTheOtherEndGivesTheInputBack) {
  AuthPair pair;
  Quarlo_Auth_SSPI client(&pair.client);
  Quarlo_Auth_SSPI server(&pair.server);
  ASSERT_EQ(1, authenticate(client, server).server);

  const std::string key(32, '\x5a');
  for (auto [from, to] : {std::pair{&server, &client}, std::pair{&client, &server}}) {
    char* sealed = nullptr;
    int sealed_length = 0;
    ASSERT_EQ(1, from->wrap(key.data(), static_cast<int>(key.size()), sealed, sealed_length));
    EXPECT_EQ(static_cast<int>(key.size()) + 16, sealed_length);
    EXPECT_NE(key, std::string(sealed, key.size()));
    char* opened = nullptr;
    int opened_length = -1;
    ASSERT_EQ(1, to->unwrap(sealed, sealed_length, opened, opened_length));
    EXPECT_EQ(key, std::string(opened, opened_length));
    free(opened);
    free(sealed);
  }
  EXPECT_TRUE(log_.has_line_containing("Quarlo_Auth_SSPI::wrap() - input_len=32 output_len=48"));

  char* sealed = nullptr;
  int sealed_length = 0;
  ASSERT_EQ(1, server.wrap("abcdef", 6, sealed, sealed_length));
  const std::string whole(sealed, sealed_length);
  free(sealed);
  std::string altered = whole;
  altered[2] ^= 1;
  struct Case {
    const char* what;
    std::string input;
  };
  const Case refused[] = {
      {"one byte", "x"},
      {"the trailer alone", whole.substr(whole.size() - 16)},
      {"sixteen bytes", std::string(16, '\0')},
      {"an altered byte", altered},
      {"the trailer first", whole.substr(whole.size() - 16) + whole.substr(0, 6)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    char* opened = reinterpret_cast<char*>(1);
    int opened_length = -1;
    EXPECT_EQ(
        0, client.unwrap(c.input.data(), static_cast<int>(c.input.size()), opened, opened_length));
    EXPECT_EQ(nullptr, opened);
    EXPECT_EQ(0, opened_length);
  }
  char* out = nullptr;
  int out_length = 0;
  EXPECT_EQ(0, server.wrap("", 0, out, out_length));
  EXPECT_EQ(0, server.wrap(nullptr, 4, out, out_length));
  EXPECT_EQ(0, client.unwrap(nullptr, 20, out, out_length));
  Quarlo_Auth_SSPI no_context(&pair.client);
  EXPECT_EQ(0, no_context.wrap("abc", 3, out, out_length));
  EXPECT_EQ(0, no_context.unwrap(whole.data(), static_cast<int>(whole.size()), out, out_length));
}

// The driver picks the method, and the session key travels under it.
TEST_F(SspiTest, TheDriverAuthenticatesAndCarriesTheKey) {
  AuthPair pair;
  const quarlo::CryptKey sent = quarlo_test::key_of(quarlo::CRYPT_PROTOCOL_AESGCM, 32);
  quarlo::CryptKey* server_key =
      new quarlo::CryptKey(sent.key_data(), sent.key_length(), sent.protocol(), 60);
  quarlo::CryptKey* client_key = nullptr;
  const EndResults results = run_ends(
      [&] {
        return pair.client.run_authentication(client_key, "NTSSPI,CLAIMTOBE", nullptr, -1, false,
                                              nullptr);
      },
      [&] {
        return pair.server.run_authentication(server_key, "NTSSPI,CLAIMTOBE", nullptr, -1, false,
                                              nullptr);
      });
  EXPECT_EQ(1, results.client);
  EXPECT_EQ(1, results.server);
  ASSERT_NE(nullptr, client_key);
  EXPECT_EQ(0, memcmp(sent.key_data(), client_key->key_data(), 32));
  EXPECT_STREQ("alice", pair.server.user_part());
  EXPECT_STREQ("testdom", pair.server.domain_part());
  EXPECT_STREQ("NTSSPI", pair.server.auth_method_used());
  delete client_key;
  delete server_key;
}

void* without_unwrap(const char* name) {
  if (strcmp(name, "gss_unwrap") == 0) return nullptr;
  return quarlo::security_provider_entry(name);
}

// A provider without an entry point fails the method on both ends without
// a word on the wire, and the driver goes on to the next method.
TEST_F(SspiTest, AMissingEntryPointFailsTheMethodAndTheDriverMovesOn) {
  SecurityFunctionTable::reload_for_tests(without_unwrap);
  ASSERT_EQ(nullptr, SecurityFunctionTable::get());
  expect_claim_to_be_after_sspi();
  EXPECT_EQ(2, log_.count_containing("SECURITY.DLL load messed up!"));
}

// A client without NTLM credentials says so, and both ends go on to the
// next method together instead of waiting for a token.
TEST_F(SspiTest, AClientThatCannotRunTakesTheServerOnToTheNextMethod) {
  unsetenv("NTLM_USER_FILE");
  expect_claim_to_be_after_sspi();
  EXPECT_TRUE(log_.has_line_containing("sspi_client_auth(): no credentials"));
  EXPECT_TRUE(log_.has_line_containing("SSPI: the peer cannot authenticate this way"));
}

// A client that is not yet authenticated cannot make the server allocate
// more than the largest token, nor learn an identity from a context that
// did not complete.
TEST_F(SspiTest, TheServerRefusesBadTokensAndNamesNoOne) {
  struct Case {
    const char* what;
    std::vector<std::pair<unsigned, std::string>> tokens;
    const char* logged;
  };
  const std::string garbage = "NTLMSSP" + std::string(1, '\0') + "\x07garbage";
  const Case cases[] = {
      {"a size above the largest token",
       {{SecurityFunctionTable::kMaxTokenSize + 1, ""}},
       "refusing a token of 65537 bytes"},
      {"the largest size of all", {{0xFFFFFFFFu, ""}}, "refusing a token of 4294967295 bytes"},
      {"a client that cannot run", {{0, ""}}, "the peer cannot authenticate this way"},
      {"a token the mechanism cannot read",
       {{static_cast<unsigned>(garbage.size()), garbage}},
       "sspi_server_auth(): Oops! ASC() returned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    AuthPair pair;
    Quarlo_Auth_SSPI server(&pair.server);
    EXPECT_EQ(0, serve_scripted_client(pair, server, c.tokens));
    EXPECT_TRUE(log_.has_line_containing(c.logged));
    EXPECT_EQ(nullptr, server.remoteUser());
    EXPECT_EQ(nullptr, server.authenticatedName());
    EXPECT_EQ(0, server.isUsable());
  }
}

}  // namespace
