// The Kerberos method against a real KDC on loopback: the fixture's realm,
// the client end in the test process and the server end in a child process
// of its own, both on one real TCP connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "quarlo_io/auth/authentication.h"
#include "quarlo_io/auth/kerberos/auth_kerberos.h"
#include "quarlo_io/auth/kerberos/kerberos_realm_map.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/quarlo_io/auth/authentication_test_support.h"
#include "tests/quarlo_io/crypto/crypto_test_support.h"
#include "tests/support/kdc_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kerberos_auth_test {
namespace {

using quarlo::Authentication;
using quarlo::CryptKey;
using quarlo::ErrorStack;
using quarlo::Quarlo_Auth_Kerberos;
using quarlo::ReliSock;
using quarlo_test::AuthWorld;
using quarlo_test::KdcFixture;
using quarlo_test::LogCapture;

using Report = std::map<std::string, std::string>;

// A null pointer becomes a visible "(null)", since building a std::string from null is undefined.
// The tests can then tell a missing value from an empty one.
std::string text_or_null(const char* text) { return text ? text : "(null)"; }

// "name=value" lines, one per entry.
std::string report_text(const Report& report) {
  std::string text;
  for (const auto& [name, value] : report) text += name + "=" + value + "\n";
  return text;
}

// Splits each line at its first '=', so "errors=a=b" gives the entry errors with the value "a=b".
// Lines without '=' are dropped: of a value that holds a newline the first line survives, and a
// later line with its own '=' turns into a separate entry.
Report parse_report(const std::string& text) {
  Report report;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

// Runs child_end in a child process on `child_socket` while parent_end runs
// here on `parent_socket`; each process closes the other's socket. The
// child's report comes back through a pipe; the child is killed when it has
// not reported within a minute.
Report run_split(ReliSock& parent_socket, ReliSock& child_socket,
                 const std::function<Report()>& child_end,
                 const std::function<void()>& parent_end) {
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return {};
  }
  // From here child_end works on a copy of the process's memory. Settings, roles and captured
  // variables it changes stay in the child, and a failed EXPECT there would not count in the
  // parent, so whatever the test is to check has to go into the Report.
  const pid_t pid = fork();
  if (pid == 0) {
    close(report_pipe[0]);
    parent_socket.close_socket();
    const std::string text = report_text(child_end());
    ssize_t written = write(report_pipe[1], text.data(), text.size());
    // _exit skips destructors and exit handlers, so the child neither runs on into the rest of the
    // test program nor tears down the fixture objects it holds copies of.
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  // While the parent held a write end itself, the read below would not see end of file when the
  // child exits.
  close(report_pipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(report_pipe[0]);
    return {};
  }
  // With this copy left open, the parent's end would not see the connection close when the child
  // closes its socket or dies.
  child_socket.close_socket();
  // Runs to its end before the pipe is read, so the minute below starts when parent_end returns.
  parent_end();

  std::string text;
  char buffer[4096];
  for (int waited_ms = 0; waited_ms < 60000;) {
    pollfd item = {report_pipe[0], POLLIN, 0};
    // A timeout and a poll error both count as 100 ms, so 600 fruitless rounds end the loop. A
    // round that brings data adds nothing to the count.
    if (poll(&item, 1, 100) <= 0) {
      waited_ms += 100;
      continue;
    }
    const ssize_t n = read(report_pipe[0], buffer, sizeof(buffer));
    // Zero is end of file: the child's write end is closed, so nothing more can come.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(report_pipe[0]);
  int status = 0;
  pid_t reaped = 0;
  // WNOHANG yields 0 while the child still runs, so this asks up to 1000 times, 10 ms apart.
  // Either the pid or an error (-1) ends the loop; a 0 left over leads to the kill.
  for (int waited_ms = 0; reaped == 0 && waited_ms < 10000; waited_ms += 10) {
    reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == 0) usleep(10000);
  }
  if (reaped == 0) {
    kill(pid, SIGKILL);
    // This wait blocks, so the killed child is reaped and leaves no zombie.
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child process did not finish";
  }
  // Whatever arrived is parsed, even an empty text. For an entry that did not come, at() throws in
  // the test, while operator[] gives an empty string.
  return parse_report(text);
}

// The server's method answers 2 once to hand the driver back to its caller,
// blocking or not; the caller then resumes the attempt.
int finish(Authentication& driver, int result, ErrorStack& errors) {
  // The limit of ten rounds keeps a driver that answers 2 again and again from hanging the test:
  // the 2 is then returned and fails the caller's comparison with 0 or 1.
  for (int round = 0; result == 2 && round < 10; ++round) {
    result = driver.continueAuthentication(&errors, false);
  }
  return result;
}

// One message of raw bytes: [int length][bytes].
bool send_blob(ReliSock& sock, const char* bytes, int length) {
  sock.encode();
  return sock.code(length) && sock.emit_bytes(bytes, length) == length && sock.end_of_message();
}

std::string receive_blob(ReliSock& sock) {
  sock.decode();
  int length = 0;
  // The range is checked before the string is built, because a negative length cast to size_t
  // would ask for an enormous one.
  if (!sock.code(length) || length < 0 || length > 4096) return "(bad)";
  std::string bytes(static_cast<size_t>(length), '\0');
  if (sock.get_bytes(bytes.data(), length) != length || !sock.end_of_message()) return "(bad)";
  return bytes;
}

// The method's protected form of text, sent as one message.
bool send_wrapped(ReliSock& sock, Quarlo_Auth_Kerberos& method, const std::string& text) {
  char* wrapped = nullptr;
  int wrapped_length = 0;
  if (!method.wrap(text.data(), static_cast<int>(text.size()), wrapped, wrapped_length))
    return false;
  const bool sent = send_blob(sock, wrapped, wrapped_length);
  // The buffer from wrap belongs to the caller and is released with free, whether or not the
  // sending worked.
  free(wrapped);
  return sent;
}

std::string receive_unwrapped(ReliSock& sock, Quarlo_Auth_Kerberos& method) {
  // A failed receive is not told apart here: its text "(bad)" goes to unwrap in place of a token.
  const std::string wrapped = receive_blob(sock);
  char* plain = nullptr;
  int plain_length = 0;
  if (!method.unwrap(wrapped.data(), static_cast<int>(wrapped.size()), plain, plain_length)) {
    return "(unwrap failed)";
  }
  // Built from pointer and length, so a zero byte inside the message survives the copy.
  std::string text(plain, static_cast<size_t>(plain_length));
  free(plain);
  return text;
}

// Joins the test realm, the settings both ends read and the captured log. Tests choose the
// client's role with act_as and then run both ends through authenticate or run_split; the server
// end of authenticate takes the daemon role in its own process.
class KerberosAuthTest : public testing::Test {
 protected:
  KerberosAuthTest() {
    world_.set("NETWORK_HOSTNAME", "localhost");
    world_.security.addresses.script.reverse["127.0.0.1"] = {0, "localhost", 0};
    world_.security.addresses.script.reverse["::1"] = {0, "localhost", 0};
    world_.set("KERBEROS_SERVER_KEYTAB", kdc_.keytab().c_str());
    // The realm map outlives a single test, so it is reset before and after each one; otherwise a
    // map loaded earlier could decide how a later test's realm is mapped.
    quarlo::reset_kerberos_realm_map_for_tests();
  }
  ~KerberosAuthTest() override { quarlo::reset_kerberos_realm_map_for_tests(); }

  // The process acts as a tool (credentials from its cache) or a daemon
  // (from the keytab).
  static void act_as(bool daemon) {
    // The subsystem is global to the process. Called inside a child end, this leaves the parent's
    // role as it was.
    if (daemon) {
      quarlo::replace_mySubSystem("COLLECTOR", quarlo::SUBSYSTEM_TYPE_COLLECTOR);
    } else {
      quarlo::replace_mySubSystem("TOOL", quarlo::SUBSYSTEM_TYPE_TOOL);
    }
  }

  // The defaults stand for "did not happen": -1 is none of the driver's results 0, 1 and 2, and
  // the client's texts stay empty unless it authenticated. The entries in server come from the
  // child, except sent_key, which the parent adds.
  struct Outcome {
    int client = -1;
    std::string client_user, client_domain, client_name, client_host;
    std::string client_key;
    Report server;
  };

  // One authentication through the driver on both ends with methods
  // `methods`, the server carrying a session key to the client.
  Outcome authenticate(ReliSock& client, ReliSock& server, const char* methods = "KERBEROS") {
    Outcome outcome;
    // A session key as the security manager makes one for AES: 32 bytes.
    const unsigned char key_bytes[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                         12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                         23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    outcome.server = run_split(
        client, server,
        [&] {
          act_as(true);
          Authentication driver(&server);
          // On this end the key is the input to be sent. The client starts from a null pointer
          // that the call fills, and each end deletes its own object.
          CryptKey* key =
              new CryptKey(key_bytes, sizeof(key_bytes), quarlo::CRYPT_PROTOCOL_AESGCM, 60);
          ErrorStack errors;
          Report report;
          report["result"] = std::to_string(
              finish(driver, driver.authenticateForKey(nullptr, &key, methods, &errors, 30, false),
                     errors));
          // The user is asked for after success alone, so a refused client shows up as "(null)".
          report["user"] = text_or_null(driver.isAuthenticated() ? driver.owner() : nullptr);
          report["domain"] = text_or_null(driver.remoteDomain());
          report["name"] = text_or_null(driver.authenticatedName());
          report["host"] = text_or_null(driver.remoteHost());
          report["method"] = text_or_null(driver.usedMethodName());
          report["end_time"] = std::to_string(driver.credentialEndTime());
          report["errors"] = errors.fullText();
          delete key;
          return report;
        },
        [&] {
          Authentication driver(&client);
          CryptKey* key = nullptr;
          ErrorStack errors;
          // The result is taken as it comes, without finish: the client is expected to be done in
          // one call. The IPv6 test passes this same address text and still expects "::1" as the
          // host, so remoteHost does not repeat it.
          outcome.client =
              driver.authenticateForKey("<127.0.0.1:0>", &key, methods, &errors, 30, false);
          if (driver.isAuthenticated()) {
            outcome.client_user = text_or_null(driver.owner());
            outcome.client_domain = text_or_null(driver.remoteDomain());
            outcome.client_name = text_or_null(driver.authenticatedName());
            outcome.client_host = text_or_null(driver.remoteHost());
          }
          // The pointer stays null when no key came, and client_key is then empty and unequal to
          // sent_key.
          if (key) outcome.client_key = quarlo_test::to_hex(key->key_data(), key->key_length());
          delete key;
        });
    outcome.server["sent_key"] = quarlo_test::to_hex(key_bytes, sizeof(key_bytes));
    return outcome;
  }

  KdcFixture kdc_;
  AuthWorld world_;
  LogCapture log_;
};

TEST_F(KerberosAuthTest, AToolWithAliceTicketAuthenticatesToTheKeytabServer) {
  ASSERT_TRUE(kdc_.ok());
  ASSERT_TRUE(kdc_.kinit_user());
  struct Case {
    const char* server_user;  // KERBEROS_SERVER_USER, or null
    const char* client_sees;
  };
  // The case without KERBEROS_SERVER_USER has to come first: nothing takes the setting back, so it
  // would still hold in a later round.
  for (const Case c : {Case{nullptr, "quarlo"}, Case{"svc", "svc"}}) {
    SCOPED_TRACE(text_or_null(c.server_user));
    if (c.server_user) world_.set("KERBEROS_SERVER_USER", c.server_user);
    act_as(false);
    quarlo_test::AuthPair pair;
    const Outcome outcome = authenticate(pair.client, pair.server);
    EXPECT_EQ(1, outcome.client);
    EXPECT_EQ("1", outcome.server.at("result")) << outcome.server.at("errors");
    EXPECT_EQ("KERBEROS", outcome.server.at("method"));
    EXPECT_EQ("alice", outcome.server.at("user"));
    EXPECT_EQ("quarlo.test", outcome.server.at("domain"));
    EXPECT_EQ("alice@QUARLO.TEST", outcome.server.at("name"));
    EXPECT_EQ("127.0.0.1", outcome.server.at("host"));
    // Neither end holds the client's credentials afterwards.
    EXPECT_EQ("-1", outcome.server.at("end_time"));
    // The client's view of the server.
    EXPECT_EQ(c.client_sees, outcome.client_user);
    EXPECT_EQ("quarlo.test", outcome.client_domain);
    EXPECT_EQ("host/localhost@QUARLO.TEST", outcome.client_name);
    EXPECT_EQ("127.0.0.1", outcome.client_host);
    // The session key came through the ticket's key (wrap, then unwrap).
    EXPECT_EQ(outcome.server.at("sent_key"), outcome.client_key);
  }
  EXPECT_TRUE(log_.has_line_containing("User alice is now authenticated!"));
}

// No kinit runs here: the client, in the daemon role, gets its credentials from the keytab as
// well. Both ends are thus the same service principal, and each sees the other under the
// KERBEROS_SERVER_USER name "quarlo_svc" instead of "host".
TEST_F(KerberosAuthTest, ADaemonAuthenticatesFromTheKeytab) {
  ASSERT_TRUE(kdc_.ok());
  world_.set("KERBEROS_SERVER_PRINCIPAL", KdcFixture::kServicePrincipal);
  world_.set("KERBEROS_SERVER_USER", "quarlo_svc");
  act_as(true);
  quarlo_test::AuthPair pair;
  const Outcome outcome = authenticate(pair.client, pair.server);
  EXPECT_EQ(1, outcome.client);
  EXPECT_EQ("1", outcome.server.at("result")) << outcome.server.at("errors");
  EXPECT_EQ("quarlo_svc", outcome.server.at("user"));
  EXPECT_EQ("host/localhost@QUARLO.TEST", outcome.server.at("name"));
  EXPECT_EQ("quarlo_svc", outcome.client_user);
  EXPECT_TRUE(log_.has_line_containing("init_daemon: Using keytab " + kdc_.keytab()));
  EXPECT_TRUE(log_.has_line_containing("Success.........................."));
  // No credential cache was asked.
  EXPECT_FALSE(log_.has_line_containing("Acquiring credential for user"));
}

TEST_F(KerberosAuthTest, WrongCredentialsAreRefused) {
  ASSERT_TRUE(kdc_.ok());
  const quarlo_test::TempDir map_dir;
  const std::string map_file = map_dir / "realms";
  quarlo_test::write_file(map_file, "OTHER.REALM = other.example\n");
  // Both ends return 0 in each case, so the result alone cannot say why. The expected line pins
  // the reason for the refusal, and the absent line shows a step that must not have been reached.
  struct Case {
    const char* name;
    bool kinit;
    bool rekey_first;    // host/localhost gets a new key after the keytab was made
    bool map_on_server;  // the server loads a map without the client's realm
    const char* expected_line;
    const char* absent_line;
  };
  // In this order: the new key of the last case stays for good.
  const Case cases[] = {
      // The client announces -1 and the server stops before its keytab.
      {"empty credential cache", false, false, false, "Acquiring credential for user",
       "About to authenticate client using Kerberos"},
      // The ticket verified, and still the realm is refused.
      {"realm missing from the map", true, false, true, "Unable to map Kerberos name",
       "is now authenticated!"},
      {"outdated keytab", true, true, false,
       "2: Kerberos server authentication error:", "KERBEROS: krb5_rd_req done."},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without tickets. One kept from the case before would let the empty-cache
    // case succeed, or could still be under the service's old key, which the keytab opens. The
    // result is ignored, as the file may not exist.
    unlink(kdc_.credential_cache().c_str());
    if (c.rekey_first) {
      ASSERT_TRUE(kdc_.rekey_service());
    }
    if (c.kinit) {
      ASSERT_TRUE(kdc_.kinit_user());
    }
    // Drops the lines of the previous case, which could otherwise satisfy expected_line or trip
    // absent_line.
    log_.clear();
    act_as(false);
    quarlo_test::AuthPair pair;
    int client_result = -1;
    // Not const, so that operator[] below turns a missing report into an empty string, which fails
    // against "0" without throwing. The map setting made in the child end is gone with that
    // process and does not reach the next case.
    Report server = run_split(
        pair.client, pair.server,
        [&] {
          // Only the server loads the map: the client would map the
          // server's realm through it too.
          if (c.map_on_server) world_.set("KERBEROS_MAP_FILE", map_file.c_str());
          Authentication driver(&pair.server);
          ErrorStack errors;
          const int result =
              driver.authenticateWithTimeout(nullptr, "KERBEROS", &errors, 30, false);
          return Report{{"result", std::to_string(finish(driver, result, errors))}};
        },
        [&] {
          Authentication driver(&pair.client);
          ErrorStack errors;
          client_result = driver.authenticateWithTimeout(nullptr, "KERBEROS", &errors, 30, false);
        });
    // 0 is a refusal; the initial -1 would mean that the client end did not run.
    EXPECT_EQ(0, client_result);
    EXPECT_EQ("0", server["result"]);
    EXPECT_TRUE(log_.has_line_containing(c.expected_line));
    EXPECT_FALSE(log_.has_line_containing(c.absent_line));
  }
}

TEST_F(KerberosAuthTest, TheHostCheckHoldsOverIpv6) {
  ASSERT_TRUE(kdc_.ok());
  ASSERT_TRUE(kdc_.kinit_user());
  act_as(false);
  ReliSock client, server;
  client.set_timeout_raw(quarlo_test::kAuthSocketTimeout);
  server.set_timeout_raw(quarlo_test::kAuthSocketTimeout);
  // Needs an IPv6 loopback on the machine; without one the test stops here.
  ASSERT_TRUE(client.connect_socketpair(server, "::1"));
  const Outcome outcome = authenticate(client, server);
  EXPECT_EQ(1, outcome.client);
  EXPECT_EQ("1", outcome.server.at("result")) << outcome.server.at("errors");
  EXPECT_EQ("::1", outcome.client_host);
  EXPECT_EQ("::1", outcome.server.at("host"));
}

// The server end straight on the method: a non-blocking server gives way
// while the client's readiness has not come, and finishes when resumed.
// Then each end unwraps what the other wrapped.
TEST_F(KerberosAuthTest, ANonBlockingServerWaitsForReadinessAndFinishesWhenResumed) {
  ASSERT_TRUE(kdc_.ok());
  ASSERT_TRUE(kdc_.kinit_user());
  act_as(false);
  quarlo_test::AuthPair pair;
  // Here the server lives in the parent and the client in the child, the reverse of the other
  // tests, so that this one object can give way now and be resumed after the fork.
  Quarlo_Auth_Kerberos server(&pair.server);
  // No client has started yet, so nothing can be on the wire. A blocking call would wait here for
  // a peer that run_split starts further down.
  ASSERT_EQ(2, server.authenticate(nullptr, nullptr, true));
  EXPECT_EQ(2, server.authenticate_continue(nullptr, true));
  EXPECT_EQ(Quarlo_Auth_Kerberos::kServerReceiveReadiness, server.serverState());
  EXPECT_TRUE(log_.has_line_containing(
      "Returning to DC as read would block in KRB::doServerReceiveClientReadiness"));

  int server_result = 2;
  std::string from_client;
  const Report client = run_split(
      pair.server, pair.client,
      [&] {
        Quarlo_Auth_Kerberos method(&pair.client);
        Report report;
        report["result"] = std::to_string(method.authenticate(nullptr, nullptr, false));
        report["end_time"] = std::to_string(method.credentialEndTime());
        // The client sends first and then receives, and the server does the opposite. If both
        // began by receiving, each would wait for the other.
        report["sent"] = send_wrapped(pair.client, method, "from the client") ? "yes" : "no";
        report["received"] = receive_unwrapped(pair.client, method);
        return report;
      },
      [&] {
        // The poll waits up to 10 ms for input, so the loop does not spin, and 3000 idle rounds
        // give the client about 30 seconds. The method is resumed whether or not input came, and
        // any answer but 2 ends the loop.
        for (int round = 0; server_result == 2 && round < 3000; ++round) {
          pollfd item = {pair.server.get_file_desc(), POLLIN, 0};
          poll(&item, 1, 10);
          server_result = server.authenticate_continue(nullptr, true);
        }
        if (server_result != 1) return;
        from_client = receive_unwrapped(pair.server, server);
        // The explicit 17 is 15 letters and spaces, the zero byte and the '!'. Without it the
        // string would end at the zero byte, and the test would not show that wrap and unwrap go
        // by length.
        send_wrapped(pair.server, server, std::string("from the server\0!", 17));
      });
  EXPECT_EQ(1, server_result);
  EXPECT_STREQ("alice", server.remoteUser());
  EXPECT_EQ(-1, server.credentialEndTime());
  EXPECT_EQ("1", client.at("result"));
  EXPECT_EQ("-1", client.at("end_time"));
  EXPECT_EQ("yes", client.at("sent"));
  EXPECT_EQ("from the client", from_client);
  // The zero byte also survives the report: the child writes it by length, and getline stops at
  // newlines alone.
  EXPECT_EQ(std::string("from the server\0!", 17), client.at("received"));
  EXPECT_TRUE(
      log_.has_line_containing("KERBEROS: leaving authenticate_continue, state==100, return=2"));
}

// A server that announces an AP-REP of more than 1 MiB: the client refuses
// it unread and fails.
TEST_F(KerberosAuthTest, TheClientRefusesAnOversizedReply) {
  ASSERT_TRUE(kdc_.ok());
  ASSERT_TRUE(kdc_.kinit_user());
  act_as(false);
  quarlo_test::AuthPair pair;
  int client_result = -1;
  // The child plays the server by hand, message by message: it reads the readiness and then the
  // request, and answers with the mutual flag and then a reply header. The header repeats the tag
  // the client sent and announces 0xffffffff bytes, of which none follow.
  const Report server = run_split(
      pair.client, pair.server,
      [&] {
        ReliSock& sock = pair.server;
        int ready = 0, tag = 0, mutual = 3;
        unsigned int length = 0, announced = 0xffffffffu;
        sock.decode();
        bool ok = sock.code(ready) && sock.end_of_message() && sock.code(tag) && sock.code(length);
        std::string request(ok && length < 65536 ? length : 0, '\0');
        ok = ok &&
             sock.get_bytes(request.data(), static_cast<int>(length)) == static_cast<int>(length) &&
             sock.end_of_message();
        sock.encode();
        // Each step depends on ok, so nothing is sent unless the whole request was read.
        ok = ok && sock.code(mutual) && sock.end_of_message() && sock.code(tag) &&
             sock.code(announced) && sock.end_of_message();
        return Report{{"scripted", ok ? "yes" : "no"}};
      },
      [&] {
        Quarlo_Auth_Kerberos method(&pair.client);
        client_result = method.authenticate(nullptr, nullptr, false);
      });
  // Confirms that the script ran to its last message; otherwise the client's 0 could come from a
  // broken exchange instead of the announced size.
  EXPECT_EQ("yes", server.at("scripted"));
  EXPECT_EQ(0, client_result);
  // 4294967295 is the announced 0xffffffff read as unsigned; as a signed int it would be -1 and
  // could slip under an upper limit.
  EXPECT_TRUE(log_.has_line_containing("KERBEROS: refusing a message of 4294967295 bytes"));
  EXPECT_TRUE(log_.has_line_containing("KERBEROS: Incorrect message 1!"));
  EXPECT_TRUE(log_.has_line_containing("KERBEROS: Authentication failed"));
}

}  // namespace

}  // namespace kerberos_auth_test
