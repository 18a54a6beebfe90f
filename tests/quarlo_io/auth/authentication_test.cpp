// The authentication driver over real loopback connections: negotiation,
// fallback, the methods that cannot run here, time-outs, the host check,
// the resumable server end and what the driver answers afterwards.
#include "quarlo_io/auth/authentication.h"

#include <poll.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/quarlo_io/auth/authentication_test_support.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::Authentication;
using quarlo::ErrorStack;
using quarlo::ReliSock;
using quarlo_test::AuthPair;
using quarlo_test::AuthWorld;
using quarlo_test::EndResults;
using quarlo_test::has_entry;
using quarlo_test::LogCapture;
using quarlo_test::run_ends;
using quarlo_test::ScriptedBit;

// The base for the driver tests. The constructor body runs after the members are built, so the
// claim method's settings are in place before a test starts a handshake. Tests that loop over
// cases build an AuthPair per case instead of using pair_, so a connection already authenticated
// by one case cannot colour the next.
class AuthenticationTest : public testing::Test {
 protected:
  AuthenticationTest() {
    world_.set("UID_DOMAIN", "example.net");
    world_.set("SEC_CLAIMTOBE_USER", "alice");
    world_.set("SEC_CLAIMTOBE_INCLUDE_DOMAIN", "true");
  }
  // Both sockets' one authentication run, blocking.
  EndResults authenticate(const char* client_methods, const char* server_methods) {
    // The -1 gives no time-out of its own to the call, so the ten seconds that AuthPair put on
    // each socket bound the waits. The client end runs on the calling thread and the server end on
    // a second one, because each blocks on the other's bytes.
    return run_ends(
        [&] {
          return pair_.client.run_authentication(client_methods, &client_errors_, -1, false,
                                                 nullptr);
        },
        [&] {
          return pair_.server.run_authentication(server_methods, &server_errors_, -1, false,
                                                 nullptr);
        });
  }
  // Declared first so that it is built before the other members and destroyed after them. Its
  // constructor and destructor both reset the method registry, and its destructor also restores
  // the wall clock, which undoes what a ScriptedBit registered or shifted.
  AuthWorld world_;
  LogCapture log_;
  AuthPair pair_;
  // Each end has its own stack, so a test can tell which end reported an error.
  ErrorStack client_errors_;
  ErrorStack server_errors_;
};

TEST_F(AuthenticationTest, TheServersOrderPicksAmongTheMethodsBothEndsCanRun) {
  struct Case {
    const char* client_methods;
    const char* server_methods;
    bool scripted_kerberos;  // a KERBEROS that can run, else one whose library cannot start
    const char* method;
    const char* server_user;
  };
  // In the first row the client offers 64 + 2 = 66 and the server walks its own list. CLAIMTOBE
  // (2) stands first there, so it wins although the client named KERBEROS first. The second row
  // swaps only the server's list, and the result changes with it.
  const Case cases[] = {
      {"KERBEROS,CLAIMTOBE", "CLAIMTOBE,KERBEROS", true, "CLAIMTOBE", "alice@example.net"},
      {"KERBEROS,CLAIMTOBE", "KERBEROS,CLAIMTOBE", true, "KERBEROS", "kim"},
      // Without a runnable KERBEROS the client leaves it out of its offer.
      {"KERBEROS,CLAIMTOBE", "KERBEROS,CLAIMTOBE", false, "CLAIMTOBE", "alice@example.net"},
      {"CLAIMTOBE,ANONYMOUS", "ANONYMOUS,CLAIMTOBE", false, "ANONYMOUS", "QUARLO_ANONYMOUS_USER"},
      // Methods that cannot run, first in both lists, are passed over.
      {"GSI,FS,MUNGE,SCITOKENS,NTSSPI,CLAIMTOBE", "FS,GSI,SCITOKENS,CLAIMTOBE", false, "CLAIMTOBE",
       "alice@example.net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client_methods) + " / " + c.server_methods);
    AuthPair pair;
    // Registers a runnable KERBEROS for this row. The destructor clears the instance pointer but
    // leaves the registry entry behind, so the entry's create may only be called while this object
    // lives; the next row registers anew.
    ScriptedBit<quarlo::AUTH_METHOD_KERBEROS> kerberos("KERBEROS", 1);
    kerberos.server_script.remote_user = "kim";
    // A second registration for the same bit takes the place of the scripted one. The false from
    // initialize is what gets the method excluded.
    if (!c.scripted_kerberos) {
      quarlo::AuthMethodEntry unavailable;
      unavailable.name = "KERBEROS";
      unavailable.initialize = [] { return false; };
      unavailable.create = [](ReliSock*) -> quarlo::Quarlo_Auth_Base* { return nullptr; };
      quarlo::register_auth_method(quarlo::AUTH_METHOD_KERBEROS, unavailable);
    }
    // Shared by both ends, so the single isEmpty check below covers errors from either of them.
    ErrorStack errors;
    const EndResults results = run_ends(
        [&] {
          return pair.client.run_authentication(c.client_methods, &errors, -1, false, nullptr);
        },
        [&] {
          return pair.server.run_authentication(c.server_methods, &errors, -1, false, nullptr);
        });
    EXPECT_EQ(1, results.client);
    EXPECT_EQ(1, results.server);
    EXPECT_STREQ(c.method, pair.server.auth_method_used());
    EXPECT_STREQ(c.method, pair.client.auth_method_used());
    EXPECT_STREQ(c.server_user, pair.server.full_user());
    // The connecting end learns no identity of its peer from these methods.
    EXPECT_STREQ("unauthenticated@unmapped", pair.client.full_user());
    EXPECT_TRUE(errors.isEmpty()) << errors.fullText();
  }
  // The log is not cleared between rows, so these lines are looked for once, after the loop. The
  // KERBEROS line comes from the rows with the failing initialize, the other four from the last
  // row, which lists those methods.
  EXPECT_TRUE(log_.has_line_containing("HANDSHAKE: excluding KERBEROS: Initialization failed"));
  EXPECT_TRUE(log_.has_line_containing(
      "HANDSHAKE: excluding GSI: This version of Quarlo doesn't support GSI security"));
  EXPECT_TRUE(log_.has_line_containing("HANDSHAKE: excluding SciTokens: Initialization failed"));
  EXPECT_TRUE(log_.has_line_containing("HANDSHAKE: excluding Munge: Initialization failed"));
  EXPECT_TRUE(log_.has_line_containing("HANDSHAKE: excluding FS: Initialization failed"));
}

// Uses the driver directly instead of through the socket's run_authentication, because the
// accessors checked here belong to the driver object.
TEST_F(AuthenticationTest, TheDriverNamesTheChosenMethodsIdentity) {
  Authentication on_client(&pair_.client);
  Authentication on_server(&pair_.server);
  const EndResults results = run_ends(
      [&] {
        return on_client.authenticateWithTimeout("<127.0.0.1:9>", "CLAIMTOBE", &client_errors_, -1,
                                                 false);
      },
      [&] {
        return on_server.authenticateWithTimeout(nullptr, "CLAIMTOBE", &server_errors_, -1, false);
      });
  // A fatal check, because the identity read below exists only after a successful run.
  ASSERT_EQ(1, results.client);
  ASSERT_EQ(1, results.server);
  EXPECT_EQ(quarlo::AUTH_METHOD_CLAIMTOBE, on_server.authStatus());
  EXPECT_STREQ("alice", on_server.owner());
  EXPECT_STREQ("alice@example.net", on_server.userAtDomain());
  EXPECT_STREQ("alice@example.net", on_server.authenticatedName());
  EXPECT_STREQ("example.net", on_server.remoteDomain());
  EXPECT_STREQ("127.0.0.1", on_server.remoteHost());
  EXPECT_TRUE(on_server.isUsable());
  // An authenticated claim reports -1 here, while the reset driver further down reports 0, so
  // callers can tell the two states apart.
  EXPECT_EQ(-1, on_server.credentialEndTime());
  EXPECT_STREQ("CLAIMTOBE", on_client.usedMethodName());
  // The claim names the client to the server and nothing flows back, so the connecting end
  // succeeds and still has no user for its peer.
  EXPECT_EQ(nullptr, on_client.userAtDomain());

  // The claim method's wrap is a copy.
  char* out = nullptr;
  // The wrapped bytes come back with a length, and the string is built from both, so no terminator
  // is relied on. The buffer belongs to the caller, who releases it with free.
  int out_length = 0;
  ASSERT_EQ(1, on_server.wrap("key", 3, out, out_length));
  EXPECT_EQ(std::string("key"), std::string(out, out_length));
  free(out);

  // Replacing the user keeps the domain: the combined name is rebuilt from bob and example.net.
  EXPECT_EQ(1, on_server.setRemoteUser("bob"));
  EXPECT_STREQ("bob@example.net", on_server.userAtDomain());
  // After the reset no method is held, so pointer accessors answer null and the operations that
  // need a method answer 0 instead of acting.
  on_server.resetAuthentication();
  EXPECT_FALSE(on_server.isAuthenticated());
  EXPECT_EQ(nullptr, on_server.owner());
  EXPECT_EQ(nullptr, on_server.usedMethodName());
  EXPECT_EQ(0, on_server.setRemoteUser("bob"));
  EXPECT_EQ(0, on_server.wrap("key", 3, out, out_length));
  EXPECT_EQ(0, on_server.credentialEndTime());
  EXPECT_FALSE(on_server.isUsable());
}

// The server lists CLAIMTOBE, which it can run, but the client names only a method it must
// exclude. The client still sends its mask of 0, the server picks 0, and both ends finish with
// code 1003 instead of one waiting on the other.
TEST_F(AuthenticationTest, OnlyMethodsThatNeverRunLeaveBothEndsWithout) {
  for (const char* methods : {"SCITOKENS", "MUNGE", "GSI"}) {
    SCOPED_TRACE(methods);
    AuthPair pair;
    ErrorStack client_errors;
    ErrorStack server_errors;
    // Cleared for each method so that the log lines checked below come from this round and not
    // from an earlier one.
    log_.clear();
    const EndResults results = run_ends(
        [&] { return pair.client.run_authentication(methods, &client_errors, -1, false, nullptr); },
        [&] {
          return pair.server.run_authentication("CLAIMTOBE,SCITOKENS,MUNGE,GSI", &server_errors, -1,
                                                false, nullptr);
        });
    EXPECT_EQ(0, results.client);
    EXPECT_EQ(0, results.server);
    EXPECT_TRUE(has_entry(client_errors, 1003, "Failed to authenticate with any method"));
    EXPECT_TRUE(has_entry(server_errors, 1003, "Failed to authenticate with any method"));
    EXPECT_TRUE(log_.has_line_containing("HANDSHAKE: sending (methods == 0) to server"));
    EXPECT_TRUE(log_.has_line_containing("HANDSHAKE: i picked (method == 0)"));
    EXPECT_FALSE(pair.client.is_user_authenticated());
  }
  // Only the connecting end records that it ran out; the socket copies it.
  Authentication on_client(&pair_.client);
  Authentication on_server(&pair_.server);
  // The outcome of the run is ignored, since only the flag matters here. The null error stacks
  // show that a caller may decline error details.
  run_ends([&] { return on_client.authenticateWithTimeout(nullptr, "MUNGE", nullptr, -1, false); },
           [&] { return on_server.authenticateWithTimeout(nullptr, "MUNGE", nullptr, -1, false); });
  EXPECT_TRUE(on_client.clientRanOutOfMethods());
  EXPECT_FALSE(on_server.clientRanOutOfMethods());
}

TEST_F(AuthenticationTest, AFailedMethodIsDroppedFromTheClientsNextOffer) {
  // Fails at both ends without touching the wire, so the two drivers stay in step for the second
  // round of the handshake.
  ScriptedBit<quarlo::AUTH_METHOD_TOKEN> token("IDTOKENS", 0);
  Authentication on_client(&pair_.client);
  Authentication on_server(&pair_.server);
  // TOKEN and IDTOKENS are two spellings of one bit, 2048. The first offer is therefore 2048 + 2 =
  // 2050, and the server picks 2048. Once that fails, the client offers only 2, so the second
  // round must settle on CLAIMTOBE.
  const char* methods = "TOKEN,IDTOKENS,CLAIMTOBE";
  const EndResults results = run_ends(
      [&] {
        return on_client.authenticateWithTimeout(nullptr, methods, &client_errors_, -1, false);
      },
      [&] {
        return on_server.authenticateWithTimeout(nullptr, methods, &server_errors_, -1, false);
      });
  EXPECT_EQ(1, results.client);
  EXPECT_EQ(1, results.server);
  // One run at each end proves that the second spelling did not bring the failed method back.
  EXPECT_EQ(1, token.client_script.runs);
  EXPECT_EQ(1, token.server_script.runs);
  // Every spelling of the failed method went; the server keeps its list.
  EXPECT_EQ("CLAIMTOBE", on_client.methodsToTry());
  // It is the client's smaller mask that keeps the server from picking the failed method again,
  // not a change to the server's own list.
  EXPECT_EQ(methods, on_server.methodsToTry());
  EXPECT_TRUE(log_.has_line_containing("HANDSHAKE: sending (methods == 2050) to server"));
  EXPECT_TRUE(log_.has_line_containing("HANDSHAKE: sending (methods == 2) to server"));
  // Entries for a failed method stay on the stack even though the attempt as a whole succeeds, so
  // a non-empty stack does not mean failure.
  EXPECT_TRUE(has_entry(client_errors_, 1004, "Failed to authenticate using IDTOKENS"));
  EXPECT_TRUE(has_entry(server_errors_, 1004, "Failed to authenticate using IDTOKENS"));
  EXPECT_STREQ("CLAIMTOBE", on_server.usedMethodName());
  EXPECT_STREQ("alice@example.net", on_server.userAtDomain());
}

TEST_F(AuthenticationTest, TheTimeOutHoldsForTheCallAndSetsTheDeadline) {
  struct Case {
    int timeout;
    int seen;  // the socket's time-out while the method ran
    bool deadline;
  };
  // -1 leaves the socket's 10 seconds alone, 0 sets the socket to 0 and gives no deadline, and 7
  // sets both the socket's time-out and a deadline 7 seconds ahead.
  for (const Case c : {Case{-1, 10, false}, Case{0, 0, false}, Case{7, 7, true}}) {
    SCOPED_TRACE(c.timeout);
    AuthPair pair;
    // Stands in for the built-in claim method so that the socket's time-out can be recorded during
    // the run. The recorded value starts at -2, so a method that never ran would fail the check.
    ScriptedBit<quarlo::AUTH_METHOD_CLAIMTOBE> claim("CLAIMTOBE", 1);
    Authentication on_client(&pair.client);
    const int64_t before = quarlo_platform::wall_clock_seconds();
    const EndResults results = run_ends(
        [&] {
          return on_client.authenticateWithTimeout(nullptr, "CLAIMTOBE", nullptr, c.timeout, false);
        },
        [&] { return pair.server.run_authentication("CLAIMTOBE", nullptr, -1, false, nullptr); });
    EXPECT_EQ(1, results.client);
    EXPECT_EQ(c.seen, claim.client_script.seen_timeout);
    // Whatever the call used, the socket must have its earlier time-out back afterwards.
    EXPECT_EQ(10, pair.client.current_timeout());
    if (c.deadline) {
      // The clock may tick during the run, so the deadline is held between two readings. If the
      // run starts at second 100 and ends at 101, 107 and 108 both pass.
      EXPECT_GE(on_client.deadline(), before + 7);
      EXPECT_LE(on_client.deadline(), quarlo_platform::wall_clock_seconds() + 7);
    } else {
      EXPECT_EQ(0, on_client.deadline());
    }
  }
}

TEST_F(AuthenticationTest, APassedDeadlineEndsTheAttempt) {
  // The first method fails and takes a minute of the clock with it.
  ScriptedBit<quarlo::AUTH_METHOD_KERBEROS> kerberos("KERBEROS", 0);
  // The wall clock is shared by both threads, and a shift of 60 at either end is already past the
  // limit of 30. CLAIMTOBE comes next in both lists and could run, so only the deadline explains
  // the failure.
  kerberos.client_script.clock_shift = 60;
  kerberos.server_script.clock_shift = 60;
  const EndResults results = run_ends(
      [&] {
        return pair_.client.run_authentication("KERBEROS,CLAIMTOBE", &client_errors_, 30, false,
                                               nullptr);
      },
      [&] {
        return pair_.server.run_authentication("KERBEROS,CLAIMTOBE", &server_errors_, 30, false,
                                               nullptr);
      });
  EXPECT_EQ(0, results.client);
  EXPECT_EQ(0, results.server);
  ASSERT_FALSE(client_errors_.isEmpty());
  // Depth 0 must hold the deadline error, ahead of the entry for the method that failed first.
  EXPECT_EQ(1006, client_errors_.codeAt(0));
  EXPECT_NE(nullptr, strstr(client_errors_.messageAt(0), "deadline during authentication"));
  EXPECT_EQ(1006, server_errors_.codeAt(0));
  EXPECT_TRUE(log_.has_line_containing("AUTHENTICATE: exceeded deadline"));
  EXPECT_TRUE(log_.has_line_containing("Authentication was a FAILURE."));
}

TEST_F(AuthenticationTest, AMethodThatSawAnotherHostFailsUnlessTheCheckIsOff) {
  // The order matters: the setting made in the second pass stays in the test's world, so the pass
  // with the check active has to come first.
  for (const bool check_off : {false, true}) {
    SCOPED_TRACE(check_off);
    AuthPair pair;
    ScriptedBit<quarlo::AUTH_METHOD_KERBEROS> kerberos("KERBEROS", 1);
    kerberos.client_script.remote_host = "10.1.2.3";
    kerberos.server_script.remote_host = "10.1.2.3";
    kerberos.server_script.remote_user = "kim";
    if (check_off) world_.set("DISABLE_AUTHENTICATION_IP_CHECK", "true");
    ErrorStack client_errors;
    ErrorStack server_errors;
    const EndResults results = run_ends(
        [&] {
          return pair.client.run_authentication("KERBEROS", &client_errors, -1, false, nullptr);
        },
        [&] {
          return pair.server.run_authentication("KERBEROS", &server_errors, -1, false, nullptr);
        });
    // The host the method saw comes first, the connection's peer second.
    const std::string mismatch =
        "authenticated remote host does not match connection address (10.1.2.3 vs 127.0.0.1)";
    if (check_off) {
      EXPECT_EQ(1, results.client);
      EXPECT_EQ(1, results.server);
      EXPECT_STREQ("kim", pair.server.full_user());
      EXPECT_TRUE(server_errors.isEmpty());
    } else {
      EXPECT_EQ(0, results.client);
      EXPECT_EQ(0, results.server);
      // Each end gets two entries under code 1004: the mismatch as the cause, and the general
      // failure of the method.
      EXPECT_TRUE(has_entry(server_errors, 1004, mismatch));
      EXPECT_TRUE(has_entry(client_errors, 1004, mismatch));
      EXPECT_TRUE(has_entry(server_errors, 1004, "Failed to authenticate using KERBEROS"));
      // The method had already set kim as its user. A rejected method must not pass that identity
      // on to the socket.
      EXPECT_STREQ("unauthenticated@unmapped", pair.server.full_user());
      EXPECT_TRUE(log_.has_line_containing("configure DISABLE_AUTHENTICATION_IP_CHECK=TRUE"));
    }
  }
}

// Resumes a non-blocking server run until it stops waiting; each resume
// first waits (bounded) for the client's next bytes.
int finish_when_ready(ReliSock& server, ErrorStack* errors, char** method) {
  // 50 rounds of at most 200 milliseconds make about ten seconds, the same as the sockets'
  // time-out. Running out returns 2, which fails the caller's expectation instead of hanging the
  // test.
  for (int round = 0; round < 50; ++round) {
    pollfd item = {server.get_file_desc(), POLLIN, 0};
    // The result is ignored on purpose: with nothing to read, the resume below reports 2 again and
    // the loop goes round.
    poll(&item, 1, 200);
    const int result = server.finish_authentication(errors, true, method);
    if (result != 2) return result;
  }
  return 2;
}

TEST_F(AuthenticationTest, ANonBlockingServerWaitsForTheClientAndResumes) {
  ErrorStack errors;
  // No client has spoken yet and both calls would be on this thread, so a blocking run could only
  // wait for its time-out. The non-blocking one returns 2 and leaves the handshake pending in the
  // socket.
  EXPECT_EQ(2, pair_.server.run_authentication("CLAIMTOBE", &errors, -1, true, nullptr));
  EXPECT_TRUE(pair_.server.is_authentication_pending());
  EXPECT_TRUE(log_.has_line_containing("AUTHENTICATE: handshake would block"));

  char* method = nullptr;
  const EndResults results = run_ends(
      [&] {
        return pair_.client.run_authentication("CLAIMTOBE", &client_errors_, -1, false, nullptr);
      },
      [&] { return finish_when_ready(pair_.server, &errors, &method); });
  EXPECT_EQ(1, results.client);
  EXPECT_EQ(1, results.server);
  EXPECT_STREQ("CLAIMTOBE", method);
  // The name handed out through the method argument is the caller's to free.
  free(method);
  EXPECT_FALSE(pair_.server.is_authentication_pending());
  EXPECT_STREQ("alice@example.net", pair_.server.full_user());
}

TEST_F(AuthenticationTest, AWaitingMethodIsResumedNotRestarted) {
  ScriptedBit<quarlo::AUTH_METHOD_KERBEROS> kerberos("KERBEROS", 1);
  // The first call of the server's method answers 2, and the resumed one answers the script's
  // default of 1. The client's method finishes at once.
  kerberos.server_script.result = 2;
  kerberos.server_script.remote_user = "kim";
  ErrorStack errors;
  const EndResults results = run_ends(
      [&] {
        return pair_.client.run_authentication("KERBEROS", &client_errors_, -1, false, nullptr);
      },
      [&] {
        int result = pair_.server.run_authentication("KERBEROS", &errors, -1, true, nullptr);
        // The first 2 may come from the handshake, if the client's mask has not arrived, or from
        // the method. Either way the same resume loop carries it to the end.
        if (result == 2) result = finish_when_ready(pair_.server, &errors, nullptr);
        return result;
      });
  EXPECT_EQ(1, results.client);
  EXPECT_EQ(1, results.server);
  // One run and one resume show that the driver kept the waiting method object and continued it,
  // instead of creating a second one.
  EXPECT_EQ(1, kerberos.server_script.runs);
  EXPECT_EQ(1, kerberos.server_script.resumes);
  EXPECT_STREQ("kim", pair_.server.full_user());
}

// A server that answers the client's mask with a pick of its own choosing:
// anything but one bit of the offer ends the attempt at the handshake, before
// a method runs or a key is taken, and the client does not ask again.
TEST_F(AuthenticationTest, APickOutsideTheOfferEndsTheAttemptWithNoKey) {
  struct Case {
    const char* client_methods;
    // The mask the client should send, which can be smaller than its list: FS cannot run, so
    // "CLAIMTOBE,FS" offers only 2.
    int offered;
    int pick;
  };
  // An overlap with the offer is not enough. The pick 6 is 4 + 2 and contains the offered 2, and
  // in two's complement -2 & 2 is also 2, yet both must be refused. PASSWORD with ANONYMOUS fails
  // although both were offered, because a pick has to be one bit.
  const Case cases[] = {
      // Methods the client never offered, one of them a method it can run.
      {"PASSWORD", quarlo::AUTH_METHOD_PASSWORD, quarlo::AUTH_METHOD_ANONYMOUS},
      {"IDTOKENS", quarlo::AUTH_METHOD_TOKEN, quarlo::AUTH_METHOD_CLAIMTOBE},
      {"CLAIMTOBE,FS", quarlo::AUTH_METHOD_CLAIMTOBE, quarlo::AUTH_METHOD_FS},
      {"CLAIMTOBE,FS", quarlo::AUTH_METHOD_CLAIMTOBE, quarlo::AUTH_METHOD_GSI},
      // Two bits at once, one of them offered.
      {"CLAIMTOBE,FS", quarlo::AUTH_METHOD_CLAIMTOBE, 6},
      {"PASSWORD,ANONYMOUS", quarlo::AUTH_METHOD_PASSWORD | quarlo::AUTH_METHOD_ANONYMOUS,
       quarlo::AUTH_METHOD_PASSWORD | quarlo::AUTH_METHOD_ANONYMOUS},
      // A negative pick is no method, never a wait.
      {"CLAIMTOBE,FS", quarlo::AUTH_METHOD_CLAIMTOBE, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pick);
    AuthPair pair;
    ErrorStack errors;
    // Passed to the client's run and must still be null afterwards, which shows that no key was
    // taken from the server.
    quarlo::CryptKey* key = nullptr;
    int mask = -1;
    int offers = 0;
    const EndResults results = run_ends(
        [&] {
          const int result =
              pair.client.run_authentication(key, c.client_methods, &errors, -1, false, nullptr);
          // Closing ends the server loop: its next read fails at once, where an open connection
          // would keep it waiting until the time-out.
          pair.client.close_socket();
          return result;
        },
        [&] {
          // Answers every offer with the same pick, then goes on as the
          // picked method's server would, with a key of its own.
          for (;;) {
            pair.server.decode();
            // A failed read is the normal way out, and the count of offers becomes the server's
            // result. A client that asked again would make it 2.
            if (!pair.server.code(mask) || !pair.server.end_of_message()) return offers;
            ++offers;
            pair.server.encode();
            // code() also reads into its argument, so it needs a variable it can change, and the
            // case is const.
            int pick = c.pick;
            // Announces a key, so a client that wrongly carried on would be led into the key
            // exchange.
            int has_key = 1;
            if (!pair.server.code(pick) || !pair.server.end_of_message() ||
                !pair.server.code(has_key) || !pair.server.end_of_message()) {
              return offers;
            }
          }
        });
    EXPECT_EQ(1, results.server) << "the client asked again";
    EXPECT_EQ(c.offered, mask);
    EXPECT_EQ(0, results.client);
    EXPECT_TRUE(has_entry(errors, 1002, "Failure performing handshake")) << errors.fullText();
    EXPECT_EQ(nullptr, key);
    EXPECT_EQ(nullptr, pair.client.auth_method_used());
    EXPECT_TRUE(log_.has_line_containing("which is not one of the offered"));
  }
}

TEST_F(AuthenticationTest, TheServerPassesOverBitsItCannotRun) {
  int pick = -1;
  const EndResults results = run_ends(
      [&] {
        pair_.client.encode();
        // Built by hand, because a real client would leave out the methods it cannot run. Only
        // such a mask makes the server's own exclusions decide: it must walk past four offered
        // bits to reach ANONYMOUS.
        int mask = quarlo::AUTH_METHOD_FS | quarlo::AUTH_METHOD_GSI | quarlo::AUTH_METHOD_MUNGE |
                   quarlo::AUTH_METHOD_SCITOKENS | quarlo::AUTH_METHOD_ANONYMOUS;
        if (!pair_.client.code(mask) || !pair_.client.end_of_message()) return 0;
        pair_.client.decode();
        if (!pair_.client.code(pick) || !pair_.client.end_of_message()) return 0;
        // The anonymous reply, then the client goes.
        int reply = 0;
        // The server's method sends a reply after the pick. Reading it keeps the client from
        // leaving while the server is still in the exchange.
        pair_.client.code(reply);
        pair_.client.end_of_message();
        return 1;
      },
      [&] {
        return pair_.server.run_authentication("FS,GSI,MUNGE,SCITOKENS,ANONYMOUS", &server_errors_,
                                               -1, false, nullptr);
      });
  EXPECT_EQ(quarlo::AUTH_METHOD_ANONYMOUS, pick);
  EXPECT_EQ(1, results.server);
  EXPECT_STREQ("ANONYMOUS", pair_.server.auth_method_used());
  for (const char* line :
       {"HANDSHAKE: excluding FS: Initialization failed",
        "HANDSHAKE: excluding GSI: This version of Quarlo doesn't support GSI security",
        "HANDSHAKE: excluding Munge: Initialization failed",
        "HANDSHAKE: excluding SciTokens: Initialization failed"}) {
    EXPECT_TRUE(log_.has_line_containing(line)) << line;
  }
}

// What the token method is told of the server it talks to.
struct IssuerSeen {
  // The hooks registered below capture nothing, so they leave what they were given in this one
  // static object, where the test body finds it.
  static IssuerSeen& last() {
    static IssuerSeen seen;
    return seen;
  }
  // Stays at this marker if the hook is not called, which differs from being called with an empty
  // issuer.
  std::string issuer = "<none>";
  std::vector<std::string> keys;
};

TEST_F(AuthenticationTest, TheTokenMethodLearnsTheServersIssuerFromThePolicy) {
  ScriptedBit<quarlo::AUTH_METHOD_TOKEN> token("IDTOKENS", 1);
  token.server_script.remote_user = "tess";
  // Copies the scripted entry, so its create still makes ScriptedMethod objects, and adds the two
  // hooks before registering it again. The token object has to outlive the run, since create
  // reaches the scripts through it.
  quarlo::AuthMethodEntry entry = *quarlo::find_auth_method(quarlo::AUTH_METHOD_TOKEN);
  entry.use_server_issuer = [](quarlo::Quarlo_Auth_Base&, const char* issuer) {
    IssuerSeen::last().issuer = issuer;
  };
  entry.use_server_issuer_keys = [](quarlo::Quarlo_Auth_Base&,
                                    const std::vector<std::string>& keys) {
    IssuerSeen::last().keys = keys;
  };
  quarlo::register_auth_method(quarlo::AUTH_METHOD_TOKEN, entry);
  jovalin::Jovalin policy;
  policy.InsertString("TrustDomain", "pool.example");
  // The uneven blanks are deliberate: the list is split at commas and trimmed, giving K1, POOL and
  // OTHER.
  policy.InsertString("IssuerKeys", "K1, POOL,OTHER");
  // Merged into the client's socket before the run, because the client's driver reads the server's
  // issuer from there when it sets up the method.
  pair_.client.merge_policy_ad(policy);

  // The ends use different spellings of the same bit, so they agree on a method. The server then
  // reports IDTOKENS although its own list said TOKEN.
  const EndResults results = authenticate("IDTOKENS", "TOKEN");
  EXPECT_EQ(1, results.client);
  EXPECT_EQ(1, results.server);
  EXPECT_EQ("pool.example", IssuerSeen::last().issuer);
  EXPECT_EQ((std::vector<std::string>{"K1", "POOL", "OTHER"}), IssuerSeen::last().keys);
  EXPECT_TRUE(log_.has_line_containing("Will use issuer pool.example for remote server."));
  EXPECT_STREQ("IDTOKENS", pair_.server.auth_method_used());
  EXPECT_STREQ("tess", pair_.server.full_user());
}

TEST(AuthenticationSelectTest, TheFirstNameOfTheListThatThePeerOffersWins) {
  struct Case {
    const char* methods;
    int peer_mask;
    int expected;
  };
  // With KERBEROS (64) and CLAIMTOBE (2) both in the peer's mask, the list order alone decides
  // between 64 and 2. Blanks after a comma are ignored, unknown names are skipped, case does not
  // matter, and a list without a match gives 0.
  const Case cases[] = {
      {"KERBEROS, CLAIMTOBE", quarlo::AUTH_METHOD_CLAIMTOBE | quarlo::AUTH_METHOD_KERBEROS, 64},
      {"CLAIMTOBE,KERBEROS", quarlo::AUTH_METHOD_CLAIMTOBE | quarlo::AUTH_METHOD_KERBEROS, 2},
      {"NOSUCH,idtokens", quarlo::AUTH_METHOD_TOKEN, 2048},
      {"SSL,PASSWORD", quarlo::AUTH_METHOD_CLAIMTOBE, 0},
      {"", -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Authentication::selectMethod(c.methods, c.peer_mask)) << c.methods;
  }
}

TEST(AuthenticationDeathTest, AnAuthenticatedDriverWithoutAnOwnerIsAnInternalError) {
  AuthWorld world;
  AuthPair pair;
  Authentication driver(&pair.client);
  // Before authentication a missing owner is an ordinary null and no error.
  EXPECT_EQ(nullptr, driver.owner());
  // Sets the status without running a method, which creates the contradictory state of an
  // authenticated driver that holds no owner.
  driver.setAuthStatus(quarlo::AUTH_METHOD_CLAIMTOBE);
  // The call ends the process, so the macro runs it in a child process and checks the exit code 4
  // and the message there.
  EXPECT_EXIT(driver.owner(), testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Socket is authenticated, but has no owner!!"));
}

}  // namespace
